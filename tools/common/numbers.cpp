/*
 * Reads a command-line whole number in two passes. AllDigits first refuses anything that is not a
 * bare run of digits of the chosen base. std::from_chars then converts it, and its overflow error
 * and the range check lead to the same out-of-range message. Quoted and RangeText only build the
 * texts placed in *why.
 */
#include "numbers.h"

#include <cctype>
#include <charconv>

#include "device_text.h"

namespace quilm_tools {
namespace {

// What the user typed, as a message may quote it: escaped like device text
// and cut short, so that no argument can fill the terminal.
std::string Quoted(std::string_view text) {
  constexpr std::size_t kShown = 40;
  const bool cut = text.size() > kShown;
  // A 50-character argument shows its first 40 characters, escaped, then "..." inside the quotes.
  return "'" + EscapeDeviceText(text.substr(0, kShown)) + (cut ? "...'" : "'");
}

std::string RangeText(long long min, long long max) {
  return "from " + std::to_string(min) + " to " + std::to_string(max);
}

bool AllDigits(std::string_view digits, int base) {
  if (digits.empty()) return false;
  for (char c : digits) {
    const auto u = static_cast<unsigned char>(c);
    if (base == 16 ? !std::isxdigit(u) : !std::isdigit(u)) return false;
  }
  return true;
}

}  // namespace

std::optional<long long> ParseNumber(std::string_view text, long long min, long long max, std::string* why) {
  // "0x" alone has size 2, so it is not read as hex; its "x" then fails AllDigits in base 10 and
  // gives the "expected a number" message.
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const int base = hex ? 16 : 10;
  const std::string_view digits = hex ? text.substr(2) : text;
  if (!AllDigits(digits, base)) {
    if (why) *why = "expected a number " + RangeText(min, max) + " (decimal, or hexadecimal after 0x), got " + Quoted(text);
    return std::nullopt;
  }
  long long value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  // from_chars reports result_out_of_range for a value beyond long long, so a 25-digit argument
  // ends here instead of wrapping.
  if (error != std::errc() || end != digits.data() + digits.size() || value < min || value > max) {
    if (why) *why = Quoted(text) + " is out of range: " + RangeText(min, max);
    return std::nullopt;
  }
  return value;
}

}  // namespace quilm_tools
