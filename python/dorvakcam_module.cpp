// Python module dorvakcam: the camera SDK for factory and service scripts.
//
//   for cam in dorvakcam.cameras(): print(cam)
//   with dorvakcam.open(serial="DV2025A001") as cam:
//       print(cam.info()["firmware_version"])
//       backup = cam.read_flash(0x20000)
//
// The SDK is process-wide and serves one camera selection at a time, so one
// camera can be open at a time; every SDK call is made under one lock, with
// the interpreter lock released for the long ones. Failures raise
// dorvakcam.Error carrying the SDK's error code and its name.
//
// Text read from a camera is data: a descriptor string is given as str,
// decoded from UTF-8 with "backslashreplace" (a byte that is not UTF-8
// becomes the four characters \xNN; control characters stay as they are),
// and as the camera's bytes beside it (serial_bytes, product_bytes, ...);
// repr() and the version fields show it as the tools do (device_text.h).
#include <pybind11/functional.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "DorvakCamera.h"
#include "arguments.h"
#include "camera_messages.h"
#include "device_text.h"

namespace py = pybind11;
using dorvak_python::Callback;
using dorvak_python::Flag;
using dorvak_python::Integer;
using dorvak_python::Text;
using dorvak_python::TypeName;

namespace {

// ---------------------------------------------------------------------------
// Names of the SDK's codes.

// The SDK's name of a code, or its number where it has none.
std::string NameOf(DORVAKCAM_NAME_KIND kind, int value) {
  const char* name = DorvakCam_GetName(kind, value);
  return name != nullptr ? name : "code " + std::to_string(value);
}

// Bytes of a ROM size, 0 for an unknown one.
long RomBytes(DSP_ROM_TYPE rom) {
  struct Size {
    DSP_ROM_TYPE type;
    long bytes;
  };
  static constexpr Size kSizes[] = {{DRT_32K, 32 * 1024}, {DRT_64K, 64 * 1024}, {DRT_128K, 128 * 1024},
                                    {DRT_256K, 256 * 1024}};
  for (const Size& s : kSizes) {
    if (s.type == rom) return s.bytes;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Errors and messages.

// dorvakcam.Error; owned by the module, which outlives every call.
PyObject* error_type = nullptr;

// Raises dorvakcam.Error for a failed `what`. The SDK never clears its code:
// a code unchanged since before the call is an older one.
[[noreturn]] void Fail(const std::string& what, ERROR_CODE before) {
  const ERROR_CODE now = DorvakCam_GetErrorCode();
  const bool fresh = now != before;
  const std::string name = fresh ? NameOf(DCN_ErrorCode, now) : std::string();
  const std::string message =
      what + (fresh ? ": " + name : ": no error code (a USB transfer failed or the camera refused)");
  py::object error = py::reinterpret_borrow<py::object>(error_type)(message);
  error.attr("code") = fresh ? static_cast<int>(now) : 0;
  error.attr("code_name") = fresh ? py::object(py::str(name)) : py::object(py::none());
  PyErr_SetObject(error_type, error.ptr());
  throw py::error_already_set();
}

// Raises dorvakcam.Error with `code`, or with none when it is EC_UnKnow.
[[noreturn]] void FailPlain(const std::string& what, ERROR_CODE code = EC_UnKnow) {
  py::object error = py::reinterpret_borrow<py::object>(error_type)(what);
  error.attr("code") = static_cast<int>(code);
  error.attr("code_name") = code == EC_UnKnow ? py::object(py::none()) : py::object(py::str(NameOf(DCN_ErrorCode, code)));
  PyErr_SetObject(error_type, error.ptr());
  throw py::error_already_set();
}

// Every SDK call is made under this lock.
std::mutex& SdkLock() {
  static std::mutex lock;
  return lock;
}

// Runs `call` under the SDK lock with the interpreter lock released.
template <class F>
auto Sdk(F&& call) -> decltype(call()) {
  py::gil_scoped_release release;
  std::lock_guard<std::mutex> lock(SdkLock());
  return call();
}

// ---------------------------------------------------------------------------
// Reading from the selected camera.

using DescriptorRead = BOOL (*)(unsigned char*, long);

// A descriptor slot holds at most 31 characters; the buffer is larger and
// zero-filled.
std::optional<std::string> ReadDescriptor(DescriptorRead read) {
  unsigned char text[65] = {};
  if (!read(text, 64)) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(text));
}

// A camera's text as str: UTF-8 with "backslashreplace"; None when unreadable.
py::object TextOf(const std::optional<std::string>& bytes) {
  if (!bytes) return py::none();
  PyObject* text = PyUnicode_DecodeUTF8(bytes->data(), static_cast<Py_ssize_t>(bytes->size()), "backslashreplace");
  if (text == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(text);
}

// A camera's text as the bytes it holds; None when unreadable.
py::object BytesOf(const std::optional<std::string>& bytes) {
  return bytes ? py::object(py::bytes(*bytes)) : py::object(py::none());
}

// A camera's text in a repr(): its shown form in quotes, as a Python
// literal would quote it.
std::string Quoted(const std::optional<std::string>& bytes) {
  if (!bytes) return "None";
  const std::string shown = quilm_tools::EscapeDeviceText(*bytes);
  const char quote = shown.find('\'') != std::string::npos && shown.find('"') == std::string::npos ? '"' : '\'';
  std::string out(1, quote);
  for (char c : shown) {
    if (c == quote) out += '\\';
    out += c;
  }
  return out + quote;
}

struct Location {
  int bus = -1, address = -1;
};

// Bus and address of each camera the SDK opened, by its index, as its
// enumeration saw them.
std::vector<Location> Locations(unsigned count) {
  std::vector<Location> out(count);
  for (const quilm_tools::FoundCamera& c : quilm_tools::FoundCameras(true))
    if (c.index >= 0 && static_cast<unsigned>(c.index) < count) out[static_cast<std::size_t>(c.index)] = {c.bus, c.address};
  return out;
}

struct VidPid {
  std::string text;  // 8 lower-case hexadecimal digits
  std::uint16_t vid, pid;
};

VidPid ParseVidPid(const std::string& text) {
  unsigned short vid = 0, pid = 0;
  if (text.size() != 8 || !DorvakCam_ParseVidPid(text.c_str(), &vid, &pid)) {
    throw py::value_error("vidpid must be 8 hexadecimal digits (vendor then product), not '" + text + "'");
  }
  std::string lower = text;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return {lower, vid, pid};
}

// ---------------------------------------------------------------------------
// The SDK's open state.

bool sdk_open = false;  // guarded by the interpreter lock

struct CameraInfo {
  int index, bus, address;
  std::optional<std::string> serial;  // the camera's bytes
};

// Opens the SDK on `vidpid`; false when no camera is attached.
bool OpenSdk(const VidPid& ids) {
  if (sdk_open) FailPlain("a camera is open already: close it first (the SDK serves one at a time)");
  const ERROR_CODE before = DorvakCam_GetErrorCode();
  const BOOL ok = Sdk([&] { return DorvakCam_Init(ids.text.c_str()); });
  if (!ok) {
    if (DorvakCam_GetErrorCode() == EC_NoFindDevice || DorvakCam_GetErrorCode() == before) return false;
    Fail("opening the cameras of " + ids.text + " failed", before);
  }
  sdk_open = true;
  return true;
}

void CloseSdk() {
  if (!sdk_open) return;
  Sdk([] { return DorvakCam_UnInit(); });
  sdk_open = false;
}

std::vector<CameraInfo> ListOpened() {
  return Sdk([&] {
    const unsigned count = DorvakCamera_num();
    const std::vector<Location> at = Locations(count);
    std::vector<CameraInfo> cameras;
    for (unsigned i = 0; i < count; ++i) {
      DorvakCamera_SetDevicesID(i);
      cameras.push_back({static_cast<int>(i), at[i].bus, at[i].address, ReadDescriptor(DorvakCam_GetSerialNumber)});
    }
    return cameras;
  });
}

std::vector<CameraInfo> Cameras(const py::object& vidpid) {
  const VidPid ids = ParseVidPid(Text(vidpid, "vidpid"));
  if (!OpenSdk(ids)) return {};
  std::vector<CameraInfo> cameras;
  try {
    cameras = ListOpened();
  } catch (...) {
    CloseSdk();
    throw;
  }
  CloseSdk();
  return cameras;
}

// ---------------------------------------------------------------------------
// An open camera.

constexpr long kFlashWindow = 0x40000;  // what the flash-data transfer reaches
constexpr long kReadChunk = 0x1000;
constexpr long kMinImage = 0x168;

struct ProgressContext {
  py::object callable;
  bool failed = false;
};

// Called by the SDK on the calling thread, which holds no interpreter lock.
void ReportProgress(void* context, float progress) {
  auto* p = static_cast<ProgressContext*>(context);
  if (p->callable.is_none() || p->failed) return;
  py::gil_scoped_acquire gil;
  try {
    p->callable(static_cast<double>(progress));
  } catch (py::error_already_set& e) {
    // A burn cannot stop half-way without leaving the camera unusable: the
    // callback's error is reported once the burn has ended.
    p->failed = true;
    e.discard_as_unraisable("dorvakcam progress callback");
  }
}

class Camera {
 public:
  Camera(const VidPid& ids, int index, Location at) : ids_(ids), index_(index), at_(at) {}
  ~Camera() { Close(); }
  Camera(const Camera&) = delete;
  Camera& operator=(const Camera&) = delete;

  int index() const { return index_; }
  int bus() const { return at_.bus; }
  int address() const { return at_.address; }
  bool closed() const { return closed_; }

  void Close() {
    if (closed_) return;
    closed_ = true;
    CloseSdk();
  }

  py::dict Info() {
    Select();
    py::dict info;
    info["index"] = index_;
    info["bus"] = at_.bus;
    info["address"] = at_.address;
    struct Fields {
      DSP_ROM_TYPE rom = DRT_Unknow;
      SERIAL_FLASH_TYPE flash = SFT_UNKNOW;
      BOOL rom_ok = 0, flash_ok = 0, ids_ok = 0, version_ok = 0, chip_ok = 0, model_ok = 0;
      unsigned char chip = 0;
      DSP_ARCH_TYPE arch = DAT_UNKNOW;
      unsigned char model[8] = {};
      unsigned char ids[4] = {};
      unsigned char version[56] = {};
      std::optional<std::string> serial, product, manufacturer, string3, interface_;
    } f;
    Sdk([&] {
      f.chip_ok = DorvakCam_GetChipId(&f.chip, &f.arch);
      f.model_ok = DorvakCam_GetAsicRomVersion(f.model, sizeof f.model);
      f.rom_ok = DorvakCam_GetAsicRomType(&f.rom);
      f.flash_ok = DorvakCam_GetSerialFlashType(&f.flash);
      f.ids_ok = DorvakCam_GetVidPid(f.ids, sizeof f.ids);
      f.version_ok = DorvakCam_GetFwVersion(f.version, sizeof f.version, FALSE);
      f.serial = ReadDescriptor(DorvakCam_GetSerialNumber);
      f.product = ReadDescriptor(DorvakCam_GetProduct);
      f.manufacturer = ReadDescriptor(DorvakCam_GetManufacturer);
      f.string3 = ReadDescriptor(DorvakCam_GetString3);
      f.interface_ = ReadDescriptor(DorvakCam_GetInterface);
      return 0;
    });
    info["chip"] = f.chip_ok ? py::object(py::int_(f.chip)) : py::object(py::none());
    // The model code, "R" and sub-variant; the version number beside it.
    info["rom_model"] =
        f.model_ok ? py::object(py::str(quilm_tools::EscapeDeviceField(f.model, 5))) : py::object(py::none());
    info["rom_version"] = f.model_ok ? py::object(py::int_(f.model[5])) : py::object(py::none());
    info["rom_size"] = f.rom_ok && RomBytes(f.rom) != 0 ? py::object(py::int_(RomBytes(f.rom))) : py::object(py::none());
    info["flash_family"] = f.flash_ok ? py::object(py::str(NameOf(DCN_FlashFamily, f.flash))) : py::object(py::none());
    info["firmware_version"] = f.version_ok
                                   ? py::object(py::str(quilm_tools::EscapeDeviceField(f.version, sizeof f.version)))
                                   : py::object(py::none());
    info["vid"] = f.ids_ok ? py::object(py::int_(f.ids[0] | f.ids[1] << 8)) : py::object(py::none());
    info["pid"] = f.ids_ok ? py::object(py::int_(f.ids[2] | f.ids[3] << 8)) : py::object(py::none());
    const std::pair<const char*, const std::optional<std::string>*> texts[] = {
        {"serial", &f.serial},   {"product", &f.product},     {"manufacturer", &f.manufacturer},
        {"string3", &f.string3}, {"interface", &f.interface_},
    };
    for (const auto& [key, bytes] : texts) {
      info[key] = TextOf(*bytes);
      info[(std::string(key) + "_bytes").c_str()] = BytesOf(*bytes);
    }
    return info;
  }

  py::bytes ReadFlash(const py::object& size_obj, const py::object& progress_obj) {
    const py::object progress = Callback(progress_obj, "progress");
    const long long requested = Integer(size_obj, "size", LLONG_MIN, LLONG_MAX);
    if (requested <= 0 || requested > kFlashWindow) {
      throw py::value_error("size must lie in 1 .. 0x40000 bytes (the flash window), not " + std::to_string(requested));
    }
    const long size = static_cast<long>(requested);
    Select();
    std::string data(static_cast<std::size_t>(size), '\0');
    for (long at = 0; at < size; at += kReadChunk) {
      const long n = std::min(kReadChunk, size - at);
      const ERROR_CODE before = DorvakCam_GetErrorCode();
      const BOOL ok = Sdk([&] {
        return DorvakCam_SerialFlashRead(at, reinterpret_cast<unsigned char*>(&data[static_cast<std::size_t>(at)]), n);
      });
      if (!ok) Fail("reading the flash failed at address " + std::to_string(at), before);
      if (!progress.is_none()) progress(static_cast<double>(at + n) / static_cast<double>(size));
    }
    return py::bytes(data);
  }

  void Burn(const py::object& image_obj, const py::object& full_check_obj, const py::object& progress_obj) {
    if (!py::isinstance<py::bytes>(image_obj) && !py::isinstance<py::bytearray>(image_obj) &&
        !py::isinstance<py::memoryview>(image_obj)) {
      throw py::type_error("image must be bytes, bytearray or memoryview, not " + TypeName(image_obj));
    }
    const bool full_check = Flag(full_check_obj, "full_check");
    const py::object progress = Callback(progress_obj, "progress");
    std::string image = py::module_::import("builtins").attr("bytes")(image_obj).cast<std::string>();
    const long size = static_cast<long>(image.size());
    if (size % 8 != 0 || size < kMinImage || size > kFlashWindow) {
      throw py::value_error("a firmware image is a whole number of 8-byte pieces, 0x168 .. 0x40000 bytes; "
                            "this one has " + std::to_string(size));
    }
    Select();
    const SERIAL_FLASH_TYPE sft = FlashFamily();
    ProgressContext context{progress};
    const ERROR_CODE before = DorvakCam_GetErrorCode();
    const BOOL ok = Sdk([&] {
      return DorvakCam_BurnerFW(reinterpret_cast<unsigned char*>(image.data()), size, &ReportProgress,
                                &context, sft, full_check ? TRUE : FALSE);
    });
    if (!ok) Fail("burning the firmware failed", before);
    if (context.failed) FailPlain("the firmware was burnt, but the progress callback raised an error");
  }

  void SetStrings(const py::object& serial, const py::object& product, const py::object& manufacturer) {
    struct Item {
      const char* name;
      const py::object& value;
      BYTE* ChangeParamInfo::*pointer;
      unsigned ChangeParamInfo::*length;
    };
    const Item items[] = {
        {"serial", serial, &ChangeParamInfo::pSerialNumber, &ChangeParamInfo::SerialNumberLength},
        {"product", product, &ChangeParamInfo::pProduct, &ChangeParamInfo::ProductLength},
        {"manufacturer", manufacturer, &ChangeParamInfo::pManufacture, &ChangeParamInfo::ManufactureLength},
    };
    ChangeParamInfo change = {};
    std::vector<std::string> texts;
    texts.reserve(3);
    for (const Item& item : items) {
      if (item.value.is_none()) continue;
      const std::string text = Text(item.value, item.name);
      if (text.size() > 31) throw py::value_error(std::string(item.name) + " has more than 31 characters");
      for (unsigned char c : text) {
        if (c < 0x20 || c > 0x7E) throw py::value_error(std::string(item.name) + " must be printable ASCII");
      }
      texts.push_back(text);
      change.*item.pointer = reinterpret_cast<BYTE*>(texts.back().data());
      change.*item.length = static_cast<unsigned>(texts.back().size());
    }
    if (texts.empty()) throw py::value_error("nothing to change: give serial, product or manufacturer");
    // The table is rewritten from a copy of the whole flash window, which
    // holds the table and its CRC record whatever the ROM model.
    const std::string flash = ReadFlash(py::int_(kFlashWindow), py::none());
    std::vector<unsigned char> image(flash.begin(), flash.end());
    const SERIAL_FLASH_TYPE sft = FlashFamily();
    const ERROR_CODE before = DorvakCam_GetErrorCode();
    const BOOL ok = Sdk([&] {
      return DorvakCam_SetParamTableFormFWFile(image.data(), static_cast<long>(image.size()), &change,
                                               nullptr, nullptr, sft, nullptr);
    });
    if (!ok) Fail("rewriting the descriptor strings failed", before);
  }

  int ReadRegister(const py::object& addr) {
    const unsigned short a = Register(addr);
    Select();
    unsigned char value = 0;
    const ERROR_CODE before = DorvakCam_GetErrorCode();
    if (!Sdk([&] { return DorvakCam_AsicRegisterRead(a, &value, 1); })) {
      Fail("reading register " + Hex(a) + " failed", before);
    }
    return value;
  }

  void WriteRegister(const py::object& addr, const py::object& value) {
    const unsigned short a = Register(addr);
    const long long v = Integer(value, "value", LLONG_MIN, LLONG_MAX);
    if (v < 0 || v > 0xFF) throw py::value_error("a register value lies in 0 .. 0xFF");
    unsigned char byte = static_cast<unsigned char>(v);
    Select();
    const ERROR_CODE before = DorvakCam_GetErrorCode();
    if (!Sdk([&] { return DorvakCam_AsicRegisterWrite(a, &byte, 1); })) {
      Fail("writing register " + Hex(a) + " failed", before);
    }
  }

 private:
  static std::string Hex(unsigned value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%04X", value);
    return text;
  }

  static unsigned short Register(const py::object& addr) {
    const long long a = Integer(addr, "addr", LLONG_MIN, LLONG_MAX);
    if (a < 0 || a > 0xFFFF) throw py::value_error("a register address lies in 0 .. 0xFFFF");
    return static_cast<unsigned short>(a);
  }

  void Select() const {
    if (closed_) throw py::value_error("the camera is closed");
    Sdk([&] {
      DorvakCamera_SetDevicesID(static_cast<unsigned>(index_));
      return 0;
    });
  }

  SERIAL_FLASH_TYPE FlashFamily() const {
    SERIAL_FLASH_TYPE sft = SFT_UNKNOW;
    const ERROR_CODE before = DorvakCam_GetErrorCode();
    if (!Sdk([&] { return DorvakCam_GetSerialFlashType(&sft); })) Fail("identifying the flash failed", before);
    // The SDK's own code for this refusal, which its burners would store.
    if (sft == SFT_UNKNOW) {
      FailPlain("the camera's flash is of an unknown family: EC_UnKnowSerialFlashType", EC_UnKnowSerialFlashType);
    }
    return sft;
  }

  VidPid ids_;
  int index_;
  Location at_;
  bool closed_ = false;
};

// Whether a camera's serial (its bytes) is the one `wanted` names: the same
// bytes (bytes given), or as str its text as cameras() gives it, the form
// the tools show, or the text whose UTF-8 bytes it holds.
bool SerialMatches(const std::optional<std::string>& bytes, const py::object& wanted) {
  if (!bytes) return false;
  if (py::isinstance<py::bytes>(wanted)) return *bytes == wanted.cast<std::string>();
  return TextOf(bytes).equal(wanted) || quilm_tools::DeviceTextMatches(*bytes, wanted.cast<std::string>());
}

std::unique_ptr<Camera> Open(const py::object& serial, const py::object& index, const py::object& vidpid) {
  if (!serial.is_none() && !index.is_none()) throw py::value_error("give serial or index, not both");
  if (!serial.is_none() && !py::isinstance<py::str>(serial) && !py::isinstance<py::bytes>(serial)) {
    throw py::type_error("serial must be a str or bytes, not " + TypeName(serial));
  }
  const long long wanted_index = index.is_none() ? 0 : Integer(index, "index", LLONG_MIN, LLONG_MAX);
  const VidPid ids = ParseVidPid(Text(vidpid, "vidpid"));
  if (!OpenSdk(ids)) FailPlain("no camera of " + ids.text + " is attached");
  try {
    const std::vector<CameraInfo> cameras = ListOpened();
    const CameraInfo* chosen = nullptr;
    if (!serial.is_none()) {
      std::vector<const CameraInfo*> matching;
      for (const CameraInfo& c : cameras)
        if (SerialMatches(c.serial, serial)) matching.push_back(&c);
      const std::string shown = quilm_tools::EscapeDeviceText(serial.cast<std::string>());
      if (matching.empty()) FailPlain("no camera of " + ids.text + " has the serial number '" + shown + "'");
      if (matching.size() > 1) {
        FailPlain(std::to_string(matching.size()) + " cameras of " + ids.text + " match the serial number '" + shown +
                  "': give it as bytes, or open by index");
      }
      chosen = matching.front();
    } else {
      const long long wanted = wanted_index;
      if (wanted < 0 || wanted >= static_cast<long long>(cameras.size())) {
        FailPlain("no camera " + std::to_string(wanted) + ": " + std::to_string(cameras.size()) + " attached");
      }
      chosen = &cameras[static_cast<std::size_t>(wanted)];
    }
    return std::make_unique<Camera>(ids, chosen->index, Location{chosen->bus, chosen->address});
  } catch (...) {
    CloseSdk();
    throw;
  }
}

// ---------------------------------------------------------------------------
// SDK console lines to the logger "dorvakcam".

void ToLogger(int stream, const char* line, void*) {
  std::string text = line ? line : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  py::gil_scoped_acquire gil;
  try {
    // Standard error carries the failures, standard output the rest.
    py::module_::import("logging").attr("getLogger")("dorvakcam").attr("log")(stream == 2 ? 30 : 20, "%s", text);
  } catch (py::error_already_set& e) {
    e.discard_as_unraisable("dorvakcam log handler");
  }
}
void RouteLinesToLogging() { DorvakCam_SetLogHandler(&ToLogger, nullptr); }

}  // namespace

PYBIND11_MODULE(dorvakcam, m) {
  py::options options;
  options.disable_function_signatures();  // each docstring starts with its own (arguments.h)
  m.doc() = "The camera SDK: cameras, information, flash, firmware, descriptor strings, registers";
  m.attr("__version__") = DORVAK_VERSION;
  dorvak_python::TranslateCastErrors();
  error_type = PyErr_NewExceptionWithDoc("dorvakcam.Error",
                                         "A camera operation failed; `code` and `code_name` carry the SDK's "
                                         "error code (0 and None when it stored none)",
                                         PyExc_RuntimeError, nullptr);
  if (error_type == nullptr) throw py::error_already_set();
  m.attr("Error") = py::reinterpret_borrow<py::object>(error_type);
  RouteLinesToLogging();

  py::class_<CameraInfo>(m, "CameraInfo", "An attached camera")
      .def_readonly("index", &CameraInfo::index, "Its number in the SDK's list, counting from 0")
      .def_readonly("bus", &CameraInfo::bus, "USB bus number")
      .def_readonly("address", &CameraInfo::address, "USB device address")
      .def_property_readonly(
          "serial", [](const CameraInfo& c) { return TextOf(c.serial); },
          "The serial number as str (UTF-8; a byte that is not UTF-8 becomes \\xNN, Python's "
          "'backslashreplace'), None when unreadable")
      .def_property_readonly(
          "serial_bytes", [](const CameraInfo& c) { return BytesOf(c.serial); },
          "The serial number's bytes as the camera holds them, None when unreadable")
      .def("__repr__", [](const CameraInfo& c) {
        // Control characters and bytes that are not UTF-8 shown as \xNN,
        // as the tools show them: printing a camera never sends the
        // terminal an escape sequence.
        return "CameraInfo(index=" + std::to_string(c.index) + ", bus=" + std::to_string(c.bus) +
               ", address=" + std::to_string(c.address) + ", serial=" + Quoted(c.serial) + ")";
      }, DORVAK_SIGNATURE("__repr__(self)"));

  m.def("cameras", &Cameras, py::arg("vidpid") = "4e7a91c3",
        DORVAK_SIGNATURE("cameras(vidpid='4e7a91c3')")
        "Every attached camera of the identifier (vendor then product, 8 hexadecimal digits): index, bus, "
        "address, serial (str, 'backslashreplace' for bytes that are not UTF-8) and serial_bytes");

  py::class_<Camera>(m, "Camera", "An open camera; use it in a with statement")
      .def_property_readonly("index", &Camera::index, "Its number in the SDK's list, counting from 0")
      .def_property_readonly("bus", &Camera::bus, "USB bus number")
      .def_property_readonly("address", &Camera::address, "USB device address")
      .def_property_readonly("closed", &Camera::closed, "Whether close() was called")
      .def("__enter__", [](Camera& c) -> Camera& { return c; }, py::return_value_policy::reference,
           DORVAK_SIGNATURE("__enter__(self)"))
      .def("__exit__", [](Camera& c, const py::object&, const py::object&, const py::object&) { c.Close(); },
           py::arg("exc_type"), py::arg("exc"), py::arg("traceback"),
           DORVAK_SIGNATURE("__exit__(self, exc_type, exc, traceback)") "Closes the camera")
      .def("close", &Camera::Close, DORVAK_SIGNATURE("close(self)") "Closes the camera; closing twice is harmless")
      .def("info", &Camera::Info,
           DORVAK_SIGNATURE("info(self)")
           "Chip, ROM model, version and size in bytes, flash family, firmware version, identifiers and "
           "descriptor strings (None where a field cannot be read). Descriptor strings (serial, product, "
           "manufacturer, string3, interface) are str decoded with 'backslashreplace', with their bytes beside "
           "them (serial_bytes, ...)")
      .def("read_flash", &Camera::ReadFlash, py::arg("size"), py::arg("progress") = py::none(),
           DORVAK_SIGNATURE("read_flash(self, size, progress=None)")
           "The first `size` bytes of the flash; progress gets a float 0 .. 1")
      .def("burn", &Camera::Burn, py::arg("image"), py::arg("full_check") = true, py::arg("progress") = py::none(),
           DORVAK_SIGNATURE("burn(self, image, full_check=True, progress=None)")
           "Erases the flash, burns the image and verifies it (every byte with full_check); progress "
           "gets a float 0 .. 1")
      .def("set_strings", &Camera::SetStrings, py::kw_only(), py::arg("serial") = py::none(),
           py::arg("product") = py::none(), py::arg("manufacturer") = py::none(),
           DORVAK_SIGNATURE("set_strings(self, *, serial=None, product=None, manufacturer=None)")
           "Rewrites descriptor strings in the firmware's parameter table")
      .def("read_register", &Camera::ReadRegister, py::arg("addr"),
           DORVAK_SIGNATURE("read_register(self, addr)") "The byte in ASIC register addr (0 .. 0xFFFF)")
      .def("write_register", &Camera::WriteRegister, py::arg("addr"), py::arg("value"),
           DORVAK_SIGNATURE("write_register(self, addr, value)")
           "Writes the byte value (0 .. 0xFF) to ASIC register addr (0 .. 0xFFFF)");

  m.def("open", &Open, py::kw_only(), py::arg("serial") = py::none(), py::arg("index") = py::none(),
        py::arg("vidpid") = "4e7a91c3",
        DORVAK_SIGNATURE("open(*, serial=None, index=None, vidpid='4e7a91c3')")
        "Opens one camera, by serial number (str as cameras() gives it or as the tools show it, or bytes) or "
        "index (default: the first)");

  // The SDK stays open while a camera object lives; close it at exit.
  py::module_::import("atexit").attr("register")(py::cpp_function([] { CloseSdk(); }));
}
