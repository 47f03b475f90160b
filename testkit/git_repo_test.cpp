/*
 * Tests GitRepo against real git. The tests cover the initial branch, the staging of files,
 * symbolic links and gitlinks with their modes, and commit ids and author identity. They also
 * cover removals under commit_all, checked versus unchecked runs, and the removal of the scratch
 * directory when the repository goes out of scope. A separate test covers bare repositories.
 */
#include "kolvex/testkit/git_repo.h"

#include <gtest/gtest.h>

#include "kolvex/core/text.h"

namespace kolvex::testkit {
namespace {

namespace fs = std::filesystem;

TEST(GitRepo, FilesSymlinksGitlinksAndCommits) {
  // The scratch path is kept outside the block so its removal can be checked after the GitRepo is
  // destroyed.
  fs::path scratch;
  {
    GitRepo repo = GitRepo::init();
    scratch = repo.scratch();
    EXPECT_EQ(repo.git({"symbolic-ref", "HEAD"}).stdout_text(), "refs/heads/main\n");
    repo.write("src/deep/a.py", "print('a')\n");
    repo.symlink("link.py", "src/deep/a.py");
    repo.add();
    const std::string sha(40, 'a');
    repo.add_gitlink("vendor/lib", sha);
    const std::string first = repo.commit("first");
    EXPECT_EQ(first.size(), 40u);
    EXPECT_EQ(first, repo.head());
    const std::string staged = repo.git({"ls-files", "-s"}).stdout_text();
    std::vector<std::string> modes_and_paths;
    for (std::string_view line : core::splitlines(staged)) {
      // An "ls-files -s" line reads "<mode> <id> <stage>\t<path>", so the first six characters are
      // the mode and the path follows the tab.
      modes_and_paths.push_back(std::string(line.substr(0, 6)) + " " + std::string(line.substr(line.find('\t') + 1)));
    }
    EXPECT_EQ(modes_and_paths,
              (std::vector<std::string>{"120000 link.py", "100644 src/deep/a.py", "160000 vendor/lib"}));
    EXPECT_NE(staged.find("160000 " + sha + " 0\tvendor/lib\n"), std::string::npos);
    // The blob of a symbolic link holds its target text, with no trailing line feed.
    EXPECT_EQ(repo.git({"cat-file", "-p", "HEAD:link.py"}).stdout_text(), "src/deep/a.py");
    EXPECT_EQ(repo.git({"log", "--format=%an <%ae>"}).stdout_text(), "Kolvex Test <test@kolvex.invalid>\n");

    repo.write("b.txt", "b");
    repo.remove("src");
    const std::string second = repo.commit_all("second");
    EXPECT_NE(second, first);
    // After "src" is removed, link.py dangles but stays tracked, while a.py and the gitlink leave
    // the index.
    EXPECT_EQ(repo.git({"ls-files"}).stdout_text(), "b.txt\nlink.py\n");  // commit_all drops the gitlink too
    EXPECT_NE(repo.git_unchecked({"rev-parse", "no-such-ref"}).returncode, 0);
    EXPECT_THROW(repo.git({"rev-parse", "no-such-ref"}), core::Error);
  }
  // Destroying the GitRepo removes its whole scratch directory.
  EXPECT_FALSE(fs::exists(scratch));
}

TEST(GitRepo, BareRepository) {
  GitRepo bare = GitRepo::init_bare();
  EXPECT_EQ(bare.git({"rev-parse", "--is-bare-repository"}).stdout_text(), "true\n");
  EXPECT_EQ(bare.path().filename(), "repo.git");
}

}  // namespace
}  // namespace kolvex::testkit
