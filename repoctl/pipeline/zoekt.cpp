/*
 * Decides which names in the shared Zoekt directory belong to one slug, builds the indexer's
 * argument list, reads the file count the indexer reports, and sweeps a slug's temporary shards.
 * Both shard predicates match names through after_version. zoekt_shards_of and
 * sweep_zoekt_tmp_orphans both list through zoekt_entries, passing their own predicate, so they
 * share its rules for a missing directory, listing errors and name order. No state is kept between
 * calls.
 */
#include "kolvex/repoctl/pipeline/zoekt.h"

#include <unistd.h>

#include <algorithm>
#include <limits>
#include <system_error>

#include "kolvex/core/fs.h"
#include "kolvex/core/text.h"
#include "kolvex/platform/config.h"
#include "kolvex/platform/registry_error.h"

namespace kolvex::pipeline {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The part of `file_name` after "<slug>_v<digits>", starting with "."; none when
// the name does not begin that way.
std::optional<std::string_view> after_version(std::string_view slug, std::string_view file_name) {
  // An empty slug matches nothing, not even a name that itself begins with "_v".
  if (slug.empty() || !core::starts_with(file_name, slug)) return std::nullopt;
  std::string_view rest = file_name.substr(slug.size());
  if (!core::starts_with(rest, "_v")) return std::nullopt;
  rest.remove_prefix(2);
  std::size_t digits = 0;
  while (digits < rest.size() && is_digit(rest[digits])) ++digits;
  // At least one digit is required, so "api_v.zoekt" is refused here.
  if (digits == 0) return std::nullopt;
  rest.remove_prefix(digits);
  // The digits must be followed directly by "." as well. In "api_v2_v16.00000.zoekt" the run "2"
  // is followed by "_", so slug "api" does not claim the shards of "api_v2".
  if (!core::starts_with(rest, ".")) return std::nullopt;
  // The result views `file_name`, so it lives only as long as the caller's string. For slug "api",
  // the name "api_v16.00000.zoekt" gives ".00000.zoekt".
  return rest;
}

// The names of the entries of the Zoekt directory `zoekt_dir` that `wanted`
// accepts, sorted; none when nothing can be there. A directory that cannot be
// looked at or listed raises the data directory's trouble, naming it: nothing
// can tell then which shards are there.
template <typename Wanted>
std::vector<std::string> zoekt_entries(const std::filesystem::path& zoekt_dir, Wanted&& wanted) {
  // Every listing failure becomes the same data-entry failure, naming the Zoekt directory and
  // carrying the OS error code.
  auto trouble = [&](const std::error_code& error) {
    return platform::data_entry_failure(zoekt_dir, "list", ZOEKT_DIR_WHAT, error.value());
  };
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(zoekt_dir, error);
  // A status error that nothing_can_exist_there accepts is not a failure; any other status error
  // raises.
  if (error && !core::nothing_can_exist_there(error.value())) throw trouble(error);
  // A path where nothing can exist, or a non-directory in its place, holds no shards.
  if (error || !std::filesystem::is_directory(status)) return {};
  std::vector<std::string> names;
  std::filesystem::directory_iterator entries(zoekt_dir, error);
  if (error) throw trouble(error);
  // increment with an error code does not throw, so the error is checked once the loop ends; a
  // failure while listing then raises instead of returning names.
  for (; entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    std::string name = entries->path().filename().string();
    if (wanted(name)) names.push_back(std::move(name));
  }
  if (error) throw trouble(error);
  // Sorting gives callers a fixed name order, which directory iteration does not promise.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

std::filesystem::path zoekt_dir(const std::optional<std::filesystem::path>& root) {
  return platform::data_dir(root) / ".zoekt";
}

std::vector<std::filesystem::path> zoekt_shards_of(std::string_view slug,
                                                   const std::optional<std::filesystem::path>& root) {
  const std::filesystem::path dir = zoekt_dir(root);
  std::vector<std::filesystem::path> shards;
  // Each accepted name is joined to the directory, so the results are full paths in name order.
  for (const std::string& name : zoekt_entries(dir, [&](std::string_view name) { return is_zoekt_shard_of(slug, name); })) {
    shards.push_back(dir / name);
  }
  return shards;
}

bool is_zoekt_shard_of(std::string_view slug, std::string_view file_name) {
  std::optional<std::string_view> rest = after_version(slug, file_name);
  // With slug "api", "api_v16.00000.zoekt" passes, but "api_v16.00000.zoekt.tmp" does not end in
  // ".zoekt" and fails.
  return rest && core::ends_with(*rest, ".zoekt");
}

bool is_zoekt_tmp_shard_of(std::string_view slug, std::string_view file_name) {
  std::optional<std::string_view> rest = after_version(slug, file_name);
  if (!rest) return false;
  // The first ".zoekt" after the version is used; the 6 below is its length. What follows it must
  // end in ".tmp", so "api_v16.00000.zoekt.123456.tmp" matches while "api_v16.00000.zoekt.tmp.bak"
  // and "api_v16.00000.tmp" do not.
  std::size_t zoekt = rest->find(".zoekt");
  return zoekt != std::string_view::npos && core::ends_with(rest->substr(zoekt + 6), ".tmp");
}

namespace detail {

Command zoekt_index_cmd(const std::filesystem::path& zoekt_dir, const std::filesystem::path& repo_path) {
  // Each path is one argument, so a path containing spaces stays whole.
  return {"zoekt-git-index", "-index", zoekt_dir.string(), "-incremental=false", "-submodules=false",
          repo_path.string()};
}

std::optional<std::uint64_t> parse_indexed_file_count(std::string_view output) {
  static constexpr std::string_view prefix = "attempting to index ";
  static constexpr std::string_view suffix = " total files";
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // Each search starts one past the last match. A match without a valid count is passed over and
  // the next one tried, so the first valid count wins.
  for (std::size_t at = output.find(prefix); at != std::string_view::npos; at = output.find(prefix, at + 1)) {
    std::size_t pos = at + prefix.size();
    std::uint64_t value = 0;
    std::size_t start = pos;
    while (pos < output.size() && is_digit(output[pos])) {
      std::uint64_t digit = static_cast<std::uint64_t>(output[pos] - '0');
      // Saturates instead of overflowing. The test keeps value * 10 + digit within uint64, and
      // once value is at max, further digits keep it there.
      value = value > (max - digit) / 10 ? max : value * 10 + digit;
      ++pos;
    }
    // At least one digit is needed, and " total files" must follow at once; "attempting to index 7
    // files" fails here.
    if (pos > start && output.substr(pos, suffix.size()) == suffix) return value;
  }
  return std::nullopt;
}

std::optional<std::string> coverage_shortfall_warning(std::string_view slug, std::int64_t expected,
                                                      std::string_view output) {
  std::optional<std::uint64_t> indexed = parse_indexed_file_count(output);
  // `expected` is checked for being negative before the cast, so a negative count cannot wrap to a
  // huge unsigned value. For example, 11 indexed of 12 warns, while 12 or 13 of 12 do not.
  if (!indexed || expected < 0 || *indexed >= static_cast<std::uint64_t>(expected)) return std::nullopt;
  return "warning: " + std::string(slug) + " indexed " + std::to_string(*indexed) + " of " + std::to_string(expected) +
         " git-tracked files — searchCode results will be incomplete. Large files (>2MB) and binaries are "
         "skipped by design; a larger gap suggests a problem.";
}

std::vector<std::filesystem::path> sweep_zoekt_tmp_orphans(std::string_view slug,
                                                           const std::optional<std::filesystem::path>& root) {
  const std::filesystem::path dir = zoekt_dir(root);
  std::vector<std::filesystem::path> deleted;
  for (const std::string& name :
       zoekt_entries(dir, [&](std::string_view name) { return is_zoekt_tmp_shard_of(slug, name); })) {
    std::filesystem::path path = dir / name;
    // A name that unlink refuses, such as a directory, is left in place and not reported.
    if (::unlink(path.c_str()) == 0) deleted.push_back(std::move(path));
  }
  return deleted;
}

}  // namespace detail
}  // namespace kolvex::pipeline
