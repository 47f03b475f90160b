/*
 * Builds usage and help texts and parses command lines for a Program of subcommands in the style
 * of Python's argparse. The format functions build usage from usage_parts and layout_usage, and
 * help entries through wrap and append_entry at a fixed help column. parse first scans for the
 * subcommand name, then reads the rest into a ParseResult that starts from the subcommand's
 * defaults. Usage errors throw ParseExit with status 2 and the usage text, and help requests throw
 * it with status 0. Unknown elements are collected and reported together, after missing
 * positionals.
 */
#include "kolvex/repoctl/cli/argparse.h"

#include <cmath>
#include <cstdlib>

#include "kolvex/core/text.h"

namespace kolvex::cli::argparse {
namespace {

// Help layout: text wrapped at this width, help column at this position.
constexpr std::size_t HELP_WIDTH = 78;
// Help text therefore wraps at HELP_WIDTH - HELP_POSITION = 54 code points.
constexpr std::size_t HELP_POSITION = 24;

bool is_option(const Argument& argument) { return core::starts_with(argument.name, "-"); }

std::string upper_dest(const Argument& argument) { return core::ascii_upper(argument.dest); }

// Precedence: metavar, then the choices in braces, then dest as written for a positional, else
// dest in upper case; an option with dest "slug" and no metavar or choices shows as SLUG.
std::string value_placeholder(const Argument& argument) {
  if (argument.metavar) return *argument.metavar;
  if (!argument.choices.empty()) return "{" + core::join(argument.choices, ",") + "}";
  if (!is_option(argument)) return argument.dest;
  return upper_dest(argument);
}

// Used in "invalid choice" errors: each choice goes through core::quote and the results are joined
// with ", ".
std::string quoted_choices(const std::vector<std::string>& choices) {
  std::vector<std::string> quoted;
  for (const auto& choice : choices) quoted.push_back(core::quote(choice));
  return core::join(quoted, ", ");
}

std::vector<std::string> subcommand_names(const Program& program) {
  std::vector<std::string> names;
  for (const auto& sub : program.subcommands) names.push_back(sub.name);
  return names;
}

// Greedy word wrap of `text` into lines of at most `width` characters.
std::vector<std::string> wrap(const std::string& text, std::size_t width) {
  // Words split on single spaces, so runs of spaces give empty words that are skipped; a word
  // longer than width gets a line to itself and is never broken. Widths are counted in code
  // points, so "aa bb cc" at width 5 gives "aa bb" and "cc".
  std::vector<std::string> lines;
  std::string line;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    std::string word = text.substr(start, end - start);
    // After the last word end equals text.size(), so start becomes size + 1 and the loop ends.
    start = end + 1;
    if (word.empty()) continue;
    if (!line.empty() && core::code_point_length(line) + 1 + core::code_point_length(word) > width) {
      lines.push_back(line);
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

// One entry of a help listing: the invocation, then its help text at the help column.
void append_entry(std::string& out, const std::string& invocation, const std::string& help,
                  std::size_t indent = 2) {
  std::string lead(indent, ' ');
  lead += invocation;
  std::vector<std::string> lines = wrap(help, HELP_WIDTH - HELP_POSITION);
  // With empty help, only the invocation is written.
  if (lines.empty()) {
    out += lead + "\n";
    return;
  }
  std::size_t lead_width = core::code_point_length(lead);
  // The invocation shares its line with the help only if at least two spaces fit before column 24.
  // "  --slug SLUG" (13 wide) gets 11 spaces of padding, while a 23-wide lead puts the help on the
  // next line, indented 24.
  if (lead_width + 2 <= HELP_POSITION) {
    out += lead + std::string(HELP_POSITION - lead_width, ' ') + lines[0] + "\n";
  } else {
    out += lead + "\n" + std::string(HELP_POSITION, ' ') + lines[0] + "\n";
  }
  for (std::size_t i = 1; i < lines.size(); ++i) out += std::string(HELP_POSITION, ' ') + lines[i] + "\n";
}

// The usage parts of a subcommand's arguments: optionals first (flag pairs that
// share a destination as one "[--a | --b]" group), then positionals.
std::pair<std::vector<std::string>, std::vector<std::string>> usage_parts(const Subcommand& sub) {
  // "[-h]" always comes first because every subcommand accepts -h and --help.
  std::vector<std::string> optionals = {"[-h]"};
  std::vector<std::string> positionals;
  for (std::size_t i = 0; i < sub.arguments.size(); ++i) {
    const Argument& argument = sub.arguments[i];
    if (!is_option(argument)) {
      positionals.push_back(value_placeholder(argument));
      continue;
    }
    // Only adjacent StoreConst arguments with the same dest are grouped. i is advanced past the
    // grouped ones, so they are not listed again.
    if (argument.action == Action::StoreConst) {
      std::string group = argument.name;
      while (i + 1 < sub.arguments.size() && sub.arguments[i + 1].action == Action::StoreConst &&
             sub.arguments[i + 1].dest == argument.dest) {
        group += " | " + sub.arguments[++i].name;
      }
      optionals.push_back("[" + group + "]");
      continue;
    }
    optionals.push_back("[" + argument.name + " " + value_placeholder(argument) + "]");
  }
  return {optionals, positionals};
}

std::string layout_usage(const std::string& prog, const std::vector<std::string>& optionals,
                         const std::vector<std::string>& positionals) {
  std::string head = "usage: " + prog + " ";
  std::vector<std::string> all = optionals;
  all.insert(all.end(), positionals.begin(), positionals.end());
  std::string flat = head + core::join(all, " ");
  // The whole usage stays on one line when it fits in 78 code points.
  if (core::code_point_length(flat) <= HELP_WIDTH) return flat + "\n";
  // Too long: optionals wrapped under the program name, positionals on their own lines.
  std::string indent(core::code_point_length(head), ' ');
  std::string out = head;
  std::size_t column = core::code_point_length(head);
  bool first = true;
  for (const auto& part : optionals) {
    std::size_t width = core::code_point_length(part);
    // first marks a fresh line: a part is never moved off a line that is still empty, so an
    // overlong part stays where it is.
    if (!first && column + 1 + width > HELP_WIDTH) {
      out += "\n" + indent;
      column = indent.size();
      first = true;
    }
    if (!first) {
      out += " ";
      ++column;
    }
    out += part;
    column += width;
    first = false;
  }
  for (const auto& part : positionals) out += "\n" + indent + part;
  return out + "\n";
}

[[noreturn]] void fail(const std::string& usage, const std::string& prog, const std::string& message) {
  // The error text follows the full usage and names prog, in argparse's form "prog: error:
  // message".
  throw ParseExit{2, usage + prog + ": error: " + message + "\n"};
}

// A duration in seconds: a number as Python's float() reads it, which must
// then be finite and not negative; else the usage error's text, which says
// which of the two it is not.
std::variant<double, std::string> parse_seconds(const std::string& text) {
  const std::optional<double> value = core::parse_python_float(text);
  if (!value) return "invalid float value: " + core::quote(text);
  // A value that parses but is infinite or below zero is rejected by this second check, with its
  // own message.
  if (!std::isfinite(*value) || *value < 0) return "must be a finite number of seconds, 0 or more: " + core::quote(text);
  return *value;
}

// argparse's rule: an element that starts with "-" is an option unless it is a
// lone "-" or reads as a negative number.
bool looks_like_option(const std::string& element) {
  // Anything shorter than two characters or not starting with '-' is a value, which covers a lone
  // "-".
  if (element.size() < 2 || element[0] != '-') return false;
  char* end = nullptr;
  // If strtod consumes the whole element, it is a negative number ("-5", "-1e3") and so a value,
  // while "-x" or "--slug" stop strtod early and are options.
  std::strtod(element.c_str(), &end);
  return end != element.c_str() + element.size();
}

const Argument* find_option(const Subcommand& sub, const std::string& name) {
  for (const auto& argument : sub.arguments) {
    // Only options are searched, by exact name, so a long option is never matched by a prefix.
    if (is_option(argument) && argument.name == name) return &argument;
  }
  return nullptr;
}

}  // namespace

std::string format_usage(const Program& program) {
  // The top-level usage is "[-h]" plus the braced list of subcommand names followed by "...".
  return layout_usage(program.name, {"[-h]"}, {"{" + core::join(subcommand_names(program), ",") + "} ..."});
}

std::string format_usage(const Program& program, const Subcommand& subcommand) {
  auto [optionals, positionals] = usage_parts(subcommand);
  return layout_usage(program.name + " " + subcommand.name, optionals, positionals);
}

std::string format_help(const Program& program) {
  std::string out = format_usage(program);
  out += "\npositional arguments:\n";
  out += "  {" + core::join(subcommand_names(program), ",") + "}\n";
  // Subcommands are indented 4, under the brace line.
  for (const auto& sub : program.subcommands) append_entry(out, sub.name, sub.help, 4);
  out += "\noptions:\n";
  append_entry(out, "-h, --help", "show this help message and exit");
  return out;
}

std::string format_help(const Program& program, const Subcommand& subcommand) {
  std::string out = format_usage(program, subcommand);
  bool any_positional = false;
  for (const auto& argument : subcommand.arguments) {
    if (is_option(argument)) continue;
    // The positional heading is written only before the first positional, so a subcommand without
    // positionals has no such section.
    if (!any_positional) out += "\npositional arguments:\n";
    any_positional = true;
    append_entry(out, value_placeholder(argument), argument.help);
  }
  out += "\noptions:\n";
  append_entry(out, "-h, --help", "show this help message and exit");
  for (std::size_t i = 0; i < subcommand.arguments.size(); ++i) {
    const Argument& argument = subcommand.arguments[i];
    if (!is_option(argument)) continue;
    std::string invocation = argument.name;
    std::string help = argument.help;
    if (argument.action == Action::StoreConst) {
      // Flags sharing a destination are one entry, as in usage: their names,
      // then the help text of the pair once.
      while (i + 1 < subcommand.arguments.size() && subcommand.arguments[i + 1].action == Action::StoreConst &&
             subcommand.arguments[i + 1].dest == argument.dest) {
        const Argument& next = subcommand.arguments[++i];
        invocation += ", " + next.name;
        // A group's help is the first non-empty help among its flags.
        if (help.empty()) help = next.help;
      }
    } else {
      invocation += " " + value_placeholder(argument);
    }
    append_entry(out, invocation, help);
  }
  return out;
}

ParseResult parse(const Program& program, const std::vector<std::string>& args) {
  // top_usage is also used for the final "unrecognized arguments" error, even after a subcommand
  // was chosen.
  const std::string top_usage = format_usage(program);
  std::size_t index = 0;
  // Top level: only the help request may precede the subcommand.
  const Subcommand* sub = nullptr;
  // The scan stops at the first non-option element. "--" and option-looking elements before it are
  // passed over here and taken up as extras below.
  for (; index < args.size(); ++index) {
    const std::string& element = args[index];
    if (element == "-h" || element == "--help") throw ParseExit{0, format_help(program)};
    if (element == "--") continue;
    if (looks_like_option(element)) {
      // Unknown top-level options are reported once the subcommand question is settled.
      continue;
    }
    for (const auto& candidate : program.subcommands) {
      // The loop does not stop at a match, so if names repeat, the last matching subcommand is
      // kept.
      if (candidate.name == element) sub = &candidate;
    }
    if (sub == nullptr) {
      fail(top_usage, program.name,
           "argument command: invalid choice: " + core::quote(element) + " (choose from " +
               quoted_choices(subcommand_names(program)) + ")");
    }
    break;
  }
  // This is reached when the arguments ran out before any subcommand name.
  if (sub == nullptr) fail(top_usage, program.name, "the following arguments are required: command");

  std::vector<std::string> extras;
  // Skipped top-level elements other than "--" become extras. "prog --x index path" therefore
  // fails with "unrecognized arguments: --x", but only after the subcommand's own errors.
  for (std::size_t i = 0; i < index; ++i) {
    if (args[i] != "--") extras.push_back(args[i]);
  }
  // Steps past the subcommand name itself.
  ++index;

  const std::string sub_usage = format_usage(program, *sub);
  const std::string sub_prog = program.name + " " + sub->name;
  // Values start as the subcommand's defaults, and each argument given overwrites its dest.
  ParseResult result{sub->name, sub->defaults};
  std::vector<const Argument*> positionals;
  for (const auto& argument : sub->arguments) {
    if (!is_option(argument)) positionals.push_back(&argument);
  }
  std::size_t next_positional = 0;
  bool only_positionals = false;

  // Choices are checked before any conversion. Seconds are stored as double. Append starts a fresh
  // vector when the dest holds a non-vector value, such as a text default, so that default is
  // replaced rather than extended. Anything else is stored as text, and the last one given wins.
  auto take_value = [&](const Argument& argument, const std::string& raw) {
    if (!argument.choices.empty()) {
      bool known = false;
      for (const auto& choice : argument.choices) known = known || choice == raw;
      if (!known) {
        fail(sub_usage, sub_prog,
             "argument " + argument.name + ": invalid choice: " + core::quote(raw) + " (choose from " +
                 quoted_choices(argument.choices) + ")");
      }
    }
    if (argument.type == ValueType::Seconds) {
      const std::variant<double, std::string> seconds = parse_seconds(raw);
      if (const auto* problem = std::get_if<std::string>(&seconds)) {
        fail(sub_usage, sub_prog, "argument " + argument.name + ": " + *problem);
      }
      result.values[argument.dest] = std::get<double>(seconds);
      return;
    }
    if (argument.action == Action::Append) {
      auto found = result.values.find(argument.dest);
      if (found == result.values.end() || !std::holds_alternative<std::vector<std::string>>(found->second)) {
        result.values[argument.dest] = std::vector<std::string>{};
      }
      std::get<std::vector<std::string>>(result.values[argument.dest]).push_back(raw);
      return;
    }
    result.values[argument.dest] = raw;
  };

  for (; index < args.size(); ++index) {
    const std::string& element = args[index];
    // After the first "--", every element is positional, including "-h" and any later "--".
    if (!only_positionals && element == "--") {
      only_positionals = true;
      continue;
    }
    if (!only_positionals && looks_like_option(element)) {
      if (element == "-h" || element == "--help") throw ParseExit{0, format_help(program, *sub)};
      std::string name = element;
      std::optional<std::string> joined;
      // "=" splits only long options: "--slug=a=b" gives name "--slug" and value "a=b", while
      // "-s=x" is looked up whole.
      if (auto eq = element.find('='); eq != std::string::npos && core::starts_with(element, "--")) {
        name = element.substr(0, eq);
        joined = element.substr(eq + 1);
      }
      const Argument* argument = find_option(*sub, name);
      // An unknown option is only recorded; a separate value after it is not consumed and is read
      // as a positional or an extra.
      if (argument == nullptr) {
        extras.push_back(element);
        continue;
      }
      if (argument->action == Action::StoreConst) {
        // A flag given a joined value is an error, as in argparse.
        if (joined) fail(sub_usage, sub_prog, "argument " + argument->name + ": ignored explicit argument " + core::quote(*joined));
        result.values[argument->dest] = argument->const_value;
        continue;
      }
      if (joined) {
        take_value(*argument, *joined);
        continue;
      }
      // A separate value may not be "--" or look like an option, but "-5" is accepted because
      // looks_like_option reads it as a number.
      if (index + 1 >= args.size() || looks_like_option(args[index + 1]) || args[index + 1] == "--") {
        fail(sub_usage, sub_prog, "argument " + argument->name + ": expected one argument");
      }
      take_value(*argument, args[++index]);
      continue;
    }
    // Positionals are filled in declaration order, and surplus elements become extras.
    if (next_positional < positionals.size()) {
      take_value(*positionals[next_positional++], element);
    } else {
      extras.push_back(element);
    }
  }
  if (next_positional < positionals.size()) {
    std::vector<std::string> missing;
    // Missing positionals are named by their dest, in declaration order.
    for (std::size_t i = next_positional; i < positionals.size(); ++i) missing.push_back(positionals[i]->dest);
    fail(sub_usage, sub_prog, "the following arguments are required: " + core::join(missing, ", "));
  }
  // Extras are reported last, under the top-level usage and the program name.
  if (!extras.empty()) fail(top_usage, program.name, "unrecognized arguments: " + core::join(extras, " "));
  return result;
}

}  // namespace kolvex::cli::argparse
