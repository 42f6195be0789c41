// Python module quilm: registration of depth images onto the colour grid,
// the colour image on the depth grid, point clouds as arrays, single points
// and PLY files, all computed by libquilm.
//
// Arrays are passed to the library as they are: an image that is not a
// C-contiguous array of the expected type and dimensions is refused, never
// copied behind the caller's back. The interpreter lock is released while the
// library works.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "arguments.h"
#include "atomic_file.h"
#include "calibration_files.h"
#include "depth_to_color.h"
#include "image_io.h"
#include "quilm_log.h"
#include "quilm_registration.h"

namespace py = pybind11;
using dorvak_python::Flag;
using dorvak_python::Integer;
using dorvak_python::Real;
using dorvak_python::TypeName;

namespace {

// ---------------------------------------------------------------------------
// Library messages to the logger "quilm".

// The last error the library reported on this thread, for the exception
// that follows it.
thread_local std::string last_error;

// Python's logging levels of the library's message levels.
int LoggingLevel(int level) {
  // The returned numbers are Python's fixed logging level values, so no import of logging is
  // needed here. Any library level other than error and timing, including levels the library may
  // add, is logged at INFO.
  switch (level) {
    case QUILM_LOG_ERROR: return 40;   // logging.ERROR
    case QUILM_LOG_TIMING: return 10;  // logging.DEBUG
    default: return 20;                // logging.INFO: the parameter dump
  }
}

// The library calls this with the interpreter lock released, because engine calls run inside
// Registration::Locked and file work runs in gil_scoped_release blocks. So it must take the lock
// itself before it touches Python. An error's text is stored before that, in the thread-local
// last_error, so that ThrowLibraryError on the same thread can append it to the exception without
// any shared state.
void ToLogger(int level, const char* message, void*) {
  // A null message is logged as an empty line rather than dereferenced.
  std::string text = message ? message : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (level == QUILM_LOG_ERROR) last_error = text;
  // The thread holding the interpreter lock may itself be waiting for an engine's mutex. That is
  // why Locked releases the interpreter lock before it takes the mutex.
  py::gil_scoped_acquire gil;
  try {
    // The logger is looked up for every message, so changes to the "quilm" logger's handlers or
    // level made from Python apply to the next message.
    py::object logger = py::module_::import("logging").attr("getLogger")("quilm");
    const int python_level = LoggingLevel(level);
    // Asking isEnabledFor first skips building a log record for messages the current configuration
    // would drop, such as timing lines at the default WARNING level.
    if (logger.attr("isEnabledFor")(python_level).cast<bool>()) {
      // The text is passed as the argument of a "%s" format, so percent signs in a library message
      // are not read as formatting directives.
      logger.attr("log")(python_level, "%s", text);
    }
  } catch (py::error_already_set& e) {
    // A Python exception cannot be carried back through the library's callback. It is handed to
    // sys.unraisablehook, and the handler returns normally so the library's work continues.
    e.discard_as_unraisable("quilm log handler");
  }
}

// Registered once, when the module is imported. The user-data pointer is null because ToLogger
// uses none.
void RouteMessagesToLogging() { quilm_set_log_handler(&ToLogger, nullptr); }

// A file that cannot be written, with the library's reason; raised as
// OSError.
struct FileError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A failure of the library: the reason it gave, or `what`.
[[noreturn]] void ThrowLibraryError(const std::string& what) {
  // For example, what "registration failed" with a stored reason "bad size" gives "registration
  // failed: bad size". pybind11 raises the std::runtime_error as RuntimeError.
  std::string text = last_error.empty() ? what : what + ": " + last_error;
  // Cleared so that a reason from this failure is not attached to a later, unrelated one on the
  // same thread.
  last_error.clear();
  throw std::runtime_error(text);
}

// ---------------------------------------------------------------------------
// Argument checks. Wrong types raise TypeError, wrong shapes ValueError.

std::string ShapeText(const py::array& a) {
  // Builds the text the way Python prints a shape tuple. (480, 640) gives "(480, 640)", a
  // one-dimensional (5,) gives "(5,)" with its trailing comma, and a zero-dimensional array gives
  // "()".
  std::string s = "(";
  for (py::ssize_t i = 0; i < a.ndim(); ++i) {
    if (i) s += ", ";
    s += std::to_string(a.shape(i));
  }
  return s + (a.ndim() == 1 ? ",)" : ")");
}

std::string DtypeText(const py::array& a) { return py::str(a.dtype()).cast<std::string>(); }

// Whether an array's values are T's as the library reads them: the same
// kind and size, in this machine's byte order. A dtype that carries
// metadata, or is another object equal to T's, describes the same values.
template <class T>
bool HoldsValuesOf(const py::dtype& dtype) {
  // Compares kind and size rather than dtype identity. int16 is refused for uint16 because its
  // kind differs, and '>u2' is refused on a little-endian machine by isnative. Structured dtypes
  // are refused by has_fields, and subarray dtypes by subdtype.
  const py::dtype wanted = py::dtype::of<T>();
  return dtype.kind() == wanted.kind() && dtype.itemsize() == wanted.itemsize() &&
         !dtype.has_fields() && dtype.attr("isnative").cast<bool>() &&
         dtype.attr("subdtype").is_none();
}

// Three checks, in order: not an array raises TypeError, wrong element type raises TypeError, not
// C-contiguous raises ValueError. The object is borrowed, never converted, so the returned array
// refers to the caller's own buffer. A list is refused even when NumPy could convert it.
template <class T>
py::array CheckedArray(const py::handle& obj, const char* name, const char* expected) {
  if (!py::isinstance<py::array>(obj)) {
    throw py::type_error(std::string(name) + " must be a NumPy array (" + expected + "), not " +
                         py::str(py::type::handle_of(obj).attr("__name__")).cast<std::string>());
  }
  py::array a = py::reinterpret_borrow<py::array>(obj);
  if (!HoldsValuesOf<T>(a.dtype())) {
    throw py::type_error(std::string(name) + " must be " + expected + ", not an array of " +
                         DtypeText(a));
  }
  // A strided view such as depth[:, ::2] fails here. The message names np.ascontiguousarray so the
  // caller chooses the copy explicitly.
  if (!(a.flags() & py::array::c_style)) {
    throw py::value_error(std::string(name) + " must be C-contiguous (" + expected +
                          "); np.ascontiguousarray makes a copy");
  }
  return a;
}

// A depth image: (H, W) uint16, C-contiguous.
py::array DepthArray(const py::handle& obj, const char* name = "depth") {
  const char* expected = "a C-contiguous uint16 array of shape (H, W)";
  py::array a = CheckedArray<std::uint16_t>(obj, name, expected);
  // Only the number of dimensions is checked here. Any height and width, including zero, pass, and
  // Side bounds them afterwards.
  if (a.ndim() != 2) {
    throw py::value_error(std::string(name) + " must be " + expected + ", not of shape " + ShapeText(a));
  }
  return a;
}

// A colour image: (H, W, 3 or 4) uint8, C-contiguous.
py::array ColorArray(const py::handle& obj) {
  const char* expected = "a C-contiguous uint8 array of shape (H, W, 3) or (H, W, 4)";
  py::array a = CheckedArray<std::uint8_t>(obj, "color", expected);
  // The channel count, 3 or 4, is later passed to the library as the number of bytes per colour
  // pixel.
  if (a.ndim() != 3 || (a.shape(2) != 3 && a.shape(2) != 4)) {
    throw py::value_error(std::string("color must be ") + expected + ", not of shape " + ShapeText(a));
  }
  return a;
}

// Image sides the library takes as int.
int Side(py::ssize_t n, const char* what) {
  // Keeps each side within the same 0 .. 65535 bounds that Integer applies to explicit widths and
  // heights, so the cast to int cannot overflow. Zero is allowed.
  if (n < 0 || n > 65535) throw py::value_error(std::string(what) + " must lie in 0 .. 65535");
  return static_cast<int>(n);
}

template <std::size_t N>
std::array<float, N> Floats(const py::handle& obj, const char* name, const char* meaning) {
  // Accepts any sequence or array whose values NumPy can turn into float64, then narrows each
  // value to float.
  const std::string message = std::string(name) + " must hold " + std::to_string(N) +
                              " numbers (" + meaning + ")";
  if (!py::isinstance<py::sequence>(obj) && !py::isinstance<py::array>(obj)) {
    throw py::type_error(message);
  }
  py::array_t<double, py::array::c_style | py::array::forcecast> a(
      py::array::ensure(obj, py::array::c_style | py::array::forcecast));
  // ensure gives a null array when NumPy cannot convert the object, and that case raises
  // ValueError like a wrong count. [[1, 2], [3, 4]] has four values but two dimensions, so it is
  // refused where four numbers are wanted.
  if (!a || a.size() != static_cast<py::ssize_t>(N) || a.ndim() != 1) throw py::value_error(message);
  std::array<float, N> out{};
  // at() checks the index. The narrowing to float can round: 0.1 is stored as the nearest
  // single-precision value.
  for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<float>(a.at(static_cast<py::ssize_t>(i)));
  return out;
}

template <std::size_t N>
py::tuple Tuple(const float* values) {
  // Each float is widened to a Python float, so a value set as 0.1 reads back as
  // 0.10000000149011612. That is the single-precision value as it is stored.
  py::tuple t(N);
  for (std::size_t i = 0; i < N; ++i) t[i] = py::float_(static_cast<double>(values[i]));
  return t;
}

std::string PathOf(const py::handle& obj, const char* name = "path") { return dorvak_python::Path(obj, name); }

// A refusal of a file: OSError with the system's error number and the file
// name when the system refused (FileNotFoundError, PermissionError...),
// ValueError with the message when the file itself was refused (a FIFO, a
// device, a folder, a damaged image, an unusable calibration).
[[noreturn]] void RaiseForFile(const std::string& message, int error, const std::string& path) {
  // An error number of 0 means the file was reached but its content or kind was refused, so there
  // is no system reason to report.
  if (error == 0) throw py::value_error(message);
  // fsdecode turns the path bytes back into str the way the os module does, so the exception's
  // filename matches what the caller passed.
  const py::object filename = py::module_::import("os").attr("fsdecode")(py::bytes(path));
  // Python's OSError constructor picks the subclass from the error number. ENOENT yields
  // FileNotFoundError and EACCES yields PermissionError. Raising the instance with its own type
  // keeps that subclass.
  const py::object exception =
      py::reinterpret_borrow<py::object>(PyExc_OSError)(error, std::strerror(error), filename);
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
  // error_already_set carries the Python exception just set up through the C++ stack to pybind11,
  // which restores it unchanged.
  throw py::error_already_set();
}

// Runs `f`, which reads or writes the file `path` (and may release the
// interpreter lock), turning the tools' file errors into RaiseForFile's.
template <class F>
auto FileCall(const std::string& path, F&& f) -> decltype(f()) {
  // Only the three tools' file errors are translated. Anything else, including errors from Python
  // calls inside f, passes through unchanged. By the time a catch block runs, any
  // gil_scoped_release inside f has been destroyed during unwinding, so RaiseForFile runs with the
  // interpreter lock held.
  try {
    return f();
  } catch (const quilm_tools::ImageError& e) {
    RaiseForFile(e.what(), e.Error(), path);
  } catch (const quilm_tools::CalibrationError& e) {
    RaiseForFile(e.what(), e.Error(), path);
  } catch (const dorvak_files::AtomicFileError& e) {
    RaiseForFile(e.what(), e.Error(), path);
  }
}

// ---------------------------------------------------------------------------
// Calibration.

struct Calibration {
  // Value-initialised, so every field the caller does not set, such as omitted distortion
  // coefficients, starts at zero.
  SW_QUILM record{};
};

// The checks of quilm-register's, for every way a calibration comes in.
Calibration Checked(const SW_QUILM& record) {
  // A present reason means the record is refused. MakeCalibration and unpickling pass through here
  // before a Calibration is handed out.
  if (auto reason = quilm_tools::UnusableRecordReason(record)) {
    throw py::value_error("the calibration is unusable: " + *reason);
  }
  return Calibration{record};
}

// A file is read with the interpreter lock released.
Calibration CalibrationFromFile(const std::string& path, quilm_tools::CalibrationFormat format) {
  // The file is read with the lock released and the record is copied into a new Calibration. Its
  // errors become OSError or ValueError through FileCall.
  return FileCall(path, [&] {
    py::gil_scoped_release release;
    return Calibration{quilm_tools::ReadCalibrationFile(path, format).record};
  });
}

Calibration CalibrationFromImage(const py::object& source) {
  // bytes, bytearray and memoryview are taken as the image's content. Every other object is taken
  // as a path.
  if (py::isinstance<py::bytes>(source) || py::isinstance<py::bytearray>(source) ||
      py::isinstance<py::memoryview>(source)) {
    // builtins.bytes copies the buffer, and the cast to std::string copies it again, both with the
    // interpreter lock held.
    const std::string bytes =
        py::module_::import("builtins").attr("bytes")(source).cast<std::string>();
    try {
      return Calibration{quilm_tools::CalibrationImageRecord(bytes, "the calibration image")};
    } catch (const quilm_tools::CalibrationError& e) {
      // Bytes have no file behind them, so a refusal is always ValueError here, never OSError.
      throw py::value_error(e.what());
    }
  }
  return CalibrationFromFile(PathOf(source, "source"), quilm_tools::CalibrationFormat::kImage);
}

Calibration CalibrationFromText(const py::object& source) {
  return CalibrationFromFile(PathOf(source), quilm_tools::CalibrationFormat::kText);
}

Calibration MakeCalibration(const py::object& depth_intrinsics, const py::object& color_intrinsics,
                            const py::object& rotation, const py::object& translation,
                            const py::object& depth_distortion, const py::object& color_distortion) {
  // Nothing is written into c until all four required arguments have been converted and checked,
  // so a bad argument leaves no half-filled record behind.
  Calibration c;
  const auto d = Floats<4>(depth_intrinsics, "depth_intrinsics", "fx, fy, cx, cy");
  const auto k = Floats<4>(color_intrinsics, "color_intrinsics", "fx, fy, cx, cy");
  // Any array-like that NumPy can turn into float64 is accepted as the rotation, provided its
  // shape is exactly (3, 3).
  py::array_t<double, py::array::c_style | py::array::forcecast> r(
      py::array::ensure(rotation, py::array::c_style | py::array::forcecast));
  if (!r || r.ndim() != 2 || r.shape(0) != 3 || r.shape(1) != 3) {
    throw py::value_error("rotation must be a 3 x 3 matrix");
  }
  const auto t = Floats<3>(translation, "translation", "tx, ty, tz in millimetres");
  std::memcpy(c.record.d_intr_p, d.data(), sizeof c.record.d_intr_p);
  std::memcpy(c.record.c_intr_p, k.data(), sizeof c.record.c_intr_p);
  // The c_style flag makes r's data row-major, so element [row][col] goes to quilm_r[3 * row +
  // col]. For example, [1][2] lands at index 5.
  for (py::ssize_t i = 0; i < 9; ++i) c.record.quilm_r[i] = static_cast<float>(r.data()[i]);
  std::memcpy(c.record.quilm_t, t.data(), sizeof c.record.quilm_t);
  // An omitted set of lens coefficients leaves the zeros from value-initialisation in place.
  if (!depth_distortion.is_none()) {
    const auto dk = Floats<5>(depth_distortion, "depth_distortion", "k1, k2, k3, p1, p2");
    std::memcpy(c.record.d_k, dk.data(), sizeof c.record.d_k);
  }
  if (!color_distortion.is_none()) {
    const auto ck = Floats<5>(color_distortion, "color_distortion", "k1, k2, k3, p1, p2");
    std::memcpy(c.record.c_k, ck.data(), sizeof c.record.c_k);
  }
  // The record is checked whole at the end. A finished but unusable calibration raises ValueError
  // and is never returned.
  return Checked(c.record);
}

py::array_t<float> RotationArray(const Calibration& c) {
  // A fresh array is built on every access, so writing into the returned matrix does not change
  // the calibration.
  py::array_t<float> r({3, 3});
  std::memcpy(r.mutable_data(), c.record.quilm_r, sizeof c.record.quilm_r);
  return r;
}

py::bytes RecordBytes(const Calibration& c) {
  // The struct's in-memory bytes, so numbers appear in this machine's byte order. Both to_record
  // and pickling use this form.
  return py::bytes(reinterpret_cast<const char*>(&c.record), sizeof c.record);
}

// ---------------------------------------------------------------------------
// Registration.

// The fill modes by their Python names.
struct FillName {
  const char* name;
  QuilmFill fill;
};
// One table serves both FillOf and FillNameOf, so the names parsed and the names reported always
// agree.
constexpr FillName kFillNames[] = {
    {"none", QuilmFill::kNone}, {"gap", QuilmFill::kGap}, {"surface", QuilmFill::kSurface}};

QuilmFill FillOf(const std::string& name) {
  for (const FillName& f : kFillNames) {
    if (name == f.name) return f.fill;
  }
  throw py::value_error("fill must be 'none', 'gap' or 'surface', not '" + name + "'");
}

const char* FillNameOf(QuilmFill fill) {
  for (const FillName& f : kFillNames) {
    if (fill == f.fill) return f.name;
  }
  // A value missing from the table reads as "none" rather than raising.
  return "none";
}

class Registration {
 public:
  Registration(const Calibration& calibration, const py::object& distortion, const py::object& gap_fill,
               const py::object& depth_unit, const py::object& depth_range, const py::object& fill,
               const py::object& depth_jump)
      : calibration_(calibration) {
    // The calibration is loaded before any switch is set, because every setter below acts on the
    // engine. Like every engine call, loading goes through Locked.
    Locked([&] { reg_.LoadParameters(&calibration_.record); });
    set_distortion(distortion);
    // With fill None, gap_fill alone decides. With fill given, gap_fill=True is accepted only
    // alongside fill='gap'. For example, gap_fill=True with fill='surface' raises ValueError,
    // while gap_fill=True with fill='gap' is accepted. A misspelt fill name raises from FillOf in
    // either branch.
    if (fill.is_none()) {
      set_gap_fill(gap_fill);
    } else {
      const std::string name = dorvak_python::Text(fill, "fill");
      if (Flag(gap_fill, "gap_fill") && FillOf(name) != QuilmFill::kGap) {
        throw py::value_error("gap_fill=True is fill='gap': give one of them, not fill='" + name + "' too");
      }
      set_fill(fill);
    }
    // The remaining setters check their own values, so a bad depth_jump, depth_unit or depth_range
    // raises from the constructor with the same message as from the property.
    set_depth_jump(depth_jump);
    set_depth_unit(depth_unit);
    SetDepthRange(depth_range);
  }

  const Calibration& calibration() const { return calibration_; }

  bool distortion() { return Locked([&] { return reg_.DistortionEnabled(); }); }
  void set_distortion(const py::object& on) {
    // Each setter converts its Python argument before Locked, because Python objects must not be
    // touched once the interpreter lock is released.
    const bool value = Flag(on, "distortion");
    Locked([&] { reg_.EnableDistortion(value); });
  }
  bool gap_fill() { return Locked([&] { return reg_.DepthGapFillEnabled(); }); }
  void set_gap_fill(const py::object& on) {
    const bool value = Flag(on, "gap_fill");
    Locked([&] { reg_.EnableDepthGapFill(value); });
  }
  // The engine's enum is mapped back to its Python name after the lock is given up.
  std::string fill() { return FillNameOf(Locked([&] { return reg_.Fill(); })); }
  void set_fill(const py::object& name) {
    const QuilmFill f = FillOf(dorvak_python::Text(name, "fill"));
    Locked([&] { reg_.SetFill(f); });
  }
  float depth_jump() { return Locked([&] { return reg_.DepthJump(); }); }
  void set_depth_jump(const py::object& share) {
    const auto jump = static_cast<float>(Real(share, "depth_jump"));
    // The engine reports a refused value by returning false. The check and the setting happen in
    // one locked call.
    if (!Locked([&] { return reg_.SetDepthJump(jump); })) {
      throw py::value_error("depth_jump must be a number of at least 0 (a share of the depth)");
    }
  }
  float depth_unit() { return Locked([&] { return reg_.DepthUnit(); }); }
  void set_depth_unit(const py::object& millimetres) {
    const auto unit = static_cast<float>(Real(millimetres, "depth_unit"));
    // Written as !(unit > 0) so that NaN is refused along with zero and negatives. isfinite
    // refuses infinity.
    if (!(unit > 0.0f) || !std::isfinite(unit)) {
      throw py::value_error("depth_unit must be a positive number of millimetres");
    }
    Locked([&] { reg_.SetDepthUnit(unit); });
  }
  py::object depth_range() {
    float lo = 0.0f, hi = 0.0f;
    Locked([&] { reg_.GetDepthRange(lo, hi); });
    // A cleared range reads back as (0, largest float) and is shown as None. A range set
    // explicitly to exactly those two values therefore also reads as None.
    if (lo == 0.0f && hi == std::numeric_limits<float>::max()) return py::none();
    return py::make_tuple(lo, hi);
  }
  void SetDepthRange(const py::object& range) {
    if (range.is_none()) {
      Locked([&] { reg_.ClearDepthRange(); });
      return;
    }
    const auto r = Floats<2>(range, "depth_range", "minimum and maximum in millimetres, or None");
    // A false return from the engine raises ValueError, and the range already in force stays as it
    // was.
    if (!Locked([&] { return reg_.SetDepthRange(r[0], r[1]); })) {
      throw py::value_error("depth_range: the minimum must be below the maximum");
    }
  }

  // The depth sizes whose tables are kept, the one used last first; a size
  // released here is prepared again by its next frame.
  py::list DepthResolutions() {
    const auto kept = Locked([&] { return reg_.PreparedDepthResolutions(); });
    py::list sizes;
    // Each kept size becomes a (width, height) tuple. The tuples are built after Locked has
    // returned, with the interpreter lock held again.
    for (const auto& wh : kept) sizes.append(py::make_tuple(wh.first, wh.second));
    return sizes;
  }
  void DiscardDepthResolution(const py::object& width, const py::object& height) {
    // Width and height are bounded like the other sides, 0 .. 65535, before the engine sees them.
    const int w = static_cast<int>(Integer(width, "width", 0, 65535));
    const int h = static_cast<int>(Integer(height, "height", 0, 65535));
    Locked([&] { reg_.DiscardDepthResolution(w, h); });
  }

  py::array Register(const py::object& depth_obj, const py::object& color_size,
                     const py::object& out_obj) {
    py::array depth = DepthArray(depth_obj);
    const int dh = Side(depth.shape(0), "depth height"), dw = Side(depth.shape(1), "depth width");
    // The size is chosen in order of precedence: color_size, else out's shape, else the depth
    // image's. ColorSizeOr here checks the pixel limit of color_size or of the depth size, and
    // out's shape may then replace the latter.
    const std::array<int, 2> size = ColorSizeOr(color_size, dw, dh);
    int cw = size[0], ch = size[1];
    py::array out;
    if (out_obj.is_none()) {
      out = py::array_t<std::uint16_t>({static_cast<py::ssize_t>(ch), static_cast<py::ssize_t>(cw)});
    } else {
      out = DepthArray(out_obj, "out");
      // The library writes into out, so a read-only array is refused rather than written.
      if (!out.writeable()) throw py::value_error("out must be writeable");
      if (color_size.is_none()) {
        ch = Side(out.shape(0), "colour height");
        cw = Side(out.shape(1), "colour width");
      } else if (out.shape(0) != ch || out.shape(1) != cw) {
        throw py::value_error("out must have the shape (h, w) = (" + std::to_string(ch) + ", " +
                              std::to_string(cw) + ") of color_size, not " + ShapeText(out));
      }
      // Checked by byte ranges, because the library reads depth while it writes out.
      if (Overlap(depth, out)) throw py::value_error("out must not share memory with depth");
    }
    // The raw pointers stay valid while the lock is released, because the local depth and out
    // arrays keep their buffers alive.
    const auto* in = static_cast<const std::uint16_t*>(depth.data());
    auto* target = static_cast<std::uint16_t*>(out.mutable_data());
    const int result = Locked([&] { return reg_.Register(in, dw, dh, target, cw, ch); });
    // Any nonzero result raises RuntimeError, carrying the reason the library logged on this
    // thread.
    if (result != 0) ThrowLibraryError("registration failed");
    return out;
  }

  py::array ColorOnDepth(const py::object& depth_obj, const py::object& color_obj,
                         const py::object& occlusion_obj) {
    const bool occlusion = Flag(occlusion_obj, "occlusion");
    py::array depth = DepthArray(depth_obj);
    py::array color = ColorArray(color_obj);
    const int dh = Side(depth.shape(0), "depth height"), dw = Side(depth.shape(1), "depth width");
    const int ch = Side(color.shape(0), "colour height"), cw = Side(color.shape(1), "colour width");
    const int channels = static_cast<int>(color.shape(2));
    // The output lies on the depth grid, (dh, dw), with the colour image's channel count, so RGBA
    // input gives RGBA output.
    py::array_t<std::uint8_t> out({static_cast<py::ssize_t>(dh), static_cast<py::ssize_t>(dw),
                                   static_cast<py::ssize_t>(channels)});
    const auto* in = static_cast<const std::uint16_t*>(depth.data());
    const auto* rgb = static_cast<const std::uint8_t*>(color.data());
    std::uint8_t* target = out.mutable_data();
    const int result = Locked([&] { return reg_.ColorOnDepth(in, dw, dh, rgb, cw, ch, channels, target,
                                               occlusion ? QuilmOcclusion::kHide : QuilmOcclusion::kIgnore); });
    if (result != 0) ThrowLibraryError("colour on depth failed");
    // std::move turns the typed array into the py::array return value.
    return std::move(out);
  }

  py::array Visible(const py::object& depth_obj, const py::object& color_size) {
    py::array depth = DepthArray(depth_obj);
    const int dh = Side(depth.shape(0), "depth height"), dw = Side(depth.shape(1), "depth width");
    const std::array<int, 2> size = ColorSizeOr(color_size, dw, dh);
    const int cw = size[0], ch = size[1];
    // One bool per depth pixel. Only the colour size is needed, as the bounds of the colour grid;
    // no colour image is read.
    py::array_t<bool> out({static_cast<py::ssize_t>(dh), static_cast<py::ssize_t>(dw)});
    // Guarantees that the library's one-byte-per-pixel writes fill exactly one NumPy bool each.
    static_assert(sizeof(bool) == sizeof(std::uint8_t), "a bool array holds one byte per value");
    const auto* in = static_cast<const std::uint16_t*>(depth.data());
    auto* target = reinterpret_cast<std::uint8_t*>(out.mutable_data());
    const int result = Locked([&] { return reg_.Visible(in, dw, dh, cw, ch, target); });
    if (result != 0) ThrowLibraryError("visibility test failed");
    return std::move(out);
  }

  py::tuple PointCloud(const py::object& depth_obj, const py::object& color_obj) {
    py::array depth = DepthArray(depth_obj);
    py::array color = ColorArray(color_obj);
    // The depth image must already be registered onto the colour grid, so the two images must have
    // the same height and width. Their channels may still differ, 3 or 4.
    if (depth.shape(0) != color.shape(0) || depth.shape(1) != color.shape(1)) {
      throw py::value_error("depth must lie on the colour image's grid (as register() returns it): "
                            "shape " + ShapeText(depth) + " against color " + ShapeText(color));
    }
    const int h = Side(depth.shape(0), "height"), w = Side(depth.shape(1), "width");
    const int channels = static_cast<int>(color.shape(2));
    // Held by unique_ptr until the result has been checked, so a failed call frees the cloud when
    // the exception leaves this scope.
    auto cloud = std::make_unique<QuilmPointCloud>();
    const int result = Locked([&] { return reg_.PointCloud(static_cast<const std::uint16_t*>(depth.data()),
                                      static_cast<const std::uint8_t*>(color.data()), w, h, channels, *cloud); });
    if (result != 0) ThrowLibraryError("point cloud failed");
    // The arrays share the cloud's memory; the capsule frees it with the
    // last of them.
    const auto n = static_cast<py::ssize_t>(cloud->size());
    // Ownership moves from the unique_ptr to the capsule, and both arrays keep that capsule. The
    // cloud is deleted only when the last of the two arrays is gone, and no point data is copied.
    QuilmPointCloud* owned = cloud.release();
    py::capsule free_cloud(owned, [](void* p) { delete static_cast<QuilmPointCloud*>(p); });
    // Each row is one point. The arrays view the cloud's xyz and rgb storage directly.
    py::array_t<float> pts({n, py::ssize_t{3}}, owned->xyz.data(), free_cloud);
    py::array_t<std::uint8_t> rgb({n, py::ssize_t{3}}, owned->rgb.data(), free_cloud);
    return py::make_tuple(pts, rgb);
  }

  // Colour pixel coordinates (..., 2) of depth pixels, or a tuple for
  // scalars.
  py::object Project(const py::object& u, const py::object& v, const py::object& d) {
    // The library returns colour coordinates in two separate buffers. They are interleaved here
    // into pairs, so point i's u goes to out[2 * i] and its v to out[2 * i + 1].
    return Points(u, v, d, 2, [this](const float* pu, const float* pv, const float* pd,
                                     std::size_t n, float* out) {
      std::vector<float> uc(n), vc(n);
      // A false return leaves out unwritten and makes Points raise RuntimeError.
      if (!reg_.ProjectToColor(pu, pv, pd, n, uc.data(), vc.data())) return false;
      for (std::size_t i = 0; i < n; ++i) {
        out[2 * i] = uc[i];
        out[2 * i + 1] = vc[i];
      }
      return true;
    });
  }

  // Points (..., 3) in the colour camera's frame, millimetres.
  py::object ProjectPoint(const py::object& u, const py::object& v, const py::object& d) {
    return Points(u, v, d, 3, [this](const float* pu, const float* pv, const float* pd,
                                     std::size_t n, float* out) {
      // The library writes x, y, z for each point straight into out, three floats per point.
      return reg_.ProjectToPoint(pu, pv, pd, n, out);
    });
  }

 private:
  // Runs `f` on the engine with the interpreter lock released: the library
  // may call the message handler, which takes the interpreter lock, while
  // another thread holding it waits for the engine.
  template <class F>
  auto Locked(F&& f) -> decltype(f()) {
    // Declared before the mutex guard, so destruction runs in reverse. The mutex is released
    // first, then the interpreter lock is taken back, and no thread ever waits for the interpreter
    // lock while holding the engine's mutex.
    py::gil_scoped_release release;
    std::lock_guard<std::mutex> lock(mutex_);
    return f();
  }

  // color_size: two integers, width then height.
  static std::array<int, 2> ColorSize(const py::object& size) {
    const char* expected = "color_size must be (width, height), two integers";
    // Strings are sequences too, so "ab" would otherwise pass as two items. They are refused as a
    // wrong type.
    if (!py::isinstance<py::sequence>(size) || py::isinstance<py::str>(size)) {
      throw py::type_error(std::string(expected) + ", not " + TypeName(size));
    }
    const auto items = py::reinterpret_borrow<py::sequence>(size);
    // For example, a list of three numbers raises ValueError naming the count.
    if (items.size() != 2) throw py::value_error(std::string(expected) + ", not " + std::to_string(items.size()) + " items");
    return {static_cast<int>(Integer(items[0], "color_size width", 0, 65535)),
            static_cast<int>(Integer(items[1], "color_size height", 0, 65535))};
  }

  // color_size, or the depth image's size when it is None; at most the
  // pixels an image may have.
  static std::array<int, 2> ColorSizeOr(const py::object& size, int depth_width, int depth_height) {
    // Both sides are at most 65535, but their product can reach about 4.29e9, beyond int's range.
    // That is why it is formed as long long.
    const std::array<int, 2> wh = size.is_none() ? std::array<int, 2>{depth_width, depth_height} : ColorSize(size);
    if (static_cast<long long>(wh[0]) * wh[1] > quilm_tools::kMaxImagePixels) {
      const std::string sides = std::to_string(wh[0]) + " x " + std::to_string(wh[1]);
      // Without color_size the caller gave no size: name the one it came from.
      const std::string what = size.is_none() ? "the colour image (the depth image's size, " + sides +
                                                    ", as color_size is None)"
                                              : "color_size " + sides;
      throw py::value_error(what + " is larger than the " + std::to_string(quilm_tools::kMaxImagePixels) +
                            " pixels an image may have");
    }
    return wh;
  }

  // Compares half-open byte ranges [data, data + nbytes). For C-contiguous arrays these ranges
  // cover every element. A view into the same buffer as depth is reported as overlapping.
  static bool Overlap(const py::array& a, const py::array& b) {
    const auto* a0 = static_cast<const char*>(a.data());
    const auto* b0 = static_cast<const char*>(b.data());
    return a0 < b0 + b.nbytes() && b0 < a0 + a.nbytes();
  }

  template <class Compute>
  py::object Points(const py::object& u, const py::object& v, const py::object& d, int per_point,
                    Compute compute) {
    py::module_ np = py::module_::import("numpy");
    // The result is a tuple only when all three inputs are zero-dimensional. If any input is an
    // array, even with a single element, an array is returned.
    const bool scalar = np.attr("ndim")(u).cast<int>() == 0 && np.attr("ndim")(v).cast<int>() == 0 &&
                        np.attr("ndim")(d).cast<int>() == 0;
    // Broadcasts the three inputs to one shape, for example u and v of (480, 640) with a scalar d.
    // NumPy raises its own ValueError for shapes that cannot be combined.
    py::tuple b = np.attr("broadcast_arrays")(u, v, d);
    using Floats32 = py::array_t<float, py::array::c_style | py::array::forcecast>;
    // Broadcast views have zero strides and are not contiguous, so ensure copies each into a
    // contiguous float32 array. It yields a null array when a value cannot be converted.
    const Floats32 fu = Floats32::ensure(b[0]), fv = Floats32::ensure(b[1]), fd = Floats32::ensure(b[2]);
    if (!fu || !fv || !fd) throw py::type_error("u, v and d must be numbers or arrays of numbers");
    // The output shape is the broadcast shape with per_point added. For example, (480, 640)
    // becomes (480, 640, 2) for project and (480, 640, 3) for project_point.
    std::vector<py::ssize_t> shape(fu.shape(), fu.shape() + fu.ndim());
    shape.push_back(per_point);
    py::array_t<float> out(shape);
    const std::size_t n = static_cast<std::size_t>(fu.size());
    bool ok;
    // compute runs with the interpreter lock released. fu, fv, fd and out stay referenced here, so
    // their buffers outlive the call.
    ok = Locked([&] { return compute(fu.data(), fv.data(), fd.data(), n, out.mutable_data()); });
    if (!ok) ThrowLibraryError("projection failed");
    if (!scalar) return std::move(out);
    py::tuple t(per_point);
    // For scalars the output has shape (per_point,), and its values become the tuple.
    for (int k = 0; k < per_point; ++k) t[static_cast<std::size_t>(k)] = py::float_(out.data()[k]);
    return std::move(t);
  }

  // A copy of the calibration given to the constructor, returned by the calibration property.
  // Changing the engine's switches never alters it.
  Calibration calibration_;
  // The engine, touched only inside Locked.
  QuilmRegistration reg_;
  // One engine serves one caller at a time; the lock is taken after the
  // interpreter lock is released.
  std::mutex mutex_;
};

void WritePly(const py::object& path_obj, const py::object& pts_obj, const py::object& rgb_obj,
              const py::object& binary_obj) {
  const std::string path = PathOf(path_obj);
  const bool binary = Flag(binary_obj, "binary");
  // Both arrays are checked and borrowed like images, without copying. The row check below makes N
  // the same in both.
  py::array pts = CheckedArray<float>(pts_obj, "pts", "a C-contiguous float32 array of shape (N, 3)");
  py::array rgb = CheckedArray<std::uint8_t>(rgb_obj, "rgb", "a C-contiguous uint8 array of shape (N, 3)");
  if (pts.ndim() != 2 || pts.shape(1) != 3 || rgb.ndim() != 2 || rgb.shape(1) != 3 ||
      pts.shape(0) != rgb.shape(0)) {
    throw py::value_error("pts and rgb must have the shapes (N, 3) and (N, 3), not " +
                          ShapeText(pts) + " and " + ShapeText(rgb));
  }
  std::string reason;
  bool ok;
  {
    py::gil_scoped_release release;
    // Written with the interpreter lock released. On failure, reason receives the library's
    // explanation.
    ok = QuilmRegistration::WritePly(path.c_str(), static_cast<const float*>(pts.data()),
                       static_cast<const std::uint8_t*>(rgb.data()),
                       static_cast<std::size_t>(pts.shape(0)),
                       binary ? QuilmPlyFormat::kBinaryLittleEndian : QuilmPlyFormat::kAscii, &reason);
  }
  // Raised as OSError with the message alone, with no error number or filename, through the
  // translator registered at import.
  if (!ok) throw FileError(reason);
}

// ---------------------------------------------------------------------------
// Image files, with the same readers and writers as quilm-register, so that
// outputs written from Python equal the tool's byte for byte.

py::array_t<std::uint16_t> ReadDepth(const py::object& path_obj) {
  const std::string path = PathOf(path_obj);
  const quilm_tools::DepthImage image = FileCall(path, [&] {
    py::gil_scoped_release release;
    return quilm_tools::ReadDepthImage(path, std::nullopt);
  });
  // The pixels are copied into a new array of height by width, so the array does not depend on the
  // image object, which is freed on return.
  py::array_t<std::uint16_t> out({static_cast<py::ssize_t>(image.height), static_cast<py::ssize_t>(image.width)});
  std::memcpy(out.mutable_data(), image.pixels.data(), image.pixels.size() * sizeof(std::uint16_t));
  return out;
}

py::array_t<std::uint8_t> ReadColor(const py::object& path_obj) {
  const std::string path = PathOf(path_obj);
  const quilm_tools::ColorImage image = FileCall(path, [&] {
    py::gil_scoped_release release;
    return quilm_tools::ReadColorImage(path);
  });
  // Always three channels, whatever the file held.
  py::array_t<std::uint8_t> out({static_cast<py::ssize_t>(image.height),
                                 static_cast<py::ssize_t>(image.width), py::ssize_t{3}});
  std::memcpy(out.mutable_data(), image.rgb.data(), image.rgb.size());
  return out;
}

// The images are written by quilm-register's own writers, through the
// project's output-file writer.
void WriteDepthPng(const py::object& path_obj, const py::object& depth_obj) {
  const std::string path = PathOf(path_obj);
  py::array depth = DepthArray(depth_obj);
  // The pixels are copied into an image while the interpreter lock is held. The write then reads
  // only this copy, never the caller's array.
  quilm_tools::DepthImage image(Side(depth.shape(1), "width"), Side(depth.shape(0), "height"));
  std::memcpy(image.pixels.data(), depth.data(), image.pixels.size() * sizeof(std::uint16_t));
  FileCall(path, [&] {
    py::gil_scoped_release release;
    quilm_tools::WriteDepthPng(path, image);
  });
}

void WriteColorPng(const py::object& path_obj, const py::object& color_obj) {
  const std::string path = PathOf(path_obj);
  py::array color = ColorArray(color_obj);
  // ColorArray also admits four channels, but this writer takes only three.
  if (color.shape(2) != 3) throw py::value_error("color must have 3 channels (red, green, blue)");
  quilm_tools::ColorImage image(Side(color.shape(1), "width"), Side(color.shape(0), "height"));
  std::memcpy(image.rgb.data(), color.data(), image.rgb.size());
  FileCall(path, [&] {
    py::gil_scoped_release release;
    quilm_tools::WriteColorPng(path, image);
  });
}

std::size_t RemoveStaleTemporaries(const py::object& folder_obj) {
  const std::string folder = PathOf(folder_obj, "folder");
  // Returns the count of temporaries removed. Errors about the folder become OSError or ValueError
  // through FileCall.
  return FileCall(folder, [&] {
    py::gil_scoped_release release;
    return dorvak_files::RemoveStaleTemporaries(folder);
  });
}

// A calibration argument: a quilm.Calibration.
const Calibration& CalibrationArgument(const py::object& obj) {
  // Gives a TypeError naming the type passed, instead of a failed cast, for anything that is not a
  // quilm.Calibration.
  if (!py::isinstance<Calibration>(obj)) {
    throw py::type_error("calibration must be a quilm.Calibration, not " + TypeName(obj));
  }
  return obj.cast<const Calibration&>();
}

}  // namespace

PYBIND11_MODULE(quilm, m) {
  py::options options;
  options.disable_function_signatures();  // each docstring starts with its own (arguments.h)
  m.doc() = "Registration of depth images onto a colour camera's grid, and back";
  m.attr("__version__") = DepthToColor().GetVersion();
  dorvak_python::TranslateCastErrors();
  // FileError becomes OSError with its message. Any other exception rethrown here leaves this
  // translator uncaught and goes on to the translators registered earlier and pybind11's own.
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const FileError& e) {
      PyErr_SetString(PyExc_OSError, e.what());
    }
  });
  // Installed at import, so library messages from the first call onwards reach the "quilm" logger.
  RouteMessagesToLogging();

  py::class_<Calibration>(m, "Calibration",
                          "Calibration of the depth and the colour camera (30 single-precision numbers)")
      .def(py::init(&MakeCalibration), py::arg("depth_intrinsics"), py::arg("color_intrinsics"),
           py::arg("rotation"), py::arg("translation"), py::arg("depth_distortion") = py::none(),
           py::arg("color_distortion") = py::none(),
           DORVAK_SIGNATURE("__init__(self, depth_intrinsics, color_intrinsics, rotation, translation, "
                            "depth_distortion=None, color_distortion=None)")
           "Intrinsics (fx, fy, cx, cy) in pixels, the 3 x 3 depth-to-colour rotation, the "
           "translation in millimetres and the lens coefficients (k1, k2, k3, p1, p2), zero by "
           "default; ValueError when a value is not finite or a focal length is too small")
      .def_static("from_text", &CalibrationFromText, py::arg("path"),
                  DORVAK_SIGNATURE("from_text(path)")
                  "Reads a parameter text file; ValueError with the reason if it or its values are "
                  "refused, OSError if it cannot be opened")
      .def_static("from_image", &CalibrationFromImage, py::arg("source"),
                  DORVAK_SIGNATURE("from_image(source)")
                  "Reads a 6188-byte calibration image from a path or a bytes object; ValueError with "
                  "the reason if it or its values are refused, OSError if it cannot be opened")
      .def_property_readonly("depth_intrinsics", [](const Calibration& c) { return Tuple<4>(c.record.d_intr_p); },
                             "fx, fy, cx, cy of the depth camera, in pixels")
      .def_property_readonly("color_intrinsics", [](const Calibration& c) { return Tuple<4>(c.record.c_intr_p); },
                             "fx, fy, cx, cy of the colour camera, in pixels")
      .def_property_readonly("rotation", &RotationArray, "3 x 3 rotation from the depth to the colour camera")
      .def_property_readonly("translation", [](const Calibration& c) { return Tuple<3>(c.record.quilm_t); },
                             "Translation from the depth to the colour camera, in millimetres")
      .def_property_readonly("depth_distortion", [](const Calibration& c) { return Tuple<5>(c.record.d_k); },
                             "Lens coefficients of the depth camera: k1, k2, k3, p1, p2")
      .def_property_readonly("color_distortion", [](const Calibration& c) { return Tuple<5>(c.record.c_k); },
                             "Lens coefficients of the colour camera: k1, k2, k3, p1, p2")
      .def("to_record", &RecordBytes, DORVAK_SIGNATURE("to_record(self)") "The 120-byte record of the calibration image")
      .def(
          "__eq__",
          [](const Calibration& a, const py::object& b) {
            // Compares the records byte by byte. 0.0 and -0.0 therefore differ, while identical
            // NaN bit patterns are equal. A non-Calibration gives False.
            return py::isinstance<Calibration>(b) &&
                   std::memcmp(&a.record, &b.cast<const Calibration&>().record, sizeof a.record) == 0;
          },
          py::arg("other"), DORVAK_SIGNATURE("__eq__(self, other)") "Equal when all 30 numbers are equal")
      .def("__repr__", [](const Calibration& c) {
        return "Calibration(depth_intrinsics=" + py::repr(Tuple<4>(c.record.d_intr_p)).cast<std::string>() +
               ", color_intrinsics=" + py::repr(Tuple<4>(c.record.c_intr_p)).cast<std::string>() + ", ...)";
      }, DORVAK_SIGNATURE("__repr__(self)"))
      .def(py::pickle([](const Calibration& c) { return RecordBytes(c); },
                      [](const py::bytes& b) {
                        // A pickled state must be exactly one record long. The record then goes
                        // through the same usability check as one built by the constructor.
                        const std::string s = b;
                        if (s.size() != sizeof(SW_QUILM)) throw py::value_error("not a calibration record");
                        SW_QUILM record;
                        std::memcpy(&record, s.data(), sizeof record);
                        return Checked(record);
                      }));

  py::class_<Registration>(
      m, "Registration",
      "Registration with one calibration and its switches.\n\n"
      "fill chooses how register() covers the colour grid: 'none' (each depth point on one colour "
      "pixel), 'gap' (each point on a 2 x 2 block, nearer wins; gap_fill=True is the same) or "
      "'surface' (neighbouring depth pixels as triangles drawn with a depth test: no holes at any "
      "colour size; a triangle whose corners' depths differ by more than depth_jump times the "
      "nearest is not drawn, so edges are not bridged and shadows stay empty).")
      .def(py::init([](const py::object& calibration, const py::object& distortion, const py::object& gap_fill,
                       const py::object& depth_unit, const py::object& depth_range, const py::object& fill,
                       const py::object& depth_jump) {
             // The checked calibration is copied into the new engine, and the constructor's
             // setters raise for any bad switch before the object exists.
             return std::make_unique<Registration>(CalibrationArgument(calibration), distortion, gap_fill,
                                                   depth_unit, depth_range, fill, depth_jump);
           }),
           py::arg("calibration"), py::arg("distortion") = false, py::arg("gap_fill") = false,
           py::arg("depth_unit") = 1.0, py::arg("depth_range") = py::none(), py::arg("fill") = py::none(),
           py::arg("depth_jump") = 0.05,
           DORVAK_SIGNATURE("__init__(self, calibration, distortion=False, gap_fill=False, depth_unit=1.0, "
                            "depth_range=None, fill=None, depth_jump=0.05)")
           "An engine for one calibration: lens model on or off, the fill mode ('none', 'gap' or "
           "'surface'; None takes it from gap_fill), millimetres per depth value, the depth range "
           "(minimum, maximum) in millimetres or None for every depth, and surface fill's depth jump")
      .def_property_readonly("calibration", &Registration::calibration, "The calibration it was made with")
      .def_property("distortion", &Registration::distortion, &Registration::set_distortion,
                    "Whether the lens distortion of both cameras is modelled")
      .def_property("gap_fill", &Registration::gap_fill, &Registration::set_gap_fill,
                    "Whether fill is 'gap' (each point fills a 2 x 2 block, nearest wins); setting it "
                    "chooses 'gap' (True) or 'none' (False)")
      .def_property("fill", &Registration::fill, &Registration::set_fill,
                    "How register() covers the colour grid: 'none', 'gap' or 'surface'")
      .def_property("depth_jump", &Registration::depth_jump, &Registration::set_depth_jump,
                    "The largest step between neighbouring depth values on one surface, as a share of "
                    "the nearer one (default 0.05): surface fill draws no triangle across a larger one, "
                    "and the visibility test starts a new surface there")
      .def_property("depth_unit", &Registration::depth_unit, &Registration::set_depth_unit,
                    "Millimetres per depth value")
      .def_property("depth_range", &Registration::depth_range, &Registration::SetDepthRange,
                    "(minimum, maximum) depth kept, in millimetres, or None for every depth")
      .def_property_readonly("depth_resolutions", &Registration::DepthResolutions,
                             "The depth sizes (width, height) whose tables are kept, the one used "
                             "last first: the tables of the few sizes used last (some 7 MB for "
                             "640 x 480 each) stay, a new size releases those of the size used "
                             "longest ago")
      .def("discard_depth_resolution", &Registration::DiscardDepthResolution, py::arg("width"),
           py::arg("height"),
           DORVAK_SIGNATURE("discard_depth_resolution(self, width, height)")
           "Releases the tables of a depth size now; its next frame prepares them again")
      .def("register", &Registration::Register, py::arg("depth"), py::arg("color_size") = py::none(),
           py::arg("out") = py::none(),
           DORVAK_SIGNATURE("register(self, depth, color_size=None, out=None)")
           "Depth (H, W) uint16 onto the colour grid: returns (h, w) uint16; color_size (w, h) "
           "defaults to out's shape, else to the depth image's; out is written in place")
      .def("color_on_depth", &Registration::ColorOnDepth, py::arg("depth"), py::arg("color"),
           py::arg("occlusion") = true,
           DORVAK_SIGNATURE("color_on_depth(self, depth, color, occlusion=True)")
           "The colour image (h, w, 3|4) on the depth grid: returns (H, W, 3|4) uint8. With "
           "occlusion (the default), a depth pixel whose point a nearer surface hides from the "
           "colour camera gets 0, as visible() tells, instead of the colour of what hides it; "
           "occlusion=False gives every point the colour where it lands. (The C++ call keeps "
           "the test off unless asked, for the callers of its older form; this module is new, "
           "so its default is the right colour.)")
      .def("visible", &Registration::Visible, py::arg("depth"), py::arg("color_size") = py::none(),
           DORVAK_SIGNATURE("visible(self, depth, color_size=None)")
           "Whether the colour camera sees each depth pixel's point: (H, W) bool, False where it "
           "lands off the colour image of color_size (w, h) (default: the depth image's size), "
           "has no depth, or a nearer surface hides it")
      .def("point_cloud", &Registration::PointCloud, py::arg("depth"), py::arg("color"),
           DORVAK_SIGNATURE("point_cloud(self, depth, color)")
           "Points (N, 3) float32 in millimetres and colours (N, 3) uint8 of a depth image on "
           "the colour grid")
      .def("project", &Registration::Project, py::arg("u"), py::arg("v"), py::arg("d"),
           DORVAK_SIGNATURE("project(self, u, v, d)")
           "Colour pixel coordinates (unrounded) of depth pixels (u, v) with depth d: a tuple for "
           "numbers, an array (..., 2) float32 for arrays")
      .def("project_point", &Registration::ProjectPoint, py::arg("u"), py::arg("v"), py::arg("d"),
           DORVAK_SIGNATURE("project_point(self, u, v, d)")
           "Points in the colour camera's frame (millimetres) of depth pixels (u, v) with depth d: a "
           "tuple for numbers, an array (..., 3) float32 for arrays");

  m.def("write_ply", &WritePly, py::arg("path"), py::arg("pts"), py::arg("rgb"), py::arg("binary") = true,
        DORVAK_SIGNATURE("write_ply(path, pts, rgb, binary=True)")
        "Writes a point cloud as PLY, binary little-endian or ASCII, replacing the file whole");

  py::module_ io = m.def_submodule("io", "Image files as quilm-register reads and writes them");
  // `import quilm.io` and `from quilm.io import ...` find it.
  py::module_::import("sys").attr("modules")["quilm.io"] = io;
  io.def("read_depth", &ReadDepth, py::arg("path"),
         DORVAK_SIGNATURE("read_depth(path)") "A 16-bit PNG depth image as (H, W) uint16");
  io.def("read_color", &ReadColor, py::arg("path"),
         DORVAK_SIGNATURE("read_color(path)") "A PNG or JPEG colour image as (h, w, 3) uint8");
  io.def("write_depth_png", &WriteDepthPng, py::arg("path"), py::arg("depth"),
         DORVAK_SIGNATURE("write_depth_png(path, depth)") "Writes (H, W) uint16 as a 16-bit PNG");
  io.def("write_color_png", &WriteColorPng, py::arg("path"), py::arg("color"),
         DORVAK_SIGNATURE("write_color_png(path, color)") "Writes (h, w, 3) uint8 as an 8-bit RGB PNG");
  io.def("remove_stale_temporaries", &RemoveStaleTemporaries, py::arg("folder"),
         DORVAK_SIGNATURE("remove_stale_temporaries(folder)")
         "Removes the temporaries (.NAME.tmp-XXXXXX) that writers which ended without finishing "
         "(killed) left in folder; those of writers still at work stay. Returns how many went");
}
