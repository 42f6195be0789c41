// The words of a command line as a POSIX shell reads them: for tests that
// follow a command a program prints, as a user would type it.
#pragma once

#include <string>
#include <vector>

namespace test_support {

// The words of `command` as a POSIX shell splits it: blanks between
// words, '...' quoting, a backslash quoting the next character, and
// $'...' with backslash escapes (xNN, a backslash, a quote).
inline std::vector<std::string> ShellWords(const std::string& command) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  for (size_t i = 0; i < command.size(); ++i) {
    const char c = command[i];
    if (c == ' ') {
      if (inWord) words.push_back(word);
      word.clear();
      inWord = false;
    } else if (c == '\'') {
      inWord = true;
      for (++i; i < command.size() && command[i] != '\''; ++i) word += command[i];
    } else if (c == '$' && i + 1 < command.size() && command[i + 1] == '\'') {
      inWord = true;
      for (i += 2; i < command.size() && command[i] != '\''; ++i) {
        if (command[i] != '\\' || i + 1 >= command.size()) {
          word += command[i];
        } else if (command[i + 1] == 'x' && i + 3 < command.size()) {
          word += static_cast<char>(std::stoi(command.substr(i + 2, 2), nullptr, 16));
          i += 3;
        } else {
          word += command[++i];
        }
      }
    } else if (c == '\\' && i + 1 < command.size()) {
      inWord = true;
      word += command[++i];
    } else {
      inWord = true;
      word += c;
    }
  }
  if (inWord) words.push_back(word);
  return words;
}

}  // namespace test_support
