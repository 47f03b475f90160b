#include "kolvex/syntax/parser_pool.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <string>

#include "kolvex/core/text.h"
#include "kolvex/syntax/parse_memory.h"
#include "kolvex/syntax/parse_memory_budget.h"
#include "kolvex/syntax/grammar_loader.h"
#include "kolvex/syntax/languages.h"
#include "kolvex/syntax/testing_state.h"

// The work of a parser's current or last parse, added to the runtime by
// cmake/patches/tree-sitter-parse-work.patch and
// cmake/patches/tree-sitter-recovery-work.patch (read on the parsing thread).
extern "C" void ts_parser_parse_work(const TSParser* parser, uint64_t* operations, uint64_t* characters);
extern "C" uint64_t ts_parser_parse_recovery_work(const TSParser* parser);
extern "C" uint64_t ts_parser_parse_recovery_popped(const TSParser* parser);
// The subtrees the final accept gathered or copied, added by
// cmake/patches/tree-sitter-yielding-accept.patch.
extern "C" uint64_t ts_parser_parse_accept_work(const TSParser* parser);
// The pairs of nodes the tie-break between equal trees compared, and the
// extras reductions pushed back on the stack, added by
// cmake/patches/tree-sitter-walk-work.patch.
extern "C" uint64_t ts_parser_parse_compare_work(const TSParser* parser);
extern "C" uint64_t ts_parser_parse_extras_moved(const TSParser* parser);

namespace kolvex::syntax {

namespace {

// The runtime addresses bytes with 32-bit offsets.
constexpr std::uint64_t MAX_SOURCE_BYTES = std::numeric_limits<std::uint32_t>::max();
// Sources from this size on are parsed in a ParseMemory of their own.
constexpr std::size_t OWN_MEMORY_SOURCE_BYTES = 128 * 1024;

// What the progress reports of one parse decide.
struct ParseProgress {
  TSParser* parser = nullptr;
  std::uint64_t budget = 0;
  std::uint64_t memory_limit = 0;
  // What the parse holds, and the most it held at a report.
  const HeldMemory* held = nullptr;
  std::uint64_t most_held = 0;
  bool over_budget = false;
  bool over_memory_limit = false;
  bool interrupted = false;
  // A large parse counted by a memory budget, its ticket, and the bytes of its
  // source parsed so far (all of them once it ended), which its memory reads.
  ParseMemoryBudget* memory_budget = nullptr;
  ParseMemoryBudget::Ticket ticket;
  std::shared_ptr<std::uint64_t> parsed_bytes = std::make_shared<std::uint64_t>(0);

  // What the parse holds now, remembered as the most if it is.
  std::uint64_t held_now() {
    const std::uint64_t bytes = held->bytes();
    most_held = std::max(most_held, bytes);
    return bytes;
  }
};

ParseWork parse_work(const TSParser* parser) {
  ParseWork work;
  ts_parser_parse_work(parser, &work.operations, &work.characters);
  work.popped = ts_parser_parse_recovery_popped(parser);
  work.taken_in = ts_parser_parse_recovery_work(parser) - work.popped;
  work.accepted = ts_parser_parse_accept_work(parser);
  work.compared = ts_parser_parse_compare_work(parser);
  work.extras_moved = ts_parser_parse_extras_moved(parser);
  return work;
}

// Called by the runtime as the parse goes on; true stops it.
bool report_progress(TSParseState* state) {
  auto* progress = static_cast<ParseProgress*>(state->payload);
  if (core::interrupted()) {
    progress->interrupted = true;
    return true;
  }
  if (parse_work(progress->parser).steps() > progress->budget) {
    progress->over_budget = true;
    return true;
  }
  *progress->parsed_bytes = std::max<std::uint64_t>(*progress->parsed_bytes, state->current_byte_offset);
  if (progress->held_now() > progress->memory_limit) {
    progress->over_memory_limit = true;
    return true;
  }
  return false;
}

// Memory of its own for a large parse, counted by `budget` (when there is one)
// from now until the memory goes: the budget hears of each span it takes or
// gives back, and may keep the parse (or the walk of its tree) waiting there; a
// parse that waited for an interruption stops at its next progress report.
std::shared_ptr<ParseMemory> own_memory(ParseMemoryBudget* budget, std::uint64_t order, std::size_t source_bytes,
                                        ParseProgress& progress) {
  if (budget == nullptr) return std::make_shared<ParseMemory>();
  const ParseMemoryBudget::Ticket ticket = budget->enter(order);
  try {
    std::shared_ptr<ParseMemory> memory(new ParseMemory, [budget, ticket](ParseMemory* gone) {
      delete gone;
      budget->leave(ticket);
    });
    // What the parse holds, scaled to its whole source by the share of it parsed.
    memory->tell([budget, ticket, parsed = progress.parsed_bytes, source_bytes](std::size_t held) {
      const std::uint64_t at = *parsed;
      std::size_t expected = held;
      if (at != 0 && at < source_bytes) {
        // held * source_bytes / at, saturated (the remainder's product fits: both are below 4 GiB).
        const std::uint64_t whole = held / at;
        expected = whole > ParseMemoryBudget::UNBOUNDED / source_bytes
                       ? ParseMemoryBudget::UNBOUNDED
                       : whole * source_bytes + held % at * source_bytes / at;
      }
      budget->report(ticket, held, expected);
    });
    progress.memory_budget = budget;
    progress.ticket = ticket;
    return memory;
  } catch (...) {
    budget->leave(ticket);
    throw;
  }
}

struct SourceInput {
  std::string_view source;
};

const char* read_source(void* payload, std::uint32_t byte, TSPoint, std::uint32_t* bytes_read) {
  const std::string_view source = static_cast<SourceInput*>(payload)->source;
  if (byte >= source.size()) {
    *bytes_read = 0;
    return "";
  }
  *bytes_read = static_cast<std::uint32_t>(source.size() - byte);
  return source.data() + byte;
}

// One bounded parse of `source` with `parser`: the tree, or null when the
// parse was stopped or the runtime gave none.
TSTree* bounded_parse(TSParser* parser, std::string_view source, ParseProgress& progress) {
  progress.parser = parser;
  SourceInput input{source};
  const TSParseOptions options{.payload = &progress, .progress_callback = report_progress};
  return ts_parser_parse_with_options(parser, nullptr, TSInput{&input, read_source, TSInputEncodingUTF8, nullptr},
                                      options);
}

void bind_runtime(std::string_view language) {
  // The runtime is linked into this library; only the test seam can withhold it.
  if (testing_state::runtime_unbindable()) {
    try {
      throw core::RuntimeError("the tree-sitter runtime library cannot be bound");
    } catch (const core::RuntimeError&) {
      throw SyntaxDependencyError("tree-sitter runtime is not installed (required for language " +
                                      core::quote(language) + ")",
                                  std::current_exception());
    }
  }
}

}  // namespace

std::uint64_t ParseWork::steps() const noexcept {
  return operations + characters / CHARACTERS_PER_PARSE_STEP + popped / POPPED_SUBTREES_PER_PARSE_STEP +
         taken_in / TAKEN_IN_CHILDREN_PER_PARSE_STEP + accepted / ACCEPTED_SUBTREES_PER_PARSE_STEP +
         compared / COMPARED_PAIRS_PER_PARSE_STEP + extras_moved / EXTRAS_MOVED_PER_PARSE_STEP;
}

std::uint64_t parse_step_budget(std::size_t source_bytes) {
  return std::max(MIN_PARSE_STEP_BUDGET, PARSE_STEPS_PER_SOURCE_BYTE * static_cast<std::uint64_t>(source_bytes));
}

std::uint64_t parse_memory_limit(std::size_t source_bytes) {
  return std::max(MIN_PARSE_MEMORY_BYTES,
                  PARSE_MEMORY_BYTES_PER_SOURCE_BYTE * static_cast<std::uint64_t>(source_bytes));
}

std::string parse_budget_reason(std::uint64_t budget) {
  return "parsing exceeds " + std::to_string(budget) + " steps; no declarations are stored";
}

std::string parse_memory_reason(std::uint64_t limit) {
  return "parsing exceeds " + std::to_string(limit) + " bytes of memory; no declarations are stored";
}

ParserPool::ParserPool() = default;
ParserPool::~ParserPool() = default;
ParserPool::ParserPool(ParserPool&&) noexcept = default;
ParserPool& ParserPool::operator=(ParserPool&&) noexcept = default;

ParseTree ParserPool::parse(std::string_view language, std::string_view source) {
  auto found = parsers_.find(language);
  if (found == parsers_.end()) {
    OwnedParser built = build_parser(language);
    found = parsers_.emplace(std::string(language), std::move(built)).first;
  }
  if (source.size() > MAX_SOURCE_BYTES) {
    throw core::ValueError("source of " + std::to_string(source.size()) +
                           " bytes is too large to parse (the limit is 4 GiB)");
  }
  TSParser* parser = found->second.get();
  // What the parse holds is counted from here: the parser a large source is
  // parsed with, the parse and its tree.
  const HeldMemory held;
  ParseProgress progress{
      .budget = parse_step_budget(source.size()), .memory_limit = parse_memory_limit(source.size()), .held = &held};
  // The work of the parse just made with `used`, and the most it held, its
  // tree included.
  auto record_work = [&](const TSParser* used) {
    last_parse_work_ = parse_work(used);
    progress.held_now();
    last_parse_memory_ = progress.most_held;
  };
  // A stopped parse leaves state behind for resumption; it is dropped (with
  // the parser, or by a reset) before this raises.
  auto no_tree = [&]() -> void {
    if (progress.interrupted) throw core::Interrupted();
    if (progress.over_budget) throw ParseBudgetError(parse_budget_reason(progress.budget));
    if (progress.over_memory_limit) throw ParseBudgetError(parse_memory_reason(progress.memory_limit));
    throw core::RuntimeError("tree-sitter produced no tree for a " + core::quote(language) + " source of " +
                             std::to_string(source.size()) + " bytes");
  };
  // A large source is parsed in memory of its own, by a parser of its own made
  // there too (the pool's parser keeps what it allocates across parses), so that
  // all of it goes back to the system with the tree.
  if (source.size() >= OWN_MEMORY_SOURCE_BYTES && install_parse_memory()) {
    std::shared_ptr<ParseMemory> memory = own_memory(memory_budget_, parse_order_, source.size(), progress);
    TSTree* tree = nullptr;
    {
      ParseMemory::Use use(*memory);
      OwnedParser own(ts_parser_new());
      if (ts_parser_set_language(own.get(), ts_parser_language(parser))) {
        tree = bounded_parse(own.get(), source, progress);
        record_work(own.get());
      }
    }
    if (tree == nullptr) no_tree();
    *progress.parsed_bytes = source.size();
    // The parse's stacks are no longer needed: only the tree's blocks stay.
    memory->trim();
    if (progress.memory_budget != nullptr) progress.memory_budget->parsed(progress.ticket, memory->span_bytes());
    return ParseTree(tree, std::move(memory));
  }
  TSTree* tree = bounded_parse(parser, source, progress);
  record_work(parser);
  if (tree == nullptr) {
    ts_parser_reset(parser);
    no_tree();
  }
  return ParseTree(tree);
}

ParserPool::OwnedParser ParserPool::build_parser(std::string_view language) {
  const GrammarSelection row = selection(language);
  bind_runtime(language);

  std::string version;
  try {
    version = installed_version(row.distribution);
  } catch (const PackageNotFoundError&) {
    throw SyntaxDependencyError("grammar distribution " + core::quote(row.distribution) +
                                    " (language " + core::quote(language) + ") is not installed",
                                std::current_exception());
  }

  try {
    const TSLanguage* grammar = load_grammar(language);
    OwnedParser parser(ts_parser_new());
    if (!ts_parser_set_language(parser.get(), grammar)) {
      throw GrammarLoadError("Incompatible Language version " +
                             std::to_string(ts_language_abi_version(grammar)) +
                             ". Must be between " +
                             std::to_string(TREE_SITTER_MIN_COMPATIBLE_LANGUAGE_VERSION) + " and " +
                             std::to_string(TREE_SITTER_LANGUAGE_VERSION));
    }
    return parser;
  } catch (const GrammarLoadError& error) {
    throw SyntaxDependencyError("grammar " + std::string(row.distribution) + "==" + version +
                                    " for language " + core::quote(language) +
                                    " failed to load via " + std::string(row.module) + "." +
                                    std::string(row.factory) + "(): " + error.message(),
                                std::current_exception());
  }
}

}  // namespace kolvex::syntax
