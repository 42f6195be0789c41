#include "live/capture/mode_choice.h"

#include "live/capture/formats.h"

#include <cmath>
#include <sstream>

namespace dorvak::live {

namespace {

struct Default {
  int width, height, fps;
};
constexpr Default kDefaultDepth{640, 480, 30};
constexpr Default kDefaultColor{1280, 720, 30};

std::string fps_text(double fps) {
  std::ostringstream s;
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
  std::vector<const formats::FormatInfo*> present;
  for (const formats::FormatInfo* f : out)
    for (const v4l2::NodeMode& m : offered)
      if (m.fourcc == f->fourcc) {
        present.push_back(f);
        break;
      }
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
    out += m.fps.empty() ? "? fps" : " fps";
  }
  return out;
}

ChosenMode choose_mode(const std::vector<v4l2::NodeMode>& offered, StreamKind stream, const StreamMode& request,
                       const std::string& node) {
  const Default d = stream == StreamKind::depth ? kDefaultDepth : kDefaultColor;
  const int width = request.width ? request.width : d.width;
  const int height = request.height ? request.height : d.height;
  const int fps = request.fps ? request.fps : d.fps;
  const auto formats_to_try = candidates(offered, stream, request, node);
  for (const formats::FormatInfo* f : formats_to_try)
    for (const v4l2::NodeMode& m : offered)
      if (m.fourcc == f->fourcc && m.width == width && m.height == height && offers_rate(m, fps))
        return {f->format, f->fourcc, width, height, fps};
  const bool user_sized = request.width || request.height || request.fps;
  if (!user_sized) {
    // The default is not there: the node's first mode of the preferred format.
    const formats::FormatInfo* f = formats_to_try.front();
    for (const v4l2::NodeMode& m : offered)
      if (m.fourcc == f->fourcc && !m.fps.empty())
        return {f->format, f->fourcc, m.width, m.height, static_cast<int>(std::lround(m.fps.front()))};
  }
  throw LiveError(node + ": no mode " + (request.format ? std::string(formats::info(*request.format).name) + " " : "") +
                  std::to_string(width) + "x" + std::to_string(height) + " at " + std::to_string(fps) +
                  " fps; it offers " + offered_text(offered));
}

}  // namespace dorvak::live
