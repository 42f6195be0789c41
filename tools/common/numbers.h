// Whole numbers on the tools' command lines, read one way by every tool:
// decimal digits, or "0x" (or "0X") followed by hexadecimal digits.  A
// leading zero is decimal ("010" is ten, never eight); no sign, no blanks,
// no other base; a number that does not fit is out of range, never wrapped.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quilm_tools {

// The number `text` stands for when it lies within [min, max] (min >= 0).
// nullopt otherwise, with `why` (when given) saying what was expected and
// naming the range: "expected a number from 1 to 262144 (decimal, or
// hexadecimal after 0x), got 'x'" or "'300000' is out of range: from 1 to
// 262144".
std::optional<long long> ParseNumber(std::string_view text, long long min, long long max,
                                     std::string* why = nullptr);

}  // namespace quilm_tools
