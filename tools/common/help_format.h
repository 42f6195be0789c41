// The tools' --help, laid out for an 80-column terminal and for help2man,
// which writes the manual pages from it (tools/man/):
//
//   Usage: NAME [OPTIONS] ARGUMENTS [COMMAND]
//
//   Description, wrapped.
//
//   Options:
//     -c, --calib FILE        Description, wrapped under itself (default: X)
//   Group (description):      (an option group)
//   Commands:
//     list                    Description
//
//   Footer paragraphs, wrapped; a line "Heading:" followed by indented
//   "  TERM  text" lines is a list (help2man makes a section of it:
//   "Exit status:", "Environment:").
//
// Each option shows its value's name once (FILE, N, WxH), never CLI11's
// type words, "REQUIRED", "Needs:", "Excludes:" or "[Option Group: ...]":
// what they say is in the descriptions, in words.
#pragma once

#include <CLI/CLI.hpp>

#include <cstddef>
#include <string>

namespace dorvak_tools {

// Columns of the help: the text never goes past kHelpWidth, descriptions
// start at kHelpColumn.
inline constexpr std::size_t kHelpWidth = 79;
inline constexpr std::size_t kHelpColumn = 26;

class HelpFormatter : public CLI::Formatter {
 public:
  std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const override;
  std::string make_usage(const CLI::App* app, std::string name) const override;
  std::string make_description(const CLI::App* app) const override;
  std::string make_positionals(const CLI::App* app) const override;
  std::string make_group(std::string group, bool is_positional, std::vector<const CLI::Option*> opts) const override;
  std::string make_subcommands(const CLI::App* app, CLI::AppFormatMode mode) const override;
  std::string make_subcommand(const CLI::App* sub) const override;
  std::string make_expanded(const CLI::App* sub) const override;
  std::string make_footer(const CLI::App* app) const override;
  std::string make_option(const CLI::Option* opt, bool is_positional) const override;
};

// Gives `app` (and the subcommands added after) the formatter above.
void UseHelpFormatter(CLI::App& app);

// `text` re-flowed to `width` columns: the first line indented by `first`,
// the others by `rest`.
std::string Wrap(const std::string& text, std::size_t first, std::size_t rest, std::size_t width = kHelpWidth);

// "  TERM" then `text` from kHelpColumn (on the next line when TERM is too
// long), wrapped.
std::string Item(const std::string& term, const std::string& text);

}  // namespace dorvak_tools
