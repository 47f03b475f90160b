// Sources whose parse is slow or stopped by the parse budget, for the tests
// and benchmarks of the budget, beside ordinary sources of the same language
// and size to measure them against (header-only). Each maker gives a source of
// about `bytes` bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kolvex::testkit {

// `head`, then `unit` repeated as long as the text with `tail` stays within
// `bytes`, then `tail`.
inline std::string repeated_source(std::string_view head, std::string_view unit, std::string_view tail,
                                   std::size_t bytes) {
  std::string text(head);
  while (text.size() + unit.size() + tail.size() <= bytes) text += unit;
  return text.append(tail);
}

// Ordinary source of about `bytes` bytes in `language` (c, cpp, csharp, java,
// javascript, typescript, tsx, php, ruby, kotlin, scala or sql), laid out as
// real sources are: comments, declarations, and functions with branches,
// calls and arithmetic. Empty for another language.
inline std::string ordinary_source(std::string_view language, std::size_t bytes) {
  std::string text;
  std::string tail;
  for (int i = 0;; ++i) {
    const std::string n = std::to_string(i);
    std::string unit;
    if (language == "c" || language == "cpp") {
      unit = "/* Entry " + n + ": its id and its name. */\nstruct entry_" + n +
             " {\n  int id;\n  const char *name;\n};\n\nstatic int visit_" + n + "(struct entry_" + n +
             " *e, int depth) {\n  if (e->id > " + n + " && depth < 8) {\n    return visit_" + n +
             "(e, depth + 1);\n  }\n  return e->id + depth * 2;\n}\n\n";
    } else if (language == "csharp" || language == "java") {
      if (i == 0) {
        text = "class Entries {\n";
        tail = "}\n";
      }
      unit = "  // Entry " + n + ": its id and its name.\n  int Visit" + n +
             "(int id, string name, int depth) {\n    if (id > " + n + " && depth < 8) {\n      return Visit" + n +
             "(id, name, depth + 1);\n    }\n    return id + name.Length * depth;\n  }\n\n";
    } else if (language == "javascript" || language == "typescript" || language == "tsx") {
      unit = "// Entry " + n + ": its id and its name.\nfunction visit" + n +
             "(entry, depth) {\n  if (entry.id > " + n + " && depth < 8) {\n    return visit" + n +
             "(entry, depth + 1);\n  }\n  return entry.id + entry.name.length * depth;\n}\n\n";
    } else if (language == "php") {
      if (i == 0) text = "<?php\n";
      unit = "// Entry " + n + ": its id and its name.\nfunction visit" + n +
             "($entry, $depth) {\n  if ($entry->id > " + n + " && $depth < 8) {\n    return visit" + n +
             "($entry, $depth + 1);\n  }\n  return $entry->id + strlen($entry->name) * $depth;\n}\n\n";
    } else if (language == "ruby") {
      unit = "# Entry " + n + ": its id and its name.\ndef visit" + n + "(entry, depth)\n  if entry.id > " + n +
             " && depth < 8\n    return visit" + n +
             "(entry, depth + 1)\n  end\n  entry.id + entry.name.length * depth\nend\n\n";
    } else if (language == "kotlin") {
      unit = "// Entry " + n + ": its id and its name.\nclass Holder" + n +
             "(val view: View) {\n    fun bind(item: Item, count: Int, depth: Int): Int {\n        if (count > " + n +
             " && 8 > depth) { return bind(item, count, depth + 1) }\n        view.show(item)\n"
             "        return item.count * depth + count\n    }\n}\n\n";
    } else if (language == "scala") {
      if (i == 0) {
        text = "object Entries {\n";
        tail = "}\n";
      }
      unit = "  // Entry " + n + ": its id and its name.\n  def visit" + n +
             "(id: Int, name: String, depth: Int): Int =\n    if (id > " + n + " && depth < 8) visit" + n +
             "(id, name, depth + 1)\n    else id + name.length * depth\n\n";
    } else if (language == "sql") {
      unit = "-- Entry " + n + ": its id and its name.\nCREATE TABLE entry_" + n +
             " (id integer PRIMARY KEY, name text NOT NULL);\nSELECT e.id, e.name FROM entry_" + n +
             " AS e WHERE e.id > " + n + " AND e.name LIKE 'a%' ORDER BY e.id;\n\n";
    } else {
      return "";
    }
    if (text.size() + unit.size() + tail.size() > bytes) break;
    text += unit;
  }
  return text + tail;
}

// A Kotlin class of methods that each read a member before a binary operator,
// `val x = i.c * d`, ordinary code without a string: the parse reads `i.c`
// both as an expression and as a type, and the version that read a type fails
// at the operator, where its lexer goes on as in the error state and the
// scanner would read to the end of the file for a token nothing uses.
inline std::string member_reads_before_operators(std::size_t bytes) {
  std::string text = "class C(val i: I, val d: Int) {\n";
  const std::string tail = "}\n";
  for (int k = 0;; ++k) {
    const std::string n = std::to_string(k);
    const std::string unit =
        "    fun f" + n + "(): Int {\n        val x = i.c * d\n        val y = x + " + n + "\n        return y\n    }\n";
    if (text.size() + unit.size() + tail.size() > bytes) break;
    text += unit;
  }
  return text + tail;
}

// One expression chaining generic-looking calls, `x = a<b>(c)+a<b>(c)+…`,
// inside a C# method or a Kotlin function: the grammar keeps two readings of
// each term (a generic call, or two comparisons), and the two versions of the
// parse each build their own equal copy of the chain, so that the tie-break
// where they meet compares all of it.
inline std::string generic_call_chain(std::string_view language, std::size_t bytes) {
  if (language == "kotlin") return repeated_source("fun f() {\n    x = ", "a<b>(c)+", "a\n}\n", bytes);
  return repeated_source("class A {\n  void F() {\n    x = ", "a<b>(c)+", "a;\n  }\n}\n", bytes);
}

// Statements of `terms` generic-looking calls each, `x = a<b>(c) + a<b>(c) +
// …;`, one after another, in TypeScript (at the top level) or C# (in a
// method): every term has two readings, as in generic_call_chain, so that
// each statement is a chain of tie-breaks, and a file of them makes tens of
// thousands.
inline std::string generic_call_statements(std::string_view language, std::size_t bytes, int terms) {
  std::string statement = "x = ";
  for (int t = 0; t < terms; ++t) statement += t == 0 ? "a<b>(c)" : " + a<b>(c)";
  if (language == "csharp") {
    return repeated_source("class A {\n  void F() {\n", "    " + statement + ";\n", "  }\n}\n", bytes);
  }
  return repeated_source("", statement + ";\n", "", bytes);
}

// A Kotlin object whose one value sums `terms` lists of one string each,
// `listOf<String>("item0") + listOf<String>("item1") + …`, as generated code
// has them: every `+` after a generic call is a tie between two equal parses,
// each version having built its own copy of the sum so far.
inline std::string kotlin_list_sum(int terms) {
  std::string text = "object Data {\n    val all = ";
  for (int i = 0; i < terms; ++i) {
    if (i > 0) text += " + ";
    text += "listOf<String>(\"item" + std::to_string(i) + "\")";
  }
  return text + "\n}\n";
}

// One C# expression multiplying generic calls, `x = F<T>(x) * F<T>(x) * …`,
// inside a method: each term has two readings, as in generic_call_chain.
inline std::string generic_call_product(std::size_t bytes) {
  return repeated_source("class A {\n  void G() {\n    x = ", "F<T>(x) * ", "x;\n  }\n}\n", bytes);
}

// A C# class of `methods` ordinary methods (17 KB for 80 with 100 lines), the
// first of which holds `lines` statements without an operand, `x = ;`: at
// each, one version of the parse reads everything since the first as one
// chain of assignments and reduces it whole, so that the work of the parse
// grows with the square of the lines, and the nodes it makes in one place too.
inline std::string csharp_methods_with_statements_without_operand(int methods, int lines) {
  std::string text = "namespace App\n{\n    public class Service\n    {\n";
  for (int m = 0; m < methods; ++m) {
    const std::string n = std::to_string(m);
    text += "        public int Count" + n + "(int depth, string name)\n        {\n";
    if (m == 0) {
      for (int i = 0; i < lines; ++i) text += "            x = ;\n";
    }
    text += "            if (depth > " + n + ") { return Count" + n + "(depth - 1, name) + 1; }\n"
            "            return depth * name.Length;\n        }\n\n";
  }
  return text + "    }\n}\n";
}

// A C# class whose first method holds `lines` statements without an operand,
// `x = ;`, followed by one-line methods `public int CountN(int depth) { return
// depth + N; }` as long as the text stays within `bytes`: the first method
// costs about the same work at every size (400 lines: some 786,000 steps,
// the budget of a file of 16,380 bytes), while the budget grows with the
// methods after it.
inline std::string csharp_one_line_methods_with_statements_without_operand(int lines, std::size_t bytes) {
  std::string text =
      "namespace App\n{\n    public class Service\n    {\n        public int Count(int depth)\n        {\n";
  for (int i = 0; i < lines; ++i) text += "            x = ;\n";
  text += "            return depth;\n        }\n";
  const std::string tail = "    }\n}\n";
  for (int m = 0;; ++m) {
    const std::string n = std::to_string(m);
    const std::string unit = "        public int Count" + n + "(int depth) { return depth + " + n + "; }\n";
    if (text.size() + unit.size() + tail.size() > bytes) break;
    text += unit;
  }
  return text + tail;
}

// A file of functions in `language` (c, cpp, csharp, java, javascript,
// typescript, php or kotlin; the C# and Java ones methods of a class, the
// Kotlin ones too), each holding `lines` copies of `line` before an ordinary
// return, as many as stay within `bytes`. Empty for another language.
inline std::string functions_of_lines(std::string_view language, std::string_view line, int lines,
                                      std::size_t bytes) {
  std::string text;
  std::string tail;
  std::string indent = "  ";
  if (language == "cpp") {
    text = "namespace app {\n\n";
    tail = "}  // namespace app\n";
  } else if (language == "csharp") {
    text = "namespace App\n{\n    public class Service\n    {\n";
    tail = "    }\n}\n";
    indent = "            ";
  } else if (language == "java") {
    text = "package app;\n\npublic class Service {\n";
    tail = "}\n";
    indent = "        ";
  } else if (language == "php") {
    text = "<?php\n\n";
  } else if (language == "kotlin") {
    text = "class Service {\n";
    tail = "}\n";
    indent = "        ";
  }
  std::string body;
  for (int i = 0; i < lines; ++i) body.append(indent).append(line).append("\n");
  for (int m = 0;; ++m) {
    const std::string n = std::to_string(m);
    std::string unit;
    if (language == "c" || language == "cpp") {
      unit = "int count" + n + "(int depth, const char *name) {\n" + body + "  return depth + " + n + ";\n}\n\n";
    } else if (language == "csharp") {
      unit = "        public int Count" + n + "(int depth, string name)\n        {\n" + body +
             "            return depth + " + n + ";\n        }\n\n";
    } else if (language == "java") {
      unit = "    public int count" + n + "(int depth, String name) {\n" + body + "        return depth + " + n +
             ";\n    }\n\n";
    } else if (language == "javascript") {
      unit = "function count" + n + "(depth, name) {\n" + body + "  return depth + " + n + ";\n}\n\n";
    } else if (language == "typescript") {
      unit = "function count" + n + "(depth: number, name: string): number {\n" + body + "  return depth + " + n +
             ";\n}\n\n";
    } else if (language == "php") {
      unit = "function count" + n + "($depth, $name) {\n" + body + "  return $depth + " + n + ";\n}\n\n";
    } else if (language == "kotlin") {
      unit = "    fun count" + n + "(depth: Int, name: String): Int {\n" + body + "        return depth + " + n +
             "\n    }\n\n";
    } else {
      return "";
    }
    if (text.size() + unit.size() + tail.size() > bytes) break;
    text += unit;
  }
  return text + tail;
}

// A damaged file of functions (functions_of_lines) each holding `lines`
// statements whose operator has no operand, `x = ;` or `x += ;` (`$x` in PHP)
// for `op` "=" or "+=". C# parses a run of `x = ;`, and C, C++, Java,
// JavaScript, TypeScript and PHP a run of `x += ;`, in work growing with the
// square of its lines, so that the work per byte of the file grows with them.
inline std::string functions_of_statements_without_operand(std::string_view language, std::string_view op,
                                                           int lines, std::size_t bytes) {
  const std::string line = std::string(language == "php" ? "$x " : "x ").append(op).append(" ;");
  return functions_of_lines(language, line, lines, bytes);
}

// A file of functions (functions_of_lines) each holding `lines` calls never
// closed, `f(a` (`f($a` in PHP), after the first of which no declaration is
// found.
inline std::string functions_of_unclosed_calls(std::string_view language, int lines, std::size_t bytes) {
  return functions_of_lines(language, language == "php" ? "f($a" : "f(a", lines, bytes);
}

// Lines of a call never closed, `f(a`, and nothing else, of about `bytes` bytes.
inline std::string unclosed_calls(std::size_t bytes) { return repeated_source("", "f(a\n", "", bytes); }

// A chain of assignments closed after a run of comments, `x = a = a = … = a
// /**/ /**/ … ;`, half of each, in a C function or a Java method: every
// reduction that closes the chain walks over the comments on top of the stack
// and pushes them back.
inline std::string comments_after_a_chain(std::string_view language, std::size_t bytes) {
  const bool c = language == "c";
  std::string text = c ? "void f(void) {\n  x = " : "class A { void f() {\n  x = ";
  const std::string close = c ? ";\n}\n" : ";\n} }\n";
  while (text.size() + 4 <= bytes / 2) text += "a = ";
  text += "a";
  while (text.size() + 5 + close.size() <= bytes) text += " /**/";
  return text + close;
}

// A header in the style of the C++ standard library's policy-based data
// structures, of about `bytes` bytes: two namespaces of class templates with
// typedefs, constructors, member functions and their documentation. The
// extractor stores the namespaces and seven declarations of each class (the
// class, its three typedefs, its constructor and two member functions): 72 for
// 10,000 bytes.
inline std::string library_header(std::size_t bytes) {
  std::string text =
      "// -*- C++ -*-\n\n// Copyright (C) 2005-2022 Free Software Foundation, Inc.\n\n"
      "/**\n * @file ranged_probe_fn.hpp\n * Contains a unified ranged probe functor.\n */\n\n"
      "#ifndef PB_DS_RANGED_PROBE_FN_HPP\n#define PB_DS_RANGED_PROBE_FN_HPP\n\n"
      "#include <ext/pb_ds/detail/types_traits.hpp>\n#include <utility>\n#include <debug/debug.h>\n\n"
      "namespace __gnu_pbds\n{\n  namespace detail\n  {\n";
  const std::string close = "  } // namespace detail\n} // namespace __gnu_pbds\n\n#endif\n";
  for (int i = 0;; ++i) {
    const std::string n = std::to_string(i);
    const std::string name = "ranged_probe_fn_" + n;
    const std::string unit =
        "    /// Specialization " + n + ": a probe over a range of buckets.\n"
        "    template<typename Key, typename Hash_Fn, typename _Alloc,\n"
        "\t     typename Comb_Probe_Fn, typename Probe_Fn>\n"
        "    class " + name + " : public Hash_Fn, public Comb_Probe_Fn\n"
        "    {\n"
        "    protected:\n"
        "      typedef typename _Alloc::size_type size_type;\n"
        "      typedef Comb_Probe_Fn comb_probe_fn_base;\n"
        "      typedef typename rebind_traits<_Alloc, Key>::const_reference key_const_reference;\n\n"
        "      " + name + "(size_type size, const Hash_Fn& r_hash_fn)\n"
        "      : Hash_Fn(r_hash_fn)\n"
        "      { Comb_Probe_Fn::notify_resized(size); }\n\n"
        "      inline size_type\n"
        "      operator()(key_const_reference r_key) const\n"
        "      { return comb_probe_fn_base::operator()(Hash_Fn::operator()(r_key)); }\n\n"
        "      void\n"
        "      notify_resized(size_type size)\n"
        "      {\n"
        "\tComb_Probe_Fn::notify_resized(size);\n"
        "\tProbe_Fn::notify_resized(size + " + n + ");\n"
        "      }\n"
        "    };\n\n";
    if (text.size() + unit.size() + close.size() > bytes) break;
    text += unit;
  }
  return text + close;
}

// `library_header(header_bytes)` followed by a function whose body is `lines`
// statements without an operand, `  x = ;`, the file ending inside it: the
// parse's versions merge at almost every statement, and its final accept
// gathers the stack along every path.
inline std::string header_then_statements_without_operand(std::size_t header_bytes, int lines) {
  std::string text = library_header(header_bytes) + "void f() {\n";
  for (int i = 0; i < lines; ++i) text += "  x = ;\n";
  return text;
}

// C and C++ sources of backslash escapes outside any string: at every token
// error recovery returns to an earlier state and wraps everything skipped so
// far in a new ERROR node again. `escape` repeated after `head`, then `tail`.
struct EscapeShape {
  const char* language;
  const char* head;
  const char* escape;
  const char* tail;
};

inline constexpr EscapeShape ESCAPE_SHAPES[] = {
    {"c", "", "\\n", ""},
    {"cpp", "", "\\n", ""},
    {"c", "#if 0\n", "\\n", "\n#endif\n"},
    {"cpp", "#if 0\n", "\\t", "\n#endif\n"},
    {"c", "const char *s = ", "\\x41", ""},
    {"cpp", "const char *s = ", "\\x41", ""},
    {"c", "#if 0\nconst char *s = ", "\\x41", "\n#endif\n"},
    {"cpp", "int main() {\n", "\\0", "\n}\n"},
};

// The source of `shape` of about `bytes` bytes.
inline std::string escapes(const EscapeShape& shape, std::size_t bytes) {
  return repeated_source(shape.head, shape.escape, shape.tail, bytes);
}

// A Scala object whose one value is named by `letters` non-ASCII letters (U+4E2D
// each). Error recovery skips the name one character at a time within one lexer
// call, and the scanner, called again after each, looks ahead to the end of the
// line: the work of that one call grows with the square of the name's length.
inline std::string scala_letters(std::size_t letters) {
  std::string text = "object A {\n  val ";
  for (std::size_t i = 0; i < letters; ++i) text += "\xe4\xb8\xad";
  return text + " = 1\n}\n";
}

// A C++ header of `bytes` bytes or a little more, in the style of the standard
// library's (a namespace with a visibility macro, constrained class templates
// with constexpr members, conversion operators and `if constexpr`), named `.h`
// and so parsed with the C grammar. C's error recovery pops the members read so
// far off the stack again at each declaration of a class: some 120 subtrees per
// byte, each about a twelfth of an operation's time.
inline std::string template_header(std::size_t bytes) {
  std::string text =
      "// Views over ranges -*- C++ -*-\n\n#ifndef _KV_VIEWS_H\n#define _KV_VIEWS_H 1\n\n"
      "#pragma GCC system_header\n\n#include <bits/c++config.h>\n\n"
      "namespace std _GLIBCXX_VISIBILITY(default)\n{\n_GLIBCXX_BEGIN_NAMESPACE_VERSION\nnamespace ranges\n{\n";
  for (int i = 0; text.size() < bytes; ++i) {
    const std::string view = "__view_" + std::to_string(i);
    const std::string kind = "__kind_" + std::to_string(i);
    text += "  /// The view of kind " + std::to_string(i) +
            ": an iterator, a sentinel and maybe a size.\n"
            "  template<input_or_output_iterator _It, sentinel_for<_It> _Sent = _It,\n"
            "\t   " + kind + " _Kind = sized_sentinel_for<_Sent, _It>\n"
            "\t     ? " + kind + "::sized : " + kind + "::unsized>\n"
            "    requires (_Kind == " + kind + "::sized || !sized_sentinel_for<_Sent, _It>)\n"
            "    class " + view + " : public view_interface<" + view + "<_It, _Sent, _Kind>>\n"
            "    {\n"
            "    private:\n"
            "      static constexpr bool _S_store_size\n"
            "\t= _Kind == " + kind + "::sized && !sized_sentinel_for<_Sent, _It>;\n\n"
            "      _It _M_begin = _It();\n"
            "      [[no_unique_address]] _Sent _M_end = _Sent();\n\n"
            "    public:\n"
            "      template<borrowed_range _Rng>\n"
            "\tconstexpr\n"
            "\t" + view + "(_Rng&& __r, __size_type __n)\n"
            "\tnoexcept(noexcept(" + view + "(ranges::begin(__r), ranges::end(__r), __n)))\n"
            "\trequires (_Kind == " + kind + "::sized)\n"
            "\t: " + view + "{ranges::begin(__r), ranges::end(__r), __n}\n"
            "\t{ }\n\n"
            "      template<__detail::__different_from<" + view + "> _PairLike>\n"
            "\trequires __detail::__pair_like_convertible_from<_PairLike, const _It&,\n"
            "\t\t\t\t\t\t\tconst _Sent&>\n"
            "\tconstexpr\n"
            "\toperator _PairLike() const\n"
            "\t{ return _PairLike(_M_begin, _M_end); }\n\n"
            "      constexpr _It\n"
            "      begin() const requires copyable<_It>\n"
            "      { return _M_begin; }\n\n"
            "      [[nodiscard]] constexpr _It\n"
            "      begin() requires (!copyable<_It>)\n"
            "      { return std::move(_M_begin); }\n\n"
            "      constexpr _Sent end() const { return _M_end; }\n\n"
            "      constexpr bool empty() const { return _M_begin == _M_end; }\n\n"
            "      constexpr __size_type\n"
            "      size() const requires (_Kind == " + kind + "::sized)\n"
            "      {\n"
            "\tif constexpr (_S_store_size)\n"
            "\t  return _M_size._M_size + " + std::to_string(i) + ";\n"
            "\telse\n"
            "\t  return __detail::__to_unsigned_like(_M_end - _M_begin);\n"
            "      }\n\n"
            "      [[nodiscard]] constexpr " + view + "\n"
            "      next(iter_difference_t<_It> __n = 1) const &\n"
            "\trequires forward_iterator<_It>\n"
            "      {\n"
            "\tauto __tmp = *this;\n"
            "\t__tmp.advance(__n);\n"
            "\treturn __tmp;\n"
            "      }\n"
            "    };\n\n"
            "  template<input_or_output_iterator _It, sentinel_for<_It> _Sent>\n"
            "    " + view + "(_It, _Sent) -> " + view + "<_It, _Sent>;\n\n";
  }
  return text + "} // namespace ranges\n_GLIBCXX_END_NAMESPACE_VERSION\n} // namespace std\n#endif // _KV_VIEWS_H\n";
}

// A PostgreSQL script that marks functions as safe in parallel workers, one
// `ALTER FUNCTION name(types) PARALLEL SAFE;` statement each, of about `bytes`
// bytes (12 KB: 234 functions). The grammar does not know the statement, and
// its error recovery wraps every statement before in a new ERROR node again at
// each one.
inline std::string parallel_safe_script(std::size_t bytes = 12000) {
  std::string text = "-- Functions of the code types may run in parallel workers.\n\n";
  const char* types[] = {"ean13", "isbn13", "ismn13", "issn13", "isbn", "ismn", "issn", "upc"};
  for (int round = 0; text.size() <= bytes; ++round) {
    const std::string suffix = round == 0 ? "" : "_" + std::to_string(round);
    for (const char* left : types) {
      for (const char* right : types) {
        for (const char* op : {"lt", "le", "eq", "ge", "gt", "ne"}) {
          if (text.size() > bytes) break;
          text += std::string("ALTER FUNCTION code") + op + suffix + "(" + left + ", " + right + ") PARALLEL SAFE;\n";
        }
      }
    }
  }
  return text;
}

}  // namespace kolvex::testkit
