// vcam-umockdev: runs a program on Debian's real libusb against the
// devices of a vcam scene.
//
//   vcam-umockdev [--events FILE] SCENE PROGRAM [ARG...]
//
// The bed builds a umockdev testbed with one USB device per device of the
// scene (sysfs attributes and descriptors, udev properties, the node
// /dev/bus/usb/BBB/DDD), answers the usbfs ioctls on every node from the
// vcam model (usbfs.cpp) and runs PROGRAM with umockdev's preload, so that
// the program's libusb enumerates, opens, claims and transfers exactly as
// on a machine with cameras.  Its exit status is the program's (128 + the
// signal when it was killed); 125 means the bed itself failed.
//
// --events FILE writes what happened at the kernel's side (drivers
// detached and attached, claims and releases, unplugging) and, at the end,
// whether each interface has its kernel driver bound.
//
// A camera with `open_error = access` gets a node without access rights;
// when the bed runs as root, the program loses the capabilities that would
// let root open it anyway.
#include "usbfs.h"

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using vcam_umockdev::EventLog;
using vcam_umockdev::UsbfsDevice;

constexpr int kBedFailed = 125;

struct Options {
  std::string scene, events;
  std::vector<char*> program;  // argv of the program, null-terminated
};

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "vcam-umockdev: %s\n", what.c_str());
  std::exit(kBedFailed);
}

Options parse(int argc, char** argv) {
  Options o;
  int i = 1;
  for (; i < argc && argv[i][0] == '-'; ++i) {
    const std::string a = argv[i];
    if (a == "--events" && i + 1 < argc) o.events = argv[++i];
    else if (a == "--") { ++i; break; }
    else fail("unknown option " + a + "\nusage: vcam-umockdev [--events FILE] SCENE PROGRAM [ARG...]");
  }
  if (argc - i < 2) fail("usage: vcam-umockdev [--events FILE] SCENE PROGRAM [ARG...]");
  o.scene = argv[i++];
  for (; i < argc; ++i) o.program.push_back(argv[i]);
  o.program.push_back(nullptr);
  return o;
}

void load_scene(const std::string& path) {
  std::ifstream f(path);
  if (!f) fail("cannot read scene file " + path + ": " + std::strerror(errno));
  std::stringstream text;
  text << f.rdbuf();
  std::string error;
  if (!vcam::load_scene(text.str(), &error)) fail(path + ": " + error);
}

// What the model can do that this bed cannot show below the real libusb.
void refuse_unsupported(const vcam::DeviceInfo& d) {
  if (d.camera < 0) return;
  const vcam::CameraConfig& cfg = vcam::Bus::get().camera(d.camera).config();
  if (cfg.descriptor_unreadable) fail("descriptor_unreadable cannot be shown under the real libusb (it reads sysfs)");
  if (cfg.open_error != 0 && cfg.open_error != LIBUSB_ERROR_ACCESS)
    fail("only open_error = access can be shown under the real libusb");
}

std::string hex(const std::vector<uint8_t>& bytes) {
  std::string s;
  char b[3];
  for (uint8_t v : bytes) {
    std::snprintf(b, sizeof b, "%02X", v);
    s += b;
  }
  return s;
}

// Device descriptor of the model, then one configuration: a camera's video
// control and video streaming interfaces, or one HID interface.
std::vector<uint8_t> descriptors(const vcam::DeviceInfo& d, libusb_device* model) {
  libusb_device_descriptor dd{};
  if (libusb_get_device_descriptor(model, &dd) != 0) fail("the model's device descriptor cannot be read");
  std::vector<uint8_t> out = {dd.bLength,
                              dd.bDescriptorType,
                              static_cast<uint8_t>(dd.bcdUSB),
                              static_cast<uint8_t>(dd.bcdUSB >> 8),
                              dd.bDeviceClass,
                              dd.bDeviceSubClass,
                              dd.bDeviceProtocol,
                              dd.bMaxPacketSize0,
                              static_cast<uint8_t>(dd.idVendor),
                              static_cast<uint8_t>(dd.idVendor >> 8),
                              static_cast<uint8_t>(dd.idProduct),
                              static_cast<uint8_t>(dd.idProduct >> 8),
                              static_cast<uint8_t>(dd.bcdDevice),
                              static_cast<uint8_t>(dd.bcdDevice >> 8),
                              dd.iManufacturer,
                              dd.iProduct,
                              dd.iSerialNumber,
                              dd.bNumConfigurations};
  if (d.camera >= 0) {
    const std::vector<uint8_t> config = {0x09, 0x02, 27, 0, 2, 1, 0, 0x80, 0xFA,   // 2 interfaces, 500 mA
                                         0x09, 0x04, 0, 0, 0, 0x0E, 0x01, 0, 0,    // video control
                                         0x09, 0x04, 1, 0, 0, 0x0E, 0x02, 0, 0};   // video streaming
    out.insert(out.end(), config.begin(), config.end());
  } else {
    const std::vector<uint8_t> config = {0x09, 0x02, 18, 0, 1, 1, 0, 0xA0, 0x32,
                                         0x09, 0x04, 0, 0, 0, 0x03, 0x01, 0x02, 0};  // HID boot mouse
    out.insert(out.end(), config.begin(), config.end());
  }
  return out;
}

// The device in umockdev's text form: sysfs path, node (whose contents are
// the descriptors, as reading a usbfs node gives them), udev properties and
// sysfs attributes as libusb and libudev read them.
std::string device_record(const vcam::DeviceInfo& d, const std::vector<uint8_t>& desc) {
  char ids[64];
  std::ostringstream r;
  const std::string path = vcam::sysfs_path(d);
  std::snprintf(ids, sizeof ids, "%03u/%03u", d.bus, d.address);
  r << "P: " << path << "\n";
  r << "N: bus/usb/" << ids << "=" << hex(desc) << "\n";
  r << "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\n";
  r << "E: DEVNAME=/dev/bus/usb/" << ids << "\n";
  std::snprintf(ids, sizeof ids, "%03u", d.bus);
  r << "E: BUSNUM=" << ids << "\n";
  std::snprintf(ids, sizeof ids, "%03u", d.address);
  r << "E: DEVNUM=" << ids << "\n";
  std::snprintf(ids, sizeof ids, "%x/%x/100", d.vid, d.pid);
  r << "E: PRODUCT=" << ids << "\n";
  std::snprintf(ids, sizeof ids, "%04x", d.vid);
  r << "E: ID_VENDOR_ID=" << ids << "\nA: idVendor=" << ids << "\n";
  std::snprintf(ids, sizeof ids, "%04x", d.pid);
  r << "E: ID_MODEL_ID=" << ids << "\nA: idProduct=" << ids << "\n";
  r << "A: busnum=" << unsigned{d.bus} << "\nA: devnum=" << unsigned{d.address} << "\n";
  r << "A: devpath=" << unsigned{d.port} << "\n";
  r << "A: bConfigurationValue=1\nA: bNumConfigurations=1\n";
  r << "A: bNumInterfaces= " << (d.camera >= 0 ? 2 : 1) << "\n";
  r << "A: speed=480\n";
  r << "H: descriptors=" << hex(desc) << "\n";
  return r.str();
}

// Takes from the program, before it starts, what lets root open a file
// whatever its mode bits say.
void drop_file_override_capabilities() {
  if (geteuid() != 0) return;
  if (prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) != 0 ||
      prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0) != 0)
    std::fprintf(stderr, "vcam-umockdev: cannot drop the program's file-access capabilities (%s): "
                 "it may open a node without access rights anyway\n", std::strerror(errno));
}

struct Bed {
  UMockdevTestbed* testbed = nullptr;
  std::string root;
  std::vector<std::unique_ptr<UsbfsDevice>> devices;
  std::vector<std::string> syspaths;  // of each device, in the same order
  bool deny_access = false;
  GMainLoop* loop = nullptr;
  int status = kBedFailed;
};

struct Removal {
  Bed* bed;
  std::string syspath, node;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

// On the main thread: the unplugged device's node and sysfs entry go, and
// libusb's hotplug monitor hears it leave.
gboolean remove_device(gpointer data) {
  auto* r = static_cast<Removal*>(data);
  umockdev_testbed_remove_device(r->bed->testbed, r->syspath.c_str());
  // The node stays while its ioctl handler is attached; the kernel takes it.
  unlink((r->bed->root + r->node).c_str());
  std::lock_guard<std::mutex> lock(r->mu);
  r->done = true;
  r->cv.notify_all();
  return G_SOURCE_REMOVE;
}

void build(Bed& bed, EventLog* log) {
  libusb_context* ctx = nullptr;  // the model's libusb API, in this process
  if (libusb_init(&ctx) != 0) fail("the model's bus cannot be initialised");
  libusb_device** list = nullptr;
  const ssize_t n = libusb_get_device_list(ctx, &list);
  if (n < 0) fail("the model's device list cannot be read");

  bed.testbed = umockdev_testbed_new();
  gchar* root = umockdev_testbed_get_root_dir(bed.testbed);
  bed.root = root;
  g_free(root);

  for (const vcam::DeviceInfo& d : vcam::Bus::get().devices()) {
    refuse_unsupported(d);
    libusb_device* model = nullptr;
    for (ssize_t i = 0; i < n && !model; ++i)
      if (libusb_get_bus_number(list[i]) == d.bus && libusb_get_device_address(list[i]) == d.address) model = list[i];
    if (!model) fail("device " + vcam::sysfs_path(d) + " is not on the model's bus");

    GError* error = nullptr;
    if (!umockdev_testbed_add_from_string(bed.testbed, device_record(d, descriptors(d, model)).c_str(), &error))
      fail(std::string("cannot add ") + vcam::sysfs_path(d) + ": " + error->message);

    libusb_device_handle* handle = nullptr;
    const bool denied = d.camera >= 0 && vcam::Bus::get().camera(d.camera).config().open_error == LIBUSB_ERROR_ACCESS;
    if (!denied) {
      if (libusb_open(model, &handle) != 0) fail("the model refuses to open " + vcam::sysfs_path(d));
      // Drivers and claims are played at the usbfs side; the model's own
      // kernel driver would only stand in the way of the bed's transfers.
      for (int iface = 0; iface < 2; ++iface)
        if (libusb_kernel_driver_active(handle, iface) == 1) libusb_detach_kernel_driver(handle, iface);
    }
    auto dev = std::make_unique<UsbfsDevice>(d, handle, log);
    if (denied) {
      bed.deny_access = true;
      if (chmod((bed.root + dev->node()).c_str(), 0) != 0) fail("cannot take the rights of " + dev->node());
    }
    if (!umockdev_testbed_attach_ioctl(bed.testbed, dev->node().c_str(), dev->handler(), &error))
      fail("cannot serve " + dev->node() + ": " + error->message);
    const std::string syspath = "/sys" + vcam::sysfs_path(d);
    // The device is gone from the testbed before the transfer that found
    // it unplugged completes, as a kernel's disconnect precedes the URB's end.
    dev->on_unplug = [&bed, syspath](UsbfsDevice& gone) {
      Removal r;
      r.bed = &bed;
      r.syspath = syspath;
      r.node = gone.node();
      g_main_context_invoke(nullptr, remove_device, &r);
      std::unique_lock<std::mutex> lock(r.mu);
      r.cv.wait(lock, [&r] { return r.done; });
    };
    bed.devices.push_back(std::move(dev));
    bed.syspaths.push_back(syspath);
  }
  libusb_free_device_list(list, 1);  // the open handles keep their devices
}

// The program's environment: umockdev's preload in front of what is there
// already, and sanitizer runtimes told not to insist on coming first.
void prepare_child_environment(const Bed& bed) {
  const char* preload = std::getenv("LD_PRELOAD");
  std::string value = "libumockdev-preload.so.0";
  if (preload && *preload) value += std::string(":") + preload;
  setenv("LD_PRELOAD", value.c_str(), 1);
  setenv("UMOCKDEV_DIR", bed.root.c_str(), 1);
  const char* asan = std::getenv("ASAN_OPTIONS");
  setenv("ASAN_OPTIONS", ((asan && *asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0").c_str(), 1);
}

void on_child_exit(GPid, gint status, gpointer data) {
  auto* bed = static_cast<Bed*>(data);
  if (WIFEXITED(status)) bed->status = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) bed->status = 128 + WTERMSIG(status);
  g_main_loop_quit(bed->loop);
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  load_scene(o.scene);

  FILE* events = nullptr;
  if (!o.events.empty() && !(events = std::fopen(o.events.c_str(), "w")))
    fail("cannot write " + o.events + ": " + std::strerror(errno));
  EventLog log(events);

  Bed bed;
  build(bed, &log);

  const pid_t pid = fork();
  if (pid < 0) fail(std::string("cannot start the program: ") + std::strerror(errno));
  if (pid == 0) {
    prepare_child_environment(bed);
    if (bed.deny_access) drop_file_override_capabilities();
    execvp(o.program[0], o.program.data());
    std::fprintf(stderr, "vcam-umockdev: cannot run %s: %s\n", o.program[0], std::strerror(errno));
    _exit(127);
  }
  bed.loop = g_main_loop_new(nullptr, FALSE);
  g_child_watch_add(pid, on_child_exit, &bed);
  g_main_loop_run(bed.loop);
  g_main_loop_unref(bed.loop);

  for (auto& d : bed.devices) d->note_final_state();
  std::string error;
  if (!vcam::write_transfer_counts(&error)) {
    std::fprintf(stderr, "vcam-umockdev: %s\n", error.c_str());
    if (bed.status == 0) bed.status = kBedFailed;
  }
  if (events) std::fclose(events);
  // The devices are detached before the testbed (and its directory) goes.
  for (const auto& d : bed.devices) umockdev_testbed_detach_ioctl(bed.testbed, d->node().c_str(), nullptr);
  bed.devices.clear();
  g_object_unref(bed.testbed);
  return bed.status;
}
