// Text that comes from a camera (serial numbers, descriptor strings,
// version fields) is data, not terminal input: every tool shows it through
// EscapeDeviceText, so that no byte a camera holds can move the cursor,
// change colours or the window title, or break a JSON document.
//
// The shown form:
//   - valid UTF-8 characters are kept as they are, except
//   - the C0 controls (0x00-0x1F), DEL (0x7F), the C1 controls (U+0080 to
//     U+009F) and the characters that reorder or break a line (U+061C,
//     U+200E, U+200F, U+2028, U+2029, U+202A-U+202E, U+2066-U+2069), whose
//     bytes are each written as \xNN (two lower-case hexadecimal digits);
//   - a byte that does not belong to a valid UTF-8 sequence (0xFF, a lone
//     continuation byte, an overlong form, a surrogate) is written as \xNN;
//   - a backslash is doubled, so that the shown form names its bytes
//     unambiguously: "A\x1b" is the byte 0x1B, "A\\x1b" four characters.
// Ordinary serial numbers (printable ASCII without a backslash) are shown
// exactly as they are.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quilm_tools {

// The shown form of `bytes` (see above); always valid UTF-8.
std::string EscapeDeviceText(std::string_view bytes);

// A fixed-length field read from a camera (firmware version, ROM model):
// its zero bytes (the padding of short fields) are left out, the rest is
// shown as EscapeDeviceText shows it.
std::string EscapeDeviceField(const unsigned char* bytes, std::size_t n);

// The bytes as lower-case hexadecimal digits, two per byte ("424144fffe").
std::string HexOfBytes(std::string_view bytes);

// Whether `given` (typed by a user) names the device text `bytes`: either
// the same bytes, or the shown form the tools print for them.
bool DeviceTextMatches(std::string_view bytes, std::string_view given);

}  // namespace quilm_tools
