// Numbers on the tools' command lines: decimal or 0x hexadecimal, a
// leading zero decimal, the range named when a number does not fit.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "numbers.h"

namespace {

TEST(Numbers, DecimalOrHexadecimalAfter0x) {
  struct Case {
    const char* text;
    std::optional<long long> value;
  } cases[] = {
      {"0", 0},
      {"8", 8},
      {"010", 10},  // never octal
      {"0008", 8},
      {"0x10", 16},
      {"0X1f", 31},
      {"0x0010", 16},
      {"262144", 262144},
      {"0x40000", 262144},
      {"", std::nullopt},
      {"0x", std::nullopt},
      {"-1", std::nullopt},
      {"+5", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"1e3", std::nullopt},
      {"0b101", std::nullopt},
      {"0o17", std::nullopt},
      {"12abc", std::nullopt},
      {"0x1g", std::nullopt},
      {"99999999999999999999", std::nullopt},  // too large for any integer: out of range, not wrapped
      {"0x10000000000000000", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quilm_tools::ParseNumber(c.text, 0, 1LL << 40), c.value) << "'" << c.text << "'";
  }
}

TEST(Numbers, MessagesNameTheRange) {
  struct Case {
    const char* text;
    const char* why;
  } cases[] = {
      {"0", "'0' is out of range: from 1 to 262144"},
      {"262145", "'262145' is out of range: from 1 to 262144"},
      {"0x40001", "'0x40001' is out of range: from 1 to 262144"},
      {"99999999999999999999", "'99999999999999999999' is out of range: from 1 to 262144"},
      {"-1", "expected a number from 1 to 262144 (decimal, or hexadecimal after 0x), got '-1'"},
      {"ten", "expected a number from 1 to 262144 (decimal, or hexadecimal after 0x), got 'ten'"},
      // What the user typed is quoted safely and briefly.
      {"\x1b[31m", "expected a number from 1 to 262144 (decimal, or hexadecimal after 0x), got '\\x1b[31m'"},
      {"1234567890123456789012345678901234567890123",
       "'1234567890123456789012345678901234567890...' is out of range: from 1 to 262144"},
  };
  for (const auto& c : cases) {
    std::string why;
    EXPECT_FALSE(quilm_tools::ParseNumber(c.text, 1, 262144, &why)) << c.text;
    EXPECT_EQ(why, c.why) << c.text;
  }
  std::string why = "unchanged";
  EXPECT_EQ(quilm_tools::ParseNumber("0x8", 1, 262144, &why), 8);
  EXPECT_EQ(why, "unchanged");
}

}  // namespace
