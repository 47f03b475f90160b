// Cursor moves that pass over leaves. A branch is a visible node with at least
// one visible descendant; a walk that never looks at a leaf moves from branch to
// branch with these, added to the tree-sitter runtime by
// cmake/patches/tree-sitter-branch-cursor.patch, and skips each leaf inside one
// iteration of the children instead of stopping the cursor on it.
#pragma once

#include "kolvex/tree_sitter/api.h"

extern "C" {

// Moves the cursor to the first child of its node that is a branch. Returns
// false, and leaves the cursor where it was, when no child is one.
bool ts_tree_cursor_goto_first_branch_child(TSTreeCursor* cursor);

// Moves the cursor to the next sibling of its node that is a branch. Returns
// false, and leaves the cursor where it was, when no later sibling is one.
bool ts_tree_cursor_goto_next_branch_sibling(TSTreeCursor* cursor);

}  // extern "C"
