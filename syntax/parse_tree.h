// ParseTree: the owned handle of one tree-sitter parse tree.
//
// A ParseTree deletes its tree when it goes out of scope. Copies are cheap shallow
// copies (tree-sitter reference counting) that may be moved to another thread; a
// single ParseTree and the nodes taken from it belong to one thread at a time.
// Nodes (TSNode) taken from a tree are valid only while some handle of it lives.
// A tree parsed in a ParseMemory of its own keeps that memory alive in every
// handle: the memory goes after the last handle's tree.
#pragma once

#include "kolvex/tree_sitter/api.h"

#include <memory>
#include <utility>

namespace kolvex::syntax {

class ParseMemory;

class ParseTree {
 public:
  // Takes ownership of `tree`, which must not be null, and shares `memory`, the
  // memory the tree was parsed in (none: the C library's).
  explicit ParseTree(TSTree* tree, std::shared_ptr<ParseMemory> memory = nullptr) noexcept
      : tree_(tree), memory_(std::move(memory)) {}
  ~ParseTree();
  ParseTree(const ParseTree& other);
  ParseTree& operator=(const ParseTree& other);
  ParseTree(ParseTree&& other) noexcept;
  ParseTree& operator=(ParseTree&& other) noexcept;

  TSNode root_node() const noexcept { return ts_tree_root_node(tree_); }
  // True when an error node or a missing node occurs anywhere in the tree.
  bool has_error() const noexcept { return ts_node_has_error(root_node()); }
  const TSTree* get() const noexcept { return tree_; }
  const TSLanguage* language() const noexcept { return ts_tree_language(tree_); }
  // The memory the tree was parsed in; null: the C library's.
  ParseMemory* memory() const noexcept { return memory_.get(); }

 private:
  TSTree* tree_;
  std::shared_ptr<ParseMemory> memory_;  // outlives tree_ (destroyed after it)
};

}  // namespace kolvex::syntax
