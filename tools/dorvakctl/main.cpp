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
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "DorvakCamera.h"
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
using quilm_tools::EscapeDeviceText;
using quilm_tools::OperationWatch;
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
};

// Help texts of the footers; help_format.h lays them out (a "Heading:"
// with indented "TERM  text" lines is a list, a section of the manual page).
constexpr const char* kExitStatusHelp =
    "Numbers are decimal, or hexadecimal after 0x (a leading zero is decimal). Text read from a camera is "
    "shown with control characters and bytes that are not UTF-8 as \\xNN.\n"
    "\n"
    "Exit status:\n"
    "  0  done\n"
    "  1  the operation failed on the camera (the message names the SDK's error code in words), verify found "
    "a difference, or list could not read a camera that opened\n"
    "  2  wrong command line, or several cameras and none chosen for a write\n"
    "  3  no camera found or opened (each one's reason follows), or none matches --device, --serial or --path\n"
    "  4  input file unreadable or malformed (nothing was sent to the camera), or the output (standard output "
    "included) cannot be written";
constexpr const char* kEnvironmentHelp =
    "Environment:\n"
    "  XDG_STATE_HOME  backups go to $XDG_STATE_HOME/dorvakctl/backups when it is an absolute path\n"
    "  HOME  otherwise to $HOME/.local/state/dorvakctl/backups";

constexpr long kMaxFlash = static_cast<long>(kMaxImage);  // what the flash-data transfer reaches
constexpr long kReadChunk = 4096;                          // one progress step of a flash read
constexpr size_t kMaxStringChars = DORVAKCAM_PARAM_STRING_MAX;  // what a descriptor slot holds

// One line per stage of a flash job ("reading", "writing", ...) with its
// percentage, redrawn in place on a terminal and appended in a log.
constexpr ProgressStyle kStageBar = {40, ProgressStyle::Redraw::kOnTerminal, true, 0};

struct Options {
  std::string vidpid = "4e7a91c3";
  std::optional<int> device;
  std::optional<std::string> select_serial, path;
  bool quiet = false;
  bool verbose = false;
  bool json = false;
  bool force = false;
  std::string file;
  long size = kMaxFlash;
  bool fast_check = false;
  bool full_check = false;  // the default; kept for older scripts
  bool keep_serial = false;
  std::optional<std::string> new_serial;  // burn, set-strings
  std::optional<std::string> backup;
  bool no_backup = false;
  // set-strings
  std::optional<std::string> product, manufacturer, string3, interface_;
  std::optional<std::string> vid, pid;
  std::optional<std::string> set_strings_serial;  // the refused old spelling of --new-serial
};

// The tool's own output and messages.  The SDK's console lines never reach
// them directly: they go through its message handler.
FILE* g_out = stdout;
FILE* g_err = stderr;
// Where the SDK's console lines go for the run (set by Run), and what they
// said about failed transfers.
quilm_tools::SdkLines* g_sdk_lines = nullptr;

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

std::string LocationText(UsbLocation at) {
  if (at.bus < 0) return "bus ?, address ?";
  return "bus " + std::to_string(at.bus) + ", address " + std::to_string(at.address);
}

// A text read from a camera (nullopt: unreadable), as the tool shows it.
std::string Shown(const std::optional<std::string>& bytes) { return bytes ? EscapeDeviceText(*bytes) : "(unreadable)"; }

// The camera a command works on, named in every message about it.
struct Target {
  int index = 0;
  UsbLocation at;
  std::optional<std::string> serial;

  std::string Name() const { return "camera " + std::to_string(index); }
  std::string Identity() const {
    return "serial " + Shown(serial) + ", " + LocationText(at) + " (--path " + FormatPath(at) + ")";
  }
};

std::string FoundLine(const Session& session, const FoundCamera& c, const std::optional<std::string>& serial) {
  if (c.index < 0) return "camera -: " + LocationText(c.at) + ", cannot be used: " + c.reason;
  if (!c.reason.empty())
    return "camera " + std::to_string(c.index) + ": " + LocationText(c.at) + ", cannot be used: " + c.reason;
  return "camera " + std::to_string(c.index) + ": " + LocationText(session.Location(c.index)) + ", serial " +
         Shown(serial);
}

std::optional<std::string> SerialOf(Session& session, int index) {
  session.Select(index);
  return ReadDescriptor(Descriptor::kSerialNumber);
}

// No camera could be opened: why, for each one seen.
void FailNoneOpened(const Session& session, UsbIds ids) {
  if (session.found().empty()) {
    Fail("no camera " + FormatIds(ids) + " found");
    return;
  }
  Fail("no camera " + FormatIds(ids) + " could be opened");
  for (const FoundCamera& c : session.found()) Fail("cannot open the camera on " + LocationText(c.at) + ": " + c.reason);
}

// Every camera seen, one line each, for a message that asks to choose.
std::string CameraListing(Session& session) {
  std::string text;
  for (const FoundCamera& c : session.found())
    text += "\n  " + FoundLine(session, c, c.index >= 0 ? SerialOf(session, c.index) : std::nullopt);
  return text;
}

bool Selected(const Options& o) { return o.device || o.select_serial || o.path; }

// Opens the SDK and finds the camera that --device, --serial and --path
// name (each given one must match it).  Without any, the only camera; a
// command that writes refuses to guess among several.  On failure the exit
// status.
std::optional<int> OpenCamera(const Options& o, Session& session, bool writes, Target* target) {
  const UsbIds ids = *ParseVidPid(o.vidpid);  // checked by the command line
  if (!session.Open(ids)) {
    FailNoneOpened(session, ids);
    return kExitNoCamera;
  }
  if (!Selected(o) && writes && session.found().size() > 1) {
    Fail(std::to_string(session.found().size()) + " cameras " + FormatIds(ids) +
         " are attached; choose one with --serial SN, --path BUS-ADDRESS or --device N:" + CameraListing(session));
    return kExitUsage;
  }
  std::vector<int> candidates;
  for (int i = 0; i < session.count(); ++i) candidates.push_back(i);
  auto keep = [&](auto&& matches) {
    std::vector<int> left;
    for (int i : candidates)
      if (matches(i)) left.push_back(i);
    candidates = left;
  };
  if (o.device) {
    if (*o.device >= session.count()) {
      Fail("there is no camera " + std::to_string(*o.device) + ": " + std::to_string(session.count()) +
           " camera(s) " + FormatIds(ids) + " found");
      return kExitNoCamera;
    }
    keep([&](int i) { return i == *o.device; });
  }
  if (o.path) {
    const UsbLocation at = *ParsePath(*o.path);  // checked by the command line
    for (const FoundCamera& c : session.found())
      if (c.index < 0 && c.at.bus == at.bus && c.at.address == at.address) {
        Fail("the camera at " + LocationText(at) + " cannot be used: " + c.reason);
        return kExitNoCamera;
      }
    keep([&](int i) {
      const UsbLocation here = session.Location(i);
      return here.bus == at.bus && here.address == at.address;
    });
  }
  // The serial as list shows it, or its bytes.
  if (o.select_serial) keep([&](int i) {
    const std::optional<std::string> serial = SerialOf(session, i);
    return serial && quilm_tools::DeviceTextMatches(*serial, *o.select_serial);
  });
  if (!Selected(o)) candidates.resize(1);  // a command that only reads: the first camera
  if (candidates.empty()) {
    Fail("no camera " + FormatIds(ids) + " matches the selection; the cameras are:" + CameraListing(session));
    return kExitNoCamera;
  }
  if (candidates.size() > 1) {
    Fail(std::to_string(candidates.size()) + " cameras match the selection; choose one with --path BUS-ADDRESS:" +
         CameraListing(session));
    return kExitUsage;
  }
  target->index = candidates.front();
  target->at = session.Location(target->index);
  target->serial = SerialOf(session, target->index);
  return std::nullopt;
}

struct BurnStages {
  ProgressBar* bar;
  bool full_check;
  bool writing = false, verifying = false;
};

// The burners erase before their first report, then report writing from 0
// to 1 (with a full check: to 0.5, then verifying from 0.5 to 1).  A stage
// that is over is shown complete before the next one starts.
void BurnProgress(void* self, float progress) {
  auto* s = static_cast<BurnStages*>(self);
  if (!s->writing) {
    s->bar->Show("erasing", 1.0);
    s->writing = true;
  }
  if (s->full_check && progress >= 0.5f) {
    if (!s->verifying) s->bar->Show("writing", 1.0);
    s->verifying = true;
    s->bar->Show("verifying", (progress - 0.5) * 2.0);
  } else {
    s->bar->Show("writing", s->full_check ? progress * 2.0 : progress);
  }
}

// The parameter-table update reports its writes from 0.5 to 1.
void TableProgress(void* self, float progress) {
  static_cast<ProgressBar*>(self)->Show("writing", (progress - 0.5) * 2);
}

// The flash family of the selected camera, when it is one the SDK can
// erase and program; otherwise a message and nullopt.
std::optional<SERIAL_FLASH_TYPE> WritableFlash(const Target& t) {
  SERIAL_FLASH_TYPE sft = SFT_UNKNOW;
  if (!DorvakCam_GetSerialFlashType(&sft) || sft == SFT_UNKNOW) {
    Fail(t.Name() + ": the flash did not identify itself: it never became ready, or it is of a family the SDK "
                    "cannot erase or program; nothing was written");
    return std::nullopt;
  }
  return sft;
}

// Reads `size` bytes of flash from address 0 in chunks, the bar following.
bool ReadFlash(const Target& t, long size, ProgressBar& bar, std::vector<uint8_t>* out, long from = 0) {
  out->assign(static_cast<size_t>(size - from), 0xFF);
  for (long at = from; at < size; at += kReadChunk) {
    bar.Show("reading", static_cast<double>(at - from) / static_cast<double>(size - from));
    const long n = std::min(kReadChunk, size - at);
    if (!DorvakCam_SerialFlashRead(at, out->data() + (at - from), n)) {
      bar.Finish();
      Fail(t.Name() + ": reading the flash failed at address " + Hex(static_cast<unsigned long long>(at)));
      return false;
    }
  }
  bar.Show("reading", 1.0);
  bar.Finish();
  return true;
}

// ---------------------------------------------------------------- backups

// Where the backup goes: --backup, or a new file in the backup folder.
std::optional<std::string> BackupPath(const Options& o, const Target& t) {
  if (o.backup) return *o.backup;
  std::string why;
  std::optional<std::string> path = NewBackupPath(t.serial, t.at.bus, t.at.address, &why);
  if (!path) Fail("cannot keep a backup: " + why + " (--backup FILE chooses another place); nothing was written");
  return path;
}

// Keeps `flash` (read from the camera before a write) as a backup and says
// where; "" with --no-backup; nullopt when it cannot be kept.
std::optional<std::string> KeepBackup(const Options& o, const Target& t, const std::vector<uint8_t>& flash,
                                      const std::string& input) {
  if (o.no_backup) return std::string();
  const std::optional<std::string> path = BackupPath(o, t);
  if (!path) return std::nullopt;
  if (!input.empty() && SameFile(*path, input)) {
    Fail("the backup " + *path + " would overwrite the input " + input + "; nothing was written");
    return std::nullopt;
  }
  if (!WriteOutput(*path, flash, o.force)) {
    Fail(t.Name() + ": no backup could be kept (--no-backup goes without); nothing was written");
    return std::nullopt;
  }
  Say(t.Name() + ": backup of " + std::to_string(flash.size()) + " bytes of flash written to " + *path);
  std::fflush(g_out);
  return path;
}

std::string RestoreHint(const Target& t, const std::string& backup) {
  if (backup.empty()) return "";
  return "; put it back with: " + RestoreCommand(t.at.bus, t.at.address, backup);
}

// Names the camera before its first write.
void Announce(const Target& t, const std::string& what) {
  Say(t.Name() + ": " + t.Identity() + ": " + what);
  std::fflush(g_out);
}

// --------------------------------------------------------------- commands

int List(const Options& o) {
  Session session;
  const UsbIds ids = *ParseVidPid(o.vidpid);
  session.Open(ids);
  if (session.found().empty()) {
    if (o.json) Say("[]");
    Fail("no camera " + FormatIds(ids) + " found");
    return kExitNoCamera;
  }
  bool unreadable = false;
  Json cameras = Json::array();
  for (FoundCamera c : session.found()) {
    std::optional<std::string> serial;
    if (c.index >= 0) {
      g_sdk_lines->Forget();
      serial = SerialOf(session, c.index);
      unreadable = unreadable || !serial;
      // Opened, then lost: it cannot be used, and says why.
      if (!serial) c.reason = quilm_tools::LostCameraReason(g_sdk_lines->LastTransferError());
    }
    const bool usable = c.index >= 0 && c.reason.empty();
    if (!o.json) {
      Say(FoundLine(session, c, serial));
      continue;
    }
    Json entry;
    entry["index"] = c.index >= 0 ? Json(c.index) : Json(nullptr);
    entry["bus"] = c.at.bus;
    entry["address"] = c.at.address;
    entry["path"] = FormatPath(c.at);
    AddDeviceText(entry, "serial", serial);
    entry["openable"] = usable;
    entry["reason"] = usable ? Json(nullptr) : Json(c.reason);
    cameras.push_back(entry);
  }
  if (o.json) SayJson(cameras);
  if (session.count() == 0) {
    FailNoneOpened(session, ids);
    return kExitNoCamera;
  }
  if (unreadable) Fail("the serial number of some camera could not be read");
  return unreadable ? kExitCameraFailed : kExitOk;
}

int Info(const Options& o) {
  Session session;
  Target t;
  if (auto status = OpenCamera(o, session, false, &t)) return *status;
  DSP_ROM_TYPE rom = DRT_Unknow;
  DorvakCam_GetAsicRomType(&rom);
  const std::optional<uint8_t> chip = ReadChipId();
  SERIAL_FLASH_TYPE sft = SFT_UNKNOW;
  std::optional<std::string> flash;
  if (DorvakCam_GetSerialFlashType(&sft)) flash = FlashFamilyName(sft);
  const std::optional<UsbIds> ids = ReadFirmwareIds();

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
      {"ROM model", "rom_model", ReadRomModel(), true},
      {"flash family", "flash_family", flash, true},
      // Chips without version fields have no version to show: not a failure.
      {"firmware version", "firmware_version", ReadFirmwareVersion(), false},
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
      {"product", "product", ReadDescriptor(Descriptor::kProduct)},
      {"manufacturer", "manufacturer", ReadDescriptor(Descriptor::kManufacturer)},
      {"string 3", "string3", ReadDescriptor(Descriptor::kString3)},
      {"interface", "interface", ReadDescriptor(Descriptor::kInterface)},
  };
  bool failed = false;
  for (const Field& f : fields) failed = failed || (f.counts && !f.value);
  for (const Text& text : texts) failed = failed || !text.bytes;

  if (o.json) {
    Json doc;
    doc["index"] = t.index;
    doc["bus"] = t.at.bus;
    doc["address"] = t.at.address;
    doc["path"] = FormatPath(t.at);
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
    line("camera", std::to_string(t.index) + " (" + LocationText(t.at) + ")");
    for (const Field& f : fields) line(f.label, f.value.value_or(f.counts ? "(unreadable)" : "(unavailable)"));
    for (const Text& text : texts) line(text.label, Shown(text.bytes));
  }
  if (!failed) return kExitOk;
  Fail(t.Name() + ": some items could not be read");
  return kExitCameraFailed;
}

int Read(const Options& o) {
  Session session;
  Target t;
  if (auto status = OpenCamera(o, session, false, &t)) return *status;
  ProgressBar bar(g_err, !o.quiet, kStageBar);
  std::vector<uint8_t> flash;
  if (!ReadFlash(t, o.size, bar, &flash)) return kExitCameraFailed;
  if (!WriteOutput(o.file, flash, o.force)) return kExitBadFile;
  Say(t.Name() + ": " + std::to_string(o.size) + " bytes of flash written to " + o.file);
  return kExitOk;
}

// Why `image` does not belong on the selected camera; "" when it does, or
// when --force says to burn it all the same.
std::optional<int> CheckImageOnCamera(const Options& o, const Target& t, const std::vector<uint8_t>& image,
                                      const std::string& name) {
  const std::optional<uint8_t> chip = ReadChipId();
  if (!chip) {
    Fail(t.Name() + ": the chip cannot be identified; nothing was written");
    return kExitCameraFailed;
  }
  const std::string why = CheckImageForCamera(image, *chip);
  if (why.empty()) return std::nullopt;
  if (o.force && CheckImageSize(image.size()).empty()) {
    Fail("warning: " + name + ": " + why + "; burnt all the same (--force)");
    return std::nullopt;
  }
  Fail(name + ": " + why + "; nothing was written" + (o.force ? "" : " (--force burns it all the same)"));
  return kExitBadFile;
}

// Erases the flash and burns `image`, verifying it, after the flash it
// replaces was kept as a backup.  `serial`: burnt in place of the image's.
int BurnImage(const Options& o, const Target& t, std::vector<uint8_t> image, const std::string& what,
              const std::optional<std::string>& serial, const std::string& input) {
  const std::optional<SERIAL_FLASH_TYPE> sft = WritableFlash(t);
  if (!sft) return kExitCameraFailed;
  ProgressBar bar(g_err, !o.quiet, kStageBar);
  // The whole window: the chip erase loses what lies beyond the image too.
  std::vector<uint8_t> before;
  if (!o.no_backup && !ReadFlash(t, kMaxFlash, bar, &before)) {
    Fail(t.Name() + ": the flash could not be read for a backup; nothing was written");
    return kExitCameraFailed;
  }
  const std::optional<std::string> backup = KeepBackup(o, t, before, input);
  if (!backup) return kExitBadFile;

  Announce(t, "burning " + what);
  ChangeParamInfo keep = {};
  std::string serial_text = serial.value_or("");
  if (serial) {
    keep.pSerialNumber = reinterpret_cast<BYTE*>(serial_text.data());
    keep.SerialNumberLength = static_cast<unsigned>(serial_text.size());
  }
  const bool full = !o.fast_check;
  BurnStages stages{&bar, full};
  bar.Show("erasing", 0.0);
  const OperationWatch watch(g_sdk_lines);
  const LONG length = static_cast<LONG>(image.size());
  const BOOL full_flag = full ? TRUE : FALSE;
  const BOOL ok = serial ? DorvakCam_CustomBurnerFW(keep, image.data(), length, BurnProgress, &stages, *sft, full_flag)
                         : DorvakCam_BurnerFW(image.data(), length, BurnProgress, &stages, *sft, full_flag);
  bar.Finish();
  if (!ok) {
    Fail("burning " + t.Name() + " failed: " + watch.FailureReason() +
         "; its flash may be left erased or partly written" + RestoreHint(t, *backup));
    return kExitCameraFailed;
  }
  Say(t.Name() + ": burnt " + std::to_string(image.size()) + " bytes from " + what + ", " +
      (full ? "every byte verified" : "verified by samples"));
  if (serial) Say(t.Name() + ": serial number " + EscapeDeviceText(*serial) + " kept");
  return kExitOk;
}

int Burn(const Options& o) {
  std::optional<std::vector<uint8_t>> image = ReadInput(o.file);
  if (!image) return kExitBadFile;
  // What needs no camera is checked before the SDK is opened.
  if (const std::string why = CheckImageSize(image->size()); !why.empty()) {
    Fail(o.file + ": " + why + "; nothing was sent to the camera");
    return kExitBadFile;
  }
  Session session;
  Target t;
  if (auto status = OpenCamera(o, session, true, &t)) return *status;
  if (auto status = CheckImageOnCamera(o, t, *image, o.file)) return *status;

  // The serial number burnt with --keep-serial is the one read before
  // anything is written; a camera whose table cannot be read gets the one
  // given, never the image's.
  std::optional<std::string> serial = o.new_serial;
  if (o.keep_serial && !serial) {
    if (!t.serial) {
      Fail(t.Name() + " (" + LocationText(t.at) +
           "): its serial number cannot be read (its parameter table is damaged), so it cannot be kept; nothing "
           "was written.  Give it with --new-serial SN (an earlier backup of this camera holds it), or put a "
           "backup back with 'dorvakctl restore BACKUP'");
      return kExitCameraFailed;
    }
    serial = t.serial;
  }
  return BurnImage(o, t, std::move(*image), o.file, serial, o.file);
}

// Rewrites the parameter region from `region` (a set-strings backup),
// after keeping the region the camera holds now.
int RestoreRegion(const Options& o, const Target& t, std::vector<uint8_t> region) {
  const std::optional<SERIAL_FLASH_TYPE> sft = WritableFlash(t);
  if (!sft) return kExitCameraFailed;
  ProgressBar bar(g_err, !o.quiet, kStageBar);
  std::vector<uint8_t> now;
  if (!o.no_backup && !ReadFlash(t, static_cast<long>(region.size()), bar, &now)) {
    Fail(t.Name() + ": the flash could not be read for a backup; nothing was written");
    return kExitCameraFailed;
  }
  const std::optional<std::string> backup = KeepBackup(o, t, now, o.file);
  if (!backup) return kExitBadFile;
  Announce(t, "rewriting its parameter region from " + o.file);
  const ChangeParamInfo unchanged = {};  // the region goes back as the backup holds it
  const OperationWatch watch(g_sdk_lines);
  bar.Show("writing", 0.0);
  const BOOL ok = DorvakCam_SetParamTableFormFWFile(region.data(), static_cast<long>(region.size()), &unchanged,
                                                    TableProgress, &bar, *sft, nullptr);
  if (ok) bar.Show("writing", 1.0);
  bar.Finish();
  if (!ok) {
    Fail("rewriting the parameter region of " + t.Name() + " failed: " + watch.FailureReason() +
         "; the table may now be damaged" + RestoreHint(t, *backup));
    return kExitCameraFailed;
  }
  Say(t.Name() + ": parameter region restored from " + o.file + ", verified");
  return kExitOk;
}

int Restore(const Options& o) {
  std::optional<std::vector<uint8_t>> backup = ReadInput(o.file);
  if (!backup) return kExitBadFile;
  if (const std::string why = CheckImageSize(backup->size()); !why.empty()) {
    Fail(o.file + ": " + why + "; nothing was sent to the camera");
    return kExitBadFile;
  }
  Session session;
  Target t;
  if (auto status = OpenCamera(o, session, true, &t)) return *status;
  if (auto status = CheckImageOnCamera(o, t, *backup, o.file)) return *status;
  // A backup of the parameter region only (set-strings keeps those) goes
  // back the way set-strings wrote it: only that region is rewritten, the
  // flash after it stays as it is.
  if (ParameterRegionEnd(*backup) == backup->size()) return RestoreRegion(o, t, *backup);
  return BurnImage(o, t, std::move(*backup), o.file, std::nullopt, o.file);
}

int Verify(const Options& o) {
  std::optional<std::vector<uint8_t>> file = ReadInput(o.file);
  if (!file) return kExitBadFile;
  if (file->empty()) {
    Fail(o.file + ": the file is empty");
    return kExitBadFile;
  }
  Session session;
  Target t;
  if (auto status = OpenCamera(o, session, false, &t)) return *status;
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
    doc["index"] = t.index;
    doc["bus"] = t.at.bus;
    doc["address"] = t.at.address;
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

// Bytes of flash set-strings reads and rewrites: the parameter region of
// the camera's own layout.
std::optional<long> CameraParameterRegionEnd() {
  const std::optional<TableLayout> layout = ReadTableLayout();
  if (!layout) return std::nullopt;
  const std::optional<size_t> end = dorvakctl::ParameterRegionEnd(layout->start, layout->crc);
  if (!end) return std::nullopt;
  return static_cast<long>(*end);
}

int SetStrings(const Options& o) {
  bool any = o.vid || o.pid;
  for (const StringItem& item : kStringItems) any = any || (o.*item.value).has_value();
  if (!any) {
    Fail("nothing to change: give at least one of --new-serial, --product, --manufacturer, --string3, --interface, "
         "--vid, --pid");
    return kExitUsage;
  }
  Session session;
  Target t;
  if (auto status = OpenCamera(o, session, true, &t)) return *status;
  const std::optional<SERIAL_FLASH_TYPE> sft = WritableFlash(t);
  if (!sft) return kExitCameraFailed;
  const std::optional<long> size = CameraParameterRegionEnd();
  if (!size) {
    Fail(t.Name() + ": the parameter table cannot be located; nothing was written");
    return kExitCameraFailed;
  }
  ProgressBar bar(g_err, !o.quiet, kStageBar);
  std::vector<uint8_t> image;
  if (!ReadFlash(t, *size, bar, &image)) return kExitCameraFailed;
  // A damaged table is never sealed under a fresh CRC: what is read is
  // checked the way an image is checked before a burn.
  const std::optional<uint8_t> chip = ReadChipId();
  const std::string damage = chip ? CheckImageForCamera(image, *chip) : "the chip cannot be identified";
  if (!damage.empty()) {
    Fail(t.Name() + " (" + LocationText(t.at) + "): its parameter table is damaged (" + damage +
         "); nothing was changed.  Put a backup back with: dorvakctl --path " + FormatPath(t.at) +
         " restore BACKUP (backups are kept in " + DefaultBackupDirectory() + ")");
    return kExitCameraFailed;
  }
  const std::optional<std::string> backup = KeepBackup(o, t, image, "");
  if (!backup) return kExitBadFile;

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
    const std::optional<UsbIds> current = ReadFirmwareIds();
    if (!current) {
      Fail(t.Name() + ": the identifiers cannot be read; nothing was written");
      return kExitCameraFailed;
    }
    ids = *current;
    if (o.vid) ids.vid = *ParseHex16(*o.vid);
    if (o.pid) ids.pid = *ParseHex16(*o.pid);
    StoreIds(ids, ids_bytes);
    change.pVidPid = ids_bytes;
  }

  Announce(t, "rewriting its parameter table");
  const OperationWatch watch(g_sdk_lines);
  bar.Show("writing", 0.0);
  const BOOL ok = DorvakCam_SetParamTableFormFWFile(image.data(), static_cast<long>(image.size()), &change,
                                                    TableProgress, &bar, *sft, nullptr);
  if (ok) bar.Show("writing", 1.0);
  bar.Finish();
  if (!ok) {
    Fail("rewriting the parameter table of " + t.Name() + " failed: " + watch.FailureReason() +
         "; the table may now be damaged" + RestoreHint(t, *backup));
    return kExitCameraFailed;
  }

  // Read back what the camera now holds.
  bool matches = true;
  for (const StringItem& item : kStringItems) {
    if (!(o.*item.value)) continue;
    const std::optional<std::string> now = ReadDescriptor(item.descriptor);
    matches = matches && now == *(o.*item.value);
    Say(t.Name() + ": " + item.label + " " + Shown(now));
  }
  if (o.vid || o.pid) {
    const std::optional<UsbIds> now = ReadFirmwareIds();
    matches = matches && now && now->vid == ids.vid && now->pid == ids.pid;
    Say(t.Name() + ": vendor:product " + (now ? FormatIds(*now) : "(unreadable)"));
  }
  if (!matches) {
    Fail(t.Name() + " does not read back what was written" + RestoreHint(t, *backup));
    return kExitCameraFailed;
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
        return ParsePath(text) ? "" : "expected BUS-ADDRESS as list shows it (such as 1-7), got '" + text + "'";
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
                                      "Where to keep the flash read before the write (default: a new file in "
                                      "$XDG_STATE_HOME/dorvakctl/backups, named with serial, bus, address and time)")
                          ->type_name("FILE");
  sub->add_flag("--no-backup", o.no_backup, "Keep no backup of the flash before writing")->excludes(file);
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
  app.add_option("--path", o.path, "Camera to work on: the one at BUS-ADDRESS, as list shows it")
      ->check(PathValidator())
      ->type_name("BUS-ADDRESS");
  app.add_flag("-q,--quiet", o.quiet, "No progress bar");
  app.add_flag("-v,--verbose", o.verbose, "Show the SDK's own console messages (on standard error)");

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
  burn->add_flag("--force", o.force, "Burn an image whose parameter table does not fit the camera; replace a read-only backup file");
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
  strings->add_flag("--force", o.force, "Replace a read-only backup file");
  BackupOptions(strings, o);
  strings->callback([command] { *command = 4; });

  CLI::App* restore = Command(app, "restore",
                              "Burns a backup (or any image) back with the checks and verification of burn; a "
                              "backup of the parameter region (from set-strings) rewrites only that region");
  restore->add_option("BACKUP", o.file, "Backup file written by burn or set-strings")->required();
  restore->add_flag("--force", o.force, "Burn a backup whose parameter table does not fit the camera");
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
  quilm_tools::SdkLines sdk_lines(g_err, options.verbose);
  g_sdk_lines = &sdk_lines;
  using Command = int (*)(const Options&);
  static constexpr Command kCommands[] = {List, Info, Read, Burn, SetStrings, Restore, Verify};
  const int status = command >= 0 ? kCommands[command](options) : kExitUsage;
  g_sdk_lines = nullptr;
  return CheckOutput(status);
}

}  // namespace

int main(int argc, char** argv) {
  // A closed pipe on standard output must not end the process in the middle
  // of a write to a camera: the write fails instead and is reported.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(g_err, "%s: internal error: %s\n", kProgram, e.what());
  } catch (...) {
    std::fprintf(g_err, "%s: internal error\n", kProgram);
  }
  return kExitCameraFailed;
}
