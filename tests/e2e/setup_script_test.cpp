// setup.sh asks sudo for the install only where the user cannot write: the
// script runs as an unprivileged user from a copy of it, with stand-ins for
// sudo, cmake and dpkg-query that record what they were asked to do.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "kolvex/core/fs.h"
#include "kolvex/core/hash.h"
#include "kolvex/core/process.h"

namespace kolvex {
namespace {

namespace fs = std::filesystem;

const fs::path SOURCE_DIR = KOLVEX_SOURCE_DIR;
// The user the script runs as when the tests run as root.
constexpr const char* UNPRIVILEGED_ID = "65534";

// Record every call in $LOG: sudo runs what it was given; cmake records only
// its install (configuring and building are left out); the install scripts
// record their prefix and build directory.
constexpr const char* FAKE_SUDO = "#!/bin/sh\necho \"sudo $*\" >> \"$LOG\"\nexec \"$@\"\n";
constexpr const char* FAKE_CMAKE = "#!/bin/sh\nif [ \"$1\" = --install ]; then echo \"cmake $*\" >> \"$LOG\"; fi\n";
constexpr const char* FAKE_DPKG_QUERY = "#!/bin/sh\nprintf 'install ok installed'\n";
constexpr const char* FAKE_STAND_INS = "#!/bin/sh\necho \"install-stand-ins PREFIX=$PREFIX\" >> \"$LOG\"\n";
constexpr const char* FAKE_INSTALL_BUILD =
    "#!/bin/sh\necho \"install-build PREFIX=$PREFIX BUILD_DIR=$BUILD_DIR\" >> \"$LOG\"\n";

void write_program(const fs::path& path, const std::string& text) {
  core::write_file(path, text);
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
}

// A directory anyone may write (the unprivileged user included), or none may
// but its owner (root, or the user itself with the write bit off).
void make_dir(const fs::path& dir, bool writable) {
  fs::create_directories(dir);
  fs::permissions(dir, writable ? fs::perms::all : (fs::perms::owner_read | fs::perms::owner_exec |
                                                    fs::perms::group_read | fs::perms::group_exec |
                                                    fs::perms::others_read | fs::perms::others_exec));
}

class SetupScript : public testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() == 0 && !core::find_program("setpriv", "/usr/bin:/bin")) {
      GTEST_SKIP() << "running as root without setpriv to drop to another user";
    }
    make_dir(scratch_.path(), true);
    // What setup.sh reads of its checkout: itself, a lock file whose packages
    // are already unpacked, and the install scripts.
    fs::create_directories(checkout_ / "third_party" / "node_modules");
    fs::create_directories(checkout_ / "tools");
    fs::copy_file(SOURCE_DIR / "setup.sh", checkout_ / "setup.sh");
    const std::string lock = "{}\n";
    core::write_file(checkout_ / "third_party" / "package-lock.json", lock);
    core::write_file(checkout_ / "third_party" / "node_modules" / ".kolvex-lock-sha256", core::sha256_hex(lock) + "\n");
    write_program(checkout_ / "tools" / "install-stand-ins.sh", FAKE_STAND_INS);
    write_program(checkout_ / "tools" / "install-build.sh", FAKE_INSTALL_BUILD);
    fs::create_directories(bin_);
    write_program(bin_ / "sudo", FAKE_SUDO);
    write_program(bin_ / "cmake", FAKE_CMAKE);
    write_program(bin_ / "dpkg-query", FAKE_DPKG_QUERY);
    make_dir(logs_, true);
  }

  // setup.sh installing into `prefix`; returns what was recorded.
  std::string set_up(const fs::path& prefix) {
    fs::remove(logs_ / "calls");
    std::vector<std::string> argv = {"bash", (checkout_ / "setup.sh").string()};
    if (::geteuid() == 0) {
      argv.insert(argv.begin(), {"setpriv", std::string("--reuid=") + UNPRIVILEGED_ID,
                                 std::string("--regid=") + UNPRIVILEGED_ID, "--clear-groups"});
    }
    core::ProcessOptions options;
    options.env = {{"PATH", bin_.string() + ":/usr/bin:/bin"},
                   {"LOG", (logs_ / "calls").string()},
                   {"KOLVEX_PREFIX", prefix.string()}};
    core::ProcessResult run = core::run_process(argv, options);
    EXPECT_EQ(run.returncode, 0) << run.stderr_text();
    EXPECT_EQ(run.stdout_text(), "setup: building (build/)\nsetup: installed into " + prefix.string() + "\n");
    return fs::exists(logs_ / "calls") ? core::read_file(logs_ / "calls") : "";
  }

  core::ScratchDir scratch_ = core::ScratchDir::create("kolvex-setup-test-");
  fs::path checkout_ = scratch_.path() / "checkout";
  fs::path bin_ = scratch_.path() / "bin";
  fs::path logs_ = scratch_.path() / "logs";
};

TEST_F(SetupScript, AsksSudoToInstallOnlyWhereTheUserCannotWrite) {
  struct Case {
    const char* what;
    fs::path prefix;
    std::function<void()> prepare;
    bool sudo;
  };
  const fs::path root = scratch_.path();
  const Case cases[] = {
      {"a prefix of the user's own", root / "own", [&] { make_dir(root / "own", true); }, false},
      {"a prefix not made yet, in a directory the user may write", root / "open" / "opt" / "kolvex",
       [&] { make_dir(root / "open", true); }, false},
      {"a prefix not made yet, in a directory the user may not write", root / "locked" / "usr" / "local",
       [&] { make_dir(root / "locked", false); }, true},
      {"an existing prefix the user may not write", root / "system", [&] { make_dir(root / "system", false); }, true},
      // What an earlier install made as another user must be replaced by that user.
      {"a prefix of the user's own holding an earlier install the user may not replace", root / "earlier",
       [&] {
         make_dir(root / "earlier", true);
         make_dir(root / "earlier" / "lib" / "kolvex", false);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.prepare();
    const std::string environment = "PREFIX=" + c.prefix.string() + " BUILD_DIR=" + checkout_.string() + "/build";
    const std::string build = "install-build " + environment + "\n";
    const std::string stand_ins = "install-stand-ins PREFIX=" + c.prefix.string() + "\n";
    if (c.sudo) {
      EXPECT_EQ(set_up(c.prefix), "sudo env " + environment + " tools/install-build.sh\n" + build + "sudo env " +
                                      environment + " tools/install-stand-ins.sh\n" + stand_ins);
    } else {
      EXPECT_EQ(set_up(c.prefix), build + stand_ins);
    }
  }
}

}  // namespace
}  // namespace kolvex
