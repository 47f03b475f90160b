/*
 * Copies share the tree through ts_tree_copy and share its ParseMemory, while moves take both and
 * leave the source's tree null, so its destructor deletes nothing.
 */
#include "kolvex/syntax/parse_tree.h"

#include <utility>

#include "kolvex/syntax/parse_memory.h"

namespace kolvex::syntax {

ParseTree::~ParseTree() {
  if (tree_ != nullptr) ts_tree_delete(tree_);
}

ParseTree::ParseTree(const ParseTree& other) : tree_(ts_tree_copy(other.tree_)), memory_(other.memory_) {}

ParseTree& ParseTree::operator=(const ParseTree& other) {
  if (this != &other) {
    TSTree* copy = ts_tree_copy(other.tree_);
    if (tree_ != nullptr) ts_tree_delete(tree_);
    tree_ = copy;
    // The old memory is replaced only after the old tree is deleted, so memory a tree was parsed
    // in never goes before that tree.
    memory_ = other.memory_;
  }
  return *this;
}

ParseTree::ParseTree(ParseTree&& other) noexcept
    : tree_(std::exchange(other.tree_, nullptr)), memory_(std::move(other.memory_)) {}

ParseTree& ParseTree::operator=(ParseTree&& other) noexcept {
  if (this != &other) {
    if (tree_ != nullptr) ts_tree_delete(tree_);
    tree_ = std::exchange(other.tree_, nullptr);
    // Same order as copy assignment: the old tree is deleted before its memory may be released.
    memory_ = std::move(other.memory_);
  }
  return *this;
}

}  // namespace kolvex::syntax
