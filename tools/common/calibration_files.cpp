/*
 * Turns a SW_QUILM record into a parameter text file or a calibration image, and reads either
 * back. Both writers build the whole file in memory and hand it to WriteWhole, so a failed write
 * surfaces as CalibrationError. ReadCalibrationFile opens a regular file and settles its format,
 * by content through DetectFormat for kAuto. It then either decodes the image bytes with
 * CalibrationImageRecord or lets the library's reader parse the text file by the path of the very
 * file opened. Every record read, of either format, passes UnusableRecordReason before it is
 * returned.
 */
#include "calibration_files.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "atomic_file.h"
#include "depth_to_color_impl.h"
#include "input_file.h"
#include "nerrit.h"
#include "quilm_registration.h"

namespace quilm_tools {
namespace {

// A parameter text file is a few hundred bytes; anything far larger is
// not one, and is not read into memory whole.
constexpr std::size_t kMaxParameterTextSize = 1 << 20;

// Nine significant digits make every float read back unchanged: 0.1f prints as "0.100000001", not
// "0.1".
std::string Number(float v) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.9g", static_cast<double>(v));
  return buffer;
}

// Lays fx, fy, cx, cy out as a 3x3 matrix, one row a line: {500, 501, 320, 240} gives "500 0 320",
// "0 501 240", "0 0 1".
std::string IntrinsicMatrixLines(const float intr[4]) {
  const float fx = intr[0], fy = intr[1], cx = intr[2], cy = intr[3];
  return Number(fx) + " 0 " + Number(cx) + "\n0 " + Number(fy) + " " + Number(cy) + "\n0 0 1\n";
}

std::string NumberLine(const float* values, int count) {
  std::string line;
  for (int i = 0; i < count; ++i) line += (i ? " " : "") + Number(values[i]);
  return line + "\n";
}

// Turns the writer's exception into CalibrationError with the same message and error number, so
// callers catch one type for reading and for writing.
void WriteWhole(const std::string& path, const std::string& bytes) {
  try {
    dorvak_files::WriteWholeFile(path, bytes.data(), bytes.size());
  } catch (const dorvak_files::AtomicFileError& e) {
    throw CalibrationError(e.what(), e.Error());
  }
}

// The one rule for what may be a calibration image, in automatic and in
// forced mode alike.
bool IsCalibrationImageSize(long long size) { return size == kCalibrationImageSize; }

// Plain means printable ASCII or one of the five whitespace controls. Any other control byte, or
// any byte of 0x7F and above (UTF-8 included), makes it binary. An empty string counts as plain,
// so an empty file is taken for a parameter text file.
bool IsPlainText(const std::string& bytes) {
  for (char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    const bool blank = c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    if (!blank && (c < 0x20 || c >= 0x7F)) return false;
  }
  return true;
}

// At most `limit` bytes of `f` from its start.
std::string ReadUpTo(std::FILE* f, std::size_t limit, const std::string& path) {
  // Rewinds first, because DetectFormat has already read the same stream before the image branch
  // reads it again.
  std::rewind(f);
  std::string bytes;
  char buffer[4096];
  while (bytes.size() < limit) {
    const std::size_t n = std::fread(buffer, 1, std::min(sizeof buffer, limit - bytes.size()), f);
    if (n == 0) break;
    bytes.append(buffer, n);
  }
  // The loop stops on end of file and on error alike; ferror tells the two apart, and errno is
  // saved before strerror or the string building can change it.
  if (std::ferror(f)) {
    const int error = errno;
    throw CalibrationError("cannot read '" + path + "': " + std::strerror(error), error);
  }
  return bytes;
}

CalibrationFormat DetectFormat(std::FILE* f, const std::string& path) {
  // One byte past the limit is read, so that a file of more than 1 MiB is told apart from one of
  // exactly 1 MiB without reading it whole.
  const std::string bytes = ReadUpTo(f, kMaxParameterTextSize + 1, path);
  const bool too_long = bytes.size() > kMaxParameterTextSize;
  // Text is tried first, so a file of the image's size that is all plain text is taken as text. A
  // 2 MiB text file fits neither rule, and its message reports "1048576+ bytes".
  if (!too_long && IsPlainText(WithoutByteOrderMark(bytes))) return CalibrationFormat::kText;
  if (IsCalibrationImageSize(static_cast<long long>(bytes.size()))) return CalibrationFormat::kImage;
  throw CalibrationError("'" + path + "' is neither a parameter text file nor a " +
                         std::to_string(kCalibrationImageSize) + "-byte calibration image (" +
                         std::to_string(std::min(bytes.size(), kMaxParameterTextSize)) + (too_long ? "+" : "") +
                         " bytes of binary data)");
}

std::string WrongImageSize(const std::string& name, long long size) {
  return "cannot read " + name + ": it is " + std::to_string(size) + " bytes, not " +
         std::to_string(kCalibrationImageSize);
}

}  // namespace

void WriteParameterText(const std::string& path, const SW_QUILM& r) {
  std::string text;
  text += "depth camera intrinsic matrix\n" + IntrinsicMatrixLines(r.d_intr_p);
  text += "color camera intrinsic matrix\n" + IntrinsicMatrixLines(r.c_intr_p);
  text += "rotation from depth to color\n";
  for (int row = 0; row < 3; ++row) text += NumberLine(&r.quilm_r[row * 3], 3);
  text += "translation from depth to color (mm)\n" + NumberLine(r.quilm_t, 3);
  text += "depth lens distortion k1 k2 k3 p1 p2\n" + NumberLine(r.d_k, 5);
  text += "color lens distortion k1 k2 k3 p1 p2\n" + NumberLine(r.c_k, 5);
  WriteWhole(path, text);
}

// The buffer starts zero-filled. The record goes in at kCalibrationRecordOffset, each float as
// four bytes, least significant first, whatever the host's byte order: 1.0f (0x3F800000) becomes
// 00 00 80 3F.
void WriteCalibrationImage(const std::string& path, const SW_QUILM& record) {
  std::string bytes(static_cast<std::size_t>(kCalibrationImageSize), '\0');
  float values[sizeof(SW_QUILM) / sizeof(float)];
  std::memcpy(values, &record, sizeof values);
  std::size_t at = static_cast<std::size_t>(kCalibrationRecordOffset);
  for (float v : values) {
    std::uint32_t word = 0;
    std::memcpy(&word, &v, sizeof word);
    for (int b = 0; b < 4; ++b) bytes[at++] = static_cast<char>((word >> (8 * b)) & 0xFF);
  }
  WriteWhole(path, bytes);
}

std::optional<std::string> UnusableRecordReason(const SW_QUILM& r) {
  float values[sizeof(SW_QUILM) / sizeof(float)];
  std::memcpy(values, &r, sizeof values);
  // Finiteness is checked first, so the focal-length check never sees NaN or infinity.
  for (float v : values) {
    if (!std::isfinite(v)) return std::string("it holds a value that is not a finite number");
  }
  // The library's own rule for the focal lengths of a parameter text file.
  using Matrix3 = DepthToColorImpl::Matrix3;
  // Only the focal lengths are placed on the diagonals; every other entry stays zero.
  Matrix3 depth_K = Matrix3::Zero(), color_K = Matrix3::Zero();
  depth_K(0, 0) = r.d_intr_p[0];
  depth_K(1, 1) = r.d_intr_p[1];
  color_K(0, 0) = r.c_intr_p[0];
  color_K(1, 1) = r.c_intr_p[1];
  std::string reason;
  if (!DepthToColorImpl::CheckFocalLengths(depth_K, color_K, reason)) return reason;
  return std::nullopt;
}

SW_QUILM CalibrationImageRecord(const std::string& bytes, const std::string& name) {
  // The size is checked before the buffer is handed to the parser, and the values land in a
  // zero-initialised record.
  if (!IsCalibrationImageSize(static_cast<long long>(bytes.size()))) {
    throw CalibrationError(WrongImageSize(name, static_cast<long long>(bytes.size())));
  }
  SW_QUILM record{};
  Nerrit().parse_buffer_to_params(bytes.data(), &record);
  if (auto reason = UnusableRecordReason(record)) throw CalibrationError(name + " is unusable: " + *reason);
  return record;
}

CalibrationFile ReadCalibrationFile(const std::string& path, CalibrationFormat format) {
  CalibrationFile out;
  long long size = 0;
  try {
    // An opening failure keeps the system's error number in the CalibrationError.
    out.file = OpenRegularFile(path, &size);
  } catch (const InputFileError& e) {
    throw CalibrationError(e.what(), e.Error());
  }
  out.path_of_open_file = PathOfOpenFile(out.file, path);
  out.format = format == CalibrationFormat::kAuto ? DetectFormat(out.file.get(), path) : format;
  if (out.format == CalibrationFormat::kImage) {
    const std::string name = "calibration image '" + path + "'";
    // Refused by its size before it is read.
    if (!IsCalibrationImageSize(size)) throw CalibrationError(WrongImageSize(name, size));
    // Reads one byte past the image size, so that a file that grew after its size was taken fails
    // the size check in CalibrationImageRecord.
    out.record = CalibrationImageRecord(
        ReadUpTo(out.file.get(), static_cast<std::size_t>(kCalibrationImageSize) + 1, path), name);
    return out;
  }
  std::string reason;
  // The library reads by name. It is given the name of the file that was opened and checked, not
  // path, so it parses that same file.
  if (!QuilmRegistration::ReadParameterFile(out.path_of_open_file.c_str(), out.record, reason)) {
    throw CalibrationError("cannot load parameter text file '" + path +
                           "': " + NamePathAs(reason, out.path_of_open_file, path));
  }
  if (auto why = UnusableRecordReason(out.record)) {
    throw CalibrationError("parameter text file '" + path + "' is unusable: " + *why);
  }
  return out;
}

}  // namespace quilm_tools
