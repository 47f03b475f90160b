// The query-side libraries as a user installs them: a temporary copy of the
// checkout is configured, built and installed into a temporary prefix as
// setup.sh does it, and the copy is deleted. The libraries carry versioned
// sonames and the package accepts only compatible versions. Two programs of
// their own are configured against the prefix alone (find_package(kolvex)) and
// run on snapshots that the installed kolvex published: the fixture
// query-consumer/, which also compiles every installed header, and the README's
// example, taken from the README itself, installed into a prefix of its own and
// run from there without LD_LIBRARY_PATH. Both are built as a server would build
// them: with every warning an error, the installed headers not treated as system
// headers, a core/error.h of the server's own on the include path and Clang's
// thread-safety annotation macros defined under their usual names.
//
// A third program, the fixture side-by-side-consumer/, is a server with SCIP
// classes of its own, generated from the public schema (package scip), and a
// tree-sitter runtime of its own, compiled from the vendored sources without
// kolvex's patches: both live beside the libraries in one program, and each of
// the two decodes and parses as it would alone.
//
// The copy takes the tree-sitter runtime, the grammar modules and llama.cpp from
// the build tree these tests belong to (KOLVEX_THIRD_PARTY_FROM, as the sanitizer
// trees of setup.sh do) and compiles through ccache when it is installed, so the
// whole install takes seconds once the cache is warm. That build tree stays, so
// the installed syntax library must prefer the grammar modules of its prefix
// over the ones built there.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "kolvex/blobcodec/blobcodec.h"
#include "kolvex/core/fs.h"
#include "kolvex/core/process.h"
#include "kolvex/core/text.h"
#include "kolvex/declstore/lookups.h"
#include "kolvex/embeddings/tiny_model.h"
#include "kolvex/semantic/hybrid.h"
#include "kolvex/snapmount/connection_cache.h"
#include "kolvex/testkit/fake_program.h"
#include "kolvex/testkit/git_repo.h"
#include "kolvex/tests/e2e/install_prefix.h"
#include "kolvex/tests/e2e/kolvex_fixture.h"

namespace kolvex {
namespace {

namespace fs = std::filesystem;

const fs::path SOURCE_DIR = KOLVEX_SOURCE_DIR;
const fs::path BUILD_DIR = KOLVEX_BUILD_DIR;
const fs::path THIRD_PARTY_TREE = KOLVEX_THIRD_PARTY_TREE;
const fs::path NODE_MODULES = KOLVEX_NODE_MODULES;
const fs::path FIXTURES = KOLVEX_E2E_FIXTURES;
const fs::path SCIP_TOOL = SCIP_TOOL_PATH;
const fs::path NODE_BIN = KOLVEX_NODE_BIN;
const fs::path PUBLIC_SCIP_SCHEMA = KOLVEX_PUBLIC_SCIP_SCHEMA;
// The vendored tree-sitter runtime's sources, as they come (kolvex compiles a patched copy).
const fs::path PRISTINE_TREE_SITTER = NODE_MODULES / "tree-sitter" / "vendor" / "tree-sitter" / "lib";
// Compile jobs of the copy's build, beside the other tests ctest runs at once.
constexpr const char* BUILD_JOBS = "3";

// The shared libraries the install holds: the query side and what it links.
const std::vector<std::string> INSTALLED_LIBRARIES = {
    "libkolvex_blobcodec",  "libkolvex_chunker",    "libkolvex_config",          "libkolvex_core",
    "libkolvex_declstore",  "libkolvex_defmatch",   "libkolvex_descriptor_kind", "libkolvex_embeddings",
    "libkolvex_query",      "libkolvex_scip_proto", "libkolvex_semantic",        "libkolvex_snapmount",
    "libkolvex_snapshot_layout", "libkolvex_symbols", "libkolvex_syntax",        "libkolvex_zoekt_client"};
// The project's version, and the part of it that the sonames carry: before 1.0
// every minor version may change the libraries' interface.
constexpr std::string_view VERSION = "0.1.0";
constexpr std::string_view SOVERSION = "0.1";
// The example of the README: the section that shows it, and the name of its program.
constexpr std::string_view EXAMPLE_SECTION = "A server built against the libraries";
constexpr const char* EXAMPLE_PROGRAM = "code_lookup";

core::ProcessResult run(const std::vector<std::string>& argv, const testkit::EnvOverlay& env = {}) {
  core::ProcessOptions options;
  options.env = env;
  return core::run_process(argv, options);
}

// A copy of the checkout as a clone of it holds it: every tracked file as the
// working tree has it, and the pinned npm packages linked (as in a worktree).
fs::path copy_checkout(const fs::path& dir) {
  const core::ProcessResult listed = run({"git", "-C", SOURCE_DIR.string(), "ls-files", "-z"});
  if (listed.returncode != 0) throw std::runtime_error("git ls-files failed: " + listed.stderr_text());
  std::istringstream names(listed.stdout_text());
  for (std::string name; std::getline(names, name, '\0');) {
    const fs::path source = SOURCE_DIR / name;
    if (!fs::exists(fs::symlink_status(source))) continue;  // deleted in the working tree
    fs::create_directories((dir / name).parent_path());
    fs::copy(source, dir / name, fs::copy_options::copy_symlinks);
  }
  fs::create_directory_symlink(NODE_MODULES, dir / "third_party" / "node_modules");
  return dir;
}

// The exported functions and data that two of `libraries` both define. Weak
// definitions (inline functions, template instances) are one by the loader's
// rules; a strong one in two libraries is two copies of the same code.
std::vector<std::string> defined_twice(const std::vector<fs::path>& libraries) {
  std::map<std::string, std::vector<std::string>> definers;
  for (const fs::path& library : libraries) {
    const core::ProcessResult symbols = run({"nm", "-D", "--defined-only", library.string()});
    std::istringstream listing(symbols.stdout_text());
    // "<address> <type> <name>" per line
    for (std::string address, type, name; listing >> address >> type >> name;) {
      if (type.size() == 1 && std::string_view("TDBRG").find(type[0]) != std::string_view::npos) {
        definers[name].push_back(library.filename().string());
      }
    }
  }
  std::vector<std::string> found;
  for (const auto& [name, where] : definers) {
    if (where.size() > 1) found.push_back(name + " in " + core::join(where, ", "));
  }
  return found;
}

// "<n> occurrences, first <symbol> at <range>": what the side-by-side consumer
// prints of the occurrences of a blob, whichever classes decoded them.
std::string occurrences_line(const std::vector<blobcodec::ScipOccurrence>& occurrences) {
  std::vector<std::string> range;
  for (std::int32_t value : occurrences.at(0).range) range.push_back(std::to_string(value));
  return std::to_string(occurrences.size()) + " occurrences, first " + occurrences.at(0).symbol + " at " +
         core::join(range, ",");
}

// The soname that `library` records, "" when it records none.
std::string soname_of(const fs::path& library) {
  const core::ProcessResult dynamic = run({"readelf", "-d", library.string()});
  const std::string listing = dynamic.stdout_text();
  for (std::string_view line : core::splitlines(listing)) {
    constexpr std::string_view MARK = "Library soname: [";
    const std::size_t at = line.find(MARK);
    if (at != std::string_view::npos && line.ends_with("]")) {
      return std::string(line.substr(at + MARK.size(), line.size() - at - MARK.size() - 1));
    }
  }
  return "";
}

// The text of the first block fenced as ```<language> in the README's section
// headed `heading`, so that the example built is the one the README shows.
std::string readme_block(std::string_view heading, std::string_view language) {
  const std::string readme = core::read_file(SOURCE_DIR / "README.md");
  const std::size_t section = readme.find("\n## " + std::string(heading) + "\n");
  if (section == std::string::npos) throw std::runtime_error("README has no section " + std::string(heading));
  const std::size_t section_end = readme.find("\n## ", section + 1);
  const std::string fence = "\n```" + std::string(language) + "\n";
  const std::size_t start = readme.find(fence, section);
  if (start == std::string::npos || start > section_end) {
    throw std::runtime_error("README section " + std::string(heading) + " shows no " + std::string(language));
  }
  const std::size_t end = readme.find("\n```\n", start + fence.size());
  if (end == std::string::npos) throw std::runtime_error("unterminated block in the README");
  return readme.substr(start + fence.size(), end + 1 - start - fence.size());
}

// The CMake options that build a consumer as a server would: every warning an
// error, the package's headers searched like the server's own rather than as
// system headers (whose warnings compilers hide), the server's own headers
// (fixtures/server-include, with a core/error.h of its own) on the include
// path and its thread-safety annotation macros defined before anything else.
std::vector<std::string> server_build_options() {
  const fs::path own = FIXTURES / "server-include";
  return {"-DCMAKE_NO_SYSTEM_FROM_IMPORTED=ON",
          "-DCMAKE_CXX_FLAGS=-Werror -Wall -Wextra -Wpedantic -I" + own.string() + " -include " +
              (own / "thread_annotations.h").string()};
}

class InstalledLibraries : public e2e::KolvexFixture {
 protected:
  // Runs a step of the install or of a consumer's build and fails the test when it fails.
  void step(const std::vector<std::string>& argv, const testkit::EnvOverlay& env = {}) {
    const core::ProcessResult result = run(argv, env);
    ASSERT_EQ(result.returncode, 0) << core::join(argv, " ") << "\n"
                                    << result.stdout_text() << result.stderr_text();
  }

  // Fails the test when the tree `build` read a file of an installed kolvex
  // from outside `own` (cmake/check-own-files.sh: "headers" or "libraries").
  void expect_own_files(const std::string& what, const fs::path& build, const std::vector<fs::path>& own) {
    std::vector<std::string> argv = {(SOURCE_DIR / "cmake" / "check-own-files.sh").string(), what, build.string()};
    for (const fs::path& dir : own) argv.push_back(dir.string());
    const core::ProcessResult checked = run(argv);
    EXPECT_EQ(checked.returncode, 0) << what << " of " << build.string() << " from elsewhere:\n"
                                     << checked.stdout_text() << checked.stderr_text();
  }

  // Configures, builds and installs a copy of the checkout into prefix_, then deletes the copy.
  void install() {
    const fs::path checkout = copy_checkout(scratch_.path() / "checkout");
    std::vector<std::string> configure = {"cmake",
                                          "-S",
                                          checkout.string(),
                                          "-B",
                                          (checkout / "build").string(),
                                          "-G",
                                          "Ninja",
                                          "-DCMAKE_BUILD_TYPE=Release",
                                          "-DCMAKE_INSTALL_PREFIX=" + prefix_.string(),
                                          "-DKOLVEX_BUILD_TESTS=OFF",
                                          "-DKOLVEX_BUILD_BENCH=OFF",
                                          "-DKOLVEX_THIRD_PARTY_FROM=" + THIRD_PARTY_TREE.string()};
    testkit::EnvOverlay build_env = {{"CCACHE_BASEDIR", checkout.string()}, {"CCACHE_NOHASHDIR", "true"}};
    if (core::find_program("ccache")) {
      configure.push_back("-DCMAKE_C_COMPILER_LAUNCHER=ccache");
      configure.push_back("-DCMAKE_CXX_COMPILER_LAUNCHER=ccache");
    }
    ASSERT_NO_FATAL_FAILURE(step(configure, build_env));
    ASSERT_NO_FATAL_FAILURE(step({"cmake", "--build", (checkout / "build").string(), "-j", BUILD_JOBS}, build_env));
    // The copy reads its own headers, never those of the install it replaces.
    expect_own_files("headers", checkout / "build", {checkout, THIRD_PARTY_TREE});
    // As the set-up installs it: each file renamed into place.
    ASSERT_NO_FATAL_FAILURE(step({(checkout / "tools" / "install-build.sh").string()},
                                 {{"PREFIX", prefix_.string()}, {"BUILD_DIR", (checkout / "build").string()}}));
    fs::remove_all(checkout);
    removed_.push_back(checkout);
  }

  // Configures and builds the consumer in `source` against the prefix alone, as a server would build it.
  void build_consumer(const fs::path& source, const fs::path& build, const std::vector<std::string>& options = {}) {
    std::vector<std::string> configure = {"cmake", "-S", source.string(), "-B", build.string(), "-G", "Ninja",
                                          "-DCMAKE_BUILD_TYPE=Release", "-DCMAKE_PREFIX_PATH=" + prefix_.string()};
    for (const std::vector<std::string>& more : {server_build_options(), options}) {
      configure.insert(configure.end(), more.begin(), more.end());
    }
    ASSERT_NO_FATAL_FAILURE(step(configure));
    ASSERT_NO_FATAL_FAILURE(step({"cmake", "--build", build.string()}));
    // kolvex's headers and libraries come from the prefix alone, whatever
    // other install the compiler or the loader could find.
    expect_own_files("headers", build, {source, prefix_});
    expect_own_files("libraries", build, {prefix_});
  }

  // The python-app fixture committed into a new repository named `slug`,
  // indexed by the installed kolvex with `options`; its head commit.
  std::string publish(const std::string& slug, const std::vector<std::string>& options) {
    testkit::GitRepo repo = testkit::GitRepo::init(slug);
    const fs::path fixture = FIXTURES / "python-app";
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(fixture)) {
      if (entry.is_regular_file()) {
        repo.write(fs::relative(entry.path(), fixture).string(), core::read_file(entry.path()));
      }
    }
    const std::string head = repo.commit_all("fixture");
    std::vector<std::string> argv = {(prefix_ / "bin" / "kolvex").string(), "index", repo.path().string()};
    argv.insert(argv.end(), options.begin(), options.end());
    core::ProcessOptions index_options;
    index_options.env = environment();
    index_options.cwd = tmp_.path();
    const core::ProcessResult indexed = core::run_process(argv, index_options);
    EXPECT_EQ(indexed.returncode, 0) << indexed.stderr_text();
    return head;
  }

  // Runs an installed or built program as a server is run: its own environment,
  // no LD_LIBRARY_PATH.
  core::ProcessResult run_program(const std::vector<std::string>& argv) {
    core::ProcessOptions options;
    options.env = base_environment();
    options.env["LD_LIBRARY_PATH"] = std::nullopt;
    options.cwd = tmp_.path();
    return core::run_process(argv, options);
  }

  core::ScratchDir scratch_ = core::ScratchDir::create("kolvex-libraries-e2e-");
  fs::path prefix_ = scratch_.path() / "prefix";
  std::vector<fs::path> removed_ = {SOURCE_DIR, BUILD_DIR, THIRD_PARTY_TREE};
};

TEST_F(InstalledLibraries, ProgramsBuiltAgainstThePrefixAloneReadPublishedSnapshots) {
  if (!core::find_program("node", "/usr/bin:/bin") || !fs::exists(NODE_BIN / "scip-python")) {
    GTEST_SKIP() << "node or scip-python (npm ci in third_party/) is missing";
  }
  ASSERT_NO_FATAL_FAILURE(install());

  // Each library: its file named with the whole version, a soname naming the
  // versions it serves, the soname's link and the link-time name's.
  const fs::path lib = prefix_ / "lib";
  std::set<std::string> entries;
  for (const fs::directory_entry& entry : fs::directory_iterator(lib)) {
    if (!entry.is_directory()) entries.insert(entry.path().filename().string());
  }
  std::set<std::string> expected_entries;
  std::vector<fs::path> library_files;
  for (const std::string& library : INSTALLED_LIBRARIES) {
    SCOPED_TRACE(library);
    const std::string file = library + ".so." + std::string(VERSION);
    const std::string soname = library + ".so." + std::string(SOVERSION);
    expected_entries.insert({file, soname, library + ".so"});
    library_files.push_back(lib / file);
    EXPECT_EQ(soname_of(lib / file), soname);
    std::error_code error;
    EXPECT_EQ(fs::read_symlink(lib / soname, error), file);
    EXPECT_EQ(fs::read_symlink(lib / (library + ".so"), error), soname);
  }
  EXPECT_EQ(entries, expected_entries);
  EXPECT_EQ(defined_twice(library_files), std::vector<std::string>{});
  EXPECT_EQ(e2e::prefix_references(prefix_, removed_), std::vector<std::string>{});

  // The package accepts the versions of the sonames and refuses the others.
  struct Wanted {
    std::string version;
    bool accepted;
  };
  for (const Wanted& wanted : {Wanted{"0.1", true}, Wanted{"0.1.0", true}, Wanted{"0.2", false},
                               Wanted{"1", false}, Wanted{"1.0", false}}) {
    SCOPED_TRACE("find_package(kolvex " + wanted.version + ")");
    const core::ProcessResult configured =
        run({"cmake", "-S", (FIXTURES / "package-version").string(), "-B",
             (scratch_.path() / ("version-" + wanted.version)).string(), "-G", "Ninja",
             "-DCMAKE_PREFIX_PATH=" + prefix_.string(), "-DWANTED=" + wanted.version});
    EXPECT_EQ(configured.returncode == 0, wanted.accepted) << configured.stderr_text();
    if (!wanted.accepted) {
      EXPECT_NE(configured.stderr_text().find("kolvex-config.cmake, version: " + std::string(VERSION)),
                std::string::npos)
          << configured.stderr_text();
    }
  }

  // The query-consumer fixture, on a snapshot published without SCIP and without a model.
  const std::string head = publish("python-app", {"--no-scip"});
  const fs::path consumer = scratch_.path() / "consumer";
  ASSERT_NO_FATAL_FAILURE(build_consumer(FIXTURES / "query-consumer", consumer));
  const core::ProcessResult queried =
      run_program({(consumer / "query_consumer").string(), data_root().string(), "python-app", "Cart.total"});
  ASSERT_EQ(queried.returncode, 0) << queried.stderr_text();
  EXPECT_EQ(queried.stdout_text(),
            "snapshot python-app at " + head +
                "\n"
                "facts: scip disabled, 4 files parsed\n"
                "lookup: Cart.total METHOD shop/models.py:15\n"
                "hybrid search: NoSemanticIndexError: no semantic index for python-app \u2014 run kolvex reindex "
                "python-app\n"
                "package: python shop 0.1\n"
                "extracted: parsed 1 declaration\n"
                "grammar module: " +
                (fs::canonical(prefix_) / "lib" / "kolvex" / "grammars" / "tree-sitter-python.so").string() + "\n");
  EXPECT_EQ(queried.stderr_text(), "");

  // The README's example, installed into a prefix of its own, on a snapshot
  // with SCIP (scip-python and this tree's converter) and a vector table (a
  // tiny model in place of the default one).
  fs::create_symlink(SCIP_TOOL, bin_.dir() / "scip");
  fs::create_symlink(NODE_BIN / "scip-python", bin_.dir() / "scip-python");
  embeddings::fixtures::write_tiny_model(data_root() / "models" / "BAAI--bge-m3.gguf");
  const std::string shop_head = publish("shop", {"--scip"});
  const fs::path example = scratch_.path() / "server";
  fs::create_directories(example);
  core::write_file(example / "CMakeLists.txt", readme_block(EXAMPLE_SECTION, "cmake"));
  core::write_file(example / "main.cpp", readme_block(EXAMPLE_SECTION, "cpp"));
  const fs::path server_prefix = scratch_.path() / "server-prefix";
  ASSERT_NO_FATAL_FAILURE(
      build_consumer(example, example / "build", {"-DCMAKE_INSTALL_PREFIX=" + server_prefix.string()}));
  ASSERT_NO_FATAL_FAILURE(step({"cmake", "--install", (example / "build").string()}));
  fs::remove_all(example);
  const fs::path program = server_prefix / "bin" / EXAMPLE_PROGRAM;

  // What the libraries of this tree answer to the same calls. A lookup that
  // keeps to files without SCIP definitions finds nothing: SCIP covers the class.
  std::string found;
  std::string first_blob;
  {
    testkit::EnvOverlay data_home = {{"XDG_DATA_HOME", home().string()}};
    for (const char* name : e2e::KOLVEX_VARIABLES) data_home[name] = std::nullopt;
    testkit::ScopedEnv scoped(data_home);
    snapmount::IndexConnectionCache snapshots(data_root());
    snapmount::SnapshotConnection snapshot = snapshots.get_connection("local", "shop", "default");
    EXPECT_TRUE(declstore::find_syntax_symbols(snapshot.connection, "Cart").empty());
    semantic::SearchOptions options;
    options.scip_conn = &snapshot.connection;
    const core::Json results = semantic::semantic_search("shop", "cart total", 5, options)["results"];
    EXPECT_FALSE(results.empty());
    for (const core::Json& hit : results) {
      found += "found: " + hit["filePath"].get<std::string>() + ":" + hit["startLine"].dump() + " " +
               hit["sources"].dump() + "\n";
    }
    core::Statement first = snapshot.connection.prepare(
        "SELECT d.relative_path, c.occurrences FROM chunks c JOIN documents d ON d.id = c.document_id "
        "ORDER BY c.id LIMIT 1");
    ASSERT_TRUE(first.step());
    const std::string decoded = occurrences_line(blobcodec::decode_occurrences(first.column_blob(1)));
    first_blob = "blob of " + first.column_text(0) + "\nkolvex's classes: " + decoded + "\nown classes: " + decoded +
                 "\n";
    snapshots.close_all();
  }
  const core::ProcessResult looked_up = run_program({program.string(), "shop", "Cart", "cart total"});
  ASSERT_EQ(looked_up.returncode, 0) << looked_up.stderr_text();
  EXPECT_EQ(looked_up.stdout_text(), "shop at " + shop_head + "\ndeclared: Cart shop/models.py:7\n" + found);
  EXPECT_EQ(looked_up.stderr_text(), "");

  // It loads the libraries of the prefix it was built against, by their sonames.
  const core::ProcessResult loaded = run({"ldd", program.string()}, {{"LD_LIBRARY_PATH", std::nullopt}});
  const std::string listing = loaded.stdout_text();  // the lines below point into it
  std::set<std::string> kolvex_libraries;
  for (std::string_view line : core::splitlines(listing)) {
    const std::string text(core::strip(line));
    if (!text.starts_with("libkolvex_")) continue;
    const std::string soname = text.substr(0, text.find(' '));
    kolvex_libraries.insert(soname);
    EXPECT_TRUE(text.starts_with(soname + " => " + (lib / soname).string() + " (")) << text;
  }
  std::set<std::string> sonames;
  for (const std::string& library : INSTALLED_LIBRARIES) sonames.insert(library + ".so." + std::string(SOVERSION));
  EXPECT_TRUE(std::includes(sonames.begin(), sonames.end(), kolvex_libraries.begin(), kolvex_libraries.end()));
  EXPECT_TRUE(kolvex_libraries.contains("libkolvex_snapmount.so." + std::string(SOVERSION)));

  // The server with SCIP classes and a tree-sitter runtime of its own, on the
  // same snapshot: its scip.proto is the public schema, its runtime the
  // vendored sources as they come, allocating through the server's own
  // allocator, which kolvex's parse never reaches. It parses with the grammar
  // module kolvex installed, which needs nothing from either runtime.
  const fs::path side_by_side = scratch_.path() / "side-by-side";
  fs::copy(FIXTURES / "side-by-side-consumer", side_by_side, fs::copy_options::recursive);
  fs::copy_file(PUBLIC_SCIP_SCHEMA, side_by_side / "scip.proto");
  ASSERT_NO_FATAL_FAILURE(build_consumer(side_by_side, side_by_side / "build",
                                         {"-DTREE_SITTER_LIB=" + PRISTINE_TREE_SITTER.string()}));
  const core::ProcessResult side = run_program(
      {(side_by_side / "build" / "side_by_side").string(), data_root().string(), "shop",
       (prefix_ / "lib" / "kolvex" / "grammars" / "tree-sitter-python.so").string()});
  EXPECT_EQ(side.returncode, 0) << side.stderr_text();
  EXPECT_EQ(side.stdout_text(),
            first_blob +
                "kolvex's extraction: parsed Probe Probe.run, nothing through the server's allocator\n"
                "own runtime: (module (function_definition name: (identifier) parameters: (parameters) "
                "body: (block (pass_statement)))), blocks through the server's allocator\n");
  EXPECT_EQ(side.stderr_text(), "");
}

}  // namespace
}  // namespace kolvex
