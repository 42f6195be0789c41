// fwdemo: updates the firmware of one camera with a progress bar.
//
//   fwdemo [--vidpid XXXXXXXX] [--camera N] [--image FILE] [--size BYTES] [--full-check]
//          [--backup FILE] [--adopt RECORD] [-v] | --help | --version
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
// Every rule of the burn is the servicing layer's (DorvakService.h), as for
// dorvakctl: one writer per camera (fwdemo waits for another), a retry after
// a failure keeps and names the first backup, and SIGINT, SIGTERM or SIGHUP
// stop the burn after its current step with the restore command.
//
// Numbers are read as every tool reads them (decimal, or hexadecimal after
// 0x); text read from a camera is shown escaped; the SDK's own console
// lines are dropped (-v: on standard error), so none lands inside the bar.
#include "DorvakCamera.h"
#include "DorvakService.h"
#include "camera.h"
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
#include <memory>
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
// A burn stopped by a signal ends with 128 + the signal's number, as a
// shell reports a process the signal ended (as dorvakctl).
constexpr int kExitSignalBase = 128;

constexpr const char kUsage[] =
    "usage: fwdemo [--vidpid XXXXXXXX] [--camera N] [--image FILE] [--size BYTES] [--full-check]\n"
    "              [--backup FILE] [--adopt RECORD] [-v] | --help | --version\n";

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
    "  --adopt RECORD     the record of an unfinished write that is this camera's, where the\n"
    "                     camera cannot be told apart from other records' cameras; 'none':\n"
    "                     none of them is\n"
    "  -v, --verbose      show the SDK's own console lines on standard error\n"
    "Numbers are decimal, or hexadecimal after 0x.  While another process writes to the\n"
    "camera, fwdemo waits for it.  A burn retried after a failure keeps the backup of the\n"
    "first attempt and names it.  Ctrl-C stops the burn after its current step and names\n"
    "the command that puts the backup back.\n"
    "Exit status: 0 done; 1 no camera, a refused image or a failed burn; 2 wrong command\n"
    "line; 4 standard output could not be written; 128+N the burn was stopped by signal N.\n";

struct Options {
  std::string vidpid = "4e7a91c3";
  long long camera = -1;  // -1: the last camera
  std::string image;
  long long size = 0x20000;
  bool fullCheck = false;
  bool verbose = false;
  std::string backup;  // empty: a new file in the backup folder
  std::string adopt;   // empty: a record is recognised by port and serial number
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
    } else if (a == "--backup" || a == "--adopt" || a == "--vidpid" || a == "--image" || a == "--camera" || a == "--size") {
      if (i + 1 >= argc) return a + " needs a value";
      const std::string value = argv[++i];
      std::string why;
      if (a == "--backup") {
        o->backup = value;
      } else if (a == "--adopt") {
        o->adopt = value;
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

// The readable version string of a camera, or "unreadable".
std::string firmwareVersion(dorvakctl::Camera& cam) { return cam.ReadFirmwareVersion().value_or("unreadable"); }

// The serial number as shown, "(unreadable)" when it cannot be read.
std::string shownSerial(dorvakctl::Camera& cam) {
  const std::optional<std::string> serial = cam.ReadDescriptor(dorvakctl::Descriptor::kSerialNumber);
  return serial ? quilm_tools::EscapeDeviceText(*serial) : "(unreadable)";
}

// The signal that asked the burn to stop (0: none); the servicing layer
// reads it between its steps.
volatile sig_atomic_t g_stop = 0;
void askToStop(int signalNumber) { g_stop = signalNumber; }

// While the burn runs, SIGINT, SIGTERM and SIGHUP ask it to stop after its
// current step instead of ending fwdemo in the middle of it.
class StopSignals {
 public:
  StopSignals() {
    struct sigaction ask = {};
    ask.sa_handler = askToStop;
    sigemptyset(&ask.sa_mask);
    for (size_t i = 0; i < kCount; ++i) sigaction(kSignals[i], &ask, &saved_[i]);
  }
  ~StopSignals() {
    for (size_t i = 0; i < kCount; ++i) sigaction(kSignals[i], &saved_[i], nullptr);
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
  static constexpr size_t kCount = sizeof kSignals / sizeof kSignals[0];
  struct sigaction saved_[kCount] = {};
};

// A bar that grows to 50 marks as the burn goes on; it is drawn once, left
// to right, so it reads the same on a terminal and in a log.
constexpr quilm_tools::ProgressStyle kBurnBar = {50, quilm_tools::ProgressStyle::Redraw::kAppend, false, 0};

// What the burn shows as it goes: the erase and the writing on the bar, the
// backup on standard output, the servicing layer's other notes on standard
// error.
struct BurnShow {
  quilm_tools::ProgressBar* bar;
  std::string stage;  // "burning camera N"
  long long target;

  static void progress(void* self, int stage, double fraction) {
    auto* show = static_cast<BurnShow*>(self);
    if (stage == DSS_Writing) show->bar->Show(show->stage, fraction);
  }
  static void note(void* self, int kind, const char* text) {
    auto* show = static_cast<BurnShow*>(self);
    if (kind == DSN_Begin) {
      // The backup's line stands before the bar.
      fflush(stdout);
      show->bar->Show(show->stage, 0.0);
    } else if (kind == DSN_Backup) {
      printf("camera %lld: %s\n", show->target, text);
    } else {
      fflush(stdout);
      fprintf(stderr, "fwdemo: camera %lld: %s\n", show->target, text);
    }
  }
};

const char* signalName(int signalNumber) {
  switch (signalNumber) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "a signal";
  }
}

// Says how a burn that did not succeed ended; its exit status.
int sayOutcome(const DorvakCam_ServiceReport& r, long long target) {
  fflush(stdout);
  switch (r.outcome) {
    case DSO_Refused: fprintf(stderr, "fwdemo: camera %lld: %s\n", target, r.message); return kExitFailed;
    case DSO_Cancelled:
      fprintf(stderr, "fwdemo: burning camera %lld stopped by %s: %s\n", target, signalName(g_stop), r.message);
      return kExitSignalBase + (g_stop != 0 ? g_stop : SIGINT);
    default:
      fprintf(stderr, "fwdemo: burning camera %lld failed: %s; %s\n", target,
              quilm_tools::CameraErrorText(r.error).c_str(), r.message);
      return kExitFailed;
  }
}

// No camera could be opened: why, for each one seen.
void failNoneOpened(const Options& o, const std::vector<dorvakctl::FoundCamera>& found) {
  if (found.empty()) {
    fprintf(stderr, "fwdemo: no camera %s found\n", o.vidpid.c_str());
    return;
  }
  fprintf(stderr, "fwdemo: no camera %s could be opened\n", o.vidpid.c_str());
  for (const dorvakctl::FoundCamera& c : found)
    fprintf(stderr, "fwdemo: cannot open the camera on %s: %s\n", dorvakctl::LocationText(c.at).c_str(),
            c.reason.c_str());
}

// Opens camera `index` (counting the usable ones) of `found`.
std::unique_ptr<dorvakctl::Camera> openCamera(dorvakctl::UsbIds ids, const std::vector<dorvakctl::FoundCamera>& found,
                                              long long index) {
  for (const dorvakctl::FoundCamera& c : found) {
    if (c.index != index) continue;
    DorvakCam_Error error = {};
    std::unique_ptr<dorvakctl::Camera> cam = dorvakctl::Camera::Open(ids, c, &error);
    if (!cam)
      fprintf(stderr, "fwdemo: cannot open camera %lld on %s: %s\n", index, dorvakctl::LocationText(c.at).c_str(),
              quilm_tools::CameraErrorText(error).c_str());
    return cam;
  }
  return nullptr;
}

int run(const Options& o, dorvakctl::UsbIds ids) {
  std::vector<dorvakctl::FoundCamera> found;
  std::string why;
  if (!dorvakctl::ListCameras(ids, &found, &why)) {
    fprintf(stderr, "fwdemo: %s\n", why.c_str());
    return kExitFailed;
  }
  long long count = 0;
  for (const dorvakctl::FoundCamera& c : found) count += c.index >= 0 ? 1 : 0;
  if (count == 0) {
    failNoneOpened(o, found);
    return kExitFailed;
  }
  for (long long id = 0; id < count; ++id) {
    std::unique_ptr<dorvakctl::Camera> cam = openCamera(ids, found, id);
    if (!cam) return kExitFailed;
    printf("camera %lld: serial %s, firmware %s\n", id, shownSerial(*cam).c_str(), firmwareVersion(*cam).c_str());
  }
  const long long target = o.camera < 0 ? count - 1 : o.camera;
  if (target >= count) {
    fprintf(stderr, "fwdemo: there is no camera %lld: %lld camera(s) found\n", target, count);
    return kExitFailed;
  }

  std::vector<unsigned char> image;
  if (!o.image.empty()) {
    if (!readFile(o.image, &image)) return kExitFailed;
    printf("image: %s, %zu bytes\n", o.image.c_str(), image.size());
  } else {
    std::unique_ptr<dorvakctl::Camera> first = openCamera(ids, found, 0);
    if (!first) return kExitFailed;
    image.resize(static_cast<size_t>(o.size));
    if (!DorvakCam_CamExportFW(first->get(), image.data(), static_cast<LONG>(o.size), nullptr, nullptr)) {
      fprintf(stderr, "fwdemo: cannot export %lld bytes of firmware from camera 0: %s\n", o.size,
              quilm_tools::CameraErrorText(first->Error()).c_str());
      return kExitFailed;
    }
    printf("image: the firmware of camera 0, %lld bytes\n", o.size);
  }
  if (const std::string misfit = dorvakctl::CheckImageSize(image.size()); !misfit.empty()) {
    fprintf(stderr, "fwdemo: %s; nothing was written\n", misfit.c_str());
    return kExitFailed;
  }

  // The burn through the servicing layer: the writer lock (taken before the
  // camera is opened, since the writer holding it has the camera claimed),
  // the image checks, the camera's own serial number kept (one that cannot
  // be read is refused, so that no camera gets another's), the backup, the
  // record of an unfinished burn, the read-back.
  const StopSignals signals;
  fflush(stdout);
  quilm_tools::ProgressBar bar(stdout, true, kBurnBar);
  BurnShow show{&bar, "burning camera " + std::to_string(target), target};
  DorvakCam_ServiceOptions s;
  DorvakCam_ServiceInitOptions(&s);
  s.backupPath = o.backup.empty() ? nullptr : o.backup.c_str();
  s.keepSerial = 1;
  s.adopt = o.adopt.empty() ? nullptr : o.adopt.c_str();
  s.fastCheck = o.fullCheck ? 0 : 1;
  s.progress = &BurnShow::progress;
  s.note = &BurnShow::note;
  s.user = &show;
  s.cancelFlag = &g_stop;
  DorvakCam_ServiceReport r;
  const dorvakctl::FoundCamera* chosen = nullptr;
  for (const dorvakctl::FoundCamera& c : found)
    if (c.index == target) chosen = &c;
  const DorvakCam_UsbLocation at = dorvakctl::SdkLocation(chosen->at);
  DorvakCam_ServiceLock* lock = nullptr;
  if (DorvakCam_ServiceLockCamera(&at, &s, &lock, &r) != DSO_Done) return sayOutcome(r, target);
  int status = kExitOk;
  {
    std::unique_ptr<dorvakctl::Camera> cam = openCamera(ids, found, target);
    if (!cam) {
      status = kExitFailed;
    } else {
      s.lock = lock;
      DorvakCam_ServiceBurn(cam->get(), image.data(), static_cast<long>(image.size()), &s, &r);
      bar.Finish();
      if (r.outcome != DSO_Done) status = sayOutcome(r, target);
      else printf("camera %lld: serial %s, firmware %s\n", target, shownSerial(*cam).c_str(), firmwareVersion(*cam).c_str());
    }
  }
  DorvakCam_ServiceUnlock(lock);
  return status;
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
  const std::optional<dorvakctl::UsbIds> ids = dorvakctl::ParseVidPid(o.vidpid);
  if (!ids) {
    fprintf(stderr, "fwdemo: --vidpid takes 8 hexadecimal digits (such as 4e7a91c3), not '%s'\n%s",
            quilm_tools::EscapeDeviceText(o.vidpid).c_str(), kUsage);
    return kExitUsage;
  }
  const quilm_tools::SdkLines sdkLines(stderr, o.verbose);
  return checkOutput(run(o, *ids));
}

}  // namespace

int main(int argc, char** argv) {
  // A closed pipe on standard output must not end the process in the middle
  // of a burn: the write fails instead and is reported.
  signal(SIGPIPE, SIG_IGN);
  // A file-size limit (ulimit -f) makes the backup fail with EFBIG, which is
  // reported, instead of ending the tool.
  signal(SIGXFSZ, SIG_IGN);
  try {
    return runMain(argc, argv);
  } catch (const std::exception& e) {
    fprintf(stderr, "fwdemo: internal error: %s\n", e.what());
  } catch (...) {
    fprintf(stderr, "fwdemo: internal error\n");
  }
  return kExitFailed;
}
