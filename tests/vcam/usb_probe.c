/* A plain libusb program, dynamically linked against the real libusb, that
 * the preload test runs against virtual cameras: it lists the bus, and for
 * each camera reads the chip-identification register, the ROM string and
 * the flash's identification (JEDEC 0x9F through the flash controller). */
#include <libusb.h>

#include <stdio.h>
#include <time.h>
#include <unistd.h>

static int xfer(libusb_device_handle* h, int in, unsigned cs, unsigned char* buf, unsigned len) {
  return libusb_control_transfer(h, in ? 0xA1 : 0x21, in ? 0x81 : 0x01, (uint16_t)(cs << 8), 0x0300, buf,
                                 (uint16_t)len, 1000);
}

static int reg_write(libusb_device_handle* h, unsigned addr, unsigned char v) {
  unsigned char b[4] = {(unsigned char)addr, (unsigned char)(addr >> 8), v, 0x00};
  return xfer(h, 0, 1, b, 4) == 4;
}

static int reg_read(libusb_device_handle* h, unsigned addr, unsigned char* v) {
  unsigned char b[4] = {(unsigned char)addr, (unsigned char)(addr >> 8), 0x00, 0xFF};
  if (xfer(h, 0, 1, b, 4) != 4 || xfer(h, 1, 1, b, 4) != 4) return 0;
  *v = b[2];
  return 1;
}

/* One byte through the flash controller of a first-architecture ASIC
 * (manual mode, chip select held low by the caller): trigger 1 sends
 * `out`, trigger 2 clocks a byte in. */
static int shift(libusb_device_handle* h, int send, unsigned char out, unsigned char* in) {
  unsigned char ready = 0;
  if (!reg_write(h, send ? 0x1082 : 0x1083, out) || !reg_write(h, 0x1081, send ? 1 : 2)) return 0;
  for (int i = 0; i < 10 && !(ready & 1); ++i)
    if (!reg_read(h, 0x1084, &ready)) return 0;
  return send || reg_read(h, 0x1083, in);
}

static void flash_id(libusb_device_handle* h) {
  unsigned char id[3] = {0, 0, 0};
  int ok = reg_write(h, 0x1080, 1) && reg_write(h, 0x1091, 0) && shift(h, 1, 0x9F, NULL);
  for (int i = 0; i < 3 && ok; ++i) ok = shift(h, 0, 0x00, &id[i]);
  ok = reg_write(h, 0x1091, 1) && reg_write(h, 0x1080, 0) && ok;
  if (ok) printf("  flash %02x %02x %02x\n", id[0], id[1], id[2]);
}

static void probe(libusb_device* dev) {
  libusb_device_handle* h = NULL;
  int r = libusb_open(dev, &h);
  if (r != 0) {
    printf("  open failed: %s\n", libusb_error_name(r));
    return;
  }
  if (libusb_kernel_driver_active(h, 0) == 1) libusb_detach_kernel_driver(h, 0);
  if (libusb_claim_interface(h, 0) == 0) {
    unsigned char reg[4] = {0x1F, 0x10, 0x00, 0xFF};
    unsigned char rom[11] = {0xF8, 0x9F, 0x08};
    if (xfer(h, 0, 1, reg, 4) == 4 && xfer(h, 1, 1, reg, 4) == 4) printf("  chip %02x\n", reg[2]);
    if (xfer(h, 0, 4, rom, 11) == 11 && xfer(h, 1, 4, rom, 11) == 11) printf("  rom %.5s\n", (const char*)rom + 3);
    flash_id(h);
    libusb_release_interface(h, 0);
  }
  libusb_attach_kernel_driver(h, 0);
  libusb_close(h);
}

int main(void) {
  libusb_device** list = NULL;
  if (libusb_init(NULL) != 0) return 1;
  ssize_t n = libusb_get_device_list(NULL, &list);
  for (ssize_t i = 0; i < n; ++i) {
    struct libusb_device_descriptor d;
    if (libusb_get_device_descriptor(list[i], &d) != 0) continue;
    printf("%04x:%04x bus %d address %d\n", d.idVendor, d.idProduct, libusb_get_bus_number(list[i]),
           libusb_get_device_address(list[i]));
    if (d.idVendor == 0x4e7a) probe(list[i]);
  }
  libusb_free_device_list(list, 1);
  libusb_exit(NULL);

  struct timespec a, b;
  clock_gettime(CLOCK_MONOTONIC, &a);
  usleep(3000000);
  clock_gettime(CLOCK_MONOTONIC, &b);
  printf("3 s wait took %s\n", b.tv_sec - a.tv_sec >= 3 ? "3 s" : "no time");
  return 0;
}
