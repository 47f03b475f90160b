// The runtime's branch moves against the plain cursor: over trees with hidden
// nodes, aliases, extras, error and missing nodes, moving from branch to branch
// reaches exactly the nodes with a visible descendant that a full walk reaches,
// in the same order, and a move that finds nothing leaves the cursor in place.
#include "kolvex/syntax/branch_cursor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kolvex/syntax/syntax.h"

namespace kolvex::syntax {
namespace {

std::string describe(TSNode node) {
  return std::string(ts_node_type(node)) + "@" + std::to_string(ts_node_start_byte(node)) + "-" +
         std::to_string(ts_node_end_byte(node));
}

bool is_branch(TSNode node) { return ts_node_descendant_count(node) > 1; }

// Every branch below the root, in document order, by the plain cursor moves.
std::vector<std::string> branches_by_full_walk(TSNode root) {
  std::vector<std::string> found;
  TSTreeCursor cursor = ts_tree_cursor_new(root);
  for (;;) {
    bool moved = ts_tree_cursor_goto_first_child(&cursor);
    while (!moved) {
      if (ts_tree_cursor_goto_next_sibling(&cursor)) {
        moved = true;
      } else if (!ts_tree_cursor_goto_parent(&cursor)) {
        ts_tree_cursor_delete(&cursor);
        return found;
      }
    }
    const TSNode node = ts_tree_cursor_current_node(&cursor);
    if (is_branch(node)) found.push_back(describe(node));
  }
}

// The same, moving from branch to branch; every move that fails must leave the
// cursor on the node it stood on.
std::vector<std::string> branches_by_branch_moves(TSNode root) {
  std::vector<std::string> found;
  TSTreeCursor cursor = ts_tree_cursor_new(root);
  auto stays = [&](TSNode before) {
    EXPECT_TRUE(ts_node_eq(ts_tree_cursor_current_node(&cursor), before))
        << "a failed move left " << describe(before) << " for " << describe(ts_tree_cursor_current_node(&cursor));
  };
  auto visit = [&](auto&& self) -> void {
    const TSNode node = ts_tree_cursor_current_node(&cursor);
    if (!ts_tree_cursor_goto_first_branch_child(&cursor)) return stays(node);
    for (;;) {
      const TSNode child = ts_tree_cursor_current_node(&cursor);
      EXPECT_TRUE(is_branch(child)) << describe(child) << " is a leaf";
      found.push_back(describe(child));
      self(self);
      if (!ts_tree_cursor_goto_next_branch_sibling(&cursor)) {
        stays(child);
        break;
      }
    }
    ts_tree_cursor_goto_parent(&cursor);
    EXPECT_TRUE(ts_node_eq(ts_tree_cursor_current_node(&cursor), node));
  };
  visit(visit);
  ts_tree_cursor_delete(&cursor);
  return found;
}

struct TreeCase {
  const char* language;
  std::string source;
};

TEST(BranchCursor, ReachesTheBranchesOfAFullWalkInOrder) {
  const std::vector<TreeCase> cases = {
      {"python", ""},
      {"python", "x"},
      {"python", "def f(a, b=1):\n    # note\n    return [a for a in b if a]\nclass C(B):\n    x: int = 2\n"},
      {"python", "def f(:\n    pass\nclass\n"},  // error nodes
      // field_identifier and type_identifier are aliases of identifier; comments are extras.
      {"c",
       "typedef struct point { int x; /* c */ int y; } point_t;\n"
       "int f(point_t *p) { return p->x + (int)p->y; }\n"},
      {"c", "#define M(a) ((a) + 1)\n#ifdef X\nint g(void);\n#endif\n"},
      {"cpp", "namespace n { template <typename T> class V : public B<T> { int f() const override; }; }\n"},
      {"rust",
       "impl<T: Clone> From<T> for Wrapper<T> { fn b() {} }\n"
       "fn main() { let add = |a, b| a + b; let (f, g) = (|| 1, || 2); }\n"},
      {"go", "package p\nfunc f() { x := \n"},  // a missing node
      {"ruby", "class A < B\n  def m(x) = x + 1\n  alias b m\nend\n"},
      {"typescript", "interface I { a: number }\ntype T = A | B<C>;\nexport const f = async <U,>(u: U) => u;\n"},
      {"tsx", "const x = <div a={1}>{y} text</div>;\n"},
      {"php", "<?php class A { function f() { return $this->x; } } ?>\ntext <?= $y ?>\n"},
      {"bash", "f() { cat <<EOF\nbody $x\nEOF\n}\n"},
      {"sql", "CREATE TABLE t (a INTEGER PRIMARY KEY, b TEXT);\nSELECT a FROM t WHERE b = 'x';\n"},
  };
  ParserPool pool;
  for (const TreeCase& c : cases) {
    SCOPED_TRACE(std::string(c.language) + ": " + c.source);
    ParseTree tree = pool.parse(c.language, c.source);
    const std::vector<std::string> expected = branches_by_full_walk(tree.root_node());
    EXPECT_EQ(branches_by_branch_moves(tree.root_node()), expected);
  }
}

}  // namespace
}  // namespace kolvex::syntax
