// The libraries print diagnostics of their own: the registration library a
// 40-line parameter dump on every record load, a timing line on every frame
// and refusals without a line end; the blob reader and the camera SDK their
// error and enumeration lines.  A program that has its own output (a
// progress bar, a summary a script reads) keeps them apart with
// LibraryOutput: while one is alive, the libraries' message handlers send
// every message to it instead of the console, and Finish() hands back the
// text.  Nothing is redirected at the file-descriptor level, so the
// program's own printing is never caught.
//
// Which libraries are covered depends on what the program links: each
// library's hookup is a small source of its own (library_output_quilm.cpp
// for the registration library and the blob reader, library_output_dorvakcam.cpp
// for the camera SDK) that registers itself here, so a program never links
// a library only for this.
#pragma once

#include <string>

namespace quilm_tools {

class LibraryOutput {
 public:
  LibraryOutput();
  ~LibraryOutput();
  LibraryOutput(const LibraryOutput&) = delete;
  LibraryOutput& operator=(const LibraryOutput&) = delete;

  // Gives the libraries' messages back to the console (or to the capture
  // this one was opened inside) and returns the text captured so far; later
  // calls return an empty string.
  std::string Finish();

 private:
  void Stop();

  std::string text_;
  bool active_ = false;

  friend void CollectLibraryMessage(const char* text);
};

// Runs fn with the libraries' messages captured; returns them.
template <typename Fn>
std::string CaptureLibraryOutput(Fn&& fn) {
  LibraryOutput capture;
  fn();
  return capture.Finish();
}

// The captured text as one line for a message: line ends folded into "; ",
// leading and trailing blanks removed.
std::string OneLine(const std::string& text);

// The text with every `used` replaced by `shown`: a library's message names
// the path it was handed (a temporary, /proc/self/fd/N), the user knows
// another.
std::string NamePathAs(std::string text, const std::string& used, const std::string& shown);

// For the hookups: how one library's messages are taken over and given back.
struct LibraryMessageRoute {
  void (*take_over)();  // sets the library's handler to one that calls CollectLibraryMessage
  void (*give_back)();  // restores the handler the program had before
};
void RegisterLibraryMessageRoute(LibraryMessageRoute route);

// Appends a message to the innermost live LibraryOutput.
void CollectLibraryMessage(const char* text);

}  // namespace quilm_tools
