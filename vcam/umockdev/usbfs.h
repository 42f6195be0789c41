// The kernel's usbfs as a program sees it through /dev/bus/usb/BBB/DDD,
// played for one device of the virtual bus: the ioctls Linux's libusb
// issues, answered from the vcam model.
#pragma once

#include <vcam/vcam.h>

#include <umockdev.h>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vcam_umockdev {

// Lines that tell a test what happened at the kernel's side of usbfs
// (drivers detached and attached, claims, unplugging); nullptr = none.
class EventLog {
 public:
  explicit EventLog(FILE* out) : out_(out) {}
  void note(const std::string& device, const std::string& what);

 private:
  std::mutex mu_;
  FILE* out_;
};

// One URB submitted by a client and not yet reaped.
struct Urb {
  UMockdevIoctlData* urb = nullptr;     // the client's struct usbdevfs_urb, resolved (owned reference)
  UMockdevIoctlData* buffer = nullptr;  // its buffer: setup packet, then data (owned reference)
  gulong client_addr = 0;               // the URB's address in the client, as DISCARDURB names it
  bool done = false;                    // completed, waiting to be reaped
};

class UsbfsDevice {
 public:
  // `model` is the bed's own handle on the device in the vcam model.
  UsbfsDevice(const vcam::DeviceInfo& info, libusb_device_handle* model, EventLog* log);
  ~UsbfsDevice();
  UsbfsDevice(const UsbfsDevice&) = delete;
  UsbfsDevice& operator=(const UsbfsDevice&) = delete;

  const std::string& name() const { return name_; }       // sysfs name, "1-2"
  const std::string& node() const { return node_; }       // "/dev/bus/usb/001/002"
  const vcam::DeviceInfo& info() const { return info_; }
  UMockdevIoctlBase* handler() const { return handler_; }

  // Called (on the ioctl thread) when the model reports the device gone;
  // the bed removes it from the testbed on its main thread.
  std::function<void(UsbfsDevice&)> on_unplug;

  // One line per interface: whether a kernel driver is bound at the end.
  void note_final_state();

 private:
  static gboolean handle_ioctl_cb(UMockdevIoctlBase*, UMockdevIoctlClient*, gpointer self);
  static void client_vanished_cb(UMockdevIoctlBase*, UMockdevIoctlClient*, gpointer self);
  static void client_connected_cb(UMockdevIoctlBase*, UMockdevIoctlClient*, gpointer self);

  // Each returns the ioctl's result, or -errno.
  long ioctl(UMockdevIoctlClient* client, gulong request);
  long get_driver(UMockdevIoctlData* arg, int client);
  long driver_ioctl(UMockdevIoctlData* arg, int client);
  long claim(unsigned iface, int client, bool implicit);
  long release(unsigned iface, int client);
  void unclaim(unsigned iface);  // no client holds it any more
  long set_configuration();
  long submit(UMockdevIoctlData* arg, UMockdevIoctlClient* client);
  long reap(UMockdevIoctlData* arg, UMockdevIoctlClient* client);
  long discard(UMockdevIoctlData* arg, UMockdevIoctlClient* client);
  void complete(Urb& urb, int status, int actual_length);
  void unplugged();
  int client_id(UMockdevIoctlClient* client);
  bool valid_interface(unsigned iface) const { return iface < interfaces_; }

  std::mutex mu_;
  vcam::DeviceInfo info_;
  std::string name_, node_;
  libusb_device_handle* model_;
  EventLog* log_;
  UMockdevIoctlBase* handler_;
  unsigned interfaces_;
  bool driver_[2] = {false, false};  // a kernel driver is bound
  int claimed_by_[2] = {0, 0};       // client holding the interface (0 = none)
  int claim_failures_left_ = 0;
  int claim_errno_ = 0;
  bool gone_ = false;
  int next_client_ = 1;
  std::map<UMockdevIoctlClient*, int> clients_;
  std::map<UMockdevIoctlClient*, std::vector<Urb>> urbs_;  // per client, in submission order
};

}  // namespace vcam_umockdev
