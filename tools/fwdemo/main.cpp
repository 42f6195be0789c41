// fwdemo: updates the firmware of one camera with a progress bar.
//
//   fwdemo [--vidpid XXXXXXXX] [--camera N] [--image FILE] [--size BYTES] [--full-check]
//
// Lists the attached cameras with their firmware versions, then burns onto
// camera N (default: the last one) the image in FILE, or else the firmware
// exported from camera 0 (--size bytes, default 128 KiB, at most 256 KiB).
// The camera keeps its own serial number; one whose serial number cannot be
// read is not burnt, so that no camera gets another's.  An image whose
// parameter table does not fit the camera (or fails its CRC) is refused.
// The flash it replaces is kept as a backup file first (--backup FILE, or
// a new file in $XDG_STATE_HOME/dorvakctl/backups).  Finally the version is
// read back.
#include "DorvakCamera.h"
#include "files.h"
#include "image_check.h"
#include "progress_bar.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <optional>

#include <exception>
#include <string>
#include <vector>

#ifndef DORVAK_VERSION
#define DORVAK_VERSION "unknown"
#endif

namespace {

struct Options {
  std::string vidpid = "4e7a91c3";
  long camera = -1;  // -1: the last camera
  std::string image;
  long size = 0x20000;
  bool fullCheck = false;
  std::string backup;  // empty: a new file in the backup folder
};

bool parseNumber(const char* s, long* out) {
  char* end = nullptr;
  const long v = strtol(s, &end, 0);
  if (end == s || *end != '\0' || v < 0) return false;
  *out = v;
  return true;
}

bool parse(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool hasValue = i + 1 < argc;
    if (a == "--full-check") {
      o->fullCheck = true;
    } else if (a == "--backup" && hasValue) {
      o->backup = argv[++i];
    } else if (a == "--vidpid" && hasValue) {
      o->vidpid = argv[++i];
    } else if (a == "--image" && hasValue) {
      o->image = argv[++i];
    } else if (a == "--camera" && hasValue) {
      if (!parseNumber(argv[++i], &o->camera)) return false;
    } else if (a == "--size" && hasValue) {
      if (!parseNumber(argv[++i], &o->size)) return false;
      // What the flash-data transfer reaches, in whole 8-byte pieces.
      if (o->size <= 0 || o->size > static_cast<long>(dorvakctl::kMaxImage) || o->size % 8 != 0) {
        fprintf(stderr, "fwdemo: --size takes a multiple of 8 from 8 to %zu bytes\n", dorvakctl::kMaxImage);
        return false;
      }
    } else {
      return false;
    }
  }
  return true;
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
  return std::string(reinterpret_cast<const char*>(v));
}

std::string serialNumber() {
  unsigned char s[40] = {};  // a slot holds at most 31 characters: stays terminated
  if (!DorvakCam_GetSerialNumber(s, sizeof s - 1)) return "";
  return std::string(reinterpret_cast<const char*>(s));
}

// The flash the burn erases (the whole window the SDK reaches) is kept in a
// file first, so that a failed or unwanted update can be put back with
// `dorvakctl restore`.
bool keepBackup(const Options& o, long target, const std::string& serial) {
  std::vector<unsigned char> flash(dorvakctl::kMaxImage);
  if (!DorvakCam_SerialFlashRead(0, flash.data(), static_cast<long>(flash.size()))) {
    fprintf(stderr, "fwdemo: camera %ld: the flash cannot be read for a backup; nothing was written\n", target);
    return false;
  }
  DorvakCam_DeviceStatus found[64] = {};
  const unsigned n = DorvakCam_GetDeviceStatus(found, 64);
  int bus = -1, address = -1;
  for (unsigned i = 0; i < n && i < 64; ++i)
    if (found[i].index == target) bus = found[i].bus, address = found[i].address;
  std::string why;
  std::optional<std::string> path = o.backup;
  if (path->empty()) path = dorvakctl::NewBackupPath(serial, bus, address, &why);
  if (!path || !dorvakctl::WriteOutputFile(*path, flash, false, &why)) {
    fprintf(stderr, "fwdemo: camera %ld: no backup could be kept (%s); nothing was written\n", target, why.c_str());
    return false;
  }
  printf("camera %ld: backup of %zu bytes of flash written to %s\n", target, flash.size(), path->c_str());
  return true;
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

int run(const Options& o) {
  const int count = static_cast<int>(DorvakCamera_num());
  for (int id = 0; id < count; ++id) {
    DorvakCamera_SetDevicesID(static_cast<unsigned>(id));
    printf("camera %d: serial %s, firmware %s\n", id, serialNumber().c_str(), firmwareVersion().c_str());
  }
  const long target = o.camera < 0 ? count - 1 : o.camera;
  if (target >= count) {
    fprintf(stderr, "fwdemo: there is no camera %ld\n", target);
    return 1;
  }

  std::vector<unsigned char> image;
  if (!o.image.empty()) {
    if (!readFile(o.image, &image)) return 1;
    printf("image: %s, %zu bytes\n", o.image.c_str(), image.size());
  } else {
    DorvakCamera_SetDevicesID(0);
    image.resize(static_cast<size_t>(o.size));
    if (!DorvakCam_ExportFW(image.data(), o.size, nullptr, nullptr)) {
      fprintf(stderr, "fwdemo: cannot export %ld bytes of firmware from camera 0\n", o.size);
      return 1;
    }
    printf("image: the firmware of camera 0, %ld bytes\n", o.size);
  }

  DorvakCamera_SetDevicesID(static_cast<unsigned>(target));
  if (const std::string why = dorvakctl::CheckImageSize(image.size()); !why.empty()) {
    fprintf(stderr, "fwdemo: %s; nothing was written\n", why.c_str());
    return 1;
  }
  const std::optional<uint8_t> chip = dorvakctl::ReadChipId();
  const std::string misfit = chip ? dorvakctl::CheckImageForCamera(image, *chip) : "the chip cannot be identified";
  if (!misfit.empty()) {
    fprintf(stderr, "fwdemo: camera %ld: %s; nothing was written\n", target, misfit.c_str());
    return 1;
  }
  // The camera keeps its own serial number; without one the image's would
  // be burnt, which is another camera's when the image was exported.
  std::string serial = serialNumber();
  if (serial.empty()) {
    fprintf(stderr,
            "fwdemo: camera %ld: its serial number cannot be read (its parameter table is damaged); nothing was "
            "written, so that it does not get another camera's.  Restore it with dorvakctl.\n",
            target);
    return 1;
  }
  SERIAL_FLASH_TYPE sft = SFT_UNKNOW;
  if (!DorvakCam_GetSerialFlashType(&sft) || sft == SFT_UNKNOW) {
    fprintf(stderr, "fwdemo: camera %ld: the flash did not identify itself; nothing was written\n", target);
    return 1;
  }
  ChangeParamInfo keep = {};
  keep.pSerialNumber = reinterpret_cast<BYTE*>(&serial[0]);
  keep.SerialNumberLength = static_cast<unsigned>(serial.size());
  if (!keepBackup(o, target, serial)) return 1;
  quilm_tools::ProgressBar bar(stdout, true, kBurnBar);
  BurnProgress burn{&bar, "burning camera " + std::to_string(target)};
  bar.Show(burn.stage, 0.0);  // the line stands before the first step
  const BOOL ok = DorvakCam_CustomBurnerFW(keep, image.data(), static_cast<LONG>(image.size()), showBurnProgress,
                                           &burn, sft, o.fullCheck);
  bar.Finish();
  if (!ok) {
    fprintf(stderr, "fwdemo: the burn failed (error code %d)\n", DorvakCam_GetErrorCode());
    return 1;
  }
  printf("camera %ld: serial %s, firmware %s\n", target, serialNumber().c_str(), firmwareVersion().c_str());
  return 0;
}

}  // namespace

int runMain(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--version") {
    printf("fwdemo %s\n", DORVAK_VERSION);
    return 0;
  }
  Options o;
  if (!parse(argc, argv, &o)) {
    fprintf(stderr, "usage: fwdemo [--vidpid XXXXXXXX] [--camera N] [--image FILE] [--size BYTES] [--full-check]\n"
                    "              [--backup FILE] | --version\n");
    return 2;
  }
  if (!DorvakCam_Init(o.vidpid.c_str())) {
    fprintf(stderr, "fwdemo: no camera %s found\n", o.vidpid.c_str());
    return 1;
  }
  const int status = run(o);
  DorvakCam_UnInit();
  return status;
}

int main(int argc, char** argv) {
  try {
    return runMain(argc, argv);
  } catch (const std::exception& e) {
    fprintf(stderr, "fwdemo: internal error: %s\n", e.what());
  } catch (...) {
    fprintf(stderr, "fwdemo: internal error\n");
  }
  return 1;
}
