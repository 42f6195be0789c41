// A small JSON writer for the --json output: objects and arrays written in
// order, strings escaped, nothing buffered beyond the document's text.
#pragma once

#include <cstdio>
#include <optional>
#include <string>

namespace dorvakctl {

// A JSON string literal of `s` (bytes above 0x7F are passed as they are).
inline std::string JsonString(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

inline std::string JsonString(const std::optional<std::string>& s) { return s ? JsonString(*s) : "null"; }

// Members of one object: Add(key, already formatted value).
class JsonObject {
 public:
  JsonObject& Add(const std::string& key, const std::string& value) {
    text_ += (text_.empty() ? "" : ", ") + JsonString(key) + ": " + value;
    return *this;
  }
  JsonObject& Str(const std::string& key, const std::optional<std::string>& value) {
    return Add(key, JsonString(value));
  }
  JsonObject& Num(const std::string& key, long long value) { return Add(key, std::to_string(value)); }
  JsonObject& Bool(const std::string& key, bool value) { return Add(key, value ? "true" : "false"); }
  std::string Text() const { return "{" + text_ + "}"; }

 private:
  std::string text_;
};

}  // namespace dorvakctl
