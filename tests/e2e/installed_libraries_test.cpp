// The query-side libraries as a user installs them: a temporary copy of the
// checkout is configured, built and installed into a temporary prefix as
// setup.sh does it, the copy is deleted, and a program of its own (the fixture
// query-consumer/) is configured against the prefix alone (find_package(kolvex))
// and run on a snapshot that the installed kolvex published.
//
// The copy takes the tree-sitter runtime, the grammar modules and llama.cpp from
// the build tree these tests belong to (KOLVEX_THIRD_PARTY_FROM, as the sanitizer
// trees of setup.sh do) and compiles through ccache when it is installed, so the
// whole install takes seconds once the cache is warm. That build tree stays, so
// the installed syntax library must prefer the grammar modules of its prefix
// over the ones built there.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "kolvex/core/fs.h"
#include "kolvex/core/process.h"
#include "kolvex/core/text.h"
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
// Compile jobs of the copy's build, beside the other tests ctest runs at once.
constexpr const char* BUILD_JOBS = "3";

// The shared libraries the install holds: the query side and what it links.
const std::set<std::string> INSTALLED_LIBRARIES = {
    "libkolvex_blobcodec.so", "libkolvex_chunker.so",         "libkolvex_config.so",     "libkolvex_core.so",
    "libkolvex_declstore.so", "libkolvex_defmatch.so",        "libkolvex_descriptor_kind.so",
    "libkolvex_embeddings.so", "libkolvex_query.so",          "libkolvex_scip_proto.so", "libkolvex_semantic.so",
    "libkolvex_snapmount.so", "libkolvex_snapshot_layout.so", "libkolvex_symbols.so",    "libkolvex_syntax.so",
    "libkolvex_zoekt_client.so"};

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

class InstalledLibraries : public e2e::KolvexFixture {
 protected:
  // Runs a step of the install or of the consumer's build and fails the test when it fails.
  void step(const std::vector<std::string>& argv, const testkit::EnvOverlay& env = {}) {
    const core::ProcessResult result = run(argv, env);
    ASSERT_EQ(result.returncode, 0) << core::join(argv, " ") << "\n"
                                    << result.stdout_text() << result.stderr_text();
  }

  core::ScratchDir scratch_ = core::ScratchDir::create("kolvex-libraries-e2e-");
  fs::path prefix_ = scratch_.path() / "prefix";
};

TEST_F(InstalledLibraries, AProgramBuiltAgainstThePrefixAloneReadsAPublishedSnapshot) {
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
  ASSERT_NO_FATAL_FAILURE(step({"cmake", "--install", (checkout / "build").string()}));
  fs::remove_all(checkout);

  std::set<std::string> libraries;
  std::vector<fs::path> library_paths;
  for (const fs::directory_entry& entry : fs::directory_iterator(prefix_ / "lib")) {
    if (entry.path().extension() == ".so") {
      libraries.insert(entry.path().filename().string());
      library_paths.push_back(entry.path());
    }
  }
  EXPECT_EQ(libraries, INSTALLED_LIBRARIES);
  EXPECT_EQ(defined_twice(library_paths), std::vector<std::string>{});
  EXPECT_EQ(e2e::prefix_references(prefix_, {checkout, SOURCE_DIR, BUILD_DIR, THIRD_PARTY_TREE}),
            std::vector<std::string>{});

  // A snapshot published by the installed kolvex, without SCIP and without a model.
  testkit::GitRepo repo = testkit::GitRepo::init("python-app");
  const fs::path fixture = FIXTURES / "python-app";
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(fixture)) {
    if (entry.is_regular_file()) {
      repo.write(fs::relative(entry.path(), fixture).string(), core::read_file(entry.path()));
    }
  }
  const std::string head = repo.commit_all("fixture");
  core::ProcessOptions index_options;
  index_options.env = environment();
  index_options.cwd = tmp_.path();
  const core::ProcessResult indexed =
      core::run_process({(prefix_ / "bin" / "kolvex").string(), "index", repo.path().string(), "--no-scip"},
                        index_options);
  ASSERT_EQ(indexed.returncode, 0) << indexed.stderr_text();

  const fs::path consumer = scratch_.path() / "consumer";
  ASSERT_NO_FATAL_FAILURE(step({"cmake", "-S", (FIXTURES / "query-consumer").string(), "-B", consumer.string(), "-G",
                                "Ninja", "-DCMAKE_BUILD_TYPE=Release", "-DCMAKE_PREFIX_PATH=" + prefix_.string()}));
  ASSERT_NO_FATAL_FAILURE(step({"cmake", "--build", consumer.string()}));

  core::ProcessOptions query_options;
  query_options.env = base_environment();
  query_options.cwd = tmp_.path();
  const core::ProcessResult queried = core::run_process(
      {(consumer / "query_consumer").string(), data_root().string(), "python-app", "Cart.total"}, query_options);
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
}

}  // namespace
}  // namespace kolvex
