#include "kolvex/repoctl/pipeline/previous.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "kolvex/core/fs.h"
#include "kolvex/platform/registry.h"
#include "kolvex/repoctl/pipeline/errors.h"

namespace kolvex::pipeline::detail {
namespace {

namespace fs = std::filesystem;

// The text of the refusal, or none when the run may go on.
std::optional<std::string> refusal(platform::Registry& registry, const std::string& slug, const fs::path& repo) {
  try {
    reject_duplicate_slug_for_path(registry, slug, repo);
    return std::nullopt;
  } catch (const IndexingError& error) {
    return std::string(error.what());
  }
}

// A stored path is looked up only when its last component is the run's own
// name, compared without regard to case (another spelling on a file system that
// ignores case names the same directory); other rows are compared as text.
TEST(OneSlugPerPath, OnlyRowsOfTheSameNameIgnoringCaseAreLookedUp) {
  const core::ScratchDir work = core::ScratchDir::create("one-slug-rule-");
  const fs::path root = fs::weakly_canonical(work.path());
  fs::create_directories(root / "b" / "foo");
  fs::create_directories(root / "b" / "ärger");
  fs::create_directories(root / "a");
  // Names under which the repository's directory is reached from the stored path.
  fs::create_directory_symlink(root / "b" / "foo", root / "a" / "FOO");
  fs::create_directory_symlink(root / "b" / "foo", root / "a" / "Foo.git");
  fs::create_directory_symlink(root / "b" / "foo", root / "a" / "bar");
  fs::create_directory_symlink(root / "b" / "ärger", root / "a" / "ÄRGER");

  struct Case {
    const char* name;
    fs::path stored;
    fs::path repo;
    bool refused;
  };
  const Case cases[] = {
      {"the same text", root / "b" / "foo", root / "b" / "foo", true},
      {"the same text with a trailing separator", root / "b" / "foo/", root / "b" / "foo", true},
      {"another case of the name", root / "a" / "FOO", root / "b" / "foo", true},
      {"another case of a name beyond ASCII", root / "a" / "ÄRGER", root / "b" / "ärger", true},
      {"another name: never looked up", root / "a" / "bar", root / "b" / "foo", false},
      {"a longer name: never looked up", root / "a" / "Foo.git", root / "b" / "foo", false},
      {"the same name, gone", root / "c" / "foo", root / "b" / "foo", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::Registry registry(root / (std::string(c.name) + ".db"));
    registry.upsert("stored", c.stored.string(), "python", std::nullopt, platform::RepoStatus::INDEXED);
    const std::optional<std::string> refused = refusal(registry, "run", c.repo);
    if (c.refused) {
      EXPECT_EQ(refused, c.repo.string() + " is already indexed as 'stored'. One slug per repo — run `kolvex "
                                           "forget stored` first, or reindex that slug instead.");
    } else {
      EXPECT_EQ(refused, std::nullopt);
    }
    // The slug's own row never stands in its way.
    EXPECT_EQ(refusal(registry, "stored", c.repo), std::nullopt);
  }
}

}  // namespace
}  // namespace kolvex::pipeline::detail
