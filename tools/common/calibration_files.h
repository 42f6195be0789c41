// Calibration files of the registration programs and the Python module: the
// parameter text file and the 6188-byte calibration image, written from a
// SW_QUILM record, recognised by content, checked and loaded into an engine
// with clear refusals.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include "depth_to_color.h"
#include "input_file.h"
#include "library_output.h"

namespace quilm_tools {

// Error(): the system's error number when the system refused the file
// (missing, no permission...), 0 when the file or its values were refused.
class CalibrationError : public std::runtime_error {
 public:
  explicit CalibrationError(const std::string& what, int error = 0) : std::runtime_error(what), error_(error) {}
  int Error() const { return error_; }

 private:
  int error_;
};

// Size of a calibration image, and where in it the SW_QUILM record starts
// (its last 120 bytes).
constexpr long kCalibrationImageSize = 6188;
constexpr long kCalibrationRecordOffset = kCalibrationImageSize - static_cast<long>(sizeof(SW_QUILM));

enum class CalibrationFormat { kAuto, kText, kImage };

// Both writers replace path only when the new file is complete
// (dorvak_files::AtomicFile).

// Writes the record as a parameter text file: six labelled blocks (depth and
// colour intrinsic matrices, rotation, translation in mm, depth and colour
// lens coefficients k1 k2 k3 p1 p2), each number with nine significant
// digits so that it reads back as the same float.
void WriteParameterText(const std::string& path, const SW_QUILM& record);

// Writes a 6188-byte calibration image whose last 120 bytes are the record
// as little-endian floats; the bytes before it are zero.
void WriteCalibrationImage(const std::string& path, const SW_QUILM& record);

// ---- reading: the one set of checks of every way in ------------------------
//
// quilm-register, quilm_demo and the Python module `quilm` read and check a
// calibration with these functions and nothing else, so that they refuse
// the same inputs with the same reasons.

// Why the values cannot serve as a calibration (a value that is not finite,
// a focal length too small to divide by: the engine's own
// DepthToColorImpl::CheckFocalLengths), or nullopt when they can.  The
// library's record load takes any values; a record from a damaged file or
// from a caller's numbers must not reach it unchecked.
std::optional<std::string> UnusableRecordReason(const SW_QUILM& record);

// The record of a calibration image held in memory: exactly 6188 bytes,
// values checked.  `name` names it in messages ("calibration image 'P'").
// Throws CalibrationError.
SW_QUILM CalibrationImageRecord(const std::string& bytes, const std::string& name);

// A calibration file read and checked by ReadCalibrationFile.
struct CalibrationFile {
  CalibrationFormat format = CalibrationFormat::kText;  // kText or kImage
  SW_QUILM record{};  // of a text file: fx, fy, cx, cy of its matrices
  File file;          // still open, for a reader that takes a name:
  std::string path_of_open_file;  // the name of that very file
};

// Reads the calibration at `path`:
//   - the path names a regular file, opened without blocking (a directory,
//     FIFO or device is refused, never waited on);
//   - its format is `format`, or for kAuto recognised by content: a plain
//     text file of at most 1 MiB is a parameter text file, a 6188-byte file
//     that is not plain text a calibration image, anything else is refused;
//   - a calibration image is exactly 6188 bytes, detected or forced;
//   - a parameter text file parses (the library's reader);
//   - the values pass UnusableRecordReason.
// Throws CalibrationError naming the file and the check.
CalibrationFile ReadCalibrationFile(const std::string& path, CalibrationFormat format);

// Loads the calibration at path into engine (a DepthToColor or a
// DepthToColorImpl) after ReadCalibrationFile's checks.  A parameter text
// file is loaded by the library from the file checked, so that its whole
// matrices count.  The library's own messages are captured and returned in
// library_text; a refusal throws CalibrationError naming the file and
// carrying the library's reason.
template <typename Engine>
void LoadCalibration(Engine& engine, const std::string& path, CalibrationFormat format,
                     std::string* library_text) {
  const CalibrationFile checked = ReadCalibrationFile(path, format);
  bool loaded = false;
  std::string text;
  if (checked.format == CalibrationFormat::kText) {
    text = CaptureLibraryOutput([&] { loaded = engine.LoadParameters(checked.path_of_open_file.c_str()); });
    text = NamePathAs(text, checked.path_of_open_file, path);
    if (!loaded) {
      throw CalibrationError("cannot load parameter text file '" + path + "': " + OneLine(text));
    }
  } else {
    text = CaptureLibraryOutput([&] { loaded = engine.LoadParameters(&checked.record); });
    if (!loaded) throw CalibrationError("cannot load calibration image '" + path + "'");
  }
  if (library_text) *library_text += text;
}

}  // namespace quilm_tools
