/*
 * Lays out CLI11 help text in a two-column form. HelpFormatter overrides CLI11's formatter hooks,
 * and make_help assembles usage, description, positional arguments, named option groups,
 * option-group blocks, commands and footer in that order. Every term with its text goes through
 * Item and every flowing paragraph through Wrap, so all text aligns to kHelpColumn.
 * UseHelpFormatter installs the formatter on an app.
 */
#include "help_format.h"

#include <memory>
#include <sstream>
#include <vector>

namespace dorvak_tools {

namespace {

// CLI11's words for a value's type: an option that was given no name of
// its own shows the name its check gave (N, BUS-ADDRESS), or this word.
const char* const kTypeWords[] = {"TEXT", "INT", "UINT", "FLOAT", "NUMBER", "BOOLEAN"};

bool IsTypeWord(const std::string& word) {
  for (const char* w : kTypeWords) {
    if (word == w) return true;
  }
  return false;
}

// Empty text gives no parts, a trailing separator adds no empty part, and two separators in a row
// give an empty part between them.
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator)) parts.push_back(part);
  return parts;
}

// The value's name: the words it may be ("{auto,text,image}" ->
// auto|text|image), else the option's type name, unless that is one of
// CLI11's type words and a check named the value ("INT:N" -> N). Other
// descriptions of checks ("INT in [1 - 262144]") are left out: the
// option's description says it in words.
std::string ValueName(const CLI::Option* opt) {
  // Later parts override earlier ones. "INT:N" gives N, "TEXT:{auto,text,image}" returns
  // "auto|text|image" at once, and "INT:INT in [1 - 262144]" keeps INT because that part contains
  // a space.
  const std::vector<std::string> parts = Split(opt->get_type_name(), ':');
  if (parts.empty()) return "";
  std::string name = parts[0];
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const std::string& p = parts[i];
    // Needs more than the two braces, so "{}" is not taken as a list of words.
    if (p.size() > 2 && p.front() == '{' && p.back() == '}') {
      std::string words = p.substr(1, p.size() - 2);
      for (char& c : words) c = c == ',' ? '|' : c;
      return words;
    }
    // A check's name replaces the type only when the type is one of CLI11's words; a type name the
    // program chose itself stays.
    if (IsTypeWord(parts[0]) && !p.empty() && p.find(' ') == std::string::npos && p[0] != '[') name = p;
  }
  return name;
}

std::string Trimmed(const std::string& s) {
  // Trims spaces only, not tabs.
  const auto begin = s.find_first_not_of(' ');
  if (begin == std::string::npos) return "";
  return s.substr(begin, s.find_last_not_of(' ') - begin + 1);
}

// A footer: headings ("Exit status:"), list items ("  TERM  text") and
// paragraphs, each re-flowed.
std::string FormatFooter(const std::string& footer) {
  std::string out, paragraph;
  auto flush = [&] {
    if (!paragraph.empty()) out += Wrap(paragraph, 0, 0);
    paragraph.clear();
  };
  for (const std::string& line : Split(footer, '\n')) {
    const std::string text = Trimmed(line);
    // Each line is classed by its raw text. A blank line ends the paragraph and is kept as an
    // empty line. An indented line is an item whose term ends at the first double space: "  0
    // success" gives term 0 and text success. An unindented line ending in a colon is a heading,
    // and any other line joins the paragraph.
    if (text.empty()) {
      flush();
      out += "\n";
    } else if (line[0] == ' ') {
      flush();
      const auto gap = text.find("  ");
      out += gap == std::string::npos ? Item(text, "") : Item(text.substr(0, gap), Trimmed(text.substr(gap)));
    } else if (text.back() == ':') {
      flush();
      out += text + "\n";
    } else {
      paragraph += (paragraph.empty() ? "" : " ") + text;
    }
  }
  flush();
  return out;
}

}  // namespace

std::string Wrap(const std::string& text, std::size_t first, std::size_t rest, std::size_t width) {
  // Words are split on whitespace and never broken, so one longer than width stands alone on its
  // line. With width 10, first 0 and rest 2, "alpha beta gamma" gives "alpha beta", since column
  // 10 still fits, then "  gamma". Empty text gives the first indent and a newline.
  std::string out(first, ' ');
  std::size_t column = first;
  bool line_empty = true;
  std::istringstream words(text);
  std::string word;
  while (words >> word) {
    if (!line_empty && column + 1 + word.size() > width) {
      out += "\n" + std::string(rest, ' ');
      column = rest;
      line_empty = true;
    }
    if (!line_empty) {
      out += ' ';
      ++column;
    }
    out += word;
    column += word.size();
    line_empty = false;
  }
  return out + "\n";
}

std::string Item(const std::string& term, const std::string& text) {
  const std::string left = "  " + term;
  if (text.empty()) return left + "\n";
  // When the term and a two-space gap do not fit before kHelpColumn, the text starts on the next
  // line at that column.
  if (left.size() + 2 > kHelpColumn) return left + "\n" + Wrap(text, kHelpColumn, kHelpColumn);
  std::string wrapped = Wrap(text, kHelpColumn, kHelpColumn);
  // The text is wrapped as if its first line were indented to kHelpColumn; the term then replaces
  // that many leading spaces, so the first line keeps the column.
  return left + wrapped.substr(left.size());
}

std::string HelpFormatter::make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const {
  // In Sub mode only the heading form of make_expanded is produced.
  if (mode == CLI::AppFormatMode::Sub) return make_expanded(app);
  std::string out = make_usage(app, name);
  const std::string description = make_description(app);
  if (!description.empty()) out += "\n" + description;
  std::string lists = make_positionals(app);
  // Options whose group is empty are not listed, and positionals are left to make_positionals.
  for (const std::string& group : app->get_groups()) {
    std::vector<const CLI::Option*> opts = app->get_options(
        [&group](const CLI::Option* opt) { return opt->get_group() == group && opt->nonpositional(); });
    if (!group.empty() && !opts.empty()) lists += make_group(group, false, opts);
  }
  lists += make_subcommands(app, mode);
  out += lists;
  const std::string footer = make_footer(app);
  if (!footer.empty()) out += "\n" + footer;
  return out;
}

std::string HelpFormatter::make_usage(const CLI::App* app, std::string name) const {
  std::string usage = "Usage: " + name;
  // Any non-positional option, the help flag included, adds [OPTIONS]. Required positionals appear
  // bare and optional ones in brackets.
  if (!app->get_options([](const CLI::Option* opt) { return opt->nonpositional(); }).empty()) usage += " [OPTIONS]";
  for (const CLI::Option* opt : app->get_options([](const CLI::Option* o) { return o->get_positional(); })) {
    usage += " " + (opt->get_required() ? opt->get_name(true, false) : "[" + opt->get_name(true, false) + "]");
  }
  const bool commands = !app->get_subcommands([](const CLI::App* sub) { return !sub->get_name().empty(); }).empty();
  // Only named subcommands count as commands, and COMMAND loses its brackets when at least one is
  // required.
  if (commands) usage += app->get_require_subcommand_min() > 0 ? " COMMAND" : " [COMMAND]";
  return usage + "\n";
}

std::string HelpFormatter::make_description(const CLI::App* app) const {
  const std::string description = app->get_description();
  return description.empty() ? "" : Wrap(description, 0, 0);
}

std::string HelpFormatter::make_positionals(const CLI::App* app) const {
  std::vector<const CLI::Option*> opts =
      app->get_options([](const CLI::Option* opt) { return !opt->get_group().empty() && opt->get_positional(); });
  return opts.empty() ? "" : make_group("Arguments", true, opts);
}

std::string HelpFormatter::make_group(std::string group, bool is_positional,
                                      std::vector<const CLI::Option*> opts) const {
  std::string out = "\n" + group + ":\n";
  for (const CLI::Option* opt : opts) out += make_option(opt, is_positional);
  return out;
}

std::string HelpFormatter::make_subcommands(const CLI::App* app, CLI::AppFormatMode) const {
  std::string groups, commands;
  for (const CLI::App* sub : app->get_subcommands({})) {
    // Unnamed subcommands are CLI11's option groups: they are shown as headed blocks when they
    // have a group name, never as commands.
    if (sub->get_name().empty()) {
      if (!sub->get_group().empty()) groups += make_expanded(sub);
    } else {
      commands += make_subcommand(sub);
    }
  }
  return groups + (commands.empty() ? "" : "\nCommands:\n" + commands);
}

std::string HelpFormatter::make_subcommand(const CLI::App* sub) const {
  std::string names = sub->get_name();
  for (const std::string& alias : sub->get_aliases()) names += ", " + alias;
  return Item(names, sub->get_description());
}

// An option group: "Name (description):" as a heading, then its options.
std::string HelpFormatter::make_expanded(const CLI::App* sub) const {
  const std::string description = sub->get_description();
  std::string out = "\n" + sub->get_group() + (description.empty() ? "" : " (" + description + ")") + ":\n";
  for (const CLI::Option* opt : sub->get_options([sub](const CLI::Option* o) {
         // The group's own help flags are left out of its block.
         return o->nonpositional() && o != sub->get_help_ptr() && o != sub->get_help_all_ptr();
       })) {
    out += make_option(opt, false);
  }
  return out;
}

std::string HelpFormatter::make_footer(const CLI::App* app) const {
  const std::string footer = app->get_footer();
  return footer.empty() ? "" : FormatFooter(footer);
}

std::string HelpFormatter::make_option(const CLI::Option* opt, bool is_positional) const {
  std::string term;
  if (is_positional) {
    term = opt->get_name(true, false);
  } else {
    // CLI11 gives the names comma-separated, and they are rejoined with ", ". A value name follows
    // only for options that take a value, that is, whose type size is not zero.
    for (const std::string& name : Split(opt->get_name(false, true), ',')) term += (term.empty() ? "" : ", ") + name;
    if (opt->get_type_size() != 0) {
      const std::string value = ValueName(opt);
      if (!value.empty()) term += " " + value;
    }
  }
  std::string text = opt->get_description();
  const std::string default_value = opt->get_default_str();
  // A default is appended only when the description does not already mention one, and the word is
  // matched in lower case only.
  if (opt->get_type_size() != 0 && !default_value.empty() && text.find("default") == std::string::npos) {
    text += " (default: " + default_value + ")";
  }
  if (opt->get_required() && !is_positional) text += " (required)";
  return Item(term, text);
}

void UseHelpFormatter(CLI::App& app) { app.formatter(std::make_shared<HelpFormatter>()); }

}  // namespace dorvak_tools
