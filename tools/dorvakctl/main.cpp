// dorvakctl: the camera SDK from a shell.
//
//   dorvakctl list                       every camera with bus, address and serial number (or why it cannot be used)
//   dorvakctl info                       chip, ROM, flash, firmware version, descriptor strings
//   dorvakctl read FILE [--size N]       flash to FILE (alias: export)
//   dorvakctl burn FILE                  erase, write and verify an image, after a backup
//   dorvakctl restore BACKUP             burn a backup back
//   dorvakctl verify FILE                compare the flash with FILE
//   dorvakctl set-strings --new-serial S rewrite the parameter table's identity, after a backup
//
// Each camera is a camera object of the SDK; the writes (burn, restore,
// set-strings) go through its servicing layer (DorvakService.h), which owns
// every rule of a write: the writer lock, the checks, the backup, the record
// of an unfinished write, the verification.  This tool chooses the camera,
// shows progress and says what happened.
//
// Human output goes to standard output; progress and errors to standard
// error.  The SDK's own console lines never reach either (they go to
// standard error with --verbose), so scripts can read what this tool prints
// and progress bars stay whole.  Text read from a camera is shown escaped
// (device_text.h), numbers on the command line are read as every tool reads
// them (numbers.h), and --serial always chooses the camera.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "DorvakCamera.h"
#include "DorvakService.h"
#include "camera.h"
#include "camera_messages.h"
#include "device_text.h"
#include "files.h"
#include "help_format.h"
#include "image_check.h"
#include "numbers.h"
#include "progress_bar.h"

#ifndef DORVAK_VERSION
#define DORVAK_VERSION "unknown"
#endif

namespace {

using namespace dorvakctl;
using quilm_tools::CameraErrorText;
using quilm_tools::EscapeDeviceText;
using quilm_tools::ProgressBar;
using quilm_tools::ProgressStyle;
using Json = nlohmann::ordered_json;

constexpr const char* kProgram = "dorvakctl";

// Exit statuses, for scripts.
enum ExitStatus : int {
  kExitOk = 0,
  kExitCameraFailed = 1,  // an operation failed on the camera; verify: the flash differs
  kExitUsage = 2,         // the command line is wrong, or it does not say which camera
  kExitNoCamera = 3,      // no camera found or opened, or none matches the selection
  kExitBadFile = 4,       // an input file is unreadable or malformed, or the output cannot be written
  kExitBusy = 5,          // --no-wait, and another process is writing to the camera
};
// A write stopped by a signal ends with 128 + the signal's number, as a
// shell reports a process the signal ended.
constexpr int kExitSignalBase = 128;

// Help texts of the footers; help_format.h lays them out (a "Heading:"
// with indented "TERM  text" lines is a list, a section of the manual page).
constexpr const char* kExitStatusHelp =
    "Numbers are decimal, or hexadecimal after 0x (a leading zero is decimal). Text read from a camera is "
    "shown with control characters and bytes that are not UTF-8 as \\xNN.\n"
    "\n"
    "Exit status:\n"
    "  0  done\n"
    "  1  the operation failed on the camera (the message names the camera's error in words), a write was "
    "refused because another program streams from the camera (nothing was written), verify found a "
    "difference, or list could not read a camera that opened\n"
    "  2  wrong command line, or several cameras and none chosen for a write, or records of unfinished writes "
    "that could be the camera's and none chosen with --adopt\n"
    "  3  no camera found or opened (each one's reason follows), or none matches --device, --serial or --path\n"
    "  4  input file unreadable, malformed or refused for the camera (nothing was sent to the camera), or the "
    "output (standard output included) cannot be written\n"
    "  5  --no-wait was given and another process is writing to the camera (nothing was written)\n"
    "  128+N  a write was stopped by signal N (130 SIGINT, 143 SIGTERM, 129 SIGHUP) after its current step; the "
    "message says what the flash holds and the command that puts the backup back";
constexpr const char* kEnvironmentHelp =
    "Environment:\n"
    "  XDG_STATE_HOME  backups go to $XDG_STATE_HOME/dorvakctl/backups, and a write that did not finish is "
    "recorded in $XDG_STATE_HOME/dorvakctl/unfinished, when it is an absolute path\n"
    "  HOME  otherwise to $HOME/.local/state/dorvakctl when it is an absolute path, else to the home folder the "
    "password database gives the user (without one, a write is refused)\n"
    "  XDG_RUNTIME_DIR  the writers' lock files (dorvakcam-USBPATH.lock: one writer per camera) are kept there "
    "when it is an absolute path, otherwise in /run/lock";

constexpr long kMaxFlash = static_cast<long>(kMaxImage);  // what the flash-data transfer reaches
constexpr size_t kMaxStringChars = DORVAKCAM_PARAM_STRING_MAX;  // what a descriptor slot holds

// One line per stage of a flash job ("reading", "writing", ...) with its
// percentage, redrawn in place on a terminal and appended in a log.
constexpr ProgressStyle kStageBar = {40, ProgressStyle::Redraw::kOnTerminal, true, 0};
// The bar's names of the servicing layer's stages, by DORVAKCAM_SERVICE_STAGE.
constexpr const char* kStageNames[] = {"reading", "erasing", "writing", "verifying"};

struct Options {
  std::string vidpid = "4e7a91c3";
  std::optional<int> device;
  std::optional<std::string> select_serial, path;
  bool quiet = false;
  bool verbose = false;
  bool no_wait = false;
  bool detach_while_streaming = false;
  bool json = false;
  bool force = false;
  std::string file;
  long size = kMaxFlash;
  bool fast_check = false;
  bool full_check = false;  // the default; kept for older scripts
  bool keep_serial = false;
  std::optional<std::string> new_serial;  // burn, restore, set-strings
  std::optional<std::string> backup;
  bool no_backup = false;
  std::optional<std::string> adopt;  // burn, restore, set-strings
  // set-strings
  std::optional<std::string> product, manufacturer, string3, interface_;
  std::optional<std::string> vid, pid;
  std::optional<std::string> set_strings_serial;  // the refused old spelling of --new-serial
};

// The tool's own output and messages.  The SDK's console lines never reach
// them directly: they go through its message handler.
FILE* g_out = stdout;
FILE* g_err = stderr;

void Fail(const std::string& text) { std::fprintf(g_err, "%s: %s\n", kProgram, text.c_str()); }
void Say(const std::string& text) { std::fprintf(g_out, "%s\n", text.c_str()); }

// A --json document, indented.  Every text a camera holds is in it in its
// shown form (valid UTF-8); a file name that is not UTF-8 gets U+FFFD for
// its stray bytes rather than break the document.
void SayJson(const Json& doc) { Say(doc.dump(2, ' ', false, Json::error_handler_t::replace)); }

// A text read from a camera in JSON: its shown form under `key` and its
// bytes in hexadecimal under `key`_hex; both null when unreadable.
void AddDeviceText(Json& doc, const std::string& key, const std::optional<std::string>& bytes) {
  doc[key] = bytes ? Json(EscapeDeviceText(*bytes)) : Json(nullptr);
  doc[key + "_hex"] = bytes ? Json(quilm_tools::HexOfBytes(*bytes)) : Json(nullptr);
}

std::string Hex(unsigned long long v) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", v);
  return text;
}

// ---------------------------------------------------------------- signals

// The signal that asked the write in progress to stop (0: none).  The
// servicing layer reads it between its steps.
volatile sig_atomic_t g_stop = 0;

void AskToStop(int signal_number) { g_stop = signal_number; }

const char* SignalName(int signal_number) {
  switch (signal_number) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "a signal";
  }
}

// While a write runs, SIGINT, SIGTERM and SIGHUP ask it to stop after its
// current step instead of ending the tool in the middle of it.
class StopSignals {
 public:
  StopSignals() {
    struct sigaction ask = {};
    ask.sa_handler = AskToStop;
    sigemptyset(&ask.sa_mask);
    ask.sa_flags = 0;  // no SA_RESTART: a wait for another writer wakes up
    for (size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &ask, &saved_[i]);
  }
  ~StopSignals() {
    for (size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &saved_[i], nullptr);
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
  struct sigaction saved_[std::size(kSignals)] = {};
};

int StoppedStatus() { return kExitSignalBase + (g_stop != 0 ? g_stop : SIGINT); }

// ------------------------------------------------------------------ files

std::optional<std::vector<uint8_t>> ReadInput(const std::string& path) {
  std::string why;
  std::optional<std::vector<uint8_t>> bytes = ReadInputFile(path, kMaxImage, &why);
  if (!bytes) Fail(path + ": " + why + "; nothing was sent to the camera");
  return bytes;
}

bool WriteOutput(const std::string& path, const std::vector<uint8_t>& bytes, bool force) {
  std::string why;
  if (WriteOutputFile(path, bytes, force, &why)) return true;
  Fail("cannot write " + path + ": " + why);
  return false;
}

// ---------------------------------------------------------------- cameras

// A text read from a camera (nullopt: unreadable), as the tool shows it.
std::string Shown(const std::optional<std::string>& bytes) { return bytes ? EscapeDeviceText(*bytes) : "(unreadable)"; }

// Where a camera is attached, as --json documents say it: "path" is its
// bus and address as --path has always taken them (scripts read it), and
// "usb_path" its bus and port chain (null when libusb cannot tell it).
void AddLocation(Json& doc, const UsbLocation& at) {
  doc["bus"] = at.bus;
  doc["address"] = at.address;
  doc["path"] = std::to_string(at.bus) + "-" + std::to_string(at.address);
  doc["usb_path"] = at.path.empty() ? Json(nullptr) : Json(at.path);
}

std::string FoundLine(const FoundCamera& c) {
  if (c.index < 0) return "camera -: " + LocationText(c.at) + ", cannot be used: " + c.reason;
  return "camera " + std::to_string(c.index) + ": " + LocationText(c.at) + ", serial " + Shown(c.serial);
}

// Every camera seen, one line each, for a message that asks to choose.
std::string CameraListing(const std::vector<FoundCamera>& found) {
  std::string text;
  for (const FoundCamera& c : found) text += "\n  " + FoundLine(c);
  return text;
}

bool Selected(const Options& o) { return o.device || o.select_serial || o.path; }

// Why the options name no camera: the lines to say and the exit status.
struct NoChoice {
  int status = kExitNoCamera;
  std::vector<std::string> lines;
};

// The camera that --device, --serial and --path name among `found` (each
// given one must match it).  Without any, the only camera; a command that
// writes refuses to guess among several.  A write may choose a camera
// another program holds (it waits for it); a read may not.
const FoundCamera* Choose(const Options& o, UsbIds ids, const std::vector<FoundCamera>& found, bool writes,
                          NoChoice* no) {
  const auto usable = std::count_if(found.begin(), found.end(), [](const FoundCamera& c) { return c.index >= 0; });
  if (found.empty()) {
    no->lines = {"no camera " + FormatIds(ids) + " found"};
    return nullptr;
  }
  if (usable == 0 && !(writes && o.path)) {
    no->lines = {"no camera " + FormatIds(ids) + " could be opened"};
    for (const FoundCamera& c : found)
      no->lines.push_back("cannot open the camera on " + LocationText(c.at) + ": " + c.reason);
    return nullptr;
  }
  if (!Selected(o) && writes && found.size() > 1) {
    no->status = kExitUsage;
    no->lines = {std::to_string(found.size()) + " cameras " + FormatIds(ids) +
                 " are attached; choose one with --serial SN, --path PATH or --device N:" + CameraListing(found)};
    return nullptr;
  }
  if (o.device && *o.device >= usable) {
    no->lines = {"there is no camera " + std::to_string(*o.device) + ": " + std::to_string(usable) + " camera(s) " +
                 FormatIds(ids) + " found"};
    return nullptr;
  }
  std::vector<const FoundCamera*> candidates;
  for (const FoundCamera& c : found) {
    const bool named = o.path && PathNames(*o.path, c.at);
    if (c.index < 0 && !named) continue;
    if (o.device && c.index != *o.device) continue;
    if (o.path && !named) continue;
    // The serial as list shows it, or its bytes.
    if (o.select_serial && !(c.serial && quilm_tools::DeviceTextMatches(*c.serial, *o.select_serial))) continue;
    candidates.push_back(&c);
  }
  if (!Selected(o) && !candidates.empty()) candidates.resize(1);  // a command that only reads: the first camera
  if (candidates.empty()) {
    no->lines = {"no camera " + FormatIds(ids) + " matches the selection; the cameras are:" + CameraListing(found)};
    return nullptr;
  }
  if (candidates.size() > 1) {
    no->status = kExitUsage;
    no->lines = {std::to_string(candidates.size()) + " cameras match the selection" +
                 (o.path ? " (--path " + *o.path + " is the USB path of one and the bus and address of another)"
                         : std::string()) +
                 "; choose one with --serial SN, --path usb:PATH (a USB path alone) or --device N:" + CameraListing(found)};
    return nullptr;
  }
  const FoundCamera* c = candidates.front();
  if (c->index < 0 && !(writes && c->busy)) {
    no->lines = {"the camera at " + LocationText(c->at) + " cannot be used: " + c->reason};
    return nullptr;
  }
  return c;
}

// The camera a command works on: chosen, for a write locked, and opened.
// The camera is given back before its lock, so that the next writer, who
// waits for the lock, finds it free.
struct Target {
  FoundCamera found;
  std::unique_ptr<Camera> camera;
  DorvakCam_ServiceLock* lock = nullptr;
  std::optional<std::string> serial;

  ~Target() {
    camera.reset();
    DorvakCam_ServiceUnlock(lock);
  }
  std::string Name() const { return "camera " + std::to_string(found.index); }
  std::string Identity() const {
    return "serial " + Shown(serial) + ", " + LocationText(found.at) + " (" + camera->Arguments() + ")";
  }
};

// Options of the servicing layer's lock calls.
DorvakCam_ServiceOptions LockOptions(const Options& o) {
  DorvakCam_ServiceOptions s;
  DorvakCam_ServiceInitOptions(&s);
  s.noWait = o.no_wait ? 1 : 0;
  s.cancelFlag = &g_stop;
  s.note = [](void*, int, const char* text) { Fail(text); };
  return s;
}

// The exit status of a lock that was not taken, after saying why.
int LockRefused(const DorvakCam_ServiceReport& r) {
  Fail(r.message);
  if (r.outcome == DSO_Busy) return kExitBusy;
  if (r.outcome == DSO_Cancelled) return StoppedStatus();
  return kExitCameraFailed;
}

// Cameras another program holds while a writer of ours has them locked:
// waits until each writer is done (the camera is then free to list).
// true when it waited for one; an exit status when it may not wait.
std::optional<int> WaitForWriters(const Options& o, const std::vector<FoundCamera>& found, bool* waited) {
  *waited = false;
  for (const FoundCamera& c : found) {
    const DorvakCam_UsbLocation at = SdkLocation(c.at);
    if (!c.busy || DorvakCam_ServiceLockHolder(&at) < 0) continue;
    const DorvakCam_ServiceOptions s = LockOptions(o);
    DorvakCam_ServiceLock* lock = nullptr;
    DorvakCam_ServiceReport r;
    if (DorvakCam_ServiceLockCamera(&at, &s, &lock, &r) != DSO_Done) return LockRefused(r);
    DorvakCam_ServiceUnlock(lock);
    *waited = true;
  }
  return std::nullopt;
}

// Lists the cameras and opens the one the options name.  A command that
// writes takes the camera's writer lock first, waiting for another writer
// (the listing is read again afterwards: the camera may have changed
// meanwhile).  On failure the exit status.
std::optional<int> OpenCamera(const Options& o, bool writes, Target* t) {
  const UsbIds ids = *ParseVidPid(o.vidpid);  // checked by the command line
  constexpr int kRounds = 4;
  const FoundCamera* chosen = nullptr;
  std::vector<FoundCamera> found;
  bool writerHeld = false;  // the lock taken in the round before was another writer's until then
  ProbeWait probe;
  for (int round = 0;; ++round) {
    std::string why;
    if (!ListCameras(ids, &found, &why)) {
      Fail(why);
      return kExitNoCamera;
    }
    NoChoice no;
    chosen = Choose(o, ids, found, writes, &no);
    if (chosen == nullptr) {
      bool waited = false;
      if (writes && round < kRounds) {
        if (auto status = WaitForWriters(o, found, &waited)) return status;
      }
      if (waited) continue;
      for (const std::string& line : no.lines) Fail(line);
      return no.status;
    }
    if (!writes) break;
    if (t->lock != nullptr) {
      // Locked in the round before: the same camera again, as it is now.
      if (PathNames(t->found.at.path.empty() ? std::to_string(t->found.at.bus) + "-" +
                                                   std::to_string(t->found.at.address)
                                             : t->found.at.path,
                    chosen->at)) {
        if (chosen->index >= 0) break;
        // Busy still, and not because of a writer of ours.  Another
        // program's listing holds a camera for a moment to see whether it
        // is free: worth a short wait.  A program that keeps holding it is
        // not ended by waiting for the lock.
        if (!writerHeld) {
          if (probe.Again()) {
            --round;  // the same round again, the lock still held
            continue;
          }
          Fail("the camera at " + LocationText(chosen->at) + " cannot be used: " + chosen->reason);
          return kExitNoCamera;
        }
      }
      DorvakCam_ServiceUnlock(t->lock);
      t->lock = nullptr;
      if (round >= kRounds) {
        Fail("the camera the selection names changed while another process wrote to it; nothing was written");
        return kExitNoCamera;
      }
    }
    const DorvakCam_UsbLocation at = SdkLocation(chosen->at);
    const DorvakCam_ServiceOptions s = LockOptions(o);
    DorvakCam_ServiceReport r;
    const bool writerBefore = DorvakCam_ServiceLockHolder(&at) >= 0;  // one whose PID is not known included
    if (DorvakCam_ServiceLockCamera(&at, &s, &t->lock, &r) != DSO_Done) return LockRefused(r);
    t->found = *chosen;
    writerHeld = writerBefore || r.holderPid != 0;
    // Not held by another writer: the listing is as it was.
    if (!writerHeld && chosen->index >= 0 && !chosen->busy) break;
  }
  t->found = *chosen;
  DorvakCam_Error error = {};
  t->camera = Camera::Open(ids, *chosen, &error);
  if (!t->camera) {
    Fail("cannot open the camera on " + LocationText(chosen->at) + ": " + CameraErrorText(error));
    return kExitNoCamera;
  }
  t->serial = t->camera->ReadDescriptor(Descriptor::kSerialNumber);
  return std::nullopt;
}

// Names the camera before its first write.
void Announce(const Target& t, const std::string& what) {
  Say(t.Name() + ": " + t.Identity() + ": " + what);
  std::fflush(g_out);
}

// Reads `size` bytes of flash from address 0, the bar following.
bool ReadFlash(const Target& t, long size, ProgressBar& bar, std::vector<uint8_t>* out) {
  out->assign(static_cast<size_t>(size), 0xFF);
  bar.Show("reading", 0.0);
  const BOOL ok = DorvakCam_CamReadFlashRange(
      t.camera->get(), 0, out->data(), size,
      [](void* self, float progress) { static_cast<ProgressBar*>(self)->Show("reading", progress); }, &bar);
  bar.Finish();
  if (!ok) Fail(t.Name() + ": reading the flash failed: " + CameraErrorText(t.camera->Error()));
  return ok != 0;
}

// ------------------------------------------------------- serviced writes

// What a serviced write shows as it goes: its stages on the bar, the backup
// and the camera it writes to on standard output before the first write,
// the layer's notes on standard error.
struct WriteShow {
  const Target* target;
  ProgressBar* bar;
  std::string what;  // "burning FILE"

  static void Progress(void* self, int stage, double fraction) {
    auto* show = static_cast<WriteShow*>(self);
    if (stage >= 0 && stage < static_cast<int>(std::size(kStageNames))) show->bar->Show(kStageNames[stage], fraction);
  }
  static void Note(void* self, int kind, const char* text) {
    auto* show = static_cast<WriteShow*>(self);
    show->bar->Finish();
    if (kind == DSN_Backup) {
      Say(show->target->Name() + ": " + text);
      std::fflush(g_out);
    } else if (kind == DSN_Begin) {
      Announce(*show->target, show->what);
    } else {
      Fail(text);
    }
  }
};

DorvakCam_ServiceOptions WriteOptions(const Options& o, const Target& t, WriteShow* show) {
  DorvakCam_ServiceOptions s;
  DorvakCam_ServiceInitOptions(&s);
  s.backupPath = o.backup ? o.backup->c_str() : nullptr;
  s.noBackup = o.no_backup ? 1 : 0;
  s.force = o.force ? 1 : 0;
  s.noWait = o.no_wait ? 1 : 0;
  s.detachWhileStreaming = o.detach_while_streaming ? 1 : 0;
  s.keepSerial = o.keep_serial ? 1 : 0;
  s.newSerial = o.new_serial ? o.new_serial->c_str() : nullptr;
  s.fastCheck = o.fast_check ? 1 : 0;
  s.progress = &WriteShow::Progress;
  s.note = &WriteShow::Note;
  s.user = show;
  s.cancelFlag = &g_stop;
  s.lock = t.lock;
  s.adopt = o.adopt ? o.adopt->c_str() : nullptr;
  return s;
}

// The exit status of a refusal, by its reason.
int RefusalStatus(int refusal) {
  switch (refusal) {
    case DSR_Request:
    case DSR_Unrecognised: return kExitUsage;
    case DSR_Image:
    case DSR_Identity:
    case DSR_ShortImage:
    case DSR_Backup:
    case DSR_Record: return kExitBadFile;
    default: return kExitCameraFailed;
  }
}

// Says how a serviced write ended that did not succeed; its exit status.
// `doing`: "burning camera 1"; `file`: the input the refusals of an image
// name.
int SayOutcome(const DorvakCam_ServiceReport& r, const Target& t, const std::string& doing, const std::string& file) {
  switch (r.outcome) {
    case DSO_Done: return kExitOk;
    case DSO_Refused: {
      const bool ofTheImage = r.refusal == DSR_Image || r.refusal == DSR_ShortImage;
      Fail((ofTheImage && !file.empty() ? file : t.Name()) + ": " + r.message);
      return RefusalStatus(r.refusal);
    }
    case DSO_Busy: Fail(r.message); return kExitBusy;
    case DSO_Cancelled:
      Fail((r.stage == DSS_Reading ? "reading the flash of " + t.Name() : doing) + " stopped by " +
           SignalName(g_stop) + ": " + r.message);
      return StoppedStatus();
    default:
      Fail((r.stage == DSS_Reading ? "reading the flash of " + t.Name() : doing) +
           " failed: " + CameraErrorText(r.error) + "; " + r.message);
      return kExitCameraFailed;
  }
}

// --------------------------------------------------------------- commands

int List(const Options& o) {
  const UsbIds ids = *ParseVidPid(o.vidpid);
  std::vector<FoundCamera> found;
  std::string why;
  if (!ListCameras(ids, &found, &why)) {
    Fail(why);
    return kExitNoCamera;
  }
  if (found.empty()) {
    if (o.json) Say("[]");
    Fail("no camera " + FormatIds(ids) + " found");
    return kExitNoCamera;
  }
  bool unreadable = false;
  Json cameras = Json::array();
  for (const FoundCamera& c : found) {
    unreadable = unreadable || (c.index >= 0 && !c.serial);
    if (!o.json) {
      Say(FoundLine(c));
      continue;
    }
    Json entry;
    entry["index"] = c.index >= 0 ? Json(c.index) : Json(nullptr);
    AddLocation(entry, c.at);
    AddDeviceText(entry, "serial", c.index >= 0 ? c.serial : std::nullopt);
    entry["openable"] = c.index >= 0;
    entry["reason"] = c.index >= 0 ? Json(nullptr) : Json(c.reason);
    cameras.push_back(entry);
  }
  if (o.json) SayJson(cameras);
  if (std::none_of(found.begin(), found.end(), [](const FoundCamera& c) { return c.index >= 0; })) {
    Fail("no camera " + FormatIds(ids) + " could be opened");
    for (const FoundCamera& c : found) Fail("cannot open the camera on " + LocationText(c.at) + ": " + c.reason);
    return kExitNoCamera;
  }
  if (unreadable) Fail("the serial number of some camera could not be read");
  return unreadable ? kExitCameraFailed : kExitOk;
}

int Info(const Options& o) {
  Target t;
  if (auto status = OpenCamera(o, false, &t)) return *status;
  Camera& cam = *t.camera;
  DSP_ROM_TYPE rom = DRT_Unknow;
  DorvakCam_CamGetAsicRomType(cam.get(), &rom);
  const std::optional<uint8_t> chip = cam.ReadChipId();
  SERIAL_FLASH_TYPE sft = SFT_UNKNOW;
  std::optional<std::string> flash;
  if (DorvakCam_CamGetSerialFlashType(cam.get(), &sft)) flash = FlashFamilyName(sft);
  const std::optional<UsbIds> ids = cam.ReadFirmwareIds();

  // What the tool reads or names itself, already as it is shown.
  struct Field {
    const char* label;     // the text output's label
    const char* json_key;  // the --json member
    std::optional<std::string> value;
    bool counts;  // an unreadable value is a failure
  };
  std::optional<std::string> chip_text;
  if (chip) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", *chip);
    chip_text = text;
  }
  const Field fields[] = {
      {"chip", nullptr, chip_text, true},  // a number in JSON
      {"ROM size", "rom_size", RomSizeName(rom), true},
      {"ROM model", "rom_model", cam.ReadRomModel(), true},
      {"flash family", "flash_family", flash, true},
      // Chips without version fields have no version to show: not a failure.
      {"firmware version", "firmware_version", cam.ReadFirmwareVersion(), false},
      {"vendor:product", "vendor_product", ids ? std::optional<std::string>(FormatIds(*ids)) : std::nullopt, true},
  };
  // The descriptor strings: the camera's bytes.
  struct Text {
    const char* label;
    const char* json_key;
    std::optional<std::string> bytes;
  };
  const Text texts[] = {
      {"serial number", "serial", t.serial},
      {"product", "product", cam.ReadDescriptor(Descriptor::kProduct)},
      {"manufacturer", "manufacturer", cam.ReadDescriptor(Descriptor::kManufacturer)},
      {"string 3", "string3", cam.ReadDescriptor(Descriptor::kString3)},
      {"interface", "interface", cam.ReadDescriptor(Descriptor::kInterface)},
  };
  bool failed = false;
  for (const Field& f : fields) failed = failed || (f.counts && !f.value);
  for (const Text& text : texts) failed = failed || !text.bytes;

  if (o.json) {
    Json doc;
    doc["index"] = t.found.index;
    AddLocation(doc, t.found.at);
    doc["chip"] = chip ? Json(*chip) : Json(nullptr);
    for (const Field& f : fields)
      if (f.json_key != nullptr) doc[f.json_key] = f.value ? Json(*f.value) : Json(nullptr);
    doc["vid"] = ids ? Json(ids->vid) : Json(nullptr);
    doc["pid"] = ids ? Json(ids->pid) : Json(nullptr);
    for (const Text& text : texts) AddDeviceText(doc, text.json_key, text.bytes);
    SayJson(doc);
  } else {
    auto line = [](const std::string& label, const std::string& value) {
      std::fprintf(g_out, "%-17s %s\n", (label + ":").c_str(), value.c_str());
    };
    line("camera", std::to_string(t.found.index) + " (" + LocationText(t.found.at) + ")");
    for (const Field& f : fields) line(f.label, f.value.value_or(f.counts ? "(unreadable)" : "(unavailable)"));
    for (const Text& text : texts) line(text.label, Shown(text.bytes));
  }
  if (!failed) return kExitOk;
  Fail(t.Name() + ": some items could not be read");
  return kExitCameraFailed;
}

int Read(const Options& o) {
  Target t;
  if (auto status = OpenCamera(o, false, &t)) return *status;
  ProgressBar bar(g_err, !o.quiet, kStageBar);
  std::vector<uint8_t> flash;
  if (!ReadFlash(t, o.size, bar, &flash)) return kExitCameraFailed;
  if (!WriteOutput(o.file, flash, o.force)) return kExitBadFile;
  Say(t.Name() + ": " + std::to_string(o.size) + " bytes of flash written to " + o.file);
  return kExitOk;
}

// The serial number a burn or restore leaves the camera with, when the
// command chose it.
void SayKeptSerial(const Options& o, const Target& t) {
  if (o.new_serial) Say(t.Name() + ": serial number " + EscapeDeviceText(*o.new_serial) + " kept");
  else if (o.keep_serial) Say(t.Name() + ": serial number " + Shown(t.camera->ReadDescriptor(Descriptor::kSerialNumber)) + " kept");
}

// Burn and restore: the image or backup FILE through the servicing layer.
using ImageWrite = int (*)(DorvakCam_Camera*, const unsigned char*, long, const DorvakCam_ServiceOptions*,
                           DorvakCam_ServiceReport*);

// `verb`: "burning"; `done`: "burnt".
int WriteImage(const Options& o, ImageWrite write, const std::string& verb, const std::string& done) {
  std::optional<std::vector<uint8_t>> image = ReadInput(o.file);
  if (!image) return kExitBadFile;
  // What needs no camera is checked before a camera is opened.
  if (const std::string why = CheckImageSize(image->size()); !why.empty()) {
    Fail(o.file + ": " + why + "; nothing was sent to the camera");
    return kExitBadFile;
  }
  const StopSignals signals;
  Target t;
  if (auto status = OpenCamera(o, true, &t)) return *status;
  ProgressBar bar(g_err, !o.quiet, kStageBar);
  WriteShow show{&t, &bar, verb + " " + o.file};
  const DorvakCam_ServiceOptions s = WriteOptions(o, t, &show);
  DorvakCam_ServiceReport r;
  write(t.camera->get(), image->data(), static_cast<long>(image->size()), &s, &r);
  bar.Finish();
  if (r.outcome != DSO_Done) return SayOutcome(r, t, verb + " " + t.Name(), o.file);
  Say(t.Name() + ": " + done + " " + std::to_string(image->size()) + " bytes from " +
      o.file + ", " + (o.fast_check ? "verified by samples" : "every byte verified"));
  SayKeptSerial(o, t);
  return kExitOk;
}

int Burn(const Options& o) { return WriteImage(o, DorvakCam_ServiceBurn, "burning", "burnt"); }
int Restore(const Options& o) { return WriteImage(o, DorvakCam_ServiceRestore, "restoring", "restored"); }

int Verify(const Options& o) {
  std::optional<std::vector<uint8_t>> file = ReadInput(o.file);
  if (!file) return kExitBadFile;
  if (file->empty()) {
    Fail(o.file + ": the file is empty");
    return kExitBadFile;
  }
  Target t;
  if (auto status = OpenCamera(o, false, &t)) return *status;
  ProgressBar bar(g_err, !o.quiet && !o.json, kStageBar);
  std::vector<uint8_t> flash;
  if (!ReadFlash(t, static_cast<long>(file->size()), bar, &flash)) return kExitCameraFailed;
  std::optional<size_t> first;
  size_t differing = 0;
  for (size_t i = 0; i < flash.size(); ++i) {
    if (flash[i] == (*file)[i]) continue;
    if (!first) first = i;
    ++differing;
  }
  if (o.json) {
    Json doc;
    doc["index"] = t.found.index;
    doc["bus"] = t.found.at.bus;
    doc["address"] = t.found.at.address;
    doc["file"] = o.file;
    doc["size"] = file->size();
    doc["equal"] = !first;
    doc["first_difference"] = first ? Json(*first) : Json(nullptr);
    doc["differing_bytes"] = differing;
    SayJson(doc);
  } else if (!first) {
    Say(t.Name() + ": the flash matches " + o.file + " (" + std::to_string(file->size()) + " bytes)");
  } else {
    Say(t.Name() + ": the flash differs from " + o.file + ": first at " + Hex(*first) + ", " +
        std::to_string(differing) + " of " + std::to_string(file->size()) + " bytes differ");
  }
  return first ? kExitCameraFailed : kExitOk;
}

// One string of the parameter table that set-strings can change.
struct StringItem {
  const char* option;
  const char* label;
  std::optional<std::string> Options::*value;
  Descriptor descriptor;
  DORVAKCAM_PARAM_STRING item;  // the SDK's name of its slot
};

constexpr StringItem kStringItems[] = {
    {"--new-serial", "serial number", &Options::new_serial, Descriptor::kSerialNumber, DPS_SerialNumber},
    {"--product", "product", &Options::product, Descriptor::kProduct, DPS_Product},
    {"--manufacturer", "manufacturer", &Options::manufacturer, Descriptor::kManufacturer, DPS_Manufacturer},
    {"--string3", "string 3", &Options::string3, Descriptor::kString3, DPS_String3},
    {"--interface", "interface", &Options::interface_, Descriptor::kInterface, DPS_Interface},
};

// A descriptor string the firmware can hold: at most 31 printable ASCII
// characters (each is widened to one UTF-16 unit as it is).
std::string CheckDescriptorString(const std::string& s) {
  if (s.size() > kMaxStringChars)
    return std::to_string(s.size()) + " characters, at most " + std::to_string(kMaxStringChars) + " fit";
  for (unsigned char c : s)
    if (c < 0x20 || c > 0x7E) return "only printable ASCII characters are kept as they are";
  return "";
}

// A USB identifier as lsusb shows it: up to 4 hexadecimal digits, with or
// without 0x before them (an identifier is never decimal).
std::optional<uint16_t> ParseHex16(std::string text) {
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.erase(0, 2);
  if (text.empty() || text.size() > 4) return std::nullopt;
  const std::optional<UsbIds> ids = ParseVidPid(std::string(8 - text.size(), '0') + text);
  if (!ids) return std::nullopt;
  return ids->pid;
}

int SetStrings(const Options& o) {
  bool any = o.vid || o.pid;
  for (const StringItem& item : kStringItems) any = any || (o.*item.value).has_value();
  if (!any) {
    Fail("nothing to change: give at least one of --new-serial, --product, --manufacturer, --string3, --interface, "
         "--vid, --pid");
    return kExitUsage;
  }
  const StopSignals signals;
  Target t;
  if (auto status = OpenCamera(o, true, &t)) return *status;

  ChangeParamInfo change = {};
  std::vector<std::string> texts;  // the strings the request points into
  texts.reserve(std::size(kStringItems));
  for (const StringItem& item : kStringItems) {
    if (!(o.*item.value)) continue;
    texts.push_back(*(o.*item.value));
    // Checked on the command line to fit the slot.
    DorvakCam_SetChangeString(&change, item.item, reinterpret_cast<BYTE*>(texts.back().data()),
                              static_cast<unsigned>(texts.back().size()));
  }
  unsigned char ids_bytes[4] = {};
  UsbIds ids;
  if (o.vid || o.pid) {
    const std::optional<UsbIds> current = t.camera->ReadFirmwareIds();
    if (!current) {
      Fail(t.Name() + ": the identifiers cannot be read: " + CameraErrorText(t.camera->Error()) +
           "; nothing was written");
      return kExitCameraFailed;
    }
    ids = *current;
    if (o.vid) ids.vid = *ParseHex16(*o.vid);
    if (o.pid) ids.pid = *ParseHex16(*o.pid);
    StoreIds(ids, ids_bytes);
    change.pVidPid = ids_bytes;
  }

  ProgressBar bar(g_err, !o.quiet, kStageBar);
  WriteShow show{&t, &bar, "rewriting its parameter table"};
  const DorvakCam_ServiceOptions s = WriteOptions(o, t, &show);
  DorvakCam_ServiceReport r;
  DorvakCam_ServiceSetStrings(t.camera->get(), &change, &s, &r);
  bar.Finish();
  if (r.outcome != DSO_Done) return SayOutcome(r, t, "rewriting the parameter table of " + t.Name(), "");

  // What the camera now holds (the layer compared every byte).
  for (const StringItem& item : kStringItems)
    if (o.*item.value) Say(t.Name() + ": " + item.label + " " + Shown(t.camera->ReadDescriptor(item.descriptor)));
  if (o.vid || o.pid) {
    const std::optional<UsbIds> now = t.camera->ReadFirmwareIds();
    Say(t.Name() + ": vendor:product " + (now ? FormatIds(*now) : "(unreadable)"));
  }
  return kExitOk;
}

// ----------------------------------------------------------- command line

CLI::Validator VidPidValidator() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        return ParseVidPid(text) ? "" : "expected 8 hexadecimal digits (vendor then product), got '" + text + "'";
      },
      "");
}

CLI::Validator Hex16Validator() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        return ParseHex16(text) ? "" : "expected up to 4 hexadecimal digits (such as 91c3 or 0x91c3), got '" + text + "'";
      },
      "");
}

// A number option, read as every tool reads numbers (decimal, or
// hexadecimal after 0x; a leading zero is decimal) and held to [min, max];
// CLI11 is then handed its plain decimal form, which it cannot misread.
CLI::Validator NumberIn(long long min, long long max) {
  return CLI::Validator(
      [min, max](std::string& text) -> std::string {
        std::string why;
        const std::optional<long long> n = quilm_tools::ParseNumber(text, min, max, &why);
        if (!n) return why;
        text = std::to_string(*n);
        return "";
      },
      "");
}

CLI::Validator PathValidator() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        return ValidPathArgument(text) ? ""
                                       : "expected a USB path (such as 1-2, 3-1.4 or usb:1-2) or BUS-ADDRESS as list shows "
                                         "it (such as 1-7), got '" + text + "'";
      },
      "");
}

CLI::Validator DescriptorValidator() {
  return CLI::Validator([](std::string& text) -> std::string { return CheckDescriptorString(text); }, "");
}

CLI::App* Command(CLI::App& app, const char* name, const char* description) {
  CLI::App* sub = app.add_subcommand(name, description);
  sub->footer(kExitStatusHelp);
  return sub;
}

void BackupOptions(CLI::App* sub, Options& o) {
  CLI::Option* file = sub->add_option("--backup", o.backup,
                                      "Where to keep the flash read before the write: a new file, never one that "
                                      "exists (default: a new file in $XDG_STATE_HOME/dorvakctl/backups, named with "
                                      "serial, bus, address and time)")
                          ->type_name("FILE");
  sub->add_flag("--no-backup", o.no_backup, "Keep no backup of the flash before writing")->excludes(file);
  sub->add_option("--adopt", o.adopt,
                  "The record of an unfinished write that is this camera's, where the camera cannot be told apart "
                  "from other records' cameras (its serial number cannot be read, or a record of another port names "
                  "it): the write is its retry and keeps its backup; 'none': none of them is")
      ->type_name("RECORD");
}

void Describe(CLI::App& app, Options& o, int* command) {
  dorvak_tools::UseHelpFormatter(app);
  app.description("The camera SDK from a shell: lists cameras, shows what they hold, reads, verifies and burns "
                  "their firmware and rewrites their USB identity.  Every write first keeps what it replaces as "
                  "a backup file that 'restore' puts back.");
  app.footer(std::string(kExitStatusHelp) + "\n\n" + kEnvironmentHelp);
  app.require_subcommand(1);
  app.fallthrough();
  app.set_version_flag("--version", std::string(kProgram) + " " + DORVAK_VERSION, "Print the version and exit");
  app.add_option("--vidpid", o.vidpid, "Identifier of the cameras: vendor then product, 8 hexadecimal digits")
      ->check(VidPidValidator())
      ->type_name("XXXXXXXX")
      ->capture_default_str();
  app.add_option("-d,--device", o.device, "Camera to work on: its number in list, counting from 0")
      ->transform(NumberIn(0, 999))
      ->type_name("N");
  app.add_option("--serial", o.select_serial,
                 "Camera to work on: the one with this serial number, as list shows it (a new serial number is "
                 "--new-serial)")
      ->type_name("SN");
  app.add_option("--path", o.path,
                 "Camera to work on: the one at this USB path (bus and port chain, such as 1-2 or 3-1.4: the same "
                 "after plugging it into the same port again; usb:1-2 names a USB path only), or at BUS-ADDRESS as "
                 "list shows them (such as 1-7)")
      ->check(PathValidator())
      ->type_name("PATH");
  app.add_flag("-q,--quiet", o.quiet, "No progress bar");
  app.add_flag("-v,--verbose", o.verbose, "Show the SDK's own console messages (on standard error)");
  app.add_flag("--no-wait", o.no_wait,
               "A write to a camera another process is writing to fails at once (exit 5) instead of waiting for "
               "it to finish");
  app.add_flag("--detach-while-streaming", o.detach_while_streaming,
               "A write to a camera that another program streams from detaches its video driver all the same, "
               "which ends that stream (without it such a write is refused and nothing is written; reads never "
               "stop a stream)");

  CLI::App* list = Command(app, "list",
                           "Every camera of the identifier with its bus, address and serial number; one that "
                           "cannot be opened is shown with the reason");
  list->add_flag("--json", o.json,
                 "One JSON array: objects with index (null when not openable), bus, address, path, serial, "
                 "openable, reason");
  list->callback([command] { *command = 0; });
  CLI::App* info = Command(app, "info", "Chip, ROM size and model, flash family, firmware version, identifiers and strings");
  info->add_flag("--json", o.json,
                 "One JSON object: index, bus, address, path, chip, rom_size, rom_model, flash_family, "
                 "firmware_version, vendor_product, serial, product, manufacturer, string3, interface (null: "
                 "unreadable)");
  info->callback([command] { *command = 1; });

  CLI::App* read = Command(app, "read", "Reads the flash from address 0 into FILE, with a progress bar");
  read->alias("export");
  read->add_option("FILE", o.file,
                   "File to write: a regular file is replaced only once complete, a device or FIFO written in "
                   "place, a symlink followed")
      ->required();
  read->add_option("--size", o.size, "Bytes to read, from 1 to 262144 (decimal, or hexadecimal after 0x)")
      ->transform(NumberIn(1, kMaxFlash))
      ->type_name("N")
      ->capture_default_str();
  read->add_flag("--force", o.force, "Replace FILE even when it is read-only");
  read->callback([command] { *command = 2; });

  CLI::App* burn = Command(app, "burn",
                           "Burns the firmware image FILE: backup, erase, write and verify every byte with a "
                           "progress bar. An image that is malformed or not made for the camera's ROM model is "
                           "refused before the flash is touched.");
  burn->add_option("FILE", o.file, "Firmware image (offset = flash address)")->required();
  burn->add_flag("--fast-check", o.fast_check, "Verify 8 of every 1024 bytes instead of every byte");
  burn->add_flag("--full-check", o.full_check, "Verify every byte (the default)");
  burn->add_flag("--keep-serial", o.keep_serial,
                 "Burn the camera's own serial number, as read before the burn, in place of the image's (the "
                 "image file is not changed)");
  burn->add_option("--new-serial", o.new_serial, "Burn this serial number in place of the image's")
      ->check(DescriptorValidator())
      ->type_name("SN");
  burn->add_flag("--force", o.force,
                 "Burn an image whose parameter table does not fit the camera, that carries another serial number "
                 "than the camera, or that is shorter than the firmware the chip erase loses");
  BackupOptions(burn, o);
  burn->callback([command] { *command = 3; });

  CLI::App* strings = Command(app, "set-strings",
                              "Rewrites the USB identity in the camera's parameter table (the rest of the "
                              "firmware is read from the camera and kept, after a backup); a damaged table is "
                              "refused; strings hold at most 31 printable ASCII characters");
  for (const StringItem& item : kStringItems)
    strings->add_option(item.option, o.*item.value, std::string("New ") + item.label)
        ->check(DescriptorValidator())
        ->type_name(item.value == &Options::new_serial ? "SN" : "STRING");
  // The new serial number used to be given with --serial here; refused
  // rather than taken as the camera to choose (see Run).
  strings->add_option("--serial", o.set_strings_serial)->group("");
  strings->add_option("--vid", o.vid, "New vendor identifier (hexadecimal, such as 4e7a)")->check(Hex16Validator())->type_name("HEX");
  strings->add_option("--pid", o.pid, "New product identifier (hexadecimal, such as 91c3)")->check(Hex16Validator())->type_name("HEX");
  strings->add_flag("--force", o.force,
                    "Rewrite a parameter table whose CRC does not match (sealing it under a fresh CRC: only when the "
                    "table is known to be right)");
  BackupOptions(strings, o);
  strings->callback([command] { *command = 4; });

  CLI::App* restore = Command(app, "restore",
                              "Burns a backup (or any image) back with the checks and verification of burn; a "
                              "backup of the parameter region (from set-strings) rewrites only that region. A "
                              "backup of another camera (another serial number) is refused.");
  restore->add_option("BACKUP", o.file, "Backup file written by burn or set-strings")->required();
  restore->add_flag("--force", o.force,
                    "Burn a backup whose parameter table does not fit the camera, or that carries another serial "
                    "number than the camera");
  restore->add_flag("--keep-serial", o.keep_serial,
                    "Keep the camera's own serial number in place of the backup's (as --keep-serial of burn)");
  restore->add_option("--new-serial", o.new_serial, "Give the camera this serial number in place of the backup's")
      ->check(DescriptorValidator())
      ->type_name("SN");
  BackupOptions(restore, o);
  restore->callback([command] { *command = 5; });

  CLI::App* verify = Command(app, "verify",
                             "Compares the flash from address 0 with FILE without writing: exit 0 when equal, 1 "
                             "when not, with the first differing address and the count of differing bytes");
  verify->add_option("FILE", o.file, "Image or backup to compare with")->required();
  verify->add_flag("--json", o.json,
                   "One JSON object: index, bus, address, file, size, equal, first_difference (null when equal), "
                   "differing_bytes");
  verify->callback([command] { *command = 6; });
}

// Output that did not arrive (a full disk, a closed pipe) is a failure.
int CheckOutput(int status) {
  if (std::fflush(g_out) != 0 || std::ferror(g_out)) {
    Fail(std::string("cannot write to standard output: ") + std::strerror(errno));
    if (status == kExitOk) status = kExitBadFile;
  }
  return status;
}

int Run(int argc, char** argv) {
  CLI::App app{"", kProgram};
  Options options;
  int command = -1;
  Describe(app, options, &command);
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {  // --help, --version
    return CheckOutput(app.exit(e));
  } catch (const CLI::ParseError& e) {
    Fail(e.what());
    std::fprintf(stderr, "Run '%s --help' for the commands and options.\n", kProgram);
    return kExitUsage;
  }
  if (options.set_strings_serial) {
    Fail("set-strings takes the new serial number as --new-serial SN; --serial chooses the camera and goes before "
         "the command name: dorvakctl --serial SN set-strings --new-serial NEW");
    return kExitUsage;
  }
  const quilm_tools::SdkLines sdk_lines(g_err, options.verbose);
  using Command = int (*)(const Options&);
  static constexpr Command kCommands[] = {List, Info, Read, Burn, SetStrings, Restore, Verify};
  const int status = command >= 0 ? kCommands[command](options) : kExitUsage;
  return CheckOutput(status);
}

}  // namespace

int main(int argc, char** argv) {
  // A closed pipe on standard output must not end the process in the middle
  // of a write to a camera: the write fails instead and is reported.
  std::signal(SIGPIPE, SIG_IGN);
  // A file-size limit (ulimit -f) makes a write fail with EFBIG, which the
  // writer reports, instead of ending the tool in the middle of a write.
  std::signal(SIGXFSZ, SIG_IGN);
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(g_err, "%s: internal error: %s\n", kProgram, e.what());
  } catch (...) {
    std::fprintf(g_err, "%s: internal error\n", kProgram);
  }
  return kExitCameraFailed;
}
