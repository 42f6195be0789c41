/*
 * Keeps one process-wide list of library message routes and a stack of live LibraryOutput
 * captures, both guarded by a single mutex. The first capture to open switches every route to
 * collection and the last to close gives them back. Messages go to the innermost live capture and
 * are dropped when none is live.
 */
#include "library_output.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace quilm_tools {
namespace {

// The hookups register before main; captures come and go later, possibly
// on several threads, and library messages may arrive from any of them.
struct Captures {
  std::mutex mutex;
  std::vector<LibraryMessageRoute> routes;
  std::vector<LibraryOutput*> live;  // innermost last
};

Captures& State() {
  // A function-local static exists before the first registration, whatever order the static
  // initialisers run in.
  static Captures state;
  return state;
}

}  // namespace

void RegisterLibraryMessageRoute(LibraryMessageRoute route) {
  Captures& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.routes.push_back(route);
  // A route registered while a capture is live is taken over at once, so its messages are not
  // missed.
  if (!s.live.empty()) route.take_over();
}

void CollectLibraryMessage(const char* text) {
  Captures& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  // With no capture live the text is dropped here; while routes are taken over, messages do not
  // reach the console.
  if (!s.live.empty()) s.live.back()->text_ += text;
}

LibraryOutput::LibraryOutput() {
  Captures& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.live.empty()) {
    for (const LibraryMessageRoute& route : s.routes) route.take_over();
  }
  s.live.push_back(this);
  active_ = true;
}

LibraryOutput::~LibraryOutput() { Stop(); }

void LibraryOutput::Stop() {
  if (!active_) return;
  Captures& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Removal by identity lets captures end in any order, not only innermost first.
  s.live.erase(std::remove(s.live.begin(), s.live.end(), this), s.live.end());
  if (s.live.empty()) {
    for (const LibraryMessageRoute& route : s.routes) route.give_back();
  }
  active_ = false;
}

std::string LibraryOutput::Finish() {
  Stop();
  std::string text;
  // Swapping leaves text_ empty, so later Finish calls return "".
  text.swap(text_);
  return text;
}

std::string OneLine(const std::string& text) {
  std::string out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    std::size_t first = line.find_first_not_of(' ');
    if (first != std::string::npos) {
      if (!out.empty()) out += "; ";
      out += line.substr(first);
    }
    start = end + 1;
  }
  return out;
}

std::string NamePathAs(std::string text, const std::string& used, const std::string& shown) {
  if (used.empty() || used == shown) return text;
  // The search resumes after the inserted text, so a shown that contains used is never replaced
  // again.
  for (auto at = text.find(used); at != std::string::npos; at = text.find(used, at + shown.size())) {
    text.replace(at, used.size(), shown);
  }
  return text;
}

}  // namespace quilm_tools
