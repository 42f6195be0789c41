/*
 * Picks the format, width, height and rate that a depth or colour stream runs in, from the modes a
 * node lists, and renders those modes as text for error messages. candidates narrows the accepted
 * formats to those the node has, in preference order. choose_mode then scores every matching mode
 * against a per-stream default and keeps the best. Both throw LiveError that quotes offered_text
 * when nothing fits.
 */
#include "live/capture/mode_choice.h"

#include "live/capture/formats.h"

#include <cmath>
#include <optional>
#include <sstream>

namespace dorvak::live {

namespace {

struct Default {
  int width, height, fps;
};
// These defaults only fill in what the request leaves as 0; they never override a width, height or
// rate that was given.
constexpr Default kDefaultDepth{640, 480, 30};
constexpr Default kDefaultColor{1280, 720, 30};

std::string fps_text(double fps) {
  std::ostringstream s;
  // Whole rates print bare and others print to two decimals: 30.001 prints as 30, and 29.97 prints
  // as 29.97.
  s << (std::fabs(fps - std::round(fps)) < 0.005 ? std::round(fps) : std::round(fps * 100) / 100);
  return s.str();
}

bool offers_rate(const v4l2::NodeMode& m, int fps) {
  for (double f : m.fps)
    if (std::lround(f) == fps) return true;
  return false;
}

// The formats of `stream` to try, in order: the one asked for, or every
// one the live path takes that the node offers.
std::vector<const formats::FormatInfo*> candidates(const std::vector<v4l2::NodeMode>& offered, StreamKind stream,
                                                   const StreamMode& request, const std::string& node) {
  const char* kind = stream == StreamKind::depth ? "depth" : "colour";
  std::vector<const formats::FormatInfo*> out;
  if (request.format) {
    const formats::FormatInfo& f = formats::info(*request.format);
    if (f.stream != stream)
      throw LiveError(node + ": " + f.name + " is not a " + kind + " format (" + kind + " takes " +
                      formats::accepted_names(stream) + ")");
    out.push_back(&f);
  } else {
    for (const formats::FormatInfo& f : formats::kFormats)
      if (f.stream == stream) out.push_back(&f);
  }
  // Keeps the order of out, which is the table's preference order, so the node's own order of
  // formats plays no part at this step.
  std::vector<const formats::FormatInfo*> present;
  for (const formats::FormatInfo* f : out)
    for (const v4l2::NodeMode& m : offered)
      if (m.fourcc == f->fourcc) {
        present.push_back(f);
        break;
      }
  // An explicitly asked format that the node lacks also lands here, and its name is put into the
  // message.
  if (present.empty())
    throw LiveError(node + ": offers no " + (request.format ? std::string(out.front()->name) + " " : std::string()) +
                    kind + " format the live path takes (" + formats::accepted_names(stream) + "); it offers " +
                    offered_text(offered));
  return present;
}

}  // namespace

std::string offered_text(const std::vector<v4l2::NodeMode>& offered) {
  if (offered.empty()) return "nothing";
  std::string out;
  for (const v4l2::NodeMode& m : offered) {
    if (!out.empty()) out += ", ";
    std::string name = v4l2::fourcc_text(m.fourcc);
    while (!name.empty() && name.back() == ' ') name.pop_back();
    out += name + " " + std::to_string(m.width) + "x" + std::to_string(m.height) + " at ";
    for (std::size_t i = 0; i < m.fps.size(); ++i) out += (i ? "/" : "") + fps_text(m.fps[i]);
    // A mode with no listed rates reads "at ? fps".
    out += m.fps.empty() ? "? fps" : " fps";
  }
  return out;
}

ChosenMode choose_mode(const std::vector<v4l2::NodeMode>& offered, StreamKind stream, const StreamMode& request,
                       const std::string& node) {
  const Default d = stream == StreamKind::depth ? kDefaultDepth : kDefaultColor;
  // Every mode that has what the request gives; among them the one closest
  // to the default in what the request leaves open (size, then rate), the
  // preferred format first, then the node's order.
  std::optional<ChosenMode> best;
  int best_score = -1;
  for (const formats::FormatInfo* f : candidates(offered, stream, request, node))
    for (const v4l2::NodeMode& m : offered) {
      // A mode with no rates is never chosen, because its rate could not be filled in.
      if (m.fourcc != f->fourcc || m.fps.empty()) continue;
      if ((request.width && m.width != request.width) || (request.height && m.height != request.height)) continue;
      if (request.fps && !offers_rate(m, request.fps)) continue;
      // The rate taken is the requested one; otherwise the default if this mode offers it;
      // otherwise the mode's first listed rate, which is its highest.
      const int fps = request.fps              ? request.fps
                      : offers_rate(m, d.fps) ? d.fps
                                              : static_cast<int>(std::lround(m.fps.front()));
      // A size match weighs 2 and a rate match weighs 1, so size wins over rate. Against the depth
      // default, 640x480 offering only 15 fps scores 2, while 848x480 at 30 scores 1. The strict >
      // keeps the first of equal scores: the earlier candidate format, then the earlier mode in
      // the node's list.
      const int score = 2 * (m.width == d.width && m.height == d.height) + (fps == d.fps);
      if (score > best_score) {
        best = ChosenMode{f->format, f->fourcc, m.width, m.height, fps};
        best_score = score;
      }
    }
  if (best) return *best;
  // The unset parts of the request read "any" in the message, for example "no mode anyx480 at any
  // fps".
  auto given = [](int v) { return v ? std::to_string(v) : std::string("any"); };
  throw LiveError(node + ": no mode " + (request.format ? std::string(formats::info(*request.format).name) + " " : "") +
                  given(request.width) + "x" + given(request.height) + " at " + given(request.fps) +
                  " fps; it offers " + offered_text(offered));
}

}  // namespace dorvak::live
