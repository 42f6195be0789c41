// Python module dorvakcam: the camera SDK for factory and service scripts.
//
//   for info in dorvakcam.cameras(): print(info)
//   with dorvakcam.open(serial="DV2025A001") as cam, dorvakcam.open(path="1-3") as other:
//       print(cam.info()["firmware_version"], other.serial)
//
// Each open camera is an SDK camera object (DorvakCam_Open): several may be
// open at once, each with its own error, and the module keeps no camera
// state of its own. A camera is used by one thread at a time: each object
// has a lock that its calls take with the interpreter lock released, so
// that other Python threads (and other cameras) run meanwhile. Failures
// raise dorvakcam.Error with the camera's own error: the SDK code and its
// name, the reason, libusb's error, and the camera (serial number, USB
// path).
//
// Camera.burn, restore and set_strings go through the servicing layer
// (DorvakService.h) with the defaults of dorvakctl: the camera's writer
// lock (wait=True waits for another process, wait=False raises), the image,
// identity and table checks (force=, keep_serial=, new_serial=), a backup
// that never replaces a file (backup=None: a new file in the backup folder,
// a path: that new file, False: none), a retry that keeps the first
// attempt's backup, and the read-back.  They return the backup's path.  A
// refusal or failure raises dorvakcam.Error with the layer's report (what
// the flash holds, the restore command); Ctrl-C stops the write after its
// current step and raises KeyboardInterrupt with the same report.
//
// Text read from a camera is data: a descriptor string is given as str,
// decoded from UTF-8 with "backslashreplace" (a byte that is not UTF-8
// becomes the four characters \xNN; control characters stay as they are),
// and as the camera's bytes beside it (serial_bytes, product_bytes, ...);
// repr() and the version fields show it as the tools do (device_text.h).
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "DorvakCamera.h"
#include "DorvakService.h"
#include "arguments.h"
#ifdef DORVAK_PYTHON_STREAM
#include "stream_module.h"
#endif
#include "camera_messages.h"
#include "device_text.h"

namespace py = pybind11;
using dorvak_python::Callback;
using dorvak_python::Flag;
using dorvak_python::Integer;
using dorvak_python::Text;
using dorvak_python::TypeName;

namespace {

constexpr const char* kDefaultVidPid = "4e7a91c3";

// ---------------------------------------------------------------------------
// Names of the SDK's codes.

// The SDK's name of a code, or its number where it has none.
std::string NameOf(DORVAKCAM_NAME_KIND kind, int value) {
  const char* name = DorvakCam_GetName(kind, value);
  return name != nullptr ? name : "code " + std::to_string(value);
}

std::optional<std::string> OptionalName(DORVAKCAM_NAME_KIND kind, int value) {
  const char* name = DorvakCam_GetName(kind, value);
  return name != nullptr ? std::optional<std::string>(name) : std::nullopt;
}

struct Named {
  int value;
  const char* name;
};

template <std::size_t N>
const char* Lookup(const Named (&table)[N], int value) {
  for (const Named& n : table)
    if (n.value == value) return n.name;
  return nullptr;
}

// Error.failure: why a call or an open failed (DORVAKCAM_FAILURE).
constexpr Named kFailureNames[] = {
    {DCF_Refused, "refused"},     {DCF_Usb, "usb"},             {DCF_Camera, "camera"},
    {DCF_NotFound, "not_found"}, {DCF_Ambiguous, "ambiguous"}, {DCF_NoMemory, "no_memory"},
    {DCF_Streaming, "streaming"},
};

// CameraInfo.status: what the listing found (DORVAKCAM_DEVICE_STATE).
constexpr Named kStateNames[] = {
    {DCS_Opened, "ok"},           {DCS_AccessDenied, "access_denied"}, {DCS_Busy, "busy"},
    {DCS_NoDevice, "unplugged"},  {DCS_IoError, "io_error"},           {DCS_NotOpened, "not_opened"},
    {DCS_NoAnswer, "no_answer"},
};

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
// Text read from a camera.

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

// A zero-terminated text the SDK filled in, up to its first zero byte.
std::string UpToZero(const char* text, std::size_t capacity) {
  return std::string(text, strnlen(text, capacity));
}

// ---------------------------------------------------------------------------
// Errors.

// dorvakcam.Error; owned by the module, which outlives every call.
PyObject* error_type = nullptr;

// ---------------------------------------------------------------------------
// The interpreter's end.
//
// At exit (atexit, below) every camera is closed, each after the call in
// progress on it has ended: a write is asked to stop after its current step
// and is waited for.  Threads other than the one that ends the interpreter
// must not take the interpreter lock from then on (the interpreter ends
// such a thread where it stands, inside the SDK's locks or a destructor):
// their callbacks are left out, and a call that returns parks its thread
// until the process is gone.

std::atomic<bool> g_exiting{false};
std::atomic<std::thread::id> g_exit_thread{};

bool OtherThreadAtExit() { return g_exiting.load() && g_exit_thread.load() != std::this_thread::get_id(); }

// The interpreter lock released for a call into the SDK; taken again after
// it, except by another thread once the interpreter is ending.
class Released {
 public:
  Released() : state_(PyEval_SaveThread()) {}
  ~Released() {
    while (OtherThreadAtExit()) pause();  // the process ends around this thread
    PyEval_RestoreThread(state_);
  }
  Released(const Released&) = delete;
  Released& operator=(const Released&) = delete;

 private:
  PyThreadState* state_;
};

// The camera an error names; empty before it is known.
struct Who {
  std::optional<std::string> serial;  // the camera's bytes
  std::string path;
  bool known = false;  // serial read (or unreadable) from the camera itself
};

// The camera in words: "camera DV2025A001 (USB path 1-2)".
std::string Describe(const Who& who) {
  std::string text = "camera";
  if (who.known) text += " " + (who.serial ? quilm_tools::EscapeDeviceText(*who.serial) : "(serial unreadable)");
  if (!who.path.empty()) text += (who.known ? " (USB path " + who.path + ")" : " at USB path " + who.path);
  return text;
}

// What a failure was, in words: the SDK's code where it stored one, else
// libusb's error, else the reason.
std::string Words(const DorvakCam_Error& e) {
  if (e.code != EC_UnKnow && e.code != EC_NoFindDevice) return quilm_tools::ErrorCodeText(e.code);
  if (e.usbError != 0) return quilm_tools::UsbErrorMeaning(e.usbError);
  switch (e.failure) {
    case DCF_Refused: return "the SDK refused the request";
    case DCF_Camera: return "the camera did not answer as a camera (no extension unit with a known chip)";
    case DCF_NotFound: return "no camera matches";
    case DCF_Ambiguous: return "more than one camera carries that serial number";
    case DCF_NoMemory: return "out of memory";
    case DCF_Streaming: return "another program streams from the camera, and the write would end its stream";
    default: return e.code != EC_UnKnow ? quilm_tools::ErrorCodeText(e.code) : "the camera refused the operation";
  }
}

// Names of a serviced write's outcome and of what the flash holds after it.
constexpr Named kOutcomeNames[] = {
    {DSO_Done, "done"}, {DSO_Refused, "refused"}, {DSO_Busy, "busy"}, {DSO_Failed, "failed"}, {DSO_Cancelled, "cancelled"},
};
constexpr Named kRefusalNames[] = {
    {DSR_Request, "request"}, {DSR_Image, "image"},   {DSR_Identity, "identity"}, {DSR_ShortImage, "short-image"},
    {DSR_DamagedTable, "damaged-table"}, {DSR_Flash, "flash"}, {DSR_Backup, "backup"}, {DSR_Record, "record"},
    {DSR_Lock, "lock"}, {DSR_Unrecognised, "unrecognised"}, {DSR_Unfinished, "unfinished"},
    {DSR_Streaming, "streaming"},
};
constexpr Named kFlashNames[] = {
    {DFS_Unchanged, "unchanged"}, {DFS_Written, "written"},   {DFS_Partial, "partial"},
    {DFS_Differs, "differs"},     {DFS_Unverified, "unverified"},
};

py::object NameOrNone(const char* name) { return name != nullptr ? py::object(py::str(name)) : py::object(py::none()); }
py::object TextOrNone(const char* text) { return text[0] != '\0' ? py::object(py::str(text)) : py::object(py::none()); }

// The attributes of a serviced write's report on an exception: outcome,
// refusal, flash, backup, first_backup, restore_command (None without a
// report).
void SetReport(py::object& error, const DorvakCam_ServiceReport* r) {
  error.attr("outcome") = r != nullptr ? NameOrNone(Lookup(kOutcomeNames, r->outcome)) : py::object(py::none());
  error.attr("flash") = r != nullptr ? NameOrNone(Lookup(kFlashNames, r->flash)) : py::object(py::none());
  error.attr("refusal") = r != nullptr ? NameOrNone(Lookup(kRefusalNames, r->refusal)) : py::object(py::none());
  error.attr("backup") = r != nullptr ? TextOrNone(r->backup) : py::object(py::none());
  error.attr("first_backup") = r != nullptr ? TextOrNone(r->firstBackup) : py::object(py::none());
  error.attr("restore_command") = r != nullptr ? TextOrNone(r->restoreCommand) : py::object(py::none());
  error.attr("record") = r != nullptr ? TextOrNone(r->record) : py::object(py::none());
}

// Raises dorvakcam.Error: "`what` failed on `who`: `words`", with every
// part of the camera's error as attributes, and the report of a serviced
// write when there is one.
[[noreturn]] void Raise(const std::string& message, const DorvakCam_Error& e, const Who& who,
                        const DorvakCam_ServiceReport* report = nullptr, const py::object& cause = py::none()) {
  py::object error = py::reinterpret_borrow<py::object>(error_type)(message);
  if (!cause.is_none()) error.attr("__cause__") = cause;
  error.attr("code") = static_cast<int>(e.code);
  error.attr("code_name") = e.code == EC_UnKnow ? py::object(py::none()) : py::object(py::str(NameOf(DCN_ErrorCode, e.code)));
  const char* failure = Lookup(kFailureNames, e.failure);
  error.attr("failure") = failure != nullptr ? py::object(py::str(failure)) : py::object(py::none());
  error.attr("usb_error") = e.usbError;
  const std::optional<std::string> usb_name = OptionalName(DCN_UsbError, e.usbError);
  error.attr("usb_error_name") = usb_name ? py::object(py::str(*usb_name)) : py::object(py::none());
  error.attr("serial") = TextOf(who.serial);
  error.attr("path") = who.path.empty() ? py::object(py::none()) : py::object(py::str(who.path));
  SetReport(error, report);
  PyErr_SetObject(error_type, error.ptr());
  throw py::error_already_set();
}

[[noreturn]] void RaiseFailed(const std::string& what, const DorvakCam_Error& e, const Who& who) {
  Raise(what + " failed on " + Describe(who) + ": " + Words(e), e, who);
}

// ---------------------------------------------------------------------------
// Listing.

struct VidPid {
  std::string text;  // 8 lower-case hexadecimal digits
};

VidPid ParseVidPid(const py::object& obj) {
  const std::string text = Text(obj, "vidpid");
  unsigned short vid = 0, pid = 0;
  if (text.size() != 8 || !DorvakCam_ParseVidPid(text.c_str(), &vid, &pid)) {
    throw py::value_error("vidpid must be 8 hexadecimal digits (vendor then product), not '" + text + "'");
  }
  std::string lower = text;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return {lower};
}

constexpr const char* kHeldHere = "it is open in this process (a dorvakcam.Camera not closed yet)";

// One attached camera as the SDK's listing found it.
struct CameraInfo {
  int index = 0;  // its place in the listing: what open(index=) takes
  DorvakCam_UsbLocation at = {};
  int state = DCS_Opened;
  int usb_error = 0;
  std::optional<std::string> serial;  // the camera's bytes

  bool held_here = false;  // busy because a Camera of this process holds it

  bool usable() const { return state == DCS_Opened; }
  std::string Status() const {
    const char* name = Lookup(kStateNames, state);
    return name != nullptr ? name : "state " + std::to_string(state);
  }
  // Why it cannot be opened, in words; None when it can.
  py::object Reason() const {
    if (usable()) return py::none();
    return py::str(ReasonText());
  }
  std::string ReasonText() const {
    return held_here ? std::string(kHeldHere) : quilm_tools::DeviceStateReason(state, usb_error);
  }
};

// The serial number of the camera this process holds open at USB path
// `path`; null when it holds none there.
const std::optional<std::string>* HeldHere(const char* path);

std::vector<CameraInfo> List(const VidPid& ids) {
  std::vector<DorvakCam_CameraInfo> found(16);
  unsigned count = 0;
  BOOL ok = 0;
  {
    Released release;
    // A camera may arrive between two listings: list again with room for all.
    for (;;) {
      ok = DorvakCam_ListCameras(ids.text.c_str(), found.data(), static_cast<unsigned>(found.size()), &count);
      if (!ok || count <= found.size()) break;
      found.resize(count);
    }
  }
  if (!ok) Raise("the cameras of " + ids.text + " cannot be listed: libusb could not start or list the devices",
                 {EC_EnumDeviceFail, DCF_Usb, 0}, Who{});
  std::vector<CameraInfo> cameras;
  for (unsigned i = 0; i < count; ++i) {
    const DorvakCam_CameraInfo& f = found[i];
    CameraInfo c;
    c.index = static_cast<int>(i);
    c.at = f.at;
    c.state = f.state;
    c.usb_error = f.usbError;
    if (f.hasSerial) c.serial = UpToZero(f.serial, sizeof f.serial);
    if (const std::optional<std::string>* serial = HeldHere(c.at.path); serial != nullptr && c.state == DCS_Busy) {
      c.held_here = true;
      c.serial = *serial;
    }
    cameras.push_back(c);
  }
  return cameras;
}

std::vector<CameraInfo> Cameras(const py::object& vidpid) { return List(ParseVidPid(vidpid)); }

// ---------------------------------------------------------------------------
// Progress and Ctrl-C.

// Between the steps of a long operation, with the interpreter lock held:
// the caller's progress callback, then any signal that arrived (Ctrl-C
// raises KeyboardInterrupt here).
class Progress {
 public:
  explicit Progress(py::object callback) : callback_(std::move(callback)) {}

  // Raises what the callback or a signal handler raised.
  void Report(double fraction) {
    if (!callback_.is_none()) callback_(fraction);
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  }

  // For the SDK's callbacks, on the calling thread without the interpreter
  // lock. An SDK procedure cannot be stopped half-way, so what is raised is
  // kept and raised when it has ended (Raise below).
  static void FromSdk(void* self, float fraction) {
    auto* p = static_cast<Progress*>(self);
    if (p->raised_ || OtherThreadAtExit()) return;
    py::gil_scoped_acquire gil;
    try {
      p->Report(static_cast<double>(fraction));
    } catch (py::error_already_set& e) {
      p->raised_.emplace(std::move(e));
    }
  }

  // The servicing layer's cancellation check, on the calling thread
  // without the interpreter lock: a signal (Ctrl-C) or an exception of the
  // progress callback asks the write to stop after its current step.
  static int CancelledFromSdk(void* self) {
    auto* p = static_cast<Progress*>(self);
    if (p->raised_ || g_exiting.load()) return 1;
    py::gil_scoped_acquire gil;
    if (PyErr_CheckSignals() != 0) p->raised_.emplace();
    return p->raised_ ? 1 : 0;
  }

  // What a callback or signal raised, taken out (nullopt: nothing).
  std::optional<py::error_already_set> TakeKept() {
    std::optional<py::error_already_set> kept = std::move(raised_);
    raised_.reset();
    return kept;
  }

  // Raises what a callback or signal raised during an SDK procedure.
  void RaiseKept() {
    if (!raised_) return;
    py::error_already_set e = std::move(*raised_);
    raised_.reset();
    throw e;
  }
  bool Kept() const { return raised_.has_value(); }
  bool KeptMatches(PyObject* type) const { return raised_ && raised_->matches(type); }

 private:
  py::object callback_;
  std::optional<py::error_already_set> raised_;
};

// ---------------------------------------------------------------------------
// An open camera.

constexpr long kFlashWindow = DORVAKCAM_MAX_IMAGE_LENGTH;  // what the flash-data transfer reaches
constexpr long kReadChunk = 0x1000;                         // one progress step and one Ctrl-C check
constexpr long kMinImage = 0x168;

// ---------------------------------------------------------------------------
// The servicing layer's options, as Python passes them.

struct ServiceArgs {
  std::string backupPath;  // "": a new file in the backup folder
  bool noBackup = false;
  bool force = false;
  bool wait = true;
  bool keepSerial = false;
  std::optional<std::string> newSerial;
  bool fullCheck = true;
  std::optional<std::string> adopt;  // the record of an unfinished write that is this camera's, or "none"
  bool detachWhileStreaming = false;  // a write may end another program's stream
};

// backup: None (a new file in the backup folder), False (none), or the
// path of a new file (str or os.PathLike).
void ParseBackup(const py::object& backup, ServiceArgs* a) {
  if (backup.is_none()) return;
  if (py::isinstance<py::bool_>(backup)) {
    if (backup.cast<bool>()) throw py::type_error("backup must be None, False or a path, not True");
    a->noBackup = true;
    return;
  }
  const py::object path = py::module_::import("os").attr("fsdecode")(backup);
  a->backupPath = path.cast<std::string>();
  if (a->backupPath.empty() || a->backupPath.find('\0') != std::string::npos)
    throw py::value_error("backup must be a path of a file to create");
}

ServiceArgs ParseServiceArgs(const py::object& backup, const py::object& force, const py::object& wait,
                             const py::object& adopt, const py::object& detach) {
  ServiceArgs a;
  ParseBackup(backup, &a);
  if (!adopt.is_none()) {
    a.adopt = py::module_::import("os").attr("fsdecode")(adopt).cast<std::string>();
    if (a.adopt->empty() || a.adopt->find('\0') != std::string::npos)
      throw py::value_error("adopt must be the path of a record of an unfinished write, or 'none'");
  }
  a.force = Flag(force, "force");
  a.wait = Flag(wait, "wait");
  a.detachWhileStreaming = Flag(detach, "detach_while_streaming");
  return a;
}

void ParseSerialArgs(const py::object& new_serial, const py::object& keep_serial, ServiceArgs* a) {
  a->keepSerial = Flag(keep_serial, "keep_serial");
  if (new_serial.is_none()) return;
  const std::string text = Text(new_serial, "new_serial");
  if (text.empty() || text.size() > DORVAKCAM_PARAM_STRING_MAX)
    throw py::value_error("new_serial holds 1 to 31 characters");
  for (unsigned char c : text)
    if (c < 0x20 || c > 0x7E) throw py::value_error("new_serial must be printable ASCII");
  if (a->keepSerial) throw py::value_error("give new_serial or keep_serial, not both");
  a->newSerial = text;
}

// What a serviced write tells as it goes, to the logger "dorvakcam": the
// wait for another writer, the backup and the checks that force overrode.
void LogNote(void*, int kind, const char* text) {
  if (OtherThreadAtExit()) return;
  py::gil_scoped_acquire gil;
  const int level = kind == DSN_Warning || kind == DSN_Retry ? 30 : 20;  // logging.WARNING, logging.INFO
  if (kind == DSN_Begin) return;
  try {
    py::module_::import("logging").attr("getLogger")("dorvakcam").attr("log")(level, "%s", text);
  } catch (py::error_already_set&) {
    // A broken logging set-up does not stop a write half way.
  }
}

// Progress of a serviced write: the writing stage, as burn always reported.
void WritingProgress(void* self, int stage, double fraction) {
  if (stage == DSS_Writing) Progress::FromSdk(self, static_cast<float>(fraction));
}

DorvakCam_ServiceOptions ServiceOptions(const ServiceArgs& a, Progress* progress) {
  DorvakCam_ServiceOptions o;
  DorvakCam_ServiceInitOptions(&o);
  o.backupPath = a.backupPath.empty() ? nullptr : a.backupPath.c_str();
  o.noBackup = a.noBackup ? 1 : 0;
  o.force = a.force ? 1 : 0;
  o.noWait = a.wait ? 0 : 1;
  o.keepSerial = a.keepSerial ? 1 : 0;
  o.newSerial = a.newSerial ? a.newSerial->c_str() : nullptr;
  o.fastCheck = a.fullCheck ? 0 : 1;
  o.adopt = a.adopt ? a.adopt->c_str() : nullptr;
  o.detachWhileStreaming = a.detachWhileStreaming ? 1 : 0;
  o.progress = &WritingProgress;
  o.note = &LogNote;
  o.cancelled = &Progress::CancelledFromSdk;
  o.user = progress;
  return o;
}

class Camera;
// Every camera this process holds open, closed at exit so that each one's
// kernel driver is attached again. Guarded by the interpreter lock.
std::set<Camera*>& OpenCameras() {
  static std::set<Camera*> open;
  return open;
}

class Camera {
 public:
  explicit Camera(DorvakCam_Camera* cam) : cam_(cam) {
    DorvakCam_CamGetLocation(cam_, &at_);
    who_.path = at_.path;
    who_.serial = ReadDescriptor(DorvakCam_CamGetSerialNumber);
    who_.known = true;
    OpenCameras().insert(this);
  }
  // With the interpreter lock held; no other thread can be inside a call
  // (each call holds a reference to the object).
  ~Camera() {
    OpenCameras().erase(this);
    if (cam_ != nullptr) DorvakCam_Close(cam_);
  }
  Camera(const Camera&) = delete;
  Camera& operator=(const Camera&) = delete;

  const Who& who() const { return who_; }
  const DorvakCam_UsbLocation& at() const { return at_; }
  bool closed() const { return closed_; }

  void Close() {
    RefuseOnOwnCallback();
    if (closed_) return;
    closed_ = true;
    OpenCameras().erase(this);
    Released release;
    std::lock_guard<std::mutex> lock(mutex_);  // a call on another thread ends first
    DorvakCam_Close(cam_);
    cam_ = nullptr;
  }

  std::string Repr() const {
    return "Camera(serial=" + Quoted(who_.serial) + ", path=" + Quoted(std::string(at_.path)) +
           ", bus=" + std::to_string(at_.bus) + ", address=" + std::to_string(at_.address) +
           (closed_ ? ", closed=True)" : ")");
  }

  py::dict Info() {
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
    Run("reading the camera's information", [&](DorvakCam_Camera* cam) {
      f.chip_ok = DorvakCam_CamGetChipId(cam, &f.chip, &f.arch);
      f.model_ok = DorvakCam_CamGetAsicRomVersion(cam, f.model, sizeof f.model);
      f.rom_ok = DorvakCam_CamGetAsicRomType(cam, &f.rom);
      f.flash_ok = DorvakCam_CamGetSerialFlashType(cam, &f.flash);
      f.ids_ok = DorvakCam_CamGetVidPid(cam, f.ids, sizeof f.ids);
      f.version_ok = DorvakCam_CamGetFwVersion(cam, f.version, sizeof f.version, FALSE);
      f.serial = ReadDescriptorOn(cam, DorvakCam_CamGetSerialNumber);
      f.product = ReadDescriptorOn(cam, DorvakCam_CamGetProduct);
      f.manufacturer = ReadDescriptorOn(cam, DorvakCam_CamGetManufacturer);
      f.string3 = ReadDescriptorOn(cam, DorvakCam_CamGetString3);
      f.interface_ = ReadDescriptorOn(cam, DorvakCam_CamGetInterface);
      return 1;  // a field that cannot be read is None
    });
    py::dict info;
    info["path"] = std::string(at_.path);
    info["bus"] = at_.bus;
    info["address"] = at_.address;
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
    Progress progress(Callback(progress_obj, "progress"));
    const long long requested = Integer(size_obj, "size", LLONG_MIN, LLONG_MAX);
    if (requested <= 0 || requested > kFlashWindow) {
      throw py::value_error("size must lie in 1 .. 0x40000 bytes (the flash window), not " + std::to_string(requested));
    }
    const long size = static_cast<long>(requested);
    std::string data(static_cast<std::size_t>(size), '\0');
    // In pieces, so that progress and Ctrl-C are seen between them.
    for (long at = 0; at < size; at += kReadChunk) {
      const long n = std::min(kReadChunk, size - at);
      unsigned char* into = reinterpret_cast<unsigned char*>(&data[static_cast<std::size_t>(at)]);
      Run("reading the flash at " + Hex(static_cast<unsigned long>(at)), [&](DorvakCam_Camera* cam) {
        return DorvakCam_CamReadFlashRange(cam, at, into, n, nullptr, nullptr);
      });
      progress.Report(static_cast<double>(at + n) / static_cast<double>(size));
    }
    return py::bytes(data);
  }

  py::object Burn(const py::object& image_obj, const py::object& full_check_obj, const py::object& progress_obj,
                  const py::object& backup, const py::object& force, const py::object& new_serial,
                  const py::object& keep_serial, const py::object& wait, const py::object& adopt,
                  const py::object& detach) {
    return WriteImage("burning the firmware", DorvakCam_ServiceBurn, image_obj, full_check_obj, progress_obj, backup,
                      force, new_serial, keep_serial, wait, adopt, detach);
  }

  py::object Restore(const py::object& image_obj, const py::object& full_check_obj, const py::object& progress_obj,
                     const py::object& backup, const py::object& force, const py::object& new_serial,
                     const py::object& keep_serial, const py::object& wait, const py::object& adopt,
                     const py::object& detach) {
    return WriteImage("restoring the backup", DorvakCam_ServiceRestore, image_obj, full_check_obj, progress_obj,
                      backup, force, new_serial, keep_serial, wait, adopt, detach);
  }

  py::object SetStrings(const py::object& serial, const py::object& product, const py::object& manufacturer,
                        const py::object& backup, const py::object& force, const py::object& wait,
                        const py::object& adopt, const py::object& detach) {
    struct Item {
      const char* name;
      const py::object& value;
      DORVAKCAM_PARAM_STRING which;
    };
    const Item items[] = {
        {"serial", serial, DPS_SerialNumber},
        {"product", product, DPS_Product},
        {"manufacturer", manufacturer, DPS_Manufacturer},
    };
    ChangeParamInfo change = {};
    std::vector<std::string> texts;
    texts.reserve(3);
    for (const Item& item : items) {
      if (item.value.is_none()) continue;
      const std::string text = Text(item.value, item.name);
      if (text.size() > DORVAKCAM_PARAM_STRING_MAX) {
        throw py::value_error(std::string(item.name) + " has more than 31 characters");
      }
      for (unsigned char c : text) {
        if (c < 0x20 || c > 0x7E) throw py::value_error(std::string(item.name) + " must be printable ASCII");
      }
      texts.push_back(text);
      DorvakCam_SetChangeString(&change, item.which, reinterpret_cast<BYTE*>(texts.back().data()),
                                static_cast<unsigned>(texts.back().size()));
    }
    if (texts.empty()) throw py::value_error("nothing to change: give serial, product or manufacturer");
    const ServiceArgs args = ParseServiceArgs(backup, force, wait, adopt, detach);
    Progress progress{py::none()};
    return Serviced("rewriting the descriptor strings", progress, args,
                    [&](DorvakCam_Camera* cam, const DorvakCam_ServiceOptions* o, DorvakCam_ServiceReport* r) {
                      return DorvakCam_ServiceSetStrings(cam, &change, o, r);
                    });
  }

  int ReadRegister(const py::object& addr) {
    const unsigned short a = Register(addr);
    unsigned char value = 0;
    Run("reading register " + Hex(a), [&](DorvakCam_Camera* cam) { return DorvakCam_CamAsicRegisterRead(cam, a, &value, 1); });
    return value;
  }

  void WriteRegister(const py::object& addr, const py::object& value) {
    const unsigned short a = Register(addr);
    const long long v = Integer(value, "value", LLONG_MIN, LLONG_MAX);
    if (v < 0 || v > 0xFF) throw py::value_error("a register value lies in 0 .. 0xFF");
    unsigned char byte = static_cast<unsigned char>(v);
    Run("writing register " + Hex(a), [&](DorvakCam_Camera* cam) { return DorvakCam_CamAsicRegisterWrite(cam, a, &byte, 1); });
  }

 private:
  using DescriptorRead = BOOL (*)(DorvakCam_Camera*, unsigned char*, long);

  // A descriptor slot holds at most 31 characters; the buffer is larger and
  // zero-filled, and the text ends at its first zero byte.
  static std::optional<std::string> ReadDescriptorOn(DorvakCam_Camera* cam, DescriptorRead read) {
    unsigned char text[65] = {};
    if (!read(cam, text, 64)) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(text));
  }

  // At opening, before another thread can have the object.
  std::optional<std::string> ReadDescriptor(DescriptorRead read) {
    Released release;
    return ReadDescriptorOn(cam_, read);
  }

  static std::string Hex(unsigned long value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%04lX", value);
    return text;
  }

  static unsigned short Register(const py::object& addr) {
    const long long a = Integer(addr, "addr", LLONG_MIN, LLONG_MAX);
    if (a < 0 || a > 0xFFFF) throw py::value_error("a register address lies in 0 .. 0xFFFF");
    return static_cast<unsigned short>(a);
  }

  // Runs `call` on the camera with the interpreter lock released and the
  // camera's lock held; raises dorvakcam.Error with the camera's error
  // when it returns 0, naming `what`.
  template <class F>
  void Run(const std::string& what, F&& call) {
    Progress none{py::none()};
    RunKeeping(none, what, std::forward<F>(call));
  }

  // The same for an SDK procedure that reports progress to `progress`:
  // what its callback raised comes after the procedure's own failure.
  template <class F>
  void RunKeeping(Progress& progress, const std::string& what, F&& call) {
    if (closed_) throw py::value_error("the camera is closed");
    RefuseOnOwnCallback();
    bool ok = false, closed = false;
    DorvakCam_Error error = {};
    {
      Released release;
      std::lock_guard<std::mutex> lock(mutex_);
      const Caller inside(caller_);
      if (cam_ == nullptr) {
        closed = true;
      } else {
        ok = call(cam_) != 0;
        if (!ok) error = DorvakCam_CamGetError(cam_);
      }
    }
    if (closed) throw py::value_error("the camera is closed");
    if (!ok) {
      // A KeyboardInterrupt during a failed procedure is still raised.
      if (progress.Kept()) progress.RaiseKept();
      RaiseFailed(what, error, who_);
    }
    progress.RaiseKept();
  }

  using ImageWrite = int (*)(DorvakCam_Camera*, const unsigned char*, long, const DorvakCam_ServiceOptions*,
                             DorvakCam_ServiceReport*);

  // burn and restore: the image checked for its shape here (what no camera
  // takes is a ValueError), then the serviced write.
  py::object WriteImage(const std::string& what, ImageWrite write, const py::object& image_obj,
                        const py::object& full_check_obj, const py::object& progress_obj, const py::object& backup,
                        const py::object& force, const py::object& new_serial, const py::object& keep_serial,
                        const py::object& wait, const py::object& adopt, const py::object& detach) {
    if (!py::isinstance<py::bytes>(image_obj) && !py::isinstance<py::bytearray>(image_obj) &&
        !py::isinstance<py::memoryview>(image_obj)) {
      throw py::type_error("image must be bytes, bytearray or memoryview, not " + TypeName(image_obj));
    }
    ServiceArgs args = ParseServiceArgs(backup, force, wait, adopt, detach);
    ParseSerialArgs(new_serial, keep_serial, &args);
    args.fullCheck = Flag(full_check_obj, "full_check");
    Progress progress(Callback(progress_obj, "progress"));
    std::string image = py::module_::import("builtins").attr("bytes")(image_obj).cast<std::string>();
    const long size = static_cast<long>(image.size());
    if (size % 8 != 0 || size < kMinImage || size > kFlashWindow) {
      throw py::value_error("a firmware image is a whole number of 8-byte pieces, 0x168 .. 0x40000 bytes; "
                            "this one has " + std::to_string(size));
    }
    return Serviced(what, progress, args,
                    [&](DorvakCam_Camera* cam, const DorvakCam_ServiceOptions* o, DorvakCam_ServiceReport* r) {
                      return write(cam, reinterpret_cast<const unsigned char*>(image.data()), size, o, r);
                    });
  }

  // Runs a serviced write with the interpreter lock released and the
  // camera's lock held.  Returns the backup's path (None without one);
  // raises dorvakcam.Error with the report when it did not succeed, or
  // KeyboardInterrupt (with the report's attributes) after Ctrl-C.
  template <class F>
  py::object Serviced(const std::string& what, Progress& progress, const ServiceArgs& args, F&& call) {
    if (closed_) throw py::value_error("the camera is closed");
    RefuseOnOwnCallback();
    const DorvakCam_ServiceOptions o = ServiceOptions(args, &progress);
    auto r = std::make_unique<DorvakCam_ServiceReport>();
    bool closed = false;
    {
      Released release;
      std::lock_guard<std::mutex> lock(mutex_);
      const Caller inside(caller_);
      if (cam_ == nullptr) closed = true;
      else call(cam_, &o, r.get());
    }
    if (closed) throw py::value_error("the camera is closed");
    // What the callback raised stopped the write after its current step:
    // raised now, as the cause of the write's own account.
    if (progress.Kept() && !progress.KeptMatches(PyExc_KeyboardInterrupt)) {
      std::optional<py::error_already_set> kept = progress.TakeKept();
      RaiseFromCallback(what, *r, *kept);
    }
    if (r->outcome == DSO_Done) {
      progress.RaiseKept();
      return TextOrNone(r->backup);
    }
    if (r->outcome == DSO_Cancelled) {
      std::optional<py::error_already_set> kept = progress.TakeKept();
      py::object stop = py::reinterpret_borrow<py::object>(PyExc_KeyboardInterrupt)(
          what + " on " + Describe(who_) + " stopped by Ctrl-C: " + r->message);
      SetReport(stop, r.get());
      PyErr_SetObject(PyExc_KeyboardInterrupt, stop.ptr());
      throw py::error_already_set();
    }
    progress.TakeKept();  // the failure is what is raised
    DorvakCam_Error error = r->error;
    if (r->outcome == DSO_Failed) {
      Raise(what + " failed on " + Describe(who_) + ": " + Words(error) + "; " + r->message, error, who_, r.get());
    }
    if (error.failure == DCF_None) {
      // Refused before anything reached the camera; a flash the SDK cannot
      // program has the SDK's own code.
      error = {r->refusal == DSR_Flash ? EC_UnKnowSerialFlashType : EC_UnKnow,
               r->refusal == DSR_Flash ? DCF_Camera : DCF_Refused, 0};
    }
    Raise(what + (r->outcome == DSO_Busy ? " waits for another process on " : " refused on ") + Describe(who_) +
              ": " + r->message,
          error, who_, r.get());
  }

  SERIAL_FLASH_TYPE FlashFamily() {
    SERIAL_FLASH_TYPE sft = SFT_UNKNOW;
    Run("identifying the flash", [&](DorvakCam_Camera* cam) { return DorvakCam_CamGetSerialFlashType(cam, &sft); });
    // The SDK's own code for this refusal, which its burners would store.
    if (sft == SFT_UNKNOW) {
      RaiseFailed("identifying the flash", {EC_UnKnowSerialFlashType, DCF_Camera, 0}, who_);
    }
    return sft;
  }

  // A callback of a call (progress, a logging handler) runs on the thread
  // that holds the camera: a call of the camera from it would wait for
  // itself for ever.  It is refused with the reason instead; raised from a
  // progress callback, that stops the write after its current step.
  void RefuseOnOwnCallback() const {
    if (caller_.load() == std::this_thread::get_id())
      throw std::runtime_error("the camera is in the middle of a call on this thread: a callback of that call (a "
                               "progress callback of burn() or restore(), a logging handler) cannot use "
                               "the camera it reports on");
  }
  // The thread inside a call while the call holds the camera.
  class Caller {
   public:
    explicit Caller(std::atomic<std::thread::id>& caller) : caller_(caller) { caller_ = std::this_thread::get_id(); }
    ~Caller() { caller_ = std::thread::id(); }
    Caller(const Caller&) = delete;
    Caller& operator=(const Caller&) = delete;

   private:
    std::atomic<std::thread::id>& caller_;
  };

  // What a progress callback raised, chained to the write's own account:
  // dorvakcam.Error with the report (outcome, flash, restore_command).
  [[noreturn]] void RaiseFromCallback(const std::string& what, const DorvakCam_ServiceReport& r,
                                      py::error_already_set& kept) {
    const py::object cause = kept.value();
    const std::string raised = py::repr(cause).cast<std::string>();
    const std::string account = r.outcome == DSO_Done ? "the write was finished and verified"
                                : r.outcome == DSO_Cancelled ? "the write stopped after its current step; " + std::string(r.message)
                                                             : std::string(r.message);
    Raise(what + " on " + Describe(who_) + ": the progress callback raised " + raised + "; " + account, r.error, who_,
          &r, cause);
  }

  DorvakCam_Camera* cam_;  // null once closed; changed under mutex_
  std::mutex mutex_;       // one call at a time on this camera
  std::atomic<std::thread::id> caller_{};
  DorvakCam_UsbLocation at_ = {};
  Who who_;
  bool closed_ = false;  // guarded by the interpreter lock
};

const std::optional<std::string>* HeldHere(const char* path) {
  if (path[0] == '\0') return nullptr;
  for (const Camera* cam : OpenCameras())
    if (std::strcmp(cam->at().path, path) == 0) return &cam->who().serial;
  return nullptr;
}

// ---------------------------------------------------------------------------
// Opening.

// Whether a camera's serial (its bytes) is the one `wanted` names: the same
// bytes (bytes given), or as str its text as cameras() gives it, the form
// the tools show, or the text whose UTF-8 bytes it holds.
bool SerialMatches(const std::optional<std::string>& bytes, const py::object& wanted) {
  if (!bytes) return false;
  if (py::isinstance<py::bytes>(wanted)) return *bytes == wanted.cast<std::string>();
  return TextOf(bytes).equal(wanted) || quilm_tools::DeviceTextMatches(*bytes, wanted.cast<std::string>());
}

// What the cameras that could not be asked say, for a message about a
// camera that was not found: "; 1 more could not be asked: busy at 1-3".
std::string Unasked(const std::vector<CameraInfo>& cameras) {
  std::string text;
  int n = 0;
  for (const CameraInfo& c : cameras) {
    if (c.usable()) continue;
    text += (n++ == 0 ? "" : "; ") + std::string("USB path ") + c.at.path + ": " + c.ReasonText();
  }
  return n == 0 ? "" : " (" + std::to_string(n) + " could not be asked: " + text + ")";
}

std::unique_ptr<Camera> OpenMatch(const DorvakCam_Match& match, const Who& who) {
  DorvakCam_Camera* cam = nullptr;
  DorvakCam_Error error = {};
  {
    Released release;
    DorvakCam_Open(&match, &cam, &error);
  }
  if (cam == nullptr) {
    const std::string what = match.by == DCM_Index ? "camera " + std::to_string(match.index) : Describe(who);
    // A camera this process holds cannot be opened a second time.
    const bool here = match.by == DCM_Path && HeldHere(match.path) != nullptr;
    Raise("cannot open " + what + " of " + match.vidpid + ": " + (here ? kHeldHere : Words(error)), error, who);
  }
  return std::make_unique<Camera>(cam);
}

// The camera of the listing `serial` names (see SerialMatches), opened at
// its USB path and checked to carry that serial number.
std::unique_ptr<Camera> OpenBySerial(const VidPid& ids, const py::object& serial) {
  if (!py::isinstance<py::str>(serial) && !py::isinstance<py::bytes>(serial)) {
    throw py::type_error("serial must be a str or bytes, not " + TypeName(serial));
  }
  const std::vector<CameraInfo> cameras = List(ids);
  std::vector<const CameraInfo*> matching;
  for (const CameraInfo& c : cameras)
    if (SerialMatches(c.serial, serial)) matching.push_back(&c);
  const std::string shown = quilm_tools::EscapeDeviceText(serial.cast<std::string>());
  Who wanted;
  wanted.serial = serial.cast<std::string>();
  if (matching.empty()) {
    Raise("no camera of " + ids.text + " has the serial number '" + shown + "'" + Unasked(cameras),
          {EC_NoFindDevice, DCF_NotFound, 0}, wanted);
  }
  if (matching.size() > 1) {
    Raise(std::to_string(matching.size()) + " cameras of " + ids.text + " match the serial number '" + shown +
              "': give it as bytes, or open by path",
          {EC_UnKnow, DCF_Ambiguous, 0}, wanted);
  }
  const CameraInfo& chosen = *matching.front();
  DorvakCam_Match match = {};
  match.vidpid = ids.text.c_str();
  Who who;
  who.serial = chosen.serial;
  who.path = chosen.at.path;
  who.known = true;
  if (chosen.at.path[0] != '\0') {
    match.by = DCM_Path;
    match.path = chosen.at.path;
  } else {  // libusb cannot tell the ports: by the bytes themselves
    match.by = DCM_Serial;
    match.serial = chosen.serial->c_str();
  }
  std::unique_ptr<Camera> cam = OpenMatch(match, who);
  // Another camera plugged in at that port since the listing.
  if (cam->who().serial != chosen.serial) {
    Raise("the camera at USB path " + who.path + " changed while it was being opened; try again",
          {EC_NoFindDevice, DCF_NotFound, 0}, cam->who());
  }
  return cam;
}

// The first camera of the listing that can be opened.
std::unique_ptr<Camera> OpenFirst(const VidPid& ids) {
  const std::vector<CameraInfo> cameras = List(ids);
  for (const CameraInfo& c : cameras) {
    if (!c.usable()) continue;
    DorvakCam_Match match = {};
    match.vidpid = ids.text.c_str();
    match.by = DCM_Path;
    match.path = c.at.path;
    Who who;
    who.path = c.at.path;
    if (c.at.path[0] == '\0') {
      match.by = DCM_Index;
      match.index = static_cast<unsigned>(c.index);
    }
    return OpenMatch(match, who);
  }
  Raise(cameras.empty() ? "no camera of " + ids.text + " is attached"
                        : "no camera of " + ids.text + " can be opened" + Unasked(cameras),
        {EC_NoFindDevice, DCF_NotFound, 0}, Who{});
}

std::unique_ptr<Camera> Open(const py::object& serial, const py::object& path, const py::object& index,
                             const py::object& vidpid) {
  const int given = !serial.is_none() + !path.is_none() + !index.is_none();
  if (given > 1) throw py::value_error("give one of serial, path and index");
  const VidPid ids = ParseVidPid(vidpid);
  if (!serial.is_none()) return OpenBySerial(ids, serial);
  DorvakCam_Match match = {};
  match.vidpid = ids.text.c_str();
  Who who;
  std::string path_text;
  if (!path.is_none()) {
    path_text = Text(path, "path");
    match.by = DCM_Path;
    match.path = path_text.c_str();
    who.path = path_text;
    return OpenMatch(match, who);
  }
  if (!index.is_none()) {
    const long long i = Integer(index, "index", 0, INT_MAX);
    match.by = DCM_Index;
    match.index = static_cast<unsigned>(i);
    return OpenMatch(match, who);
  }
  return OpenFirst(ids);
}

// ---------------------------------------------------------------------------
// SDK console lines to the logger "dorvakcam".

void ToLogger(int stream, const char* line, void*) {
  std::string text = line ? line : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (OtherThreadAtExit()) return;
  py::gil_scoped_acquire gil;
  try {
    // Standard error carries the failures, standard output the rest.
    py::module_::import("logging").attr("getLogger")("dorvakcam").attr("log")(stream == 2 ? 30 : 20, "%s", text);
  } catch (py::error_already_set& e) {
    e.discard_as_unraisable("dorvakcam log handler");
  }
}
void RouteLinesToLogging() { DorvakCam_SetLogHandler(&ToLogger, nullptr); }

// Closes every camera still open (at exit).
void CloseAll() {
  g_exit_thread = std::this_thread::get_id();
  g_exiting = true;
  const std::set<Camera*> open = OpenCameras();
  for (Camera* cam : open) cam->Close();
}

}  // namespace

PYBIND11_MODULE(dorvakcam, m) {
  py::options options;
  options.disable_function_signatures();  // each docstring starts with its own (arguments.h)
  m.doc() = "The camera SDK: cameras, information, flash, firmware, descriptor strings, registers";
  m.attr("__version__") = DORVAK_VERSION;
  dorvak_python::TranslateCastErrors();
  error_type = PyErr_NewExceptionWithDoc(
      "dorvakcam.Error",
      "A camera operation failed, with the camera's own error: `code` and `code_name` (the SDK's error code; "
      "0 and None when it stored none), `failure` (why: 'usb', 'camera', 'refused', 'not_found', 'ambiguous', "
      "'no_memory', 'streaming'), `usb_error` and `usb_error_name` (libusb's error, 0 and None without one), and "
      "the camera: "
      "`serial` and `path` (None where not known); after burn, restore or set_strings the servicing layer's "
      "report: `outcome` ('refused', 'busy', 'failed', 'cancelled'), `refusal` (why it was refused: 'image', "
      "'identity', 'short-image', 'damaged-table', 'flash', 'backup', 'record', 'lock', 'request', 'unrecognised', "
      "'unfinished', 'streaming'), `flash` (what it holds now: 'unchanged', "
      "'partial', 'differs', 'unverified'), `backup`, `first_backup` (the file that holds the camera as it was "
      "before the first attempt), `restore_command` and `record` (the record of the unfinished write, which "
      "adopt= of a retry names; None where there is none)",
      PyExc_RuntimeError, nullptr);
  if (error_type == nullptr) throw py::error_already_set();
  m.attr("Error") = py::reinterpret_borrow<py::object>(error_type);
  RouteLinesToLogging();

  py::class_<CameraInfo>(m, "CameraInfo", "An attached camera, as cameras() found it")
      .def_readonly("index", &CameraInfo::index, "Its place in the listing, counting from 0: what open(index=) takes")
      .def_property_readonly(
          "bus", [](const CameraInfo& c) { return c.at.bus; }, "USB bus number")
      .def_property_readonly(
          "address", [](const CameraInfo& c) { return c.at.address; }, "USB device address (new at every plugging)")
      .def_property_readonly(
          "path", [](const CameraInfo& c) { return std::string(c.at.path); },
          "USB path: bus and port chain ('1-2', '3-1.4'), the same after plugging into the same port again; what "
          "open(path=) takes ('' when libusb cannot tell the ports)")
      .def_property_readonly("status", &CameraInfo::Status,
                             "'ok' (it can be opened), 'busy' (another program or another open camera object holds "
                             "it), 'access_denied', 'unplugged', 'io_error' or 'no_answer' (it did not answer as a "
                             "camera)")
      .def_property_readonly("reason", &CameraInfo::Reason,
                             "Why it cannot be opened, in words (libusb's error and what it means); None when it can")
      .def_property_readonly(
          "serial", [](const CameraInfo& c) { return TextOf(c.serial); },
          "The serial number as str (UTF-8; a byte that is not UTF-8 becomes \\xNN, Python's "
          "'backslashreplace'), None when it cannot be read (the camera cannot be opened)")
      .def_property_readonly(
          "serial_bytes", [](const CameraInfo& c) { return BytesOf(c.serial); },
          "The serial number's bytes as the camera holds them, None when unreadable")
      .def("__repr__", [](const CameraInfo& c) {
        // Control characters and bytes that are not UTF-8 shown as \xNN,
        // as the tools show them: printing a camera never sends the
        // terminal an escape sequence.
        return "CameraInfo(index=" + std::to_string(c.index) + ", path=" + Quoted(std::string(c.at.path)) +
               ", bus=" + std::to_string(c.at.bus) + ", address=" + std::to_string(c.at.address) +
               ", serial=" + Quoted(c.serial) + ", status='" + c.Status() + "')";
      }, DORVAK_SIGNATURE("__repr__(self)"));

  m.def("cameras", &Cameras, py::arg("vidpid") = kDefaultVidPid,
        DORVAK_SIGNATURE("cameras(vidpid='4e7a91c3')")
        "Every attached camera of the identifier (vendor then product, 8 hexadecimal digits), as the SDK lists "
        "them, busy and inaccessible ones included: index, path, bus, address, serial (str, 'backslashreplace' "
        "for bytes that are not UTF-8), serial_bytes, status and reason. Each camera that can be is opened for a "
        "moment to read its serial number; a camera open in this process is listed as busy");

  py::class_<Camera>(m, "Camera",
                     "An open camera; use it in a with statement. Several may be open at once; each serves one "
                     "call at a time, and releases the interpreter lock while it works")
      .def_property_readonly(
          "serial", [](const Camera& c) { return TextOf(c.who().serial); },
          "The serial number read when it was opened (str, 'backslashreplace'), None when unreadable")
      .def_property_readonly(
          "serial_bytes", [](const Camera& c) { return BytesOf(c.who().serial); },
          "The serial number's bytes, None when unreadable")
      .def_property_readonly(
          "path", [](const Camera& c) { return std::string(c.at().path); },
          "USB path (bus and port chain, '1-2'): what open(path=) takes")
      .def_property_readonly(
          "bus", [](const Camera& c) { return c.at().bus; }, "USB bus number")
      .def_property_readonly(
          "address", [](const Camera& c) { return c.at().address; }, "USB device address")
      .def_property_readonly("closed", &Camera::closed, "Whether close() was called")
      .def("__repr__", &Camera::Repr, DORVAK_SIGNATURE("__repr__(self)"))
      .def("__enter__", [](Camera& c) -> Camera& { return c; }, py::return_value_policy::reference,
           DORVAK_SIGNATURE("__enter__(self)"))
      .def("__exit__", [](Camera& c, const py::object&, const py::object&, const py::object&) { c.Close(); },
           py::arg("exc_type"), py::arg("exc"), py::arg("traceback"),
           DORVAK_SIGNATURE("__exit__(self, exc_type, exc, traceback)") "Closes the camera")
      .def("close", &Camera::Close,
           DORVAK_SIGNATURE("close(self)")
           "Gives the camera back (its kernel driver attached again); closing twice is harmless")
      .def("info", &Camera::Info,
           DORVAK_SIGNATURE("info(self)")
           "USB path, bus and address, chip, ROM model, version and size in bytes, flash family, firmware "
           "version, identifiers and descriptor strings (None where a field cannot be read). Descriptor strings "
           "(serial, product, manufacturer, string3, interface) are str decoded with 'backslashreplace', with "
           "their bytes beside them (serial_bytes, ...)")
      .def("read_flash", &Camera::ReadFlash, py::arg("size"), py::arg("progress") = py::none(),
           DORVAK_SIGNATURE("read_flash(self, size, progress=None)")
           "The first `size` bytes of the flash; progress gets a float 0 .. 1 after every 4 KiB, and Ctrl-C "
           "stops the read there")
      .def("burn", &Camera::Burn, py::arg("image"), py::arg("full_check") = true, py::arg("progress") = py::none(),
           py::kw_only(), py::arg("backup") = py::none(), py::arg("force") = false, py::arg("new_serial") = py::none(),
           py::arg("keep_serial") = false, py::arg("wait") = true, py::arg("adopt") = py::none(),
           py::arg("detach_while_streaming") = false,
           DORVAK_SIGNATURE("burn(self, image, full_check=True, progress=None, *, backup=None, force=False, "
                            "new_serial=None, keep_serial=False, wait=True, adopt=None, "
                            "detach_while_streaming=False)")
           "Burns a whole firmware image as dorvakctl burn does: holds the camera's writer lock (wait=False "
           "raises instead of waiting for another process), checks the image for this camera (force=True "
           "overrides a table that does not fit, another serial number, or firmware the erase would lose; "
           "keep_serial=True keeps the camera's serial number, new_serial gives another), keeps a backup of "
           "the flash (backup=None: a new file in the backup folder, a path: that new file, False: none), "
           "then erases, writes and verifies (every byte with full_check); progress gets a float 0 .. 1. "
           "Returns the backup's path (None without one). Raises dorvakcam.Error with the report (outcome, "
           "flash, backup, first_backup, restore_command, record); Ctrl-C stops after the current step and raises "
           "KeyboardInterrupt with the same attributes; an exception of the progress callback stops it after the "
           "current step too and is raised as the __cause__ of that dorvakcam.Error.  adopt: the record of an "
           "unfinished write that is this camera's (or 'none'), where the camera cannot be told apart from other "
           "records' cameras (refusal 'unrecognised' lists them).  A camera that another program streams from "
           "is refused (refusal 'streaming'): writing its flash detaches its video driver, which ends the stream; "
           "detach_while_streaming=True writes all the same")
      .def("restore", &Camera::Restore, py::arg("image"), py::arg("full_check") = true,
           py::arg("progress") = py::none(), py::kw_only(), py::arg("backup") = py::none(), py::arg("force") = false,
           py::arg("new_serial") = py::none(), py::arg("keep_serial") = false, py::arg("wait") = true,
           py::arg("adopt") = py::none(), py::arg("detach_while_streaming") = false,
           DORVAK_SIGNATURE("restore(self, image, full_check=True, progress=None, *, backup=None, force=False, "
                            "new_serial=None, keep_serial=False, wait=True, adopt=None, "
                            "detach_while_streaming=False)")
           "Puts a backup back as dorvakctl restore does: a backup of the parameter region (from "
           "set_strings) rewrites only that region, any other is burnt as by burn(); a backup of another "
           "camera (another serial number) is refused unless force or new_serial. Options, result and "
           "errors as burn()")
      .def("set_strings", &Camera::SetStrings, py::kw_only(), py::arg("serial") = py::none(),
           py::arg("product") = py::none(), py::arg("manufacturer") = py::none(), py::arg("backup") = py::none(),
           py::arg("force") = false, py::arg("wait") = true, py::arg("adopt") = py::none(),
           py::arg("detach_while_streaming") = false,
           DORVAK_SIGNATURE("set_strings(self, *, serial=None, product=None, manufacturer=None, backup=None, "
                            "force=False, wait=True, adopt=None, detach_while_streaming=False)")
           "Rewrites descriptor strings in the firmware's parameter table as dorvakctl set-strings does: the "
           "writer lock (wait), the table read and checked (a damaged one is refused unless force), a backup "
           "of the parameter region (backup as for burn()), then the region rewritten and read back. Returns "
           "the backup's path (None without one); errors as burn()")
      .def("read_register", &Camera::ReadRegister, py::arg("addr"),
           DORVAK_SIGNATURE("read_register(self, addr)") "The byte in ASIC register addr (0 .. 0xFFFF)")
      .def("write_register", &Camera::WriteRegister, py::arg("addr"), py::arg("value"),
           DORVAK_SIGNATURE("write_register(self, addr, value)")
           "Writes the byte value (0 .. 0xFF) to ASIC register addr (0 .. 0xFFFF)");

  m.def("open", &Open, py::kw_only(), py::arg("serial") = py::none(), py::arg("path") = py::none(),
        py::arg("index") = py::none(), py::arg("vidpid") = kDefaultVidPid,
        DORVAK_SIGNATURE("open(*, serial=None, path=None, index=None, vidpid='4e7a91c3')")
        "Opens one camera: by serial number (str as cameras() gives it or as the tools show it, or bytes), by "
        "USB path ('1-2', as cameras() gives it) or by index in cameras(); without any, the first camera that "
        "can be opened. Several cameras may be open at once; a camera already open (here or in another "
        "program) is busy and raises Error");

  // A camera left open is given back at exit (its kernel driver attached again).
  py::module_::import("atexit").attr("register")(py::cpp_function([] { CloseAll(); }));
#ifdef DORVAK_PYTHON_STREAM
  // The live path: pairs registered as they arrive (stream_module.cpp).
  dorvak_python::RegisterStream(m);
#endif
}
