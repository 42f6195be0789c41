// Video-node scenes: cameras with their streams and faults, in the INI-like
// text of the virtual camera's scenes, for programs run under the preload.
//
//   [camera]                      # one section per camera
//   serial = VCAM0001
//   usb_path = 1-2
//   vidpid = 4e7a91c3
//   clock_hz = 48000000           # 0: no clock frequency in the descriptors
//   clock_start = 0xFFF00000      # presentation time of frame 0
//   drift_ppm = 50
//   unplug_at = 300               # leaves the bus when depth frame 300 is due
//   depth_modes = Z16 640x480@30/15, Y16 640x480@30
//   color_modes = MJPEG 1280x720@30, YUYV 1280x720@30/15
//   depth_jitter_us = 2000        # and color_..., for each key below
//   color_late_us = 40000
//   depth_lost = 10, 11, 57
//   color_damaged = 12           # handed out marked in error
//   color_eagain_at = 3
//   depth_busy = yes
//   color_metadata = no
//
// A camera without modes has those of default_camera().
#include <vcam/v4l2_bed.h>

#include <linux/videodev2.h>

#include <cctype>
#include <map>
#include <sstream>

namespace vcam::v4l2 {

namespace {

struct SceneError {
  std::string what;
};

// Casting to unsigned char keeps isspace defined for bytes above 127; an all-blank string yields
// an empty result.
std::string trim(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// Base 0 lets stoll take decimal, 0x hex and leading-zero octal, so "010" reads as 8; an empty or
// oversized value makes stoll throw and is reported as not a number.
long long number(const std::string& v, long long lo, long long hi) {
  std::size_t used = 0;
  long long n = 0;
  try {
    n = std::stoll(v, &used, 0);
  } catch (const std::exception&) {
    throw SceneError{"'" + v + "' is not a number"};
  }
  // Trailing text such as "30fps" leaves used short of the full length, so the value is rejected
  // rather than truncated.
  if (used != v.size()) throw SceneError{"'" + v + "' is not a number"};
  if (n < lo || n > hi) throw SceneError{"'" + v + "' is out of range"};
  return n;
}

// Only these exact lowercase spellings count; "Yes" throws.
bool yes_no(const std::string& v) {
  if (v == "yes" || v == "true" || v == "1") return true;
  if (v == "no" || v == "false" || v == "0") return false;
  throw SceneError{"'" + v + "' is neither yes nor no"};
}

// Blank pieces are dropped, so "10,,11," gives two items and an empty value gives none.
std::vector<std::string> split(const std::string& v, char sep) {
  std::vector<std::string> out;
  std::stringstream s(v);
  for (std::string part; std::getline(s, part, sep);)
    if (!trim(part).empty()) out.push_back(trim(part));
  return out;
}

// Duplicates collapse in the set, and an empty value yields an empty set rather than an error.
std::set<std::uint32_t> numbers(const std::string& v) {
  std::set<std::uint32_t> out;
  for (const std::string& p : split(v, ',')) out.insert(static_cast<std::uint32_t>(number(p, 0, UINT32_MAX)));
  return out;
}

std::uint32_t fourcc_named(const std::string& name) {
  static const std::map<std::string, std::uint32_t> kNames = {
      {"Z16", V4L2_PIX_FMT_Z16},     {"Y16", V4L2_PIX_FMT_Y16},   {"YUYV", V4L2_PIX_FMT_YUYV},
      {"MJPEG", V4L2_PIX_FMT_MJPEG}, {"RGB", V4L2_PIX_FMT_RGB24}, {"GREY", V4L2_PIX_FMT_GREY},
  };
  const auto it = kNames.find(name);
  // Names are case-sensitive, so "mjpeg" lands here.
  if (it == kNames.end()) throw SceneError{"unknown format '" + name + "' (Z16, Y16, YUYV, MJPEG, RGB, GREY)"};
  return it->second;
}

// "Z16 640x480@30/15, Y16 640x480@30"
std::vector<Mode> modes(const std::string& v) {
  std::vector<Mode> out;
  for (const std::string& item : split(v, ',')) {
    // Each search finds the first occurrence, and they must come in order: "Z16 640x480@30/15"
    // gives space 3, x 7, at 11.
    const std::size_t space = item.find(' '), x = item.find('x'), at = item.find('@');
    if (space == std::string::npos || x == std::string::npos || at == std::string::npos || x < space || at < x)
      throw SceneError{"mode '" + item + "': expected FORMAT WIDTHxHEIGHT@FPS[/FPS...]"};
    Mode m;
    m.fourcc = fourcc_named(item.substr(0, space));
    // The width text is trimmed, but the height is not, so a space before '@' leaves text after
    // the digits and is rejected.
    m.width = static_cast<int>(number(trim(item.substr(space + 1, x - space - 1)), 1, 16384));
    m.height = static_cast<int>(number(item.substr(x + 1, at - x - 1), 1, 16384));
    // Each '/'-separated rate becomes one entry in order, so "30/15" gives fps {30, 15}.
    for (const std::string& f : split(item.substr(at + 1), '/')) m.fps.push_back(static_cast<int>(number(f, 1, 1000)));
    if (m.fps.empty()) throw SceneError{"mode '" + item + "' has no rate"};
    out.push_back(std::move(m));
  }
  return out;
}

// The key arrives with its "depth_" or "color_" prefix removed; each key replaces the whole
// earlier value, so a repeated "lost" line keeps only its last list.
void set_stream(StreamSetup& s, const std::string& key, const std::string& v) {
  if (key == "modes") s.modes = modes(v);
  else if (key == "metadata") s.metadata = yes_no(v);
  else if (key == "jitter_us") s.jitter_us = static_cast<int>(number(v, 0, 1000000));
  else if (key == "late_us") s.late_us = static_cast<int>(number(v, 0, 10000000));
  else if (key == "lost") s.lost = numbers(v);
  else if (key == "damaged") s.damaged = numbers(v);
  else if (key == "eagain_at") s.eagain_at = numbers(v);
  else if (key == "busy") s.busy = yes_no(v);
  else throw SceneError{"unknown key"};
}

void set_camera(CameraSetup& c, const std::string& key, const std::string& v) {
  // rfind at position 0 tests for a prefix; both prefixes are six characters, hence substr(6).
  if (key.rfind("depth_", 0) == 0) return set_stream(c.depth, key.substr(6), v);
  if (key.rfind("color_", 0) == 0) return set_stream(c.color, key.substr(6), v);
  if (key == "serial") c.serial = v;
  else if (key == "usb_path") c.usb_path = v;
  else if (key == "vidpid") {
    // The added 0x forces hex, and the size check demands exactly eight digits: "4e7a91c3" gives
    // vid 0x4e7a and pid 0x91c3.
    const long long ids = number("0x" + v, 0, 0xFFFFFFFFLL);
    if (v.size() != 8) throw SceneError{"'" + v + "' is not 8 hexadecimal digits"};
    c.vid = static_cast<std::uint16_t>(ids >> 16);
    c.pid = static_cast<std::uint16_t>(ids & 0xFFFF);
  } else if (key == "clock_hz") c.clock_hz = static_cast<std::uint32_t>(number(v, 0, UINT32_MAX));
  else if (key == "clock_start") c.clock_start = static_cast<std::uint32_t>(number(v, 0, UINT32_MAX));
  else if (key == "drift_ppm") c.drift_ppm = static_cast<double>(number(v, -100000, 100000));
  else if (key == "unplug_at") c.unplug_at = static_cast<std::uint32_t>(number(v, 0, UINT32_MAX));
  else throw SceneError{"unknown key"};
}

}  // namespace

// Cameras reach add_camera only after the whole text parses, in file order, so a bad line adds
// none and returns false.
bool load_scene(const std::string& text, std::string* error) {
  std::vector<CameraSetup> cameras;
  std::istringstream in(text);
  int line_no = 0;
  try {
    for (std::string line; std::getline(in, line);) {
      ++line_no;
      // Everything from the first '#' is dropped, so no value can contain '#'.
      line = trim(line.substr(0, line.find('#')));
      if (line.empty()) continue;
      if (line == "[camera]") {
        cameras.push_back(CameraSetup{});
        // Emptied so that, after parsing, an empty list marks a stream with no modes given, which
        // then takes default_camera()'s modes.
        cameras.back().depth.modes.clear();
        cameras.back().color.modes.clear();
        continue;
      }
      if (line.front() == '[') throw SceneError{"unknown section " + line};
      const std::size_t eq = line.find('=');
      if (eq == std::string::npos) throw SceneError{"expected KEY = VALUE"};
      // A key is checked only after the line is known to hold '=', so a bare word before any
      // [camera] reports the missing '=' instead.
      if (cameras.empty()) throw SceneError{"a key before the first [camera]"};
      const std::string key = trim(line.substr(0, eq));
      try {
        set_camera(cameras.back(), key, trim(line.substr(eq + 1)));
      } catch (const SceneError& e) {
        throw SceneError{key + ": " + e.what};
      }
    }
  } catch (const SceneError& e) {
    // line_no still holds the failing line when the exception lands here.
    if (error) *error = "line " + std::to_string(line_no) + ": " + e.what;
    return false;
  }
  const CameraSetup defaults = default_camera();
  for (CameraSetup& c : cameras) {
    if (c.depth.modes.empty()) c.depth.modes = defaults.depth.modes;
    if (c.color.modes.empty()) c.color.modes = defaults.color.modes;
    add_camera(c);
  }
  return true;
}

}  // namespace vcam::v4l2
