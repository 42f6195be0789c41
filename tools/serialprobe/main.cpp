// serialprobe: opens every attached camera of the compiled-in identifier
// and prints the serial number kept in each camera's firmware.
//
// A serial number is shown as every tool shows text read from a camera
// (device_text.h): ordinary ones exactly as they are, control characters
// and bytes that are not UTF-8 as \xNN, so that a camera cannot send
// escape sequences to the user's terminal.
#include "DorvakCamera.h"
#include "device_text.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include <exception>
#include <string>

#ifndef DORVAK_VERSION
#define DORVAK_VERSION "unknown"
#endif

namespace {

const char kVidPid[] = "4e7a91c3";  // vendor identifier, then product identifier
constexpr int kSerialBuffer = 100;

// Exit statuses.
enum ExitStatus : int {
  kExitOk = 0,           // the cameras were listed
  kExitNoCamera = 1,     // no camera could be opened
  kExitUsage = 2,        // an argument other than --help or --version
  kExitOutputLost = 4,   // standard output could not be written (as dorvakctl)
};

constexpr const char kUsage[] = "usage: serialprobe [--help | --version]\n";
constexpr const char kHelp[] =
    "Opens every attached camera of USB identifier 4e7a:91c3 and prints the serial number\n"
    "kept in each camera's firmware: one line \"SerialNumber: NUMBER\" per camera, after the\n"
    "SDK's own lines.  Control characters and bytes that are not UTF-8 in a serial number\n"
    "are shown as \\xNN, a backslash as \\\\.\n"
    "\n"
    "  --help     print this help and exit\n"
    "  --version  print the version and exit\n"
    "\n"
    "Exit status: 0 after a run; 1 when no camera could be opened; 2 wrong arguments;\n"
    "4 standard output could not be written.\n";

int Probe() {
  if (!DorvakCam_Init(kVidPid)) {
    printf("Could not find/open dorvak device, vidpid=%s\n", kVidPid);
    return kExitNoCamera;
  }
  printf("find uvc device\n");

  // A descriptor slot holds at most 32 characters, so the zero-filled
  // buffer always stays terminated.
  unsigned char serial[kSerialBuffer];
  memset(serial, 0, sizeof serial);
  const int count = static_cast<int>(DorvakCamera_num());
  for (int id = 0; id < count; ++id) {
    DorvakCamera_SetDevicesID(static_cast<unsigned int>(id));
    memset(serial, 0, sizeof serial);  // a failed read must not repeat the previous serial
    DorvakCam_GetSerialNumber(serial, kSerialBuffer);
    const std::string shown = quilm_tools::EscapeDeviceText(reinterpret_cast<const char*>(serial));
    printf("SerialNumber: %s\n", shown.c_str());
  }

  printf("close uvc sucess%d\n", DorvakCam_UnInit());
  return kExitOk;
}

// Output that did not arrive (a full disk, a closed pipe) is a failure.
int CheckOutput(int status) {
  if (fflush(stdout) != 0 || ferror(stdout)) {
    fprintf(stderr, "serialprobe: cannot write to standard output: %s\n", strerror(errno));
    if (status == kExitOk) status = kExitOutputLost;
  }
  return status;
}

int Run(int argc, char** argv) {
  if (argc == 1) return CheckOutput(Probe());
  const std::string arg = argv[1];
  if (argc == 2 && (arg == "--help" || arg == "-h")) {
    printf("%s%s", kUsage, kHelp);
    return CheckOutput(kExitOk);
  }
  if (argc == 2 && arg == "--version") {
    printf("serialprobe %s\n", DORVAK_VERSION);
    return CheckOutput(kExitOk);
  }
  // --help and --version come alone; anything else is not understood.
  const bool known = arg == "--help" || arg == "-h" || arg == "--version";
  const std::string unexpected = known ? argv[2] : arg;
  fprintf(stderr, "serialprobe: unknown argument '%s'\n%s", quilm_tools::EscapeDeviceText(unexpected).c_str(), kUsage);
  return kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  // A closed pipe must not end the process before DorvakCam_UnInit gives
  // the cameras back to their kernel driver: the write fails instead.
  signal(SIGPIPE, SIG_IGN);
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    fprintf(stderr, "serialprobe: internal error: %s\n", e.what());
  } catch (...) {
    fprintf(stderr, "serialprobe: internal error\n");
  }
  return kExitNoCamera;
}
