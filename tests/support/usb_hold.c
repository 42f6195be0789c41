/* usb_hold BUS ADDRESS READY_FILE [MILLISECONDS]: another program holding a
 * camera.  It opens the device at BUS/ADDRESS through libusb, detaches the
 * kernel driver from interface 0, claims the interface, creates READY_FILE
 * and keeps the claim until it is killed, or for MILLISECONDS (60 s when
 * not given).  The hold is timed with poll(), not with the sleep functions,
 * whose time the virtual camera's preload makes pass at once: another
 * program's hold takes real time. */
#include <libusb.h>

#include <poll.h>
#include <stdio.h>
#include <stdlib.h>

static libusb_device_handle* open_at(int bus, int address) {
  libusb_device** list = NULL;
  libusb_device_handle* handle = NULL;
  const ssize_t n = libusb_get_device_list(NULL, &list);
  for (ssize_t i = 0; i < n && !handle; ++i)
    if (libusb_get_bus_number(list[i]) == bus && libusb_get_device_address(list[i]) == address &&
        libusb_open(list[i], &handle) != 0)
      handle = NULL;
  if (n >= 0) libusb_free_device_list(list, 1);
  return handle;
}

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    fprintf(stderr, "usage: usb_hold BUS ADDRESS READY_FILE [MILLISECONDS]\n");
    return 2;
  }
  const int hold_ms = argc == 5 ? atoi(argv[4]) : 60000;
  if (libusb_init(NULL) != 0) return 1;
  libusb_device_handle* handle = open_at(atoi(argv[1]), atoi(argv[2]));
  if (!handle) {
    fprintf(stderr, "usb_hold: no device at %s/%s\n", argv[1], argv[2]);
    return 1;
  }
  if (libusb_kernel_driver_active(handle, 0) == 1) libusb_detach_kernel_driver(handle, 0);
  const int r = libusb_claim_interface(handle, 0);
  if (r != 0) {
    fprintf(stderr, "usb_hold: claim failed: %s\n", libusb_strerror(r));
    return 1;
  }
  FILE* ready = fopen(argv[3], "w");
  if (!ready) return 1;
  fclose(ready);
  poll(NULL, 0, hold_ms);
  libusb_release_interface(handle, 0);
  libusb_close(handle);
  libusb_exit(NULL);
  return 0;
}
