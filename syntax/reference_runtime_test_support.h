// Helpers for tests that compare the project's runtime with a reference copy
// of it built without one patch, loaded from a module of its own beside it
// (header-only).
//
// reference_function finds a function of such a module; take turns the text a
// dump helper returned into a string; first_difference says where two dumps
// part; corpora and read_sources give real sources of the languages, where the
// machine has them.
#pragma once

#include <dlfcn.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "kolvex/syntax/languages.h"

namespace kolvex::syntax::test {

// The function `name` of the module at `path`, which stays loaded once opened;
// null when either is missing (dlerror says why).
template <typename Function>
Function reference_function(const char* path, const char* name) {
  void* module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  return module == nullptr ? nullptr : reinterpret_cast<Function>(dlsym(module, name));
}

// The text a dump helper returned (which it allocated), freed; "(no tree)" for none.
inline std::string take(char* text) {
  if (text == nullptr) return "(no tree)";
  std::string copy(text);
  std::free(text);
  return copy;
}

// The lines of `text` split at '\n', the last one after the last '\n' included.
inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Where the two dumps first differ, for a failure message.
inline std::string first_difference(const std::string& patched, const std::string& reference) {
  const std::vector<std::string> a = split_lines(patched);
  const std::vector<std::string> b = split_lines(reference);
  for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    const std::string left = i < a.size() ? a[i] : "(end)";
    const std::string right = i < b.size() ? b[i] : "(end)";
    if (left != right) return "line " + std::to_string(i + 1) + "\n  patched:   " + left + "\n  reference: " + right;
  }
  return "";
}

struct Corpus {
  const char* language;
  std::vector<std::filesystem::path> roots;  // relative ones to the source tree
};

// Real sources where the machine has them; the rule tests' cases gathered in
// bench/corpus, and samples of the constructs whose scanners ask for columns
// (Scala's indentation, Bash's heredocs), always.
inline std::vector<Corpus> corpora() {
  const std::filesystem::path modules = "third_party/node_modules";
  return {
      {"python", {"/usr/lib/python3.11/json"}},
      {"javascript", {modules / "diff/lib"}},
      {"typescript", {modules / "typescript/lib"}},
      {"tsx", {modules / "@sourcegraph/scip-typescript/snapshots/input"}},
      {"java", {"/usr/share/doc/protobuf-compiler/examples"}},
      {"kotlin", {"bench/corpus/kotlin"}},
      {"swift", {"bench/corpus/swift"}},
      {"go", {"/usr/share/doc/protobuf-compiler/examples", "/usr/share/doc/git/contrib"}},
      {"ruby", {"bench/corpus/ruby"}},
      {"rust", {"bench/corpus/rust"}},
      {"c", {"/usr/include/linux"}},
      {"cpp", {"/usr/include/nlohmann"}},
      {"csharp", {modules / "cmake-js"}},
      {"php", {"/usr/lib/google-cloud-sdk/platform/google_appengine/php/sdk/google/appengine/api"}},
      {"scala", {"bench/corpus/scala", "syntax/testdata"}},
      {"bash", {"syntax/testdata", modules}},
      {"sql", {"/usr/share/postgresql"}},
  };
}

// The sources of `corpus` in the order of their paths, files over
// `max_file_bytes` and empty ones left out, up to `max_language_bytes` in all
// (the file that reaches it included). `source_dir` is the source tree.
inline std::vector<std::string> read_sources(const Corpus& corpus, const std::filesystem::path& source_dir,
                                             std::size_t max_language_bytes, std::size_t max_file_bytes) {
  std::vector<std::filesystem::path> paths;
  for (std::filesystem::path root : corpus.roots) {
    if (root.is_relative()) root = source_dir / root;
    std::error_code error;
    for (std::filesystem::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
      if (!it->is_regular_file(error) || it->is_symlink(error)) continue;
      if (language_for_path(it->path().string()) != corpus.language) continue;
      if (it->file_size(error) > max_file_bytes) continue;
      paths.push_back(it->path());
    }
  }
  std::sort(paths.begin(), paths.end());
  std::vector<std::string> sources;
  std::size_t total = 0;
  for (const std::filesystem::path& path : paths) {
    if (total >= max_language_bytes) break;
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.empty()) continue;
    total += bytes.size();
    sources.push_back(std::move(bytes));
  }
  return sources;
}

}  // namespace kolvex::syntax::test
