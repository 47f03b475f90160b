#include "repoctl/cli/huge_page_heap.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

namespace kolvex::cli {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KOLVEX_SANITIZED_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KOLVEX_SANITIZED_HEAP 1
#endif
#endif

constexpr const char* TUNABLES = "GLIBC_TUNABLES";
constexpr std::string_view HUGE_PAGE_TUNABLE = "glibc.malloc.hugetlb";
constexpr std::string_view HUGE_PAGE_HEAP = "glibc.malloc.hugetlb=1";
// The caller's GLIBC_TUNABLES across the restart: "=" and its value, or empty
// when it was unset.
constexpr const char* CALLERS_TUNABLES = "KOLVEX_CALLERS_GLIBC_TUNABLES";
constexpr const char* THP_SETTING = "/sys/kernel/mm/transparent_hugepage/enabled";

// Puts back the caller's GLIBC_TUNABLES as CALLERS_TUNABLES kept it.
void restore_callers_tunables(const std::string& kept) {
  if (kept.starts_with('=')) {
    setenv(TUNABLES, kept.c_str() + 1, 1);
  } else {
    unsetenv(TUNABLES);
  }
  unsetenv(CALLERS_TUNABLES);
}

// Whether the kernel gives transparent huge pages to a heap that asks for them.
bool huge_pages_available() {
  std::ifstream setting(THP_SETTING);
  std::string modes;
  return std::getline(setting, modes) && modes.find("[never]") == std::string::npos;
}

}  // namespace

void use_huge_page_heap(char** argv) {
#if defined(KOLVEX_SANITIZED_HEAP)
  (void)argv;
#else
  if (const char* kept = std::getenv(CALLERS_TUNABLES)) {
    restore_callers_tunables(kept);  // the restarted program
    return;
  }
  const char* callers = std::getenv(TUNABLES);
  if (callers != nullptr && std::string_view(callers).find(HUGE_PAGE_TUNABLE) != std::string_view::npos) return;
  if (!huge_pages_available()) return;
  const std::string kept = callers != nullptr ? "=" + std::string(callers) : std::string();
  std::string tunables = callers != nullptr && *callers != '\0' ? std::string(callers) + ":" : std::string();
  tunables += HUGE_PAGE_HEAP;
  setenv(CALLERS_TUNABLES, kept.c_str(), 1);
  setenv(TUNABLES, tunables.c_str(), 1);
  execv("/proc/self/exe", argv);
  restore_callers_tunables(kept);  // not restarted: go on as started
#endif
}

}  // namespace kolvex::cli
