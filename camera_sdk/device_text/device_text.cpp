#include "device_text.h"

#include <cstdint>

namespace quilm_tools {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void AppendEscapedByte(unsigned char byte, std::string* out) {
  *out += "\\x";
  *out += kHexDigits[byte >> 4];
  *out += kHexDigits[byte & 0x0F];
}

// Characters shown by their bytes although they are valid: controls, and
// the formatting characters that reorder a line or end it.
struct CodeRange {
  char32_t first, last;
};
constexpr CodeRange kShownAsBytes[] = {
    {0x0000, 0x001F},  // C0 controls
    {0x007F, 0x009F},  // DEL and the C1 controls
    {0x061C, 0x061C},  // Arabic letter mark
    {0x200E, 0x200F},  // left-to-right and right-to-left marks
    {0x2028, 0x2029},  // line and paragraph separators
    {0x202A, 0x202E},  // bidirectional embeddings and overrides
    {0x2066, 0x2069},  // bidirectional isolates
};

bool ShownAsBytes(char32_t c) {
  for (const CodeRange& r : kShownAsBytes)
    if (c >= r.first && c <= r.last) return true;
  return false;
}

bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The length of the valid UTF-8 sequence at the start of `s` and its code
// point; 0 when the first byte does not start one.  Overlong forms,
// surrogates and code points above U+10FFFF are not valid.
std::size_t DecodeOne(std::string_view s, char32_t* code) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) {
    *code = b0;
    return 1;
  }
  // Per lead byte: the sequence length and the allowed range of the second
  // byte (narrower after E0, ED, F0 and F4).
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    if (b0 == 0xE0) low = 0xA0;
    if (b0 == 0xED) high = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < length) return 0;
  const auto b1 = static_cast<unsigned char>(s[1]);
  if (b1 < low || b1 > high) return 0;
  for (std::size_t i = 2; i < length; ++i)
    if (!IsContinuation(static_cast<unsigned char>(s[i]))) return 0;
  char32_t c = b0 & (0xFF >> (length + 1));
  for (std::size_t i = 1; i < length; ++i) c = (c << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  *code = c;
  return length;
}

}  // namespace

std::string EscapeDeviceText(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    char32_t code = 0;
    std::size_t n = DecodeOne(bytes, &code);
    if (n == 0) {
      n = 1;  // not UTF-8: this byte alone, then the next one is looked at afresh
      AppendEscapedByte(static_cast<unsigned char>(bytes[0]), &out);
    } else if (ShownAsBytes(code)) {
      for (std::size_t i = 0; i < n; ++i) AppendEscapedByte(static_cast<unsigned char>(bytes[i]), &out);
    } else if (code == '\\') {
      out += "\\\\";
    } else {
      out.append(bytes.data(), n);
    }
    bytes.remove_prefix(n);
  }
  return out;
}

std::string EscapeDeviceField(const unsigned char* bytes, std::size_t n) {
  std::string kept;
  for (std::size_t i = 0; i < n; ++i)
    if (bytes[i] != 0) kept += static_cast<char>(bytes[i]);
  return EscapeDeviceText(kept);
}

std::string HexOfBytes(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out += kHexDigits[b >> 4];
    out += kHexDigits[b & 0x0F];
  }
  return out;
}

bool DeviceTextMatches(std::string_view bytes, std::string_view given) {
  return bytes == given || EscapeDeviceText(bytes) == given;
}

}  // namespace quilm_tools
