/*
 * Tests the kept git answers against real repositories. It checks which changes git makes show in
 * the files noted for the head commit and for the configuration, that a file dated no earlier than
 * its noting is not trusted, where nothing is noted at all, how a linked worktree is noted, and
 * that encoded answers decode only whole and only for their own working tree. Each case builds a
 * fresh settled repository. Files are always noted before the change, and unchanged() is asked
 * again after it.
 */
#include "kolvex/repoctl/pipeline/git_answers.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "kolvex/core/fs.h"
#include "kolvex/repoctl/pipeline/runner.h"
#include "kolvex/testkit/fake_program.h"
#include "kolvex/testkit/file_times.h"
#include "kolvex/testkit/git_repo.h"

namespace kolvex::pipeline::detail {
namespace {

namespace fs = std::filesystem;
using testkit::GitRepo;

// A repository with two commits on main and a second branch, whose git files
// were last written before now: noted now, they can be trusted.
GitRepo settled_repo() {
  GitRepo repo = GitRepo::init();
  repo.write("a.py", "a = 1\n");
  repo.commit_all("first");
  repo.git({"branch", "other"});
  repo.write("a.py", "a = 2\n");
  repo.commit_all("second");
  repo.git({"config", "zoekt.name", "repo"});
  // Waits for the coarse clock to pass each file's times, so that files noted later count as
  // settled and unchanged() can hold at once.
  for (const char* file : {"HEAD", "config", "refs/heads/main"}) testkit::wait_until_clock_passes(repo / ".git" / file);
  return repo;
}

// Every change git makes to what the head commit or the configuration depends
// on shows in the noted files; nothing else does.
TEST(GitAnswers, NotedFilesTellEveryChangeOfTheHeadAndTheConfiguration) {
  struct Case {
    const char* name;
    std::function<void(const GitRepo&)> change;
    bool head_changed;
    bool config_changed;
  };
  // head_changed also covers configuration changes, because note_head_files notes the same
  // configuration files as note_config_files, plus HEAD and the refs. Editing a.py changes
  // neither: the working tree directory is noted by device and inode only.
  const std::vector<Case> cases = {
      {"nothing", [](const GitRepo&) {}, false, false},
      {"a file of the working tree edited", [](const GitRepo& repo) { repo.write("a.py", "a = 3\n"); }, false, false},
      {"a commit", [](const GitRepo& repo) { repo.commit("third", /*allow_empty=*/true); }, true, false},
      {"another branch checked out", [](const GitRepo& repo) { repo.git({"checkout", "-q", "other"}); }, true, false},
      {"a detached head", [](const GitRepo& repo) { repo.git({"checkout", "-q", "--detach", "HEAD~1"}); }, true,
       false},
      {"refs packed", [](const GitRepo& repo) { repo.git({"pack-refs", "--all"}); }, true, false},
      {"the branch moved by update-ref",
       [](const GitRepo& repo) { repo.git({"update-ref", "refs/heads/main", "HEAD~1"}); }, true, false},
      {"the pin changed", [](const GitRepo& repo) { repo.git({"config", "zoekt.name", "other"}); }, true, true},
      {"the repository made bare", [](const GitRepo& repo) { repo.git({"config", "core.bare", "true"}); }, true,
       true},
      {"the working tree replaced by a copy",
       [](const GitRepo& repo) {
         // The copy gives the working tree directory a new inode, so the directory entry noted for
         // it no longer matches and both answers count as changed.
         fs::rename(repo.path(), repo.scratch() / "moved");
         fs::copy(repo.scratch() / "moved", repo.path(), fs::copy_options::recursive);
       },
       true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GitRepo repo = settled_repo();
    const std::optional<NotedFiles> head = note_head_files(repo.path());
    const std::optional<NotedFiles> config = note_config_files(repo.path());
    ASSERT_TRUE(head);
    ASSERT_TRUE(config);
    // A settled repository must read as unchanged before anything is done, or the checks after the
    // change would prove nothing.
    EXPECT_TRUE(head->unchanged());
    EXPECT_TRUE(config->unchanged());
    c.change(repo);
    // Compared as a negation, so a case marked changed fails while unchanged() still holds.
    EXPECT_EQ(!head->unchanged(), c.head_changed);
    EXPECT_EQ(!config->unchanged(), c.config_changed);
  }
}

// A file dated no earlier than the moment the files were noted (written in that
// tick, or later) could be written again unseen: it is not trusted.
TEST(GitAnswers, FilesDatedNoEarlierThanTheirNotingAreNotTrusted) {
  GitRepo repo = settled_repo();
  const fs::path ref = repo / ".git" / "refs" / "heads" / "main";
  // Leaves the access time alone (UTIME_OMIT) and sets the modification time to the coarse clock
  // in seconds plus 3600, an hour ahead, so the ref is not settled before noted_ns although
  // nothing touches it later.
  const struct timespec later[2] = {{0, UTIME_OMIT}, {testkit::coarse_clock_ns() / 1000000000 + 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, ref.c_str(), later, 0), 0);
  const std::optional<NotedFiles> dated_later = note_head_files(repo.path());
  ASSERT_TRUE(dated_later);
  EXPECT_FALSE(dated_later->unchanged());
  // A modification time far in the past, but utimensat itself updates the change time, which is
  // why the wait below is needed before noting again.
  const struct timespec earlier[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, ref.c_str(), earlier, 0), 0);
  testkit::wait_until_clock_passes(ref);  // its change time is now
  const std::optional<NotedFiles> settled = note_head_files(repo.path());
  ASSERT_TRUE(settled);
  EXPECT_TRUE(settled->unchanged());
}

// Where git's answer may depend on more than the files looked at, nothing is noted.
TEST(GitAnswers, NothingIsNotedWhereTheAnswerMayDependOnOtherThings) {
  // Only GIT_SSL_CAINFO among these variables matches a harmless prefix. GIT_DIR matches none. A
  // GIT_CONFIG_COUNT setting passes only when every key is among the child settings, and "two"
  // fails to parse as a count. An include is found in the lowercased configuration text. The
  // symbolic-ref cases leave the configuration noted because only note_head_files reads HEAD. A
  // reftable directory stops Noter::dirs for both.
  const struct {
    const char* name;
    std::function<void(const GitRepo&)> arrange;
    testkit::EnvOverlay env;
    bool head_noted;
    bool config_noted;
  } cases[] = {
      {"a plain repository", [](const GitRepo&) {}, {}, true, true},
      {"a transport variable", [](const GitRepo&) {}, {{"GIT_SSL_CAINFO", "/dev/null"}}, true, true},
      {"GIT_DIR", [](const GitRepo&) {}, {{"GIT_DIR", "/nowhere"}}, false, false},
      {"settings in the environment",
       [](const GitRepo&) {},
       {{"GIT_CONFIG_COUNT", "1"}, {"GIT_CONFIG_KEY_0", "core.worktree"}, {"GIT_CONFIG_VALUE_0", "/elsewhere"}},
       false,
       false},
      {"the settings every child of kolvex gets",
       [](const GitRepo&) {},
       {{"GIT_CONFIG_COUNT", "2"},
        {"GIT_CONFIG_KEY_0", "core.fsmonitor"},
        {"GIT_CONFIG_VALUE_0", "false"},
        {"GIT_CONFIG_KEY_1", "core.hooksPath"},
        {"GIT_CONFIG_VALUE_1", "/dev/null"}},
       true,
       true},
      {"a settings count git refuses", [](const GitRepo&) {}, {{"GIT_CONFIG_COUNT", "two"}}, false, false},
      {"a configuration that includes another",
       [](const GitRepo& repo) { repo.git({"config", "include.path", "../other-config"}); }, {}, false, false},
      {"a head on a symbolic ref",
       [](const GitRepo& repo) { repo.git({"symbolic-ref", "refs/heads/alias", "refs/heads/main"});
                                 repo.git({"symbolic-ref", "HEAD", "refs/heads/alias"}); },
       {}, false, true},
      {"a head outside the branches",
       [](const GitRepo& repo) { repo.git({"symbolic-ref", "HEAD", "refs/remotes/origin/main"}); }, {}, false, true},
      {"refs in a reftable",
       [](const GitRepo& repo) { fs::create_directories(repo / ".git" / "reftable"); }, {}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GitRepo repo = settled_repo();
    c.arrange(repo);
    // The overlay is set after arrange, so arrange's git commands run without it; git_environment
    // reads environ while it is in place.
    testkit::ScopedEnv env(c.env);
    EXPECT_EQ(note_head_files(repo.path()).has_value(), c.head_noted);
    EXPECT_EQ(note_config_files(repo.path()).has_value(), c.config_noted);
  }
}

// A linked worktree's head lies in its own git directory, its branches and
// configuration in the repository's: a commit made there shows too.
TEST(GitAnswers, ALinkedWorktreeNotesItsOwnHeadAndTheCommonRefs) {
  GitRepo repo = settled_repo();
  const fs::path linked = repo.scratch() / "linked";
  // git makes linked/.git a file naming .git/worktrees/linked, whose commondir leads back to .git;
  // Noter::dirs follows both.
  repo.git({"worktree", "add", "-q", "-b", "work", linked.string()});
  for (const fs::path& file : {repo / ".git" / "worktrees" / "linked" / "HEAD", repo / ".git" / "refs" / "heads" / "work",
                               repo / ".git" / "config", linked / ".git"}) {
    testkit::wait_until_clock_passes(file);
  }
  const std::optional<NotedFiles> head = note_head_files(linked);
  ASSERT_TRUE(head);
  EXPECT_TRUE(head->unchanged());
  // worktree add -b starts the branch work at the main repository's head, so both name the same
  // commit.
  EXPECT_EQ(git_head(linked), repo.head());
  // The commit moves refs/heads/work in the common directory, one of the noted files, so the head
  // noted for the linked worktree must read as changed.
  core::ProcessResult committed = core::run_process(
      {"git", "-C", linked.string(), "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "--allow-empty", "-m", "w"});
  ASSERT_TRUE(committed.ok()) << committed.stderr_text();
  EXPECT_FALSE(head->unchanged());
}

// Kept answers come back whole for their working tree, and not at all for
// another one or from damaged bytes.
TEST(GitAnswers, KeptAnswersComeBackOnlyWhole) {
  GitRepo repo = settled_repo();
  KeptGitAnswers answers;
  answers.head = KeptAnswer<std::string>{repo.head(), *note_head_files(repo.path())};
  // A pin git reported none for is encoded as set "0" with an empty value.
  answers.pin = KeptAnswer<std::optional<std::string>>{std::nullopt, *note_config_files(repo.path())};
  const std::string bytes = encode_git_answers(answers, repo.path());
  const std::optional<KeptGitAnswers> back = decode_git_answers(bytes, repo.path());
  ASSERT_TRUE(back);
  ASSERT_TRUE(back->head);
  EXPECT_EQ(back->head->answer, repo.head());
  EXPECT_EQ(back->head->files.files, answers.head->files.files);
  EXPECT_EQ(back->head->files.noted_ns, answers.head->files.noted_ns);
  ASSERT_TRUE(back->pin);
  EXPECT_EQ(back->pin->answer, std::nullopt);
  EXPECT_EQ(back->pin->files.files, answers.pin->files.files);

  KeptGitAnswers pinned;
  // A pin with no head takes the path where has_head is "0".
  pinned.pin = KeptAnswer<std::optional<std::string>>{"repo", *note_config_files(repo.path())};
  const std::optional<KeptGitAnswers> pinned_back =
      decode_git_answers(encode_git_answers(pinned, repo.path()), repo.path());
  ASSERT_TRUE(pinned_back);
  EXPECT_FALSE(pinned_back->head);
  ASSERT_TRUE(pinned_back->pin);
  EXPECT_EQ(pinned_back->pin->answer, "repo");

  // The first field read is the repository path, so bytes kept for another working tree never
  // decode.
  EXPECT_FALSE(decode_git_answers(bytes, repo.scratch()));
  std::string damaged = bytes;
  // One flipped bit a third of the way in, and a missing last byte, must each make decoding fail.
  damaged[damaged.size() / 3] ^= 0x01;
  EXPECT_FALSE(decode_git_answers(damaged, repo.path()));
  EXPECT_FALSE(decode_git_answers(bytes.substr(0, bytes.size() - 1), repo.path()));
}

}  // namespace
}  // namespace kolvex::pipeline::detail
