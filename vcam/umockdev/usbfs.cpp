/*
 * Plays the kernel's usbfs for one device of the vcam model, on top of a umockdev ioctl handler.
 * The constructor connects the handler's three signals, and each callback takes mu_ before it
 * touches any state. handle_ioctl_cb sends every request through ioctl(), which dispatches to
 * capabilities, driver queries, driver detach and attach, claims, and control URBs. A submitted
 * control URB runs at once against the libusb model handle, is marked done with a status, and
 * waits in urbs_ under its client until a REAPURB hands its address back. Each interface carries
 * driver_ (kernel driver bound) and claimed_by_ (client id, 0 for none); after unplugged() sets
 * gone_, only reaping still answers.
 */
#include "usbfs.h"

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace vcam_umockdev {
namespace {

// Passed to libusb_control_transfer; a LIBUSB_ERROR_TIMEOUT result leaves the URB pending instead
// of completing it.
constexpr unsigned kControlTimeoutMs = 1000;
// Returned by USBDEVFS_GET_CAPABILITIES; REAP_AFTER_DISCONNECT matches ioctl() letting reaps
// through after gone_ is set.
constexpr uint32_t kCapabilities = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                                   USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
// Every control URB's buffer starts with this setup packet; submit refuses shorter buffers and
// moves data to and from the bytes after it.
constexpr size_t kSetupBytes = 8;

// What usbfs reports in urb->status for a transfer that ended the way the
// model's libusb error says (libusb maps these back on reaping).
int urb_status_of(int model_result) {
  // Errors not listed become -EPROTO; LIBUSB_ERROR_NO_DEVICE lands here only when submit did not
  // treat it as an unplug.
  switch (model_result) {
    case LIBUSB_ERROR_PIPE: return -EPIPE;
    case LIBUSB_ERROR_OVERFLOW: return -EOVERFLOW;
    case LIBUSB_ERROR_NO_DEVICE: return -ESHUTDOWN;
    default: return -EPROTO;
  }
}

// The errno a claim fails with when the scene injects `error`.
int errno_of(int libusb_error) {
  // Unlisted values, 0 among them, give EIO; claim returns the negation, so an injected
  // LIBUSB_ERROR_BUSY fails the claim with -EBUSY.
  switch (libusb_error) {
    case LIBUSB_ERROR_ACCESS: return EACCES;
    case LIBUSB_ERROR_NO_DEVICE: return ENODEV;
    case LIBUSB_ERROR_NOT_FOUND: return ENOENT;
    case LIBUSB_ERROR_BUSY: return EBUSY;
    case LIBUSB_ERROR_INVALID_PARAM: return EINVAL;
    default: return EIO;
  }
}

// The model's flash counts busy time in milliseconds slept; under this bed
// the program sleeps for real, so real time passes on to the model.
void pass_real_time_to_model() {
  // Both statics are shared by every device and thread, so each stretch of real time is passed to
  // the bus once, not once per device.
  static std::mutex mu;
  // Set on the first call, so that call passes almost nothing; the us > 0 test skips zero
  // intervals.
  static auto last = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(mu);
  const auto now = std::chrono::steady_clock::now();
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now - last).count();
  last = now;
  // E.g. 2.5 ms since the previous submit passes 2500 µs to the model.
  if (us > 0) vcam::Bus::get().pass_time(static_cast<uint64_t>(us));
}

std::string node_of(const vcam::DeviceInfo& d) {
  char node[32];
  // Bus and address are zero-padded to three digits: bus 1, address 2 give "/dev/bus/usb/001/002".
  std::snprintf(node, sizeof node, "/dev/bus/usb/%03u/%03u", d.bus, d.address);
  return node;
}

std::string name_of(const vcam::DeviceInfo& d) {
  const std::string path = vcam::sysfs_path(d);
  // The last path component; a path without '/' makes rfind return npos, npos + 1 wraps to 0, and
  // the whole path is kept.
  return path.substr(path.rfind('/') + 1);
}

}  // namespace

// With no output stream this does nothing; the lock keeps lines from different devices whole, and
// the flush after each line lets a reader see it at once.
void EventLog::note(const std::string& device, const std::string& what) {
  if (!out_) return;
  std::lock_guard<std::mutex> lock(mu_);
  std::fprintf(out_, "%s: %s\n", device.c_str(), what.c_str());
  std::fflush(out_);
}

// Cameras (camera >= 0) get two interfaces, other devices one; driver_ and claimed_by_ hold two
// entries, so interfaces_ must not exceed 2.
UsbfsDevice::UsbfsDevice(const vcam::DeviceInfo& info, libusb_device_handle* model, EventLog* log)
    : info_(info),
      name_(name_of(info)),
      node_(node_of(info)),
      model_(model),
      log_(log),
      handler_(umockdev_ioctl_base_new()),
      interfaces_(info.camera >= 0 ? 2 : 1) {
  if (info.camera >= 0) {
    const vcam::CameraConfig& cfg = vcam::Bus::get().camera(info.camera).config();
    // The scene decides whether both camera interfaces start with a kernel driver bound, how many
    // explicit claims of interface 0 fail, and with which errno.
    driver_[0] = driver_[1] = cfg.kernel_driver_bound;
    claim_failures_left_ = cfg.claim_failures;
    claim_errno_ = errno_of(cfg.claim_error);
  } else {
    // A non-camera device's single interface starts bound; get_driver names that driver "usbhid".
    driver_[0] = true;
  }
  // `this` is the signal user data through which the static callbacks reach the device, so the
  // object has to outlive the handler's emissions.
  g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(handle_ioctl_cb), this);
  g_signal_connect(handler_, "client-connected", G_CALLBACK(client_connected_cb), this);
  g_signal_connect(handler_, "client-vanished", G_CALLBACK(client_vanished_cb), this);
}

// Drops the two references each unreaped URB of every client still holds, then the handler.
UsbfsDevice::~UsbfsDevice() {
  for (auto& [client, urbs] : urbs_)
    for (Urb& u : urbs) {
      g_object_unref(u.buffer);
      g_object_unref(u.urb);
    }
  g_object_unref(handler_);
}

// Nothing is written after an unplug.
void UsbfsDevice::note_final_state() {
  std::lock_guard<std::mutex> lock(mu_);
  if (gone_) return;
  for (unsigned i = 0; i < interfaces_; ++i)
    log_->note(name_, "interface " + std::to_string(i) + " at exit: kernel driver " + (driver_[i] ? "bound" : "not bound"));
}

// Ids start at 1 and only grow, so 0 stays free to mean "no client" in claimed_by_; a client
// erased at vanish that shows up again gets a new id.
int UsbfsDevice::client_id(UMockdevIoctlClient* client) {
  auto it = clients_.find(client);
  if (it != clients_.end()) return it->second;
  return clients_[client] = next_client_++;
}

// client_id may insert into clients_, so it runs under mu_.
void UsbfsDevice::client_connected_cb(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
  auto* d = static_cast<UsbfsDevice*>(self);
  std::lock_guard<std::mutex> lock(d->mu_);
  d->log_->note(d->name_, "opened by client " + std::to_string(d->client_id(client)));
}

// Closing the file releases the client's interfaces (no driver is bound
// again: that is the program's business) and forgets its URBs.
void UsbfsDevice::client_vanished_cb(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
  auto* d = static_cast<UsbfsDevice*>(self);
  std::lock_guard<std::mutex> lock(d->mu_);
  const int id = d->client_id(client);
  // unclaim also gives back the cross-process hold a camera interface took at claim time.
  for (unsigned i = 0; i < d->interfaces_; ++i)
    if (d->claimed_by_[i] == id) {
      d->unclaim(i);
      d->log_->note(d->name_, "interface " + std::to_string(i) + " released at close by client " + std::to_string(id));
    }
  auto it = d->urbs_.find(client);
  if (it != d->urbs_.end()) {
    for (Urb& u : it->second) {
      g_object_unref(u.buffer);
      g_object_unref(u.urb);
    }
    d->urbs_.erase(it);
  }
  // The id was read first, so the last note can still name it.
  d->clients_.erase(client);
  d->log_->note(d->name_, "closed by client " + std::to_string(id));
}

// The lock covers only the dispatch, and completion happens after it is released. A negative
// result r becomes a -1 return with errno -r (e.g. -EBUSY gives -1 and EBUSY); anything else, such
// as CONNECT's 1, is returned as is. TRUE marks the request as handled here.
gboolean UsbfsDevice::handle_ioctl_cb(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
  auto* d = static_cast<UsbfsDevice*>(self);
  long r;
  {
    std::lock_guard<std::mutex> lock(d->mu_);
    r = d->ioctl(client, umockdev_ioctl_client_get_request(client));
  }
  umockdev_ioctl_client_complete(client, r < 0 ? -1 : r, r < 0 ? static_cast<int>(-r) : 0);
  return TRUE;
}

long UsbfsDevice::ioctl(UMockdevIoctlClient* client, gulong request) {
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  // Every request registers its client, so even a client that never connected through the signal
  // gets an id.
  const int id = client_id(client);
  // After a disconnect only reaping still works (USBDEVFS_CAP_REAP_AFTER_DISCONNECT).
  if (request == USBDEVFS_REAPURB || request == USBDEVFS_REAPURBNDELAY) return reap(arg, client);
  if (gone_) return -ENODEV;

  if (request == USBDEVFS_GET_CAPABILITIES) {
    // Resolves the memory the argument points to; if it cannot be read, the ioctl fails with
    // EFAULT.
    UMockdevIoctlData* caps = umockdev_ioctl_data_resolve(arg, 0, sizeof(uint32_t), nullptr);
    if (!caps) return -EFAULT;
    std::memcpy(caps->data, &kCapabilities, sizeof kCapabilities);
    g_object_unref(caps);
    return 0;
  }
  if (request == USBDEVFS_GETDRIVER) return get_driver(arg, id);
  if (request == USBDEVFS_IOCTL) return driver_ioctl(arg, id);
  // All three take a pointer to an unsigned int, read once here; the reference is dropped before
  // dispatch.
  if (request == USBDEVFS_CLAIMINTERFACE || request == USBDEVFS_RELEASEINTERFACE ||
      request == USBDEVFS_SETCONFIGURATION) {
    UMockdevIoctlData* v = umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned), nullptr);
    if (!v) return -EFAULT;
    unsigned value;
    std::memcpy(&value, v->data, sizeof value);
    g_object_unref(v);
    if (request == USBDEVFS_CLAIMINTERFACE) return claim(value, id, false);
    if (request == USBDEVFS_RELEASEINTERFACE) return release(value, id);
    // The configuration number itself is not used; only whether any interface is busy decides.
    return set_configuration();
  }
  if (request == USBDEVFS_SUBMITURB) return submit(arg, client);
  if (request == USBDEVFS_DISCARDURB) return discard(arg, client);
  // Any request not handled above fails with ENOTTY.
  return -ENOTTY;  // not used by the programs this bed serves
}

// ENODATA when the interface is invalid or has neither a claim nor a driver. A claim is reported
// as "usbfs", else a camera's driver as "uvcvideo" and a non-camera's as "usbhid". claim() refuses
// while a driver is bound, and DISCONNECT of a claimed interface clears only the claim, so the two
// never hold together.
long UsbfsDevice::get_driver(UMockdevIoctlData* arg, int) {
  UMockdevIoctlData* gd_data = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_getdriver), nullptr);
  if (!gd_data) return -EFAULT;
  // The name is written into the resolved struct, which goes back to the program with the ioctl's
  // completion.
  auto* gd = reinterpret_cast<usbdevfs_getdriver*>(gd_data->data);
  long r = -ENODATA;
  if (valid_interface(gd->interface) && (claimed_by_[gd->interface] || driver_[gd->interface])) {
    const char* driver = claimed_by_[gd->interface] ? "usbfs" : info_.camera >= 0 ? "uvcvideo" : "usbhid";
    std::snprintf(gd->driver, sizeof gd->driver, "%s", driver);
    r = 0;
  }
  g_object_unref(gd_data);
  return r;
}

// USBDEVFS_IOCTL carrying USBDEVFS_DISCONNECT (unbind the interface's
// driver, whichever it is) or USBDEVFS_CONNECT (bind the kernel driver).
long UsbfsDevice::driver_ioctl(UMockdevIoctlData* arg, int) {
  // Only ifno and ioctl_code are read; the command's own data pointer is never followed.
  UMockdevIoctlData* cmd_data = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_ioctl), nullptr);
  if (!cmd_data) return -EFAULT;
  usbdevfs_ioctl cmd;
  std::memcpy(&cmd, cmd_data->data, sizeof cmd);
  g_object_unref(cmd_data);
  // Negative interface numbers are refused before the unsigned cast.
  if (cmd.ifno < 0 || !valid_interface(static_cast<unsigned>(cmd.ifno))) return -EINVAL;
  const unsigned i = static_cast<unsigned>(cmd.ifno);
  const std::string iface = "interface " + std::to_string(i);
  if (cmd.ioctl_code == static_cast<int>(USBDEVFS_DISCONNECT)) {
    // Detaching a claimed interface takes it from whichever client holds it, which may be another
    // client than the caller; driver_ stays false.
    if (claimed_by_[i]) {
      log_->note(name_, iface + " taken from client " + std::to_string(claimed_by_[i]));
      unclaim(i);
      return 0;
    }
    // ENODATA when nothing at all is bound.
    if (!driver_[i]) return -ENODATA;
    driver_[i] = false;
    log_->note(name_, iface + ": kernel driver detached");
    return 0;
  }
  if (cmd.ioctl_code == static_cast<int>(USBDEVFS_CONNECT)) {
    // Attaching is refused while a client holds the interface or a driver is already bound.
    if (claimed_by_[i] || driver_[i]) return -EBUSY;
    driver_[i] = true;
    log_->note(name_, iface + ": kernel driver attached");
    return 1;  // the kernel returns device_attach()'s 1: a driver was bound
  }
  return -ENOTTY;
}

// The checks run in this order. A repeat claim by the holder succeeds without spending a scene
// failure; then scene-injected failures hit explicit claims of interface 0 only; then a local
// holder or a bound driver gives EBUSY; last the camera's cross-process hold is tried. E.g.
// claim_failures 2 makes the first two explicit claims fail with claim_errno_ and lets the third
// go on.
long UsbfsDevice::claim(unsigned iface, int client, bool implicit) {
  if (!valid_interface(iface)) return -ENOENT;
  if (claimed_by_[iface] == client) return 0;
  const std::string what = "interface " + std::to_string(iface);
  if (!implicit && iface == 0 && claim_failures_left_ > 0) {
    --claim_failures_left_;
    log_->note(name_, what + ": claim by client " + std::to_string(client) + " fails (scene)");
    return -claim_errno_;
  }
  if (claimed_by_[iface] || driver_[iface]) {
    log_->note(name_, what + ": claim by client " + std::to_string(client) + " refused, " +
                          (claimed_by_[iface] ? "held by client " + std::to_string(claimed_by_[iface])
                                              : std::string("kernel driver bound")));
    return -EBUSY;
  }
  // A camera shared with other processes (a flash file): the model holds
  // the claim against them, another bed's program among them.
  if (info_.camera >= 0 && !vcam::Bus::get().camera(info_.camera).hold_across_processes(static_cast<int>(iface), true)) {
    log_->note(name_, what + ": claim by client " + std::to_string(client) + " refused, held by another process");
    return -EBUSY;
  }
  // Ids are never 0, so this marks the interface held.
  claimed_by_[iface] = client;
  log_->note(name_, what + (implicit ? " claimed implicitly by client " : " claimed by client ") + std::to_string(client));
  return 0;
}

// Every path that ends a claim comes here, so the camera's cross-process hold is always returned
// with it.
void UsbfsDevice::unclaim(unsigned iface) {
  claimed_by_[iface] = 0;
  if (info_.camera >= 0) vcam::Bus::get().camera(info_.camera).hold_across_processes(static_cast<int>(iface), false);
}

long UsbfsDevice::release(unsigned iface, int client) {
  // EINVAL also when another client holds the interface or nobody does.
  if (!valid_interface(iface) || claimed_by_[iface] != client) return -EINVAL;
  unclaim(iface);
  log_->note(name_, "interface " + std::to_string(iface) + " released by client " + std::to_string(client));
  return 0;
}

// The kernel refuses to change the configuration while any interface has a
// driver, usbfs included.
long UsbfsDevice::set_configuration() {
  // One bound driver or claim on any interface refuses the change.
  for (unsigned i = 0; i < interfaces_; ++i)
    if (claimed_by_[i] || driver_[i]) return -EBUSY;
  return 0;
}

// Checks the URB (control type, endpoint 0, at least 8 bytes, wLength fitting in the buffer),
// claims the interface an interface-recipient request names, queues the URB, then runs the
// transfer at once against the model. Once queued it always returns 0: the transfer's outcome
// reaches the program through the URB's status when reaped.
long UsbfsDevice::submit(UMockdevIoctlData* arg, UMockdevIoctlClient* client) {
  UMockdevIoctlData* urb_data = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
  if (!urb_data) return -EFAULT;
  auto* u = reinterpret_cast<usbdevfs_urb*>(urb_data->data);
  // Masking 0x7F drops the direction bit, so both 0x00 and 0x80 count as endpoint 0.
  if (u->type != USBDEVFS_URB_TYPE_CONTROL || (u->endpoint & 0x7F) != 0) {
    g_object_unref(urb_data);
    return -ENOENT;  // the modelled devices have no other endpoints
  }
  if (u->buffer_length < static_cast<int>(kSetupBytes)) {
    g_object_unref(urb_data);
    return -EINVAL;
  }
  // Resolves the buffer pointer held in the URB's buffer field, under urb_data, for the URB's
  // whole buffer_length.
  UMockdevIoctlData* buf = umockdev_ioctl_data_resolve(urb_data, offsetof(usbdevfs_urb, buffer),
                                                       static_cast<gsize>(u->buffer_length), nullptr);
  if (!buf) {
    g_object_unref(urb_data);
    return -EFAULT;
  }
  u = reinterpret_cast<usbdevfs_urb*>(urb_data->data);
  const uint8_t* setup = buf->data;
  // Setup fields are little-endian; e.g. bytes 6 and 7 of 0x12 and 0x00 give wLength 18.
  const uint8_t bmRequestType = setup[0], bRequest = setup[1];
  const uint16_t wValue = static_cast<uint16_t>(setup[2] | setup[3] << 8);
  const uint16_t wIndex = static_cast<uint16_t>(setup[4] | setup[5] << 8);
  const uint16_t wLength = static_cast<uint16_t>(setup[6] | setup[7] << 8);
  // E.g. buffer_length 26 leaves 18 bytes after the setup packet, so wLength up to 18 passes.
  if (wLength > u->buffer_length - static_cast<int>(kSetupBytes)) {
    g_object_unref(buf);
    g_object_unref(urb_data);
    return -EINVAL;
  }
  // A request to an interface the program did not claim: usbfs claims it
  // for the program on the spot, which fails while a driver holds it.
  if ((bmRequestType & 0x1F) == LIBUSB_RECIPIENT_INTERFACE) {
    // The low byte of wIndex names the interface; a claim the client already holds returns 0, and
    // implicit claims skip the scene's failures.
    const long r = claim(wIndex & 0xFF, client_id(client), true);
    if (r < 0) {
      g_object_unref(buf);
      g_object_unref(urb_data);
      return r;
    }
  }

  // Queued before the transfer, so unplugged() during the transfer finds and completes it too; the
  // reference `queued` stays valid because nothing is pushed onto this client's list in between.
  Urb urb;
  urb.urb = urb_data;
  urb.buffer = buf;
  urb.client_addr = urb_data->client_addr;
  urbs_[client].push_back(urb);
  Urb& queued = urbs_[client].back();

  // Runs just before the transfer, so the model's flash sees the real time since the previous
  // submit.
  pass_real_time_to_model();
  // The data stage uses the bytes after the setup packet; r is a byte count or a libusb error, and
  // a missing model handle counts as a device that is gone.
  const int r = model_ ? libusb_control_transfer(model_, bmRequestType, bRequest, wValue, wIndex,
                                                 buf->data + kSetupBytes, wLength, kControlTimeoutMs)
                       : LIBUSB_ERROR_NO_DEVICE;
  // actual_length is the data-stage byte count, not counting the setup packet.
  if (r >= 0) {
    complete(queued, 0, r);
  } else if (r == LIBUSB_ERROR_TIMEOUT) {
    log_->note(name_, "control transfer never completes");  // until libusb discards it
  } else if (r == LIBUSB_ERROR_NO_DEVICE && info_.camera >= 0 && !vcam::Bus::get().camera(info_.camera).plugged()) {
    unplugged();
  } else {
    complete(queued, urb_status_of(r), 0);
  }
  return 0;
}

// Setting done is what makes the URB reapable.
void UsbfsDevice::complete(Urb& urb, int status, int actual_length) {
  auto* u = reinterpret_cast<usbdevfs_urb*>(urb.urb->data);
  u->status = status;
  u->actual_length = actual_length;
  urb.done = true;
}

// The device left the bus: what was in flight ends with -ESHUTDOWN, every
// later request but reaping fails with ENODEV, and the bed takes the
// device's node and sysfs entry away.
void UsbfsDevice::unplugged() {
  // Every client's pending URBs end, the one being submitted among them.
  gone_ = true;
  for (auto& [client, urbs] : urbs_)
    for (Urb& u : urbs)
      if (!u.done) complete(u, -ESHUTDOWN, 0);
  log_->note(name_, "unplugged");
  // Called under mu_ from within the ioctl, so the callback must not call back into methods of
  // this device that lock mu_, such as note_final_state.
  if (on_unplug) on_unplug(*this);
}

// Hands out the first done URB in submission order; a pending URB ahead of it does not hold back
// later completed ones.
long UsbfsDevice::reap(UMockdevIoctlData* arg, UMockdevIoctlClient* client) {
  auto it = urbs_.find(client);
  if (it != urbs_.end())
    for (auto u = it->second.begin(); u != it->second.end(); ++u) {
      if (!u->done) continue;
      // The reaped URB's address goes back in *arg; its fields and buffer
      // are written back to the program with this ioctl's completion.
      UMockdevIoctlData* where = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), nullptr);
      if (!where) return -EFAULT;
      // Stores the client's own address of the URB, which libusb uses to find its transfer.
      umockdev_ioctl_data_set_ptr(where, 0, u->urb);
      g_object_unref(where);
      g_object_unref(u->buffer);
      g_object_unref(u->urb);
      // erase invalidates u, which is why the loop returns straight away.
      it->second.erase(u);
      return 0;
    }
  // Blocking reaps are answered like non-blocking ones: libusb only polls.
  return gone_ ? -ENODEV : -EAGAIN;
}

// DISCARDURB's argument bytes are the URB's address itself, copied into a zeroed gulong (at most
// data_len bytes) and compared with the client_addr recorded at submit.
long UsbfsDevice::discard(UMockdevIoctlData* arg, UMockdevIoctlClient* client) {
  gulong addr = 0;
  std::memcpy(&addr, arg->data, std::min(sizeof addr, static_cast<size_t>(arg->data_len)));
  // operator[] creates an empty list for a client with no URBs, and the loop then finds nothing.
  for (Urb& u : urbs_[client])
    if (!u.done && u.client_addr == addr) {
      // The URB is completed, not removed, so the program still reaps it with status -ENOENT; a
      // URB already done cannot be discarded and gives EINVAL.
      complete(u, -ENOENT, 0);
      log_->note(name_, "control transfer discarded");
      return 0;
    }
  return -EINVAL;
}

}  // namespace vcam_umockdev
