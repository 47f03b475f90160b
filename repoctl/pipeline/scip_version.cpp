/*
 * Implements the SCIP version gates. Each gate runs the tool with "--version" and joins its
 * standard output and error into one text. It takes the leftmost three-part version from that text
 * and throws IndexingError when the tool cannot be found or reports a version below the minimum.
 * The parser is a hand-written scan that matches the header's pattern, and a text with no version
 * lets the gate pass.
 */
#include "kolvex/repoctl/pipeline/scip_version.h"

#include <limits>

#include "kolvex/core/process.h"
#include "kolvex/repoctl/pipeline/runner.h"

namespace kolvex::pipeline {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads a maximal run of digits at `pos`; false when there is none.
bool read_number(std::string_view text, std::size_t& pos, std::uint64_t& value) {
  std::size_t start = pos;
  value = 0;
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  while (pos < text.size() && is_digit(text[pos])) {
    std::uint64_t digit = static_cast<std::uint64_t>(text[pos] - '0');
    // Saturates instead of wrapping: if value*10+digit would exceed the maximum, value becomes the
    // maximum and stays there, so "99999999999999999999999" reads as 2^64-1.
    value = value > (max - digit) / 10 ? max : value * 10 + digit;
    ++pos;
  }
  // True only when at least one digit was consumed.
  return pos > start;
}

std::string probe(const char* program, std::string_view missing_message) {
  core::ProcessResult result;
  try {
    result = core::run_process({program, "--version"});
  } catch (const core::ProcessStartError& error) {
    // Only a "not found" start failure becomes IndexingError, carrying the original exception; any
    // other start failure propagates unchanged.
    if (!error.not_found()) throw;
    throw IndexingError(std::string(missing_message), std::current_exception());
  }
  // The exit status is ignored. Standard output comes first, so when both streams carry a version
  // the one on standard output wins.
  return decode_output(result.stdout_bytes) + "\n" + decode_output(result.stderr_bytes);
}

void gate(const std::string& output, const Version& minimum, std::string_view tool, std::string_view consequence) {
  std::optional<Version> current = parse_scip_version(output);
  // A missing version passes, and so does one equal to the minimum, because std::array compares
  // element by element.
  if (!current || *current >= minimum) return;
  std::string message(tool);
  message += " v" + format_version(*current) + " is too old (need >= v" + format_version(minimum) + "): ";
  message += consequence;
  message += " Re-run setup.sh, and remove any older ";
  message += tool;
  message += " earlier on PATH.";
  throw IndexingError(message);
}

}  // namespace

std::optional<Version> parse_scip_version(std::string_view output) {
  // A greedy digit run is never followed by a digit, so taking each run whole
  // finds the same leftmost match as the pattern; an optional "v" before the
  // first number changes no group.
  for (std::size_t start = 0; start < output.size(); ++start) {
    if (!is_digit(output[start])) continue;
    std::size_t pos = start;
    Version version{};
    // After a failed partial match the scan restarts at the next character: for "x1.2y3.4.5", the
    // starts at "1" and "2" stop at "y", and the start at "3" yields 3.4.5.
    if (!read_number(output, pos, version[0])) continue;
    if (pos >= output.size() || output[pos] != '.') continue;
    ++pos;
    if (!read_number(output, pos, version[1])) continue;
    if (pos >= output.size() || output[pos] != '.') continue;
    ++pos;
    if (!read_number(output, pos, version[2])) continue;
    return version;
  }
  return std::nullopt;
}

std::string format_version(const Version& version) {
  return std::to_string(version[0]) + "." + std::to_string(version[1]) + "." + std::to_string(version[2]);
}

void check_scip_version() {
  // The consequence text becomes the middle of the message, between the version comparison and the
  // setup advice.
  gate(detail::scip_version_output(), MIN_SCIP_VERSION, "scip",
       "it cannot read scip.proto's typed_range oneof, so occurrence positions are dropped and navigation "
       "returns empty results.");
}

void check_scip_swift_version() {
  gate(detail::scip_swift_version_output(), MIN_SCIP_SWIFT_VERSION, "scip-swift",
       "versions before 0.3.0 dispatch xcodebuild incorrectly for .xcodeproj repos and produce broken indexes.");
}

namespace detail {

std::string scip_version_output() { return probe("scip", "scip not found on PATH — run setup.sh"); }

std::string scip_swift_version_output() {
  return probe("scip-swift", "scip-swift not found on PATH — run setup.sh");
}

}  // namespace detail
}  // namespace kolvex::pipeline
