/*
 * Tests the version parser on a table of outputs and drives both gates against programs installed
 * through testkit's FakeBin. Because the fixture puts those programs in place with ScopedEnv, the
 * whole probe runs: process start, stream joining, parsing and message text.
 */
#include "kolvex/repoctl/pipeline/scip_version.h"

#include <gtest/gtest.h>

#include <limits>

#include "kolvex/testkit/fake_program.h"

namespace kolvex::pipeline {
namespace {

using testkit::FakeBehaviour;
using testkit::FakeBin;
using testkit::ScopedEnv;

TEST(ScipVersionParse, LeftmostThreePartVersionAnywhere) {
  constexpr std::uint64_t big = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::string output;
    std::optional<Version> version;
  };
  // "0.09.0" reads as 9 because each part is taken as a number. "1..2.3 then 4.5.6" shows failed
  // partial matches being skipped, and the 23-digit part shows saturation at the 64-bit maximum.
  const std::vector<Case> cases = {
      {"scip version v0.9.0\n", Version{0, 9, 0}},
      {"0.3.0 (swift 6.2.4)", Version{0, 3, 0}},
      {"0.2.9 (swift 6.0.0)", Version{0, 2, 9}},
      {"v0.10.0", Version{0, 10, 0}},
      {"0.09.0", Version{0, 9, 0}},
      {"1.2.3.4", Version{1, 2, 3}},
      {"scip 1.2", std::nullopt},
      {"", std::nullopt},
      {"\n", std::nullopt},
      {"error: unknown flag --version", std::nullopt},
      {"x1.2y3.4.5", Version{3, 4, 5}},
      {"1..2.3 then 4.5.6", Version{4, 5, 6}},
      {"99999999999999999999999.1.2", Version{big, 1, 2}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_scip_version(c.output), c.version) << c.output;
}

TEST(ScipVersionParse, VersionsCompareAsNumbers) {
  // 0.10.0 exceeds 0.9.0 because the parts compare as integers; as strings it would not.
  EXPECT_TRUE((Version{0, 10, 0}) > MIN_SCIP_VERSION);
  EXPECT_TRUE((Version{0, 9, 0}) >= MIN_SCIP_VERSION);
  EXPECT_TRUE((Version{0, 8, 12}) < MIN_SCIP_VERSION);
  EXPECT_EQ(format_version({0, 8, 2}), "0.8.2");
}

class VersionGates : public ::testing::Test {
 protected:
  FakeBin bin_ = FakeBin::create();
  ScopedEnv path_{bin_.env("/usr/bin:/bin")};
};

// Null when the gate passes, else the IndexingError message; any other exception escapes and fails
// the test.
std::optional<std::string> gate_error(void (*gate)()) {
  try {
    gate();
    return std::nullopt;
  } catch (const IndexingError& error) {
    EXPECT_STREQ(error.type_name(), "IndexingError");
    return error.message();
  }
}

const std::string SCIP_TOO_OLD =
    "scip v0.8.9 is too old (need >= v0.9.0): it cannot read scip.proto's typed_range oneof, so occurrence "
    "positions are dropped and navigation returns empty results. Re-run setup.sh, and remove any older scip "
    "earlier on PATH.";

TEST_F(VersionGates, ScipGateTable) {
  // Before scip is installed, the gate reports the missing-tool message.
  EXPECT_EQ(gate_error(check_scip_version), "scip not found on PATH — run setup.sh");
  testkit::FakeProgram scip = bin_.install("scip");
  struct Case {
    FakeBehaviour behaviour;
    std::optional<std::string> error;
  };
  // A version on standard error alone is still gated, and a nonzero exit code changes nothing.
  // With v0.9.0 on standard output and v0.8.9 on standard error the gate passes, because standard
  // output is read first. Output with no three-part version, or no output at all, passes.
  const std::vector<Case> cases = {
      {{.stdout_text = "scip version v0.9.0\n"}, std::nullopt},
      {{.stdout_text = "scip version v0.10.0\n"}, std::nullopt},
      {{.stdout_text = "scip version v0.8.9\n"}, SCIP_TOO_OLD},
      {{.stderr_text = "v0.8.9"}, SCIP_TOO_OLD},
      {{.stdout_text = "v0.9.0", .stderr_text = "v0.8.9"}, std::nullopt},
      {{.stdout_text = "v0.8.9", .exit_code = 3}, SCIP_TOO_OLD},
      {{.stdout_text = "scip 1.2"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    // Each case's behaviour lives in a ScopedEnv that ends with the iteration, so no case sees
    // another's output.
    ScopedEnv behaviour(scip.env(c.behaviour));
    EXPECT_EQ(gate_error(check_scip_version), c.error) << c.behaviour.stdout_text << "|" << c.behaviour.stderr_text;
  }
}

TEST_F(VersionGates, ScipSwiftGateTable) {
  EXPECT_EQ(gate_error(check_scip_swift_version), "scip-swift not found on PATH — run setup.sh");
  testkit::FakeProgram swift = bin_.install("scip-swift");
  struct Case {
    std::string output;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"0.3.0 (swift 6.2.4)\n", std::nullopt},
      {"0.2.9 (swift 6.0.0)\n",
       "scip-swift v0.2.9 is too old (need >= v0.3.0): versions before 0.3.0 dispatch xcodebuild incorrectly for "
       ".xcodeproj repos and produce broken indexes. Re-run setup.sh, and remove any older scip-swift earlier on "
       "PATH."},
      {"swift-driver only", std::nullopt},
  };
  for (const Case& c : cases) {
    ScopedEnv behaviour(swift.env({.stdout_text = c.output}));
    EXPECT_EQ(gate_error(check_scip_swift_version), c.error) << c.output;
  }
}

TEST_F(VersionGates, ProbeTextIsStdoutLineFeedStderr) {
  testkit::FakeProgram scip = bin_.install("scip");
  {
    ScopedEnv behaviour(scip.env({.stdout_text = "out", .stderr_text = "err\r\n"}));
    // The CRLF written to standard error arrives as a single line feed.
    EXPECT_EQ(detail::scip_version_output(), "out\nerr\n");
  }
  ScopedEnv behaviour(scip.env({.log_env = {}}));
  // With no output on either stream, the probe text is only the joining line feed.
  EXPECT_EQ(detail::scip_version_output(), "\n");
}

}  // namespace
}  // namespace kolvex::pipeline
