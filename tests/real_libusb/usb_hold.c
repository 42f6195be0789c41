/* usb_hold BUS ADDRESS READY_FILE: another program holding a camera.  It
 * opens the device at BUS/ADDRESS through libusb, detaches the kernel
 * driver from interface 0, claims the interface, creates READY_FILE and
 * keeps the claim until it is killed (or 60 s have passed). */
#include <libusb.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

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
  if (argc != 4) {
    fprintf(stderr, "usage: usb_hold BUS ADDRESS READY_FILE\n");
    return 2;
  }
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
  for (int i = 0; i < 600; ++i) usleep(100000);
  libusb_release_interface(handle, 0);
  libusb_close(handle);
  libusb_exit(NULL);
  return 0;
}
