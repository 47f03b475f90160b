// The status handler: the report on one recorded repository.
#include <cstddef>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "kolvex/core/clock.h"
#include "kolvex/core/closing.h"
#include "kolvex/core/error.h"
#include "kolvex/core/text.h"
#include "kolvex/declstore/facts.h"
#include "kolvex/platform/config.h"
#include "kolvex/platform/registry.h"
#include "kolvex/repoctl/cli/commands.h"
#include "kolvex/snapmount/config_cache.h"

namespace kolvex::cli {
namespace {

// Lines of the stored failure text the report shows; the registry keeps it whole.
constexpr std::size_t FAILURE_TAIL_LINES = 20;
constexpr const char* FULL_LOG_LINE = "full log: persisted in the registry (status_stderr column)";

bool has_text(const std::optional<std::string>& value) { return value && !value->empty(); }

// The row of `slug`; the registry is closed before this returns, also when get fails.
std::optional<platform::RegisteredRepo> read_row(const std::string& slug) {
  platform::Registry registry(platform::data_dir() / "registry.db");
  return core::with_closing(registry, [&] { return registry.get(slug); });
}

// The facts of the slug's live snapshot, read through a connection cache, or
// none on any failure: they only add information, so nothing published, an
// unreadable database or a damaged facts row leaves them out silently. An
// interruption is not such a failure and passes on.
std::optional<declstore::SnapshotFacts> live_snapshot_facts(const std::string& slug) {
  try {
    snapmount::IndexConnectionCache cache = snapmount::new_connection_cache();
    std::optional<declstore::SnapshotFacts> facts;
    try {
      snapmount::SnapshotConnection live = snapmount::get_connection(cache, slug);
      facts = declstore::read_snapshot_facts(live.connection);
    } catch (...) {
      try {
        cache.close_all();
      } catch (const std::exception&) {
      }
      throw;
    }
    cache.close_all();
    return facts;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The syntax line of the live snapshot's counts; none without them (a legacy
// snapshot has none).
void print_syntax_counts(const std::optional<declstore::SnapshotFacts>& facts) {
  if (!facts || !facts->syntax_counts) return;
  const declstore::CoverageCounts& counts = *facts->syntax_counts;
  std::cout << "syntax: parsed=" << counts.parsed << " partial=" << counts.partial << " failed=" << counts.failed
            << " skipped=" << counts.skipped << " unsupported=" << counts.unsupported << "\n";
}

// Why a "partial" row is partial, as its live snapshot tells: a snapshot of the
// row's commit, enriched by SCIP, in which every file was fully extracted, was
// made partial by a SCIP index without navigable positions. Anything else is
// left to the extraction.
platform::PartialCause partial_cause(const platform::RegisteredRepo& row,
                                     const std::optional<declstore::SnapshotFacts>& facts) {
  if (row.status != platform::RepoStatus::PARTIAL || !facts || !facts->syntax_counts) {
    return platform::PartialCause::EXTRACTION;
  }
  const declstore::CoverageCounts& counts = *facts->syntax_counts;
  const bool every_file_extracted = counts.partial == 0 && counts.failed == 0 && counts.skipped == 0;
  if (every_file_extracted && has_text(row.commit_sha) && facts->commit_sha == row.commit_sha &&
      facts->scip_state == platform::scip_state_text(platform::ScipState::AVAILABLE)) {
    return platform::PartialCause::NO_NAVIGABLE_POSITIONS;
  }
  return platform::PartialCause::EXTRACTION;
}

}  // namespace

int cmd_status(const Namespace& args) {
  std::string slug;
  try {
    slug = platform::repo_slug(args.slug.value_or(""));
  } catch (const core::ValueError& error) {
    std::cerr << "error: " << error.what() << std::endl;
    return 1;
  }
  std::optional<platform::RegisteredRepo> row;
  try {
    row = read_row(slug);
  } catch (const platform::RegistryError& error) {
    // The text names the file and the remedy.
    std::cerr << "error: " << error.what() << std::endl;
    return 1;
  }
  if (!row) {
    std::cerr << "error: no such repo: " << slug << std::endl;
    return 1;
  }

  std::cout << "slug: " << row->slug << "\n"
            << "path: " << row->path << "\n"
            << "language: " << row->language << "\n"
            << "status: " << platform::status_text(row->status) << "\n"
            << "commit: " << (has_text(row->commit_sha) ? *row->commit_sha : "-") << "\n"
            << "last_indexed: " << core::isoformat_utc(row->last_indexed) << "\n"
            << "scipEnabled: " << (row->scip_enabled ? "true" : "false") << "\n"
            << "scipState: " << (row->scip_state ? platform::scip_state_text(*row->scip_state) : "unknown") << "\n";
  if (has_text(row->scip_failure_reason)) std::cout << "scipFailure: " << *row->scip_failure_reason << "\n";
  const std::optional<declstore::SnapshotFacts> facts = live_snapshot_facts(slug);
  print_syntax_counts(facts);
  std::cout << "semantic: "
            << (row->semantic_indexed_at ? core::isoformat_utc(*row->semantic_indexed_at) : std::string("-")) << "\n";

  const platform::PartialCause cause = partial_cause(*row, facts);
  const std::optional<std::string> hint = platform::recovery_for(*row, cause);
  if (has_text(row->status_origin) || has_text(row->status_reason) || hint) {
    std::cout << "origin: " << platform::origin_of(*row, cause) << "\n"
              << "cause: " << (has_text(row->status_reason) ? *row->status_reason : platform::status_text(row->status))
              << "\n";
    if (hint) std::cout << "recovery: " << *hint << "\n";
  }

  if (has_text(row->status_stderr)) {
    std::vector<std::string_view> lines = core::splitlines(*row->status_stderr);
    const std::size_t first = lines.size() > FAILURE_TAIL_LINES ? lines.size() - FAILURE_TAIL_LINES : 0;
    std::cout << "\n";
    for (std::size_t i = first; i < lines.size(); ++i) std::cout << lines[i] << "\n";
    std::cout << FULL_LOG_LINE << "\n";
  }
  detail::flush_stdout();
  return 0;
}

}  // namespace kolvex::cli
