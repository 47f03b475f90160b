#include "kolvex/syntax/extract.h"

#include <utility>

#include "kolvex/core/hash.h"
#include "kolvex/syntax/languages.h"
#include "kolvex/syntax/parse_memory.h"
#include "kolvex/syntax/records.h"
#include "kolvex/syntax/walk.h"

namespace kolvex::syntax {

ParsedSyntax extract_file(std::string_view file_path, std::string_view source,
                          std::string_view language, ParserPool& pool,
                          std::optional<ParseTree> tree) {
  std::string identity = grammar_identity(language);
  std::string file_hash = core::sha256_hex(source);

  if (std::optional<std::string> fault = utf8_fault_text(source)) {
    return ParsedSyntax{std::string(file_path), std::move(file_hash), std::string(language),
                        std::move(identity), std::string(STATE_FAILED), std::move(fault),
                        {}, std::nullopt};
  }

  const bool parsed_here = !tree;
  if (!tree) {
    try {
      tree = pool.parse(language, source);
    } catch (const ParseBudgetError& error) {
      return ParsedSyntax{std::string(file_path), std::move(file_hash), std::string(language),
                          std::move(identity), std::string(STATE_FAILED), error.message(),
                          {}, std::nullopt};
    }
  }
  DeclarationWalk walked;
  {
    // A tree parsed here in memory of its own is walked in it too: the walk's
    // stacks, as deep as the tree, are counted with it and go with it, instead
    // of growing, page by page, a heap that keeps them.
    std::optional<ParseMemory::Use> use;
    if (parsed_here && tree->memory() != nullptr) use.emplace(*tree->memory());
    walked = walk_file_declarations(language, tree->root_node(), source, file_path, file_hash);
  }

  // A damaged tree and declarations left out by the walk's bounds both make the
  // file partial; when both hold, the reasons are joined, the tree's first.
  std::optional<std::string> reason;
  if (tree->has_error()) reason = std::string(PARTIAL_REASON);
  if (walked.bound_reason) {
    reason = reason ? *reason + "; " + *walked.bound_reason : *walked.bound_reason;
  }
  const bool partial = reason.has_value();
  return ParsedSyntax{std::string(file_path),
                      std::move(file_hash),
                      std::string(language),
                      std::move(identity),
                      std::string(partial ? STATE_PARTIAL : STATE_PARSED),
                      std::move(reason),
                      std::move(walked.symbols),
                      std::move(tree)};
}

}  // namespace kolvex::syntax
