// fwdemo: updates the firmware of one camera with a progress bar.
//
//   fwdemo [--vidpid XXXXXXXX] [--camera N] [--image FILE] [--size BYTES] [--full-check]
//          [--backup FILE] [-v] | --help | --version
//
// Lists the attached cameras with their firmware versions, then burns onto
// camera N (default: the last one) the image in FILE, or else the firmware
// exported from camera 0 (--size bytes, default 128 KiB, at most 256 KiB).
// The camera keeps its own serial number; one whose serial number cannot be
// read is not burnt, so that no camera gets another's.  An image whose
// parameter table does not fit the camera (or fails its CRC) is refused.
// The flash it replaces is kept as a backup file first (--backup FILE, or
// a new file in $XDG_STATE_HOME/dorvakctl/backups); a failed burn names the
// dorvakctl command that puts it back.  Finally the version is read back.
//
// Numbers are read as every tool reads them (decimal, or hexadecimal after
// 0x); text read from a camera is shown escaped; the SDK's own console
// lines are dropped (-v: on standard error), so none lands inside the bar.
#include "DorvakCamera.h"
#include "camera_messages.h"
#include "device_text.h"
#include "files.h"
#include "image_check.h"
#include "numbers.h"
#include "progress_bar.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include <exception>
#include <optional>
#include <string>
#include <vector>

#ifndef DORVAK_VERSION
#define DORVAK_VERSION "unknown"
#endif

namespace {

// Exit statuses.
enum ExitStatus : int {
  kExitOk = 0,
  kExitFailed = 1,       // no camera, a refused image, a failed burn
  kExitUsage = 2,        // the command line is wrong
  kExitOutputLost = 4,   // standard output could not be written (as dorvakctl)
};

constexpr const char kUsage[] =
    "usage: fwdemo [--vidpid XXXXXXXX] [--camera N] [--image FILE] [--size BYTES] [--full-check]\n"
    "              [--backup FILE] [-v] | --help | --version\n";

constexpr const char kHelp[] =
    "Updates the firmware of one camera with a progress bar: lists the cameras with their\n"
    "firmware versions, keeps the flash of camera N as a backup, burns the image onto it\n"
    "(the camera keeps its serial number) and reads the version back.\n"
    "\n"
    "  --vidpid XXXXXXXX  identifier of the cameras (default 4e7a91c3)\n"
    "  --camera N         camera to update, from 0 to 999 (default: the last one)\n"
    "  --image FILE       firmware image to burn (default: the firmware of camera 0)\n"
    "  --size BYTES       bytes exported from camera 0 without --image: a multiple of 8\n"
    "                     from 8 to 262144 (default 131072)\n"
    "  --full-check       verify every byte after the burn\n"
    "  --backup FILE      where to keep the flash before the burn (default: a new file in\n"
    "                     $XDG_STATE_HOME/dorvakctl/backups)\n"
    "  -v, --verbose      show the SDK's own console lines on standard error\n"
    "Numbers are decimal, or hexadecimal after 0x.\n"
    "Exit status: 0 done; 1 no camera, a refused image or a failed burn; 2 wrong command\n"
    "line; 4 standard output could not be written.\n";

struct Options {
  std::string vidpid = "4e7a91c3";
  long long camera = -1;  // -1: the last camera
  std::string image;
  long long size = 0x20000;
  bool fullCheck = false;
  bool verbose = false;
  std::string backup;  // empty: a new file in the backup folder
  bool help = false, version = false;
};

// Reads the command line; "" when it is good, else what is wrong.
std::string parse(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--full-check") {
      o->fullCheck = true;
    } else if (a == "-v" || a == "--verbose") {
      o->verbose = true;
    } else if (a == "--help" || a == "-h") {
      o->help = true;
    } else if (a == "--version") {
      o->version = true;
    } else if (a == "--backup" || a == "--vidpid" || a == "--image" || a == "--camera" || a == "--size") {
      if (i + 1 >= argc) return a + " needs a value";
      const std::string value = argv[++i];
      std::string why;
      if (a == "--backup") {
        o->backup = value;
      } else if (a == "--vidpid") {
        o->vidpid = value;
      } else if (a == "--image") {
        o->image = value;
      } else if (a == "--camera") {
        const std::optional<long long> n = quilm_tools::ParseNumber(value, 0, 999, &why);
        if (!n) return "--camera: " + why;
        o->camera = *n;
      } else {
        // What the flash-data transfer reaches, in whole 8-byte pieces.
        const std::optional<long long> n =
            quilm_tools::ParseNumber(value, 8, static_cast<long long>(dorvakctl::kMaxImage), &why);
        if (!n) return "--size: " + why;
        if (*n % 8 != 0) return "--size takes a multiple of 8, not " + std::to_string(*n);
        o->size = *n;
      }
    } else {
      return "unknown argument '" + quilm_tools::EscapeDeviceText(a) + "'";
    }
  }
  return "";
}

bool readFile(const std::string& path, std::vector<unsigned char>* out) {
  std::string why;
  std::optional<std::vector<uint8_t>> bytes = dorvakctl::ReadInputFile(path, dorvakctl::kMaxImage, &why);
  if (!bytes) {
    fprintf(stderr, "fwdemo: %s: %s\n", path.c_str(), why.c_str());
    return false;
  }
  *out = std::move(*bytes);
  return true;
}

// The readable version string of the selected camera, or "unreadable".
std::string firmwareVersion() {
  unsigned char v[56] = {};
  if (!DorvakCam_GetFwVersion(v, sizeof v, FALSE)) return "unreadable";
  return quilm_tools::EscapeDeviceField(v, sizeof v);
}

// The serial number's bytes (up to the first zero byte), "" when unreadable.
std::string serialNumber() {
  unsigned char s[40] = {};  // a slot holds at most 31 characters: stays terminated
  if (!DorvakCam_GetSerialNumber(s, sizeof s - 1)) return "";
  return std::string(reinterpret_cast<const char*>(s));
}

// Where the SDK found camera `index`; bus and address -1 when unknown.
quilm_tools::FoundCamera location(long long index) {
  for (const quilm_tools::FoundCamera& c : quilm_tools::FoundCameras(true))
    if (c.index == index) return c;
  return {};
}

// The flash the burn erases (the whole window the SDK reaches) is kept in a
// file first, so that a failed or unwanted update can be put back with
// `dorvakctl restore`.  The file's name, or nullopt when none could be kept.
std::optional<std::string> keepBackup(const Options& o, long long target, const std::string& serial) {
  std::vector<unsigned char> flash(dorvakctl::kMaxImage);
  if (!DorvakCam_SerialFlashRead(0, flash.data(), static_cast<long>(flash.size()))) {
    fprintf(stderr, "fwdemo: camera %lld: the flash cannot be read for a backup; nothing was written\n", target);
    return std::nullopt;
  }
  const quilm_tools::FoundCamera at = location(target);
  std::string why;
  std::optional<std::string> path = o.backup;
  if (path->empty()) path = dorvakctl::NewBackupPath(serial, at.bus, at.address, &why);
  if (!path || !dorvakctl::WriteOutputFile(*path, flash, false, &why)) {
    fprintf(stderr, "fwdemo: camera %lld: no backup could be kept (%s); nothing was written\n", target, why.c_str());
    return std::nullopt;
  }
  printf("camera %lld: backup of %zu bytes of flash written to %s\n", target, flash.size(), path->c_str());
  return path;
}

// A bar that grows to 50 marks as the burn goes on; it is drawn once, left
// to right, so it reads the same on a terminal and in a log.
constexpr quilm_tools::ProgressStyle kBurnBar = {50, quilm_tools::ProgressStyle::Redraw::kAppend, false, 0};

struct BurnProgress {
  quilm_tools::ProgressBar* bar;
  std::string stage;  // "burning camera N"
};

void showBurnProgress(void* self, float progress) {
  auto* burn = static_cast<BurnProgress*>(self);
  burn->bar->Show(burn->stage, progress);
}

// No camera could be opened: why, for each one seen.
void failNoneOpened(const Options& o) {
  const std::vector<quilm_tools::FoundCamera> found = quilm_tools::FoundCameras(false);
  if (found.empty()) {
    fprintf(stderr, "fwdemo: no camera %s found\n", o.vidpid.c_str());
    return;
  }
  fprintf(stderr, "fwdemo: no camera %s could be opened\n", o.vidpid.c_str());
  for (const quilm_tools::FoundCamera& c : found)
    fprintf(stderr, "fwdemo: cannot open the camera on bus %d, address %d: %s\n", c.bus, c.address, c.reason.c_str());
}

int run(const Options& o, quilm_tools::SdkLines& sdkLines) {
  const int count = static_cast<int>(DorvakCamera_num());
  for (int id = 0; id < count; ++id) {
    DorvakCamera_SetDevicesID(static_cast<unsigned>(id));
    printf("camera %d: serial %s, firmware %s\n", id, quilm_tools::EscapeDeviceText(serialNumber()).c_str(),
           firmwareVersion().c_str());
  }
  const long long target = o.camera < 0 ? count - 1 : o.camera;
  if (target >= count) {
    fprintf(stderr, "fwdemo: there is no camera %lld: %d camera(s) found\n", target, count);
    return kExitFailed;
  }

  std::vector<unsigned char> image;
  if (!o.image.empty()) {
    if (!readFile(o.image, &image)) return kExitFailed;
    printf("image: %s, %zu bytes\n", o.image.c_str(), image.size());
  } else {
    DorvakCamera_SetDevicesID(0);
    image.resize(static_cast<size_t>(o.size));
    const quilm_tools::OperationWatch watch(&sdkLines);
    if (!DorvakCam_ExportFW(image.data(), static_cast<long>(o.size), nullptr, nullptr)) {
      fprintf(stderr, "fwdemo: cannot export %lld bytes of firmware from camera 0: %s\n", o.size,
              watch.FailureReason().c_str());
      return kExitFailed;
    }
    printf("image: the firmware of camera 0, %lld bytes\n", o.size);
  }

  DorvakCamera_SetDevicesID(static_cast<unsigned>(target));
  if (const std::string why = dorvakctl::CheckImageSize(image.size()); !why.empty()) {
    fprintf(stderr, "fwdemo: %s; nothing was written\n", why.c_str());
    return kExitFailed;
  }
  const std::optional<uint8_t> chip = dorvakctl::ReadChipId();
  const std::string misfit = chip ? dorvakctl::CheckImageForCamera(image, *chip) : "the chip cannot be identified";
  if (!misfit.empty()) {
    fprintf(stderr, "fwdemo: camera %lld: %s; nothing was written\n", target, misfit.c_str());
    return kExitFailed;
  }
  // The camera keeps its own serial number; without one the image's would
  // be burnt, which is another camera's when the image was exported.
  std::string serial = serialNumber();
  if (serial.empty()) {
    fprintf(stderr,
            "fwdemo: camera %lld: its serial number cannot be read (its parameter table is damaged); nothing was "
            "written, so that it does not get another camera's.  Restore it with dorvakctl.\n",
            target);
    return kExitFailed;
  }
  SERIAL_FLASH_TYPE sft = SFT_UNKNOW;
  if (!DorvakCam_GetSerialFlashType(&sft) || sft == SFT_UNKNOW) {
    fprintf(stderr, "fwdemo: camera %lld: the flash did not identify itself; nothing was written\n", target);
    return kExitFailed;
  }
  ChangeParamInfo keep = {};
  keep.pSerialNumber = reinterpret_cast<BYTE*>(&serial[0]);
  keep.SerialNumberLength = static_cast<unsigned>(serial.size());
  const std::optional<std::string> backup = keepBackup(o, target, serial);
  if (!backup) return kExitFailed;
  fflush(stdout);  // the backup's line stands before the bar
  quilm_tools::ProgressBar bar(stdout, true, kBurnBar);
  BurnProgress burn{&bar, "burning camera " + std::to_string(target)};
  bar.Show(burn.stage, 0.0);  // the line stands before the first step
  const quilm_tools::OperationWatch watch(&sdkLines);
  const BOOL ok = DorvakCam_CustomBurnerFW(keep, image.data(), static_cast<LONG>(image.size()), showBurnProgress,
                                           &burn, sft, o.fullCheck);
  bar.Finish();
  if (!ok) {
    fflush(stdout);
    const quilm_tools::FoundCamera at = location(target);
    fprintf(stderr,
            "fwdemo: burning camera %lld failed: %s; its flash may be left erased or partly written; put it back "
            "with: %s\n",
            target, watch.FailureReason().c_str(), dorvakctl::RestoreCommand(at.bus, at.address, *backup).c_str());
    return kExitFailed;
  }
  printf("camera %lld: serial %s, firmware %s\n", target, quilm_tools::EscapeDeviceText(serialNumber()).c_str(),
         firmwareVersion().c_str());
  return kExitOk;
}

// Output that did not arrive (a full disk, a closed pipe) is a failure.
int checkOutput(int status) {
  if (fflush(stdout) != 0 || ferror(stdout)) {
    fprintf(stderr, "fwdemo: cannot write to standard output: %s\n", strerror(errno));
    if (status == kExitOk) status = kExitOutputLost;
  }
  return status;
}

int runMain(int argc, char** argv) {
  Options o;
  if (const std::string why = parse(argc, argv, &o); !why.empty()) {
    fprintf(stderr, "fwdemo: %s\n%s", why.c_str(), kUsage);
    return kExitUsage;
  }
  if (o.help) {
    printf("%s%s", kUsage, kHelp);
    return checkOutput(kExitOk);
  }
  if (o.version) {
    printf("fwdemo %s\n", DORVAK_VERSION);
    return checkOutput(kExitOk);
  }
  quilm_tools::SdkLines sdkLines(stderr, o.verbose);
  if (!DorvakCam_Init(o.vidpid.c_str())) {
    failNoneOpened(o);
    return checkOutput(kExitFailed);
  }
  const int status = run(o, sdkLines);
  DorvakCam_UnInit();
  return checkOutput(status);
}

}  // namespace

int main(int argc, char** argv) {
  // A closed pipe on standard output must not end the process in the middle
  // of a burn: the write fails instead and is reported.
  signal(SIGPIPE, SIG_IGN);
  try {
    return runMain(argc, argv);
  } catch (const std::exception& e) {
    fprintf(stderr, "fwdemo: internal error: %s\n", e.what());
  } catch (...) {
    fprintf(stderr, "fwdemo: internal error\n");
  }
  return kExitFailed;
}
