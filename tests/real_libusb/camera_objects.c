/* camera_objects: the SDK's camera objects from C, on whatever libusb the
 * program runs on (the real-libusb tests run it under the umockdev bed).
 *
 *   camera_objects list               one line per attached camera
 *   camera_objects open WAY KEY       WAY: index, serial or path
 *   camera_objects two SERIAL SERIAL  both open at once, read in turn
 *
 * Exit status 0 when everything asked for worked, 1 otherwise. */
#include "DorvakCamera.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const char* const kVidPid = "4e7a91c3";

static void quiet(int stream, const char* line, void* user) {
  (void)stream;
  (void)line;
  (void)user;
}

static int list(void) {
  DorvakCam_CameraInfo cameras[16];
  unsigned int count = 0;
  if (!DorvakCam_ListCameras(kVidPid, cameras, 16, &count)) {
    printf("listing failed\n");
    return 1;
  }
  for (unsigned int i = 0; i < count && i < 16; ++i)
    printf("camera %u: path %s, bus %d, address %d, state %d, usb %d, serial %s\n", i, cameras[i].at.path,
           cameras[i].at.bus, cameras[i].at.address, cameras[i].state, cameras[i].usbError,
           cameras[i].hasSerial ? cameras[i].serial : "-");
  return 0;
}

static DorvakCam_Camera* open_by(const char* way, const char* key) {
  DorvakCam_Match match = {kVidPid, DCM_Index, 0, NULL, NULL};
  if (strcmp(way, "serial") == 0) {
    match.by = DCM_Serial;
    match.serial = key;
  } else if (strcmp(way, "path") == 0) {
    match.by = DCM_Path;
    match.path = key;
  } else {
    match.index = (unsigned int)atoi(key);
  }
  DorvakCam_Camera* camera = NULL;
  DorvakCam_Error why;
  if (!DorvakCam_Open(&match, &camera, &why)) {
    printf("open %s %s failed: code %d, failure %d, usb %d\n", way, key, why.code, why.failure, why.usbError);
    return NULL;
  }
  return camera;
}

static int serial_of(DorvakCam_Camera* camera, char* text, long size) {
  memset(text, 0, (size_t)size);
  return DorvakCam_CamGetSerialNumber(camera, (unsigned char*)text, size - 1);
}

static int open_one(const char* way, const char* key) {
  DorvakCam_Camera* camera = open_by(way, key);
  if (!camera) return 1;
  DorvakCam_UsbLocation at;
  char serial[64];
  const int ok = DorvakCam_CamGetLocation(camera, &at) && serial_of(camera, serial, sizeof serial);
  if (ok) printf("opened: path %s, bus %d, address %d, serial %s\n", at.path, at.bus, at.address, serial);
  DorvakCam_Close(camera);
  return ok ? 0 : 1;
}

/* Both cameras open at once, each read in turn. */
static int two(const char* first, const char* second) {
  DorvakCam_Camera* a = open_by("serial", first);
  DorvakCam_Camera* b = open_by("serial", second);
  int ok = a != NULL && b != NULL;
  for (int round = 0; ok && round < 3; ++round) {
    char sa[64], sb[64];
    unsigned char chip = 0;
    ok = serial_of(a, sa, sizeof sa) && serial_of(b, sb, sizeof sb) && strcmp(sa, first) == 0 &&
         strcmp(sb, second) == 0 && DorvakCam_CamGetChipId(b, &chip, NULL) && DorvakCam_CamGetChipId(a, &chip, NULL);
  }
  if (ok) printf("both open: %s and %s\n", first, second);
  DorvakCam_Close(b);
  DorvakCam_Close(a);
  return ok ? 0 : 1;
}

int main(int argc, char** argv) {
  DorvakCam_SetLogHandler(quiet, NULL);
  if (argc == 2 && strcmp(argv[1], "list") == 0) return list();
  if (argc == 4 && strcmp(argv[1], "open") == 0) return open_one(argv[2], argv[3]);
  if (argc == 4 && strcmp(argv[1], "two") == 0) return two(argv[2], argv[3]);
  fprintf(stderr, "usage: camera_objects list | open index|serial|path KEY | two SERIAL SERIAL\n");
  return 2;
}
