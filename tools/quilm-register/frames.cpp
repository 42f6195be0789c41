/*
 * Turns the three ways of naming a run's frames (explicit paths, a directory scan, a list file)
 * into Frame records, each holding a depth path, an optional colour path and the stem its outputs
 * are named after. StemOf derives that stem in every case, and list lines are split by
 * ListLineFields before their paths are resolved against the list's folder. Once the frames are
 * collected, CheckDistinctStems and CheckOutputsSpareInputs reject runs whose outputs would
 * collide with each other or with an input. Every refusal is thrown as an exception carrying a
 * message for the user.
 */
#include "frames.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <system_error>

#include "input_file.h"

namespace quilm_register {
namespace fs = std::filesystem;

namespace {

constexpr const char* kDepthSuffix = "_depth";
constexpr const char* kColorSuffix = "_color";
// Colour partners are looked for in this order.
constexpr const char* kColorExtensions[] = {".png", ".jpg", ".jpeg"};

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Returns the first of stem_color.png, .jpg, .jpeg that is a regular file, or "" if none is; a
// lookup error counts as absent.
std::string ColorPartner(const fs::path& dir, const std::string& stem) {
  for (const char* ext : kColorExtensions) {
    const fs::path candidate = dir / (stem + kColorSuffix + ext);
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) return candidate.string();
  }
  return {};
}

}  // namespace

// Strips "_depth" only when something is left: "scan_007_depth.png" gives "scan_007", but
// "_depth.png" keeps "_depth". Only the last extension goes, so "a.b_depth.png" gives "a.b".
std::string StemOf(const std::string& depth_path) {
  std::string stem = fs::path(depth_path).stem().string();
  if (EndsWith(stem, kDepthSuffix) && stem.size() > std::string(kDepthSuffix).size()) {
    stem.resize(stem.size() - std::string(kDepthSuffix).size());
  }
  return stem;
}

Frame SingleFrame(const std::string& depth, const std::string& color) {
  return Frame{depth, color, StemOf(depth)};
}

std::vector<Frame> FramesInDirectory(const std::string& dir, bool accept_raw) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) throw FrameSetError("'" + dir + "' is not a directory");
  std::vector<std::string> depth_files;
  // The loop stops at the first iteration error, which is reported after the loop; an entry whose
  // type cannot be read is skipped instead.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) continue;
    const std::string name = it->path().filename().string();
    if (EndsWith(name, std::string(kDepthSuffix) + ".png") ||
        (accept_raw && EndsWith(name, std::string(kDepthSuffix) + ".raw"))) {
      depth_files.push_back(it->path().string());
    }
  }
  if (ec) throw FrameSetError("cannot read directory '" + dir + "': " + ec.message());
  // Sorted by full path, so frames come in byte order of their names and do not depend on
  // directory order.
  std::sort(depth_files.begin(), depth_files.end());

  std::vector<Frame> frames;
  for (const std::string& depth : depth_files) {
    const std::string stem = StemOf(depth);
    frames.push_back(Frame{depth, ColorPartner(fs::path(dir), stem), stem});
  }
  return frames;
}

// Example: `"a\"b.png" c.png` gives a"b.png and c.png. A '#' after the first field is part of a
// name. A backslash before any character other than a quote or a backslash stays literal.
std::vector<std::string> ListLineFields(const std::string& line, const std::string& where) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; };
  std::vector<std::string> fields;
  std::size_t at = 0;
  while (true) {
    while (at < line.size() && blank(line[at])) ++at;
    if (at == line.size()) break;
    // An unquoted '#' where a line's first field starts makes it a comment.
    if (fields.empty() && line[at] == '#') break;
    std::string field;
    if (line[at] == '"') {
      ++at;
      bool closed = false;
      for (; at < line.size(); ++at) {
        if (line[at] == '"') {
          closed = true;
          ++at;
          break;
        }
        if (line[at] == '\\' && at + 1 < line.size() && (line[at + 1] == '"' || line[at + 1] == '\\')) ++at;
        field += line[at];
      }
      if (!closed) throw FrameSetError(where + ": a quoted name has no closing quote");
      if (at < line.size() && !blank(line[at])) {
        throw FrameSetError(where + ": a quoted name must be followed by a blank or the end of the line");
      }
    } else {
      while (at < line.size() && !blank(line[at])) field += line[at++];
    }
    fields.push_back(field);
  }
  if (fields.size() > 2) throw FrameSetError(where + ": expected 'DEPTH [COLOR]', found more fields");
  // An empty quoted depth ("") is refused. An empty second field is allowed, and FramesFromList
  // treats it as no colour.
  if (!fields.empty() && fields[0].empty()) throw FrameSetError(where + ": the depth image's name is empty");
  return fields;
}

std::vector<Frame> FramesFromList(const std::string& list_path) {
  // A pipe is welcome here (a list made on the fly); a directory is not.
  std::error_code ec;
  if (fs::is_directory(list_path, ec)) throw FrameSetError("the frame list '" + list_path + "' is a directory");
  std::ifstream in(list_path);
  if (!in) throw FrameSetError("cannot open frame list '" + list_path + "'");
  // For a bare file name, base is empty, so relative paths stay relative to the working directory.
  const fs::path base = fs::path(list_path).parent_path();
  auto resolve = [&](const std::string& p) {
    return fs::path(p).is_absolute() ? p : (base / p).string();
  };

  std::vector<Frame> frames;
  std::string line;
  // line_no counts every line, blank and comment ones too, so messages point at the real line.
  for (int line_no = 1; std::getline(in, line); ++line_no) {
    if (line_no == 1) line = quilm_tools::WithoutByteOrderMark(line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::vector<std::string> fields = ListLineFields(line, list_path + ":" + std::to_string(line_no));
    if (fields.empty()) continue;
    frames.push_back(SingleFrame(resolve(fields[0]), fields.size() < 2 || fields[1].empty() ? "" : resolve(fields[1])));
  }
  // bad() rather than fail(): getline sets failbit at end of file, which is the normal end.
  if (in.bad()) throw FrameSetError("cannot read frame list '" + list_path + "'");
  return frames;
}

void CheckDistinctStems(const std::vector<Frame>& frames) {
  std::map<std::string, const Frame*> seen;
  for (const Frame& f : frames) {
    // The map keeps the first frame of each stem, so the message names both the earlier and the
    // later frame.
    auto [it, inserted] = seen.emplace(f.stem, &f);
    if (!inserted) {
      throw FrameSetError("'" + it->second->depth + "' and '" + f.depth +
                          "' would both write the outputs named '" + f.stem + "'");
    }
  }
}

namespace {

// How a path is recognised as the same file as another.
struct FileIdentity {
  std::string path;  // absolute, links and dots resolved as far as the path exists
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;

  // weakly_canonical resolves the part of the path that exists. If it fails, the lexically
  // normalised absolute path is used.
  explicit FileIdentity(const std::string& p) {
    std::error_code ec;
    const fs::path resolved = fs::weakly_canonical(fs::absolute(p, ec), ec);
    path = ec ? fs::absolute(p).lexically_normal().string() : resolved.string();
    struct stat st {};
    // stat follows links. A missing file leaves exists false, so it can match another only by
    // path.
    if (stat(p.c_str(), &st) == 0) {
      exists = true;
      device = st.st_dev;
      inode = st.st_ino;
    }
  }

  bool SameFileAs(const FileIdentity& other) const {
    if (path == other.path) return true;
    return exists && other.exists && device == other.device && inode == other.inode;
  }
};

}  // namespace

void CheckOutputsSpareInputs(const std::vector<std::string>& outputs, const std::vector<std::string>& inputs) {
  std::vector<std::pair<FileIdentity, const std::string*>> known;
  known.reserve(inputs.size());
  // Input identities are computed once. Each output is then compared with every input, and the
  // first clash in output order is thrown.
  for (const std::string& input : inputs) known.emplace_back(FileIdentity(input), &input);
  for (const std::string& output : outputs) {
    const FileIdentity out(output);
    for (const auto& [identity, input] : known) {
      if (out.SameFileAs(identity)) {
        throw OutputClashError("the output '" + output + "' would overwrite the input '" + *input +
                               "'; choose another --out-dir or rename the input");
      }
    }
  }
}

}  // namespace quilm_register
