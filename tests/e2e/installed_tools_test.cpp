// What setup.sh installs runs from the install prefix alone: kolvex installed
// from the build tree, then tools/install-stand-ins.sh run from two checkouts in
// turn (the npm indexers, the scip and zoekt-git-index stand-ins), both
// checkouts deleted, and a Python repository indexed with the real scip-python
// from the prefix; a JavaScript repository indexed as TypeScript with the real
// scip-typescript from the prefix.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kolvex/core/fs.h"
#include "kolvex/core/process.h"
#include "kolvex/core/sqlite.h"
#include "kolvex/core/text.h"
#include "kolvex/platform/config.h"
#include "kolvex/testkit/git_repo.h"
#include "kolvex/tests/e2e/install_prefix.h"
#include "kolvex/tests/e2e/kolvex_run.h"

namespace kolvex {
namespace {

namespace fs = std::filesystem;

const fs::path SOURCE_DIR = KOLVEX_SOURCE_DIR;
const fs::path BUILD_DIR = KOLVEX_BUILD_DIR;
const fs::path NODE_MODULES = KOLVEX_NODE_MODULES;

// What the install script may read of a checkout: tools/ and the pinned npm
// packages (linked, as in a worktree).
fs::path make_checkout(const fs::path& dir) {
  fs::create_directories(dir / "third_party");
  fs::copy(SOURCE_DIR / "tools", dir / "tools", fs::copy_options::recursive);
  fs::copy_file(SOURCE_DIR / "third_party" / "package-lock.json", dir / "third_party" / "package-lock.json");
  fs::create_directory_symlink(NODE_MODULES, dir / "third_party" / "node_modules");
  return dir;
}

core::ProcessResult run(const std::vector<std::string>& argv, const testkit::EnvOverlay& env = {}) {
  core::ProcessOptions options;
  options.env = env;
  return core::run_process(argv, options);
}

// A new repository named after the fixture under fixtures/, its files committed.
testkit::GitRepo fixture_repo(const std::string& name) {
  testkit::GitRepo repo = testkit::GitRepo::init(name);
  const fs::path fixture = fs::path(KOLVEX_E2E_FIXTURES) / name;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(fixture)) {
    if (entry.is_regular_file()) {
      repo.write(fs::relative(entry.path(), fixture).string(), core::read_file(entry.path()));
    }
  }
  repo.commit_all("fixture");
  return repo;
}

class InstalledTools : public testing::Test {
 protected:
  void SetUp() override {
    if (!core::find_program("node", "/usr/bin:/bin")) GTEST_SKIP() << "node is not installed in /usr/bin or /bin";
    if (!fs::exists(NODE_MODULES / "@sourcegraph" / "scip-python")) {
      GTEST_SKIP() << "scip-python is not unpacked in " << NODE_MODULES.string() << " (npm ci in third_party/)";
    }
  }

  // The prefix's programs first, then the system's: what a user of the install has.
  std::string path_value() const { return (prefix_ / "bin").string() + ":/usr/bin:/bin"; }

  // tools/install-stand-ins.sh of `checkout`, with the search path `path`.
  core::ProcessResult install_stand_ins(const fs::path& checkout, const std::string& path) const {
    return run({"bash", (checkout / "tools" / "install-stand-ins.sh").string()},
               {{"PREFIX", prefix_.string()}, {"BUILD_DIR", BUILD_DIR.string()}, {"PATH", path}});
  }

  // kolvex from the prefix, with private data and temporary directories.
  core::ProcessResult installed_kolvex(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {(prefix_ / "bin" / "kolvex").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, e2e::isolated_environment(home_.path(), tmp_.path(), path_value()));
  }

  std::optional<platform::RegisteredRepo> row(const std::string& slug) const {
    return e2e::registry_row(home_.path() / "kolvex", slug);
  }

  core::ScratchDir scratch_ = core::ScratchDir::create("kolvex-install-e2e-");
  fs::path prefix_ = scratch_.path() / "prefix";
  core::ScratchDir home_ = core::ScratchDir::create("kolvex-install-e2e-home-");
  core::ScratchDir tmp_ = core::ScratchDir::create("kolvex-install-e2e-tmp-");
};

TEST_F(InstalledTools, EverythingRunsFromThePrefixAfterTheCheckoutsAreGone) {
  core::ProcessResult installed = run({"cmake", "--install", BUILD_DIR.string(), "--prefix", prefix_.string()});
  ASSERT_EQ(installed.returncode, 0) << installed.stderr_text();
  const std::vector<fs::path> checkouts = {make_checkout(scratch_.path() / "first-checkout"),
                                           make_checkout(scratch_.path() / "second-checkout")};
  for (const fs::path& checkout : checkouts) {
    SCOPED_TRACE(checkout.string());
    core::ProcessResult stand_ins = install_stand_ins(checkout, path_value());
    ASSERT_EQ(stand_ins.returncode, 0) << stand_ins.stderr_text();
    EXPECT_EQ(stand_ins.stdout_text(),
              "setup: scip-typescript from the pinned npm package\n"
              "setup: scip-python from the pinned npm package\n"
              "setup: scip stand-in installed (version report and expt-convert)\n"
              "setup: zoekt-git-index stand-in installed (builds no search shards; code search needs the real "
              "zoekt)\n");
  }
  for (const fs::path& checkout : checkouts) fs::remove_all(checkout);

  EXPECT_EQ(e2e::prefix_references(prefix_, {checkouts[0], checkouts[1], BUILD_DIR, SOURCE_DIR}),
            std::vector<std::string>{});
  for (const char* program : {"scip-python", "scip-typescript"}) {
    EXPECT_EQ(fs::read_symlink(prefix_ / "bin" / program).string().rfind("../lib/kolvex/indexers/", 0), 0u)
        << program;
  }

  testkit::GitRepo repo = fixture_repo("python-app");
  core::ProcessResult indexed = installed_kolvex({"index", repo.path().string(), "--scip"});
  ASSERT_EQ(indexed.returncode, 0) << indexed.stderr_text();
  std::optional<platform::RegisteredRepo> stored = row("python-app");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->scip_state, platform::ScipState::AVAILABLE) << stored->scip_failure_stderr.value_or("");
  EXPECT_EQ(stored->status, platform::RepoStatus::INDEXED) << stored->status_reason.value_or("");
}

// Language detection counts no JavaScript: a JavaScript repository gets SCIP
// when it is indexed as TypeScript. Without a tsconfig.json, the project file
// the run writes allows JavaScript (the repository tracks no TypeScript file),
// so scip-typescript indexes every script.
TEST_F(InstalledTools, AJavaScriptRepositoryIndexedAsTypeScriptGetsScip) {
  core::ProcessResult installed = run({"cmake", "--install", BUILD_DIR.string(), "--prefix", prefix_.string()});
  ASSERT_EQ(installed.returncode, 0) << installed.stderr_text();
  const fs::path checkout = make_checkout(scratch_.path() / "checkout");
  core::ProcessResult stand_ins = install_stand_ins(checkout, path_value());
  ASSERT_EQ(stand_ins.returncode, 0) << stand_ins.stderr_text();
  fs::remove_all(checkout);

  testkit::GitRepo repo = fixture_repo("js-app");
  core::ProcessResult indexed = installed_kolvex({"index", repo.path().string(), "--language", "typescript"});
  ASSERT_EQ(indexed.returncode, 0) << indexed.stderr_text();
  EXPECT_EQ(indexed.stdout_text(), "indexed js-app\n");
  EXPECT_EQ(indexed.stderr_text(), e2e::SEMANTIC_SKIPPED);
  std::optional<platform::RegisteredRepo> stored = row("js-app");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->scip_state, platform::ScipState::AVAILABLE) << stored->scip_failure_stderr.value_or("");
  EXPECT_EQ(stored->status, platform::RepoStatus::INDEXED);
  EXPECT_EQ(repo.git({"status", "--porcelain", "--ignored"}).stdout_text(), "");

  core::ProcessResult status = installed_kolvex({"status", "js-app"});
  EXPECT_EQ(status.returncode, 0) << status.stderr_text();
  const std::string report = status.stdout_text();
  EXPECT_NE(report.find("\nstatus: indexed\n"), std::string::npos) << report;
  EXPECT_NE(report.find("\nscipState: available\nsyntax: parsed=3 partial=0 failed=0 skipped=0 unsupported=1\n"),
            std::string::npos)
      << report;
  EXPECT_EQ(report.find("origin: "), std::string::npos) << report;

  // Every script is a SCIP document, and its definitions reached the snapshot.
  const fs::path index_dir = platform::index_dir("js-app", home_.path() / "kolvex");
  core::Connection db =
      core::Connection::open(index_dir / core::read_file(index_dir / "current"), {.read_only = true});
  std::vector<std::string> documents;
  core::Statement statement = db.prepare("SELECT relative_path FROM documents ORDER BY relative_path");
  while (statement.step()) documents.push_back(statement.column_text(0));
  EXPECT_EQ(documents, (std::vector<std::string>{"index.js", "lib/router.js", "lib/utils.js"}));
  EXPECT_EQ(db.query_int("SELECT COUNT(*) FROM syntax_files WHERE scip_definition = 1"), 3);
  db.close();
}

TEST_F(InstalledTools, AStandInNeverReplacesARealTool) {
  // Real programs: one earlier on the search path, one in the prefix itself
  // (not on the search path) that the script did not put there.
  const fs::path elsewhere = scratch_.path() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directories(prefix_ / "bin");
  const std::string real_program = "#!/bin/sh\necho real\n";
  core::write_file(elsewhere / "scip", real_program);
  core::write_file(prefix_ / "bin" / "zoekt-git-index", real_program);
  for (const fs::path& program : {elsewhere / "scip", prefix_ / "bin" / "zoekt-git-index"}) {
    fs::permissions(program, fs::perms::owner_all);
  }
  const fs::path checkout = make_checkout(scratch_.path() / "checkout");

  core::ProcessResult stand_ins = install_stand_ins(checkout, elsewhere.string() + ":/usr/bin:/bin");
  ASSERT_EQ(stand_ins.returncode, 0) << stand_ins.stderr_text();
  EXPECT_EQ(stand_ins.stdout_text(),
            "setup: scip-typescript from the pinned npm package\n"
            "setup: scip-python from the pinned npm package\n"
            "setup: scip found on PATH; the stand-in is not installed\n"
            "setup: " + (prefix_ / "bin" / "zoekt-git-index").string() + " is not one of ours; it is left as it is\n");
  EXPECT_FALSE(fs::exists(prefix_ / "bin" / "scip"));
  EXPECT_EQ(core::read_file(prefix_ / "bin" / "zoekt-git-index"), real_program);
}

// Looks, until the file $STOP exists, at what a run finds on the prefix: each
// program on its bin/ whole (present and executable, through its links), the
// package an npm indexer loads from the copy its link leads into, the libraries
// through their links, a grammar module and the CMake package. Prints each one
// it ever found missing; writes $LOOKING once it has looked.
constexpr const char* WATCHER = R"(cd "$PREFIX"
while [ ! -e "$STOP" ]; do
  for file in bin/kolvex bin/scip bin/zoekt-git-index bin/scip-python bin/scip-typescript; do
    [ -x "$file" ] || echo "$file"
  done
  link=$(readlink bin/scip-typescript)
  [ -e "bin/${link%%/node_modules/*}/node_modules/typescript/package.json" ] || echo "the indexers' packages"
  for file in lib/libkolvex_snapmount.so lib/libkolvex_core.so lib/kolvex/grammars/tree-sitter-python.so \
              lib/cmake/kolvex/kolvex-config.cmake; do
    [ -r "$file" ] || echo "$file"
  done
  touch "$LOOKING"
done
)";

TEST_F(InstalledTools, AnUpgradeLeavesNoMomentWithoutATool) {
  constexpr int UPGRADES = 2;
  const fs::path checkout = make_checkout(scratch_.path() / "checkout");
  // The set-up's install step: the build tree, then the indexers and stand-ins.
  auto install = [&] {
    core::ProcessResult built = run({"bash", (checkout / "tools" / "install-build.sh").string()},
                                    {{"PREFIX", prefix_.string()}, {"BUILD_DIR", BUILD_DIR.string()}});
    ASSERT_EQ(built.returncode, 0) << built.stderr_text();
    core::ProcessResult stand_ins = install_stand_ins(checkout, path_value());
    ASSERT_EQ(stand_ins.returncode, 0) << stand_ins.stderr_text();
  };
  ASSERT_NO_FATAL_FAILURE(install());
  // The earlier install's files are of another build: none is up to date.
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(prefix_)) {
    if (entry.is_regular_file() && !entry.is_symlink()) {
      fs::last_write_time(entry.path(), fs::file_time_type{});
    }
  }

  // What a killed install left: its staging directory, an hour old and more,
  // goes with the next install; one of an install under way stays.
  const fs::path killed_stage = prefix_ / ".kolvex-install.killed";
  const fs::path running_stage = prefix_ / ".kolvex-install.running";
  fs::create_directories(killed_stage / "bin");
  fs::create_directories(running_stage / "bin");
  fs::last_write_time(killed_stage, fs::file_time_type::clock::now() - std::chrono::hours(2));

  const fs::path stop = scratch_.path() / "stop";
  const fs::path looking = scratch_.path() / "looking";
  core::ProcessResult watched;
  std::thread watcher([&] {
    watched = run({"bash", "-c", WATCHER},
                  {{"PREFIX", prefix_.string()}, {"STOP", stop.string()}, {"LOOKING", looking.string()}});
  });
  // A guard against a watcher that never starts, not a measure of speed.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::exists(looking) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const bool looked = fs::exists(looking);
  for (int upgrade = 1; looked && upgrade <= UPGRADES; ++upgrade) {
    SCOPED_TRACE(upgrade);
    install();
  }
  core::write_file(stop, "");
  watcher.join();
  ASSERT_TRUE(looked) << watched.stderr_text();
  EXPECT_EQ(watched.returncode, 0) << watched.stderr_text();
  EXPECT_EQ(watched.stdout_text(), "");

  EXPECT_FALSE(fs::exists(killed_stage));
  EXPECT_TRUE(fs::exists(running_stage));
  std::vector<std::string> stages;
  for (const fs::directory_entry& entry : fs::directory_iterator(prefix_)) {
    if (entry.path().filename().string().starts_with(".kolvex-install.")) stages.push_back(entry.path().filename());
  }
  EXPECT_EQ(stages, std::vector<std::string>{".kolvex-install.running"});

  // Each upgrade kept only its own copy of the indexers and the one before.
  std::vector<fs::path> copies;
  for (const fs::directory_entry& entry : fs::directory_iterator(prefix_ / "lib" / "kolvex" / "indexers")) {
    copies.push_back(entry.path());
  }
  EXPECT_EQ(copies.size(), 2u);
}

}  // namespace
}  // namespace kolvex
