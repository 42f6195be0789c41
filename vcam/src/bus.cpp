// The virtual USB bus and the libusb 1.0 API over it: contexts, device
// lists and devices with reference counts, handles, kernel-driver binding,
// interface claims and control transfers, with fault injection and a trace
// of every transfer.
#include <vcam/vcam.h>

#include "model.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_set>

// libusb's opaque types, defined here.  Objects from before a Bus::reset()
// keep their memory but belong to an older generation: calls on them fail.
struct libusb_context {
  // Bus generation when the context was made; resolve() accepts the context only while this still
  // equals State::gen and alive is set.
  uint64_t gen;
  // Cleared by libusb_exit; the object stays in State::contexts, so a later call with the same
  // pointer still reads valid memory and resolves to nullptr.
  bool alive;
  bool is_default = false;  // the default context: its pointer never leaves the bus
};
struct libusb_device {
  // The context whose device list made this object; find_or_make_device reuses an object only for
  // the same context, so two contexts get distinct objects for one physical device.
  libusb_context* ctx;
  // Index into State::devs; current() also checks it against devs.size(), because Bus::reset
  // empties devs while old objects stay in memory.
  size_t phys;
  // Starts at 1 for the list that created it; each further listing, libusb_ref_device and open
  // handle adds one, and State::unref deletes the object when it reaches zero.
  int refs;
  uint64_t gen;
};
struct libusb_device_handle {
  // A handle keeps one reference on its device, taken in libusb_open and given back in
  // libusb_close.
  libusb_device* dev;
  uint64_t gen;
  // Off for a new handle; when set, a claim goes ahead over a bound kernel driver, and release or
  // close binds the driver again.
  bool auto_detach;
};

namespace vcam {

// One device on the bus, identified by its position in State::devs; libusb_device objects and the
// camera accessors find it through that index.
struct PhysDevice {
  PhysDevice(uint16_t v, uint16_t p, uint8_t b, uint8_t a) : vid(v), pid(p), bus(b), address(a) {}
  uint16_t vid, pid;
  uint8_t bus, address;
  // Set by next_port when added; it feeds sysfs_path and therefore the enumeration order of
  // listing_order.
  uint8_t port = 0;
  int camera = -1;  // index into the cameras, -1 for another device
  bool plugged = true;
  // Cameras get 2 in add_camera, other devices keep 1; valid_interface bounds interface numbers by
  // this, while the per-interface arrays always have two slots.
  int interfaces = 1;
  bool driver[2] = {false, false};  // kernel driver bound per interface
  // Only add_camera sets it; libusb_attach_kernel_driver returns NOT_FOUND without it, and release
  // rebinds the driver only when it is set.
  bool driver_available = false;
  libusb_device_handle* claimed_by[2] = {nullptr, nullptr};
  // A handle that sent a request to an interface it had not claimed holds
  // it against other processes until it releases or closes (usbfs's
  // implicit claim); within the process such requests stay free.
  libusb_device_handle* implicit_by[2] = {nullptr, nullptr};
  bool held_for_program[2] = {false, false};  // Camera::hold_across_processes (the umockdev bed's usbfs)
  bool held_across[2] = {false, false};       // this process holds the interface against the others
  // Error every transfer gets when no more specific fault matches; 0 means none. injected_fault
  // checks it last.
  int fail_all = 0;
  // How many claims of interface 0 still fail with the camera's claim_error before a claim can
  // succeed.
  int claim_failures_left = 0;
  uint64_t transfers = 0;  // control transfers submitted while it was on the bus
  // One-shot faults: a pair fires when `transfers`, already incremented for the current transfer,
  // equals its first value. Camera::fail_transfer stores transfers + nth, so with transfers at 5
  // and nth 1 the stored 6 hits the very next transfer.
  std::vector<std::pair<uint64_t, int>> nth_faults;  // (value of `transfers`, error)
  // State::sleep_us ticks a camera only if its last transfer came from the sleeping thread or it
  // has had no transfer yet.
  std::thread::id user;    // thread of the last transfer; none: not used yet
};

// A device list handed out, and the context it came from.
struct ListInfo {
  uint64_t gen;
  libusb_context* ctx;
};

// The calling thread's share of the virtual clock, since the reset of
// generation `gen`.  Plain data: nothing to run when a thread starts.
namespace {
// gen ties the counts to one bus generation; this_thread_clock zeroes them the first time the
// thread touches the clock after a reset.
struct ThreadClock {
  // sub_ms_us keeps the part of the slept time below a whole millisecond, always under 1000 after
  // sleep_us.
  uint64_t gen = 0, slept_us = 0, sub_ms_us = 0;
};
// Each thread has its own copy, so sleeps on one thread never advance another thread's millisecond
// remainder.
thread_local ThreadClock thread_clock;
}  // namespace

// All bus state behind one recursive mutex; recursion is needed because some locked calls
// re-enter, for example Bus::camera calls camera_count while holding the lock.
struct Bus::State {
  std::recursive_mutex mu;
  // Starts at 1 while a new ThreadClock has gen 0, so every thread's clock is reset on its first
  // use.
  uint64_t gen = 1;
  // PhysDevice::camera indexes `cameras`; the two vectors are only appended together in add_camera
  // and cleared together in reset, keeping those indices valid.
  std::vector<PhysDevice> devs;
  std::vector<std::unique_ptr<Camera>> cameras;

  // The default context exists while default_refs is above zero: libusb_init(nullptr) creates it
  // on the first count and libusb_exit(nullptr) marks it dead on the last.
  libusb_context* default_ctx = nullptr;
  int default_refs = 0;
  std::vector<std::unique_ptr<libusb_context>> contexts;  // kept for good: stale pointers stay readable
  // Membership here is what known() tests; a pointer never handed out or already deleted by unref
  // is reported as misuse instead of being dereferenced.
  std::unordered_set<libusb_device*> devices;
  std::unordered_set<libusb_device_handle*> handles;
  // Keyed by the array pointer, so libusb_free_device_list can refuse a list the bus did not hand
  // out or already freed.
  std::map<libusb_device**, ListInfo> lists;
  // Each entry is also printed to stderr by note_misuse; the list is emptied on reset.
  std::vector<std::string> misuse;

  // Bus-wide one-shot faults, matched against `transfers` in injected_fault like
  // PhysDevice::nth_faults.
  std::vector<std::pair<uint64_t, int>> nth_faults;
  // Persistent per-selector faults; injected_fault applies them only to class-type requests.
  std::map<uint8_t, int> selector_faults;
  std::vector<std::pair<std::function<bool(const Transfer&)>, int>> pred_faults;
  // While nonzero, libusb_init and libusb_get_device_list return these values instead of working.
  int init_error = 0, list_error = 0;
  // Not owned by the bus: the caller keeps the hook alive while it is set.
  vcam::ReplyHook* reply_hook = nullptr;

  std::vector<Transfer> trace;
  bool trace_on = true;
  // Incremented at the top of libusb_control_transfer, so it also counts transfers later refused
  // for a bad handle, unlike PhysDevice::transfers.
  uint64_t transfers = 0;
  // Total virtual sleep of all threads since the last reset.
  uint64_t slept_us = 0;
  uint64_t shared_sub_ms_us = 0;  // pass_time()'s remainder below a millisecond
  // Handed back to the sleep functions by vcam_advance_clock.
  bool real_sleep = false;

  void note_misuse(const std::string& what) {
    std::fprintf(stderr, "vcam: libusb misuse: %s\n", what.c_str());
    misuse.push_back(what);
  }
  // False for devices made before the last reset, even though their objects are still known.
  bool current(const libusb_device* d) const { return d->gen == gen && d->phys < devs.size(); }
  bool known(libusb_device* d) const { return d && devices.count(d); }
  bool known(libusb_device_handle* h) const { return h && handles.count(h); }
  PhysDevice& phys(const libusb_device* d) { return devs[d->phys]; }
  // The camera's flash cells, which stand for it across processes when
  // they are a file; nullptr for other devices.
  FlashStore* cells_of(const PhysDevice& p) {
    // Only cameras have cells; the FlashStore's cross-process claims are what make an interface
    // hold visible to other processes.
    return p.camera >= 0 ? &cameras[static_cast<size_t>(p.camera)]->impl().flash.store() : nullptr;
  }
  // Takes or gives back the interface's hold against other processes, as
  // this process's claims of it now ask; false when another process holds it.
  bool hold_across(PhysDevice& p, int iface) {
    FlashStore* f = cells_of(p);
    // The process wants the hold while any explicit claim, implicit claim or program-level hold of
    // the interface remains.
    const bool wanted = p.claimed_by[iface] || p.implicit_by[iface] || p.held_for_program[iface];
    // Devices without cells need no cross-process hold, and a hold already matching the wish needs
    // no change.
    if (!f || wanted == p.held_across[iface]) return true;
    if (!wanted) {
      f->release_across_processes(iface);
      p.held_across[iface] = false;
      return true;
    }
    // The claim can fail when another process holds it; held_across then stays false and the
    // caller sees false.
    p.held_across[iface] = f->claim_across_processes(iface);
    return p.held_across[iface];
  }
  // The handle no longer holds the interface in any way.
  void let_go(PhysDevice& p, int iface, libusb_device_handle* h) {
    if (p.claimed_by[iface] == h) p.claimed_by[iface] = nullptr;
    if (p.implicit_by[iface] == h) p.implicit_by[iface] = nullptr;
    // Called after clearing the pointers, so the cross-process hold is given back only when
    // nothing else in this process still wants the interface.
    hold_across(p, iface);
  }

  libusb_context* resolve(libusb_context* ctx) {
    // A null context means the default one, usable only while it is initialised.
    if (!ctx) return default_refs > 0 ? default_ctx : nullptr;
    for (auto& c : contexts)
      if (c.get() == ctx) return c->alive && c->gen == gen ? ctx : nullptr;
    return nullptr;
  }

  // Checks a handle for an operation on the device; 0 when usable.
  int usable(libusb_device_handle* h, const char* what) {
    if (!known(h)) {
      note_misuse(std::string(what) + " on a handle that is not open");
      return LIBUSB_ERROR_NO_DEVICE;
    }
    // Handles from an earlier generation or to an unplugged device fail as a disconnected device
    // would, without a misuse note.
    if (h->gen != gen || !current(h->dev) || !phys(h->dev).plugged) return LIBUSB_ERROR_NO_DEVICE;
    return 0;
  }

  // Deletes the object at zero refs and drops it from `devices`, so later use of the pointer is
  // caught as misuse by known().
  void unref(libusb_device* d) {
    if (!known(d)) return note_misuse("libusb_unref_device on a device that is not referenced");
    if (--d->refs == 0) {
      devices.erase(d);
      delete d;
    }
  }

  ThreadClock& this_thread_clock() {
    // Lazily resets the thread's counts after a Bus::reset, since thread-local data cannot be
    // reset from the resetting thread.
    if (thread_clock.gen != gen) thread_clock = ThreadClock{gen, 0, 0};
    return thread_clock;
  }

  // A sleep of the calling thread: its cameras (see vcam.h) live through it.
  void sleep_us(uint64_t us) {
    // Only whole milliseconds reach the cameras: with no remainder, sleep_us(2500) ticks 2 ms and
    // keeps 500; a following sleep_us(600) makes 1100, ticks 1 ms and keeps 100.
    slept_us += us;
    ThreadClock& c = this_thread_clock();
    c.slept_us += us;
    c.sub_ms_us += us;
    const uint64_t ms = c.sub_ms_us / 1000;
    c.sub_ms_us %= 1000;
    if (ms == 0) return;
    const std::thread::id me = std::this_thread::get_id();
    // Cameras last used by other threads do not advance, so one thread's sleeps do not age another
    // thread's camera.
    for (const auto& d : devs)
      if (d.camera >= 0 && (d.user == me || d.user == std::thread::id()))
        cameras[static_cast<size_t>(d.camera)]->impl().tick(ms);
  }

  // Advances every camera regardless of thread, with its own remainder separate from the
  // per-thread ones; it does not add to slept_us.
  void pass_time(uint64_t us) {
    shared_sub_ms_us += us;
    const uint64_t ms = shared_sub_ms_us / 1000;
    shared_sub_ms_us %= 1000;
    if (ms == 0) return;
    for (auto& c : cameras) c->impl().tick(ms);
  }
};

namespace {
using Guard = std::lock_guard<std::recursive_mutex>;
// Used by the Camera accessors, which share the same mutex as the libusb entry points.
std::recursive_mutex& bus_mutex() { return Bus::get().state().mu; }
}  // namespace

// ---------------------------------------------------------------------------
// Camera

Camera::Camera(std::unique_ptr<CameraImpl> impl) : impl_(std::move(impl)) {}
Camera::~Camera() = default;

namespace {
// The camera's place on the bus; called under the bus lock.
PhysDevice& phys_of(const CameraImpl& c) {
  // Linear search by camera identity; throws logic_error when the camera is no longer among the
  // bus's cameras.
  auto& st = Bus::get().state();
  for (auto& d : st.devs)
    if (d.camera >= 0 && &st.cameras[static_cast<size_t>(d.camera)]->impl() == &c) return d;
  throw std::logic_error("vcam: camera not on the bus");
}
}  // namespace

// Each accessor holds the bus lock, so that a test may look at one camera
// while other threads drive other cameras.
const CameraConfig& Camera::config() const { return impl_->cfg; }  // never changes
uint8_t Camera::bus_number() const {
  // Lock held because phys_of walks devs, which other threads may append to.
  Guard g(bus_mutex());
  return phys_of(*impl_).bus;
}
uint8_t Camera::address() const {
  Guard g(bus_mutex());
  return phys_of(*impl_).address;
}
uint8_t Camera::reg(uint16_t addr) const {
  Guard g(bus_mutex());
  return impl_->peek_reg(addr);
}
void Camera::set_reg(uint16_t addr, uint8_t v) {
  Guard g(bus_mutex());
  // Writes the register array directly, without write_reg's read-only checks or the flash and I2C
  // side effects.
  impl_->regs[addr] = v;
}
void Camera::set_gpio_straps(uint8_t s) {
  Guard g(bus_mutex());
  // Only the board straps change; a GPIO wired to WP# still takes its level from effective_straps.
  impl_->straps = s;
}
uint8_t Camera::gpio_pins() const {
  Guard g(bus_mutex());
  return impl_->pins();
}
void Camera::set_rom(uint16_t addr, const std::vector<uint8_t>& bytes) {
  Guard g(bus_mutex());
  // Addresses wrap at 64 KiB, so a write near 0xFFFF continues at 0.
  for (size_t i = 0; i < bytes.size(); ++i) impl_->rom[(addr + i) & 0xFFFF] = bytes[i];
}
std::vector<uint8_t> Camera::rom(uint16_t addr, size_t n) const {
  Guard g(bus_mutex());
  std::vector<uint8_t> out(n);
  // Reads wrap at 64 KiB like set_rom.
  for (size_t i = 0; i < n; ++i) out[i] = impl_->rom[(addr + i) & 0xFFFF];
  return out;
}
std::vector<uint8_t>& Camera::flash() { return impl_->flash.array(); }
const std::vector<uint8_t>& Camera::flash() const { return impl_->flash.array(); }
std::vector<uint8_t> Camera::flash_contents() const {
  Guard g(bus_mutex());
  // A copy of the cells taken under the lock.
  return std::vector<uint8_t>(impl_->flash.cells(), impl_->flash.cells() + impl_->flash.size());
}
void Camera::load_flash(const std::vector<uint8_t>& image, uint32_t at) {
  Guard g(bus_mutex());
  const size_t size = impl_->flash.size();
  // The image is clipped to the chip: with 262144 bytes of flash, at=262000 and a 1000-byte image,
  // 144 bytes are copied; at or beyond the size copies nothing.
  if (at < size) std::copy_n(image.begin(), std::min(image.size(), size - at), impl_->flash.cells() + at);
  // WP# wiring may follow a configuration byte held in flash, so the new contents can rewire it.
  impl_->rewire_wp();
}
uint8_t Camera::flash_status() const {
  Guard g(bus_mutex());
  return impl_->flash.status();
}
void Camera::set_flash_status(uint8_t s) {
  Guard g(bus_mutex());
  impl_->flash.set_status(s);
}
bool Camera::wp_asserted() const {
  Guard g(bus_mutex());
  return impl_->wp_asserted();
}
WpWiring Camera::wp_wiring() const {
  Guard g(bus_mutex());
  return impl_->wp;
}
bool Camera::flash_busy() const {
  Guard g(bus_mutex());
  return impl_->flash.busy();
}
void Camera::set_flash_stuck_busy(bool on) {
  Guard g(bus_mutex());
  impl_->flash.set_stuck_busy(on);
}
void Camera::set_flash_ready_stuck(bool on) {
  Guard g(bus_mutex());
  impl_->sf_ready_stuck = on;
}
void Camera::fail_flash_reads(uint32_t from, uint32_t to, int error) {
  Guard g(bus_mutex());
  impl_->flash_read_faults.push_back({from, to, error});
}
int Camera::flash_erases() const {
  Guard g(bus_mutex());
  return impl_->flash.erases;
}
int Camera::flash_programs() const {
  Guard g(bus_mutex());
  return impl_->flash.programs;
}
int Camera::flash_rejected() const {
  Guard g(bus_mutex());
  return impl_->flash.rejected;
}
int Camera::flash_status_writes() const {
  Guard g(bus_mutex());
  return impl_->flash.status_writes;
}
uint8_t Camera::sensor_reg(uint16_t addr) const {
  Guard g(bus_mutex());
  return impl_->sensor.regs[addr];
}
void Camera::set_sensor_reg(uint16_t addr, uint8_t v) {
  Guard g(bus_mutex());
  impl_->sensor.regs[addr] = v;
}
int Camera::i2c_transactions() const {
  Guard g(bus_mutex());
  return impl_->i2c_transactions;
}
int Camera::index() const {
  Guard g(bus_mutex());
  return phys_of(*impl_).camera;
}
uint64_t Camera::transfer_count() const {
  Guard g(bus_mutex());
  return phys_of(*impl_).transfers;
}
void Camera::fail_transfer(uint64_t nth, int error) {
  Guard g(bus_mutex());
  PhysDevice& p = phys_of(*impl_);
  // Relative to this camera's own count: nth 1 fails its next transfer.
  p.nth_faults.emplace_back(p.transfers + nth, error);
}
int Camera::usb_restarts() const {
  Guard g(bus_mutex());
  return impl_->usb_restarts;
}
bool Camera::kernel_driver_active() const {
  Guard g(bus_mutex());
  // Reports interface 0 only.
  return phys_of(*impl_).driver[0];
}
void Camera::unplug() {
  Guard g(bus_mutex());
  // Open handles then get LIBUSB_ERROR_NO_DEVICE from usable(), and libusb_get_device_list leaves
  // the device out.
  phys_of(*impl_).plugged = false;
}
bool Camera::plugged() const {
  Guard g(bus_mutex());
  return phys_of(*impl_).plugged;
}
bool Camera::hold_across_processes(int iface, bool hold) {
  Guard g(bus_mutex());
  // Cameras have only interfaces 0 and 1.
  if (iface < 0 || iface > 1) return false;
  auto& s = Bus::get().state();
  PhysDevice& p = phys_of(*impl_);
  // Set before hold_across because hold_across reads it; on failure it is cleared again so no
  // stale wish remains.
  p.held_for_program[iface] = hold;
  if (s.hold_across(p, iface)) return true;
  p.held_for_program[iface] = false;
  return false;
}
void Camera::fail_all_transfers(int error) {
  Guard g(bus_mutex());
  phys_of(*impl_).fail_all = error;
}

// ---------------------------------------------------------------------------
// Bus

Bus::Bus() : state_(std::make_unique<State>()) {}
Bus::~Bus() = default;

Bus& Bus::get() {
  // Created on first use and leaked on purpose of lifetime, so calls during static destruction
  // still find it.
  static Bus* bus = new Bus;  // never destroyed: sleeps and stale handles may come late
  return *bus;
}

void Bus::reset() {
  std::lock_guard<std::recursive_mutex> lock(state_->mu);
  State& s = *state_;
  // Raising the generation is what makes every older context, device, list and handle fail its
  // current() or gen checks.
  ++s.gen;
  s.devs.clear();
  // Destroys the Camera objects; references to them held by tests are no longer usable afterwards.
  s.cameras.clear();
  s.default_ctx = nullptr;
  s.default_refs = 0;
  // Default contexts were never handed out, so nothing can use them after a
  // reset; dropping them keeps long runs (a fuzzer's millions of resets)
  // from growing.  Explicit contexts stay: their pointers may still be used.
  s.contexts.erase(std::remove_if(s.contexts.begin(), s.contexts.end(),
                                  [](const std::unique_ptr<libusb_context>& c) { return c->is_default; }),
                   s.contexts.end());
  s.misuse.clear();
  s.nth_faults.clear();
  s.selector_faults.clear();
  s.pred_faults.clear();
  s.init_error = s.list_error = 0;
  s.trace.clear();
  s.trace_on = true;
  s.transfers = 0;
  s.slept_us = s.shared_sub_ms_us = 0;  // each thread's share restarts with the new generation
  // A reset always returns to the virtual clock.
  s.real_sleep = false;
}

namespace {
uint8_t next_port(const std::vector<PhysDevice>& devs, uint8_t bus) {
  // One more than the number of devices already on that bus, so ports go 1, 2, 3 in order of
  // addition.
  int n = 1;
  for (const auto& d : devs) n += d.bus == bus;
  if (n > 127) throw std::runtime_error("vcam: no free port on the bus");
  return static_cast<uint8_t>(n);
}

uint8_t next_address(const std::vector<PhysDevice>& devs, uint8_t bus) {
  // The lowest address from 2 to 127 not yet used on that bus.
  for (int a = 2; a < 128; ++a) {
    bool used = false;
    for (const auto& d : devs) used = used || (d.bus == bus && d.address == a);
    if (!used) return static_cast<uint8_t>(a);
  }
  throw std::runtime_error("vcam: no free address on the bus");
}
}  // namespace

Camera& Bus::add_camera(const CameraConfig& cfg) {
  std::lock_guard<std::recursive_mutex> lock(state_->mu);
  State& s = *state_;
  auto cam = std::make_unique<Camera>(std::make_unique<CameraImpl>(cfg));
  // Address 0 in the config means assign the next free one.
  PhysDevice d(cfg.vid, cfg.pid, cfg.bus, cfg.address ? cfg.address : next_address(s.devs, cfg.bus));
  d.port = next_port(s.devs, cfg.bus);
  // The camera's index in `cameras`, which is also the Transfer::device value for its traffic.
  d.camera = static_cast<int>(s.cameras.size());
  d.interfaces = 2;  // video control and video streaming
  d.driver[0] = d.driver[1] = cfg.kernel_driver_bound;
  d.driver_available = true;
  d.claim_failures_left = cfg.claim_failures;
  s.devs.push_back(d);
  s.cameras.push_back(std::move(cam));
  return *s.cameras.back();
}

void Bus::add_device(uint16_t vid, uint16_t pid, uint8_t bus, uint8_t address) {
  std::lock_guard<std::recursive_mutex> lock(state_->mu);
  State& s = *state_;
  PhysDevice d(vid, pid, bus, address ? address : next_address(s.devs, bus));
  d.port = next_port(s.devs, bus);
  s.devs.push_back(d);
}

std::string sysfs_path(const DeviceInfo& d) {
  // For bus 1 and port 3 this gives ".../usb1/1-3".
  return "/devices/pci0000:00/0000:00:14.0/usb" + std::to_string(d.bus) + "/" + std::to_string(d.bus) + "-" +
         std::to_string(d.port);
}

namespace {
DeviceInfo info_of(const PhysDevice& p) {
  DeviceInfo d;
  d.vid = p.vid;
  d.pid = p.pid;
  d.bus = p.bus;
  d.address = p.address;
  d.port = p.port;
  d.camera = p.camera;
  d.plugged = p.plugged;
  return d;
}

// Indices of the devices in enumeration order (see Bus::devices()).
std::vector<size_t> listing_order(const std::vector<PhysDevice>& devs) {
  std::vector<size_t> order(devs.size());
  std::vector<std::string> paths(devs.size());
  for (size_t i = 0; i < devs.size(); ++i) {
    order[i] = i;
    paths[i] = sysfs_path(info_of(devs[i]));
  }
  // Descending string order, stable for equal paths: "1-9" sorts before "1-10" because '9' > '1'
  // at their first differing character.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return paths[a] > paths[b]; });
  return order;
}
}  // namespace

std::vector<DeviceInfo> Bus::devices() const {
  std::lock_guard<std::recursive_mutex> lock(state_->mu);
  std::vector<DeviceInfo> out;
  // Unlike libusb_get_device_list, this includes unplugged devices.
  for (size_t i : listing_order(state_->devs)) out.push_back(info_of(state_->devs[i]));
  return out;
}

Camera& Bus::camera(int i) {
  Guard g(state_->mu);
  if (i < 0 || i >= camera_count()) throw std::out_of_range("vcam: no camera " + std::to_string(i));
  return *state_->cameras[static_cast<size_t>(i)];
}
int Bus::camera_count() const {
  Guard g(state_->mu);
  return static_cast<int>(state_->cameras.size());
}

int Bus::open_handles() const {
  Guard g(state_->mu);
  int n = 0;
  // Handles from earlier generations stay in the set but are not counted.
  for (auto* h : state_->handles) n += h->gen == state_->gen;
  return n;
}
int Bus::live_device_lists() const {
  Guard g(state_->mu);
  int n = 0;
  for (const auto& [l, info] : state_->lists) n += info.gen == state_->gen;
  return n;
}
int Bus::referenced_devices() const {
  Guard g(state_->mu);
  int n = 0;
  for (auto* d : state_->devices) n += d->gen == state_->gen;
  return n;
}
bool Bus::context_alive() const {
  Guard g(state_->mu);
  return state_->default_refs > 0;
}
int Bus::live_contexts() const {
  Guard g(state_->mu);
  int n = 0;
  for (const auto& c : state_->contexts) n += c->alive && c->gen == state_->gen;
  return n;
}
Bus::ContextUse Bus::context_use(libusb_context* ctx) const {
  Guard g(state_->mu);
  const State& s = *state_;
  // The default context stands for every initialisation of it in this generation.
  const auto of_ctx = [&](const libusb_context* c) {
    // With a null ctx the default context of this generation matches; otherwise only the same
    // pointer of this generation.
    return c && c->gen == s.gen && (ctx ? c == ctx : c->is_default);
  };
  ContextUse use;
  // An explicit context counts as alive only if it belongs to this generation and was not exited.
  use.alive = ctx ? of_ctx(ctx) && ctx->alive : s.default_refs > 0;
  for (auto* h : s.handles) use.open_handles += h->gen == s.gen && of_ctx(h->dev->ctx);
  for (const auto& [l, info] : s.lists) use.live_device_lists += info.gen == s.gen && of_ctx(info.ctx);
  for (auto* d : s.devices) use.referenced_devices += d->gen == s.gen && of_ctx(d->ctx);
  return use;
}
int Bus::claimed_interfaces(int camera) const {
  Guard g(state_->mu);
  int n = 0;
  for (const auto& d : state_->devs)
    if (d.camera == camera) n += (d.claimed_by[0] != nullptr) + (d.claimed_by[1] != nullptr);
  return n;
}
const std::vector<std::string>& Bus::misuse() const { return state_->misuse; }

void Bus::fail_transfer(uint64_t nth, int error) {
  Guard g(state_->mu);
  // Relative to the bus-wide count: nth 1 fails the next control transfer from any device.
  state_->nth_faults.emplace_back(state_->transfers + nth, error);
}
void Bus::fail_selector(uint8_t cs, int error) {
  Guard g(state_->mu);
  // Replaces any earlier error for the same selector.
  state_->selector_faults[cs] = error;
}
void Bus::fail_if(std::function<bool(const Transfer&)> pred, int error) {
  Guard g(state_->mu);
  state_->pred_faults.emplace_back(std::move(pred), error);
}
void Bus::fail_init(int error) {
  Guard g(state_->mu);
  state_->init_error = error;
}
void Bus::fail_device_list(int error) {
  Guard g(state_->mu);
  state_->list_error = error;
}
void Bus::set_reply_hook(ReplyHook* hook) {
  Guard g(state_->mu);
  state_->reply_hook = hook;
}
void Bus::clear_faults() {
  Guard g(state_->mu);
  state_->nth_faults.clear();
  state_->selector_faults.clear();
  state_->pred_faults.clear();
  state_->init_error = state_->list_error = 0;
  for (auto& d : state_->devs) {
    d.fail_all = 0;
    d.nth_faults.clear();
  }
}

const std::vector<Transfer>& Bus::trace() const { return state_->trace; }
std::vector<Transfer> Bus::trace_of(int camera) const {
  Guard g(state_->mu);
  std::vector<Transfer> out;
  for (const Transfer& t : state_->trace)
    if (t.device == camera) out.push_back(t);
  return out;
}
void Bus::clear_trace() {
  Guard g(state_->mu);
  state_->trace.clear();
}
void Bus::set_trace_enabled(bool on) {
  Guard g(state_->mu);
  state_->trace_on = on;
}
uint64_t Bus::transfer_count() const {
  Guard g(state_->mu);
  return state_->transfers;
}
uint64_t Bus::slept_us() const {
  Guard g(state_->mu);
  return state_->slept_us;
}
uint64_t Bus::slept_us_this_thread() const {
  Guard g(state_->mu);
  return state_->this_thread_clock().slept_us;
}
void Bus::pass_time(uint64_t us) {
  Guard g(state_->mu);
  state_->pass_time(us);
}
void Bus::set_real_sleep(bool on) {
  Guard g(state_->mu);
  state_->real_sleep = on;
}

}  // namespace vcam

// ---------------------------------------------------------------------------
// The virtual clock, called by the sleep functions (clock.c).

extern "C" int vcam_advance_clock(unsigned long long us) {
  auto& s = vcam::Bus::get().state();
  // Sleeps from any thread take the bus lock, so camera ticks never overlap transfers.
  std::lock_guard<std::recursive_mutex> lock(s.mu);
  s.sleep_us(us);
  // The caller gets 1 only while set_real_sleep(true) is in effect.
  return s.real_sleep ? 1 : 0;
}

// ---------------------------------------------------------------------------
// libusb 1.0

using vcam::Bus;
using vcam::PhysDevice;

namespace {

Bus::State& st() { return Bus::get().state(); }

struct Lock {
  // Holds the bus lock for the enclosing scope of each libusb entry point.
  std::lock_guard<std::recursive_mutex> g{st().mu};
};

// Gives libusb's own names for the known codes.
const char* error_name(int code) {
  switch (code) {
    case LIBUSB_SUCCESS: return "LIBUSB_SUCCESS";
    case LIBUSB_ERROR_IO: return "LIBUSB_ERROR_IO";
    case LIBUSB_ERROR_INVALID_PARAM: return "LIBUSB_ERROR_INVALID_PARAM";
    case LIBUSB_ERROR_ACCESS: return "LIBUSB_ERROR_ACCESS";
    case LIBUSB_ERROR_NO_DEVICE: return "LIBUSB_ERROR_NO_DEVICE";
    case LIBUSB_ERROR_NOT_FOUND: return "LIBUSB_ERROR_NOT_FOUND";
    case LIBUSB_ERROR_BUSY: return "LIBUSB_ERROR_BUSY";
    case LIBUSB_ERROR_TIMEOUT: return "LIBUSB_ERROR_TIMEOUT";
    case LIBUSB_ERROR_OVERFLOW: return "LIBUSB_ERROR_OVERFLOW";
    case LIBUSB_ERROR_PIPE: return "LIBUSB_ERROR_PIPE";
    case LIBUSB_ERROR_INTERRUPTED: return "LIBUSB_ERROR_INTERRUPTED";
    case LIBUSB_ERROR_NO_MEM: return "LIBUSB_ERROR_NO_MEM";
    case LIBUSB_ERROR_NOT_SUPPORTED: return "LIBUSB_ERROR_NOT_SUPPORTED";
    case LIBUSB_ERROR_OTHER: return "LIBUSB_ERROR_OTHER";
    default: return "**UNKNOWN**";
  }
}

// Gives libusb's English messages for the known codes.
const char* error_text(int code) {
  switch (code) {
    case LIBUSB_SUCCESS: return "Success";
    case LIBUSB_ERROR_IO: return "Input/Output Error";
    case LIBUSB_ERROR_INVALID_PARAM: return "Invalid parameter";
    case LIBUSB_ERROR_ACCESS: return "Access denied (insufficient permissions)";
    case LIBUSB_ERROR_NO_DEVICE: return "No such device (it may have been disconnected)";
    case LIBUSB_ERROR_NOT_FOUND: return "Entity not found";
    case LIBUSB_ERROR_BUSY: return "Resource busy";
    case LIBUSB_ERROR_TIMEOUT: return "Operation timed out";
    case LIBUSB_ERROR_OVERFLOW: return "Overflow";
    case LIBUSB_ERROR_PIPE: return "Pipe error";
    case LIBUSB_ERROR_INTERRUPTED: return "System call interrupted (perhaps due to signal)";
    case LIBUSB_ERROR_NO_MEM: return "Insufficient memory";
    case LIBUSB_ERROR_NOT_SUPPORTED: return "Operation not supported or unimplemented on this platform";
    case LIBUSB_ERROR_OTHER: return "Other error";
    default: return "Unknown error";
  }
}

// Listing twice with one context yields the same pointer with refs raised to 2; a new object is
// made only for a new context, device or generation.
libusb_device* find_or_make_device(libusb_context* ctx, size_t phys) {
  auto& s = st();
  for (auto* d : s.devices)
    if (d->ctx == ctx && d->phys == phys && d->gen == s.gen) {
      ++d->refs;
      return d;
    }
  auto* d = new libusb_device{ctx, phys, 1, s.gen};
  s.devices.insert(d);
  return d;
}

bool valid_interface(const PhysDevice& p, int iface) { return iface >= 0 && iface < p.interfaces; }

// The fault that applies to this transfer, if any (0 = none).
int injected_fault(const vcam::Transfer& t, PhysDevice& p) {
  auto& s = st();
  for (auto it = s.nth_faults.begin(); it != s.nth_faults.end(); ++it)
    if (it->first == s.transfers) {
      const int e = it->second;
      s.nth_faults.erase(it);
      return e;
    }
  for (auto it = p.nth_faults.begin(); it != p.nth_faults.end(); ++it)
    if (it->first == p.transfers) {
      const int e = it->second;
      p.nth_faults.erase(it);
      return e;
    }
  // The selector is read from wValue only for class requests.
  if ((t.bmRequestType & LIBUSB_REQUEST_TYPE_CLASS) != 0) {
    auto sel = s.selector_faults.find(t.selector());
    if (sel != s.selector_faults.end()) return sel->second;
  }
  for (const auto& [pred, e] : s.pred_faults)
    if (pred(t)) return e;
  return p.fail_all;
}

}  // namespace

namespace vcam {

// Sends an extension-unit request as the bound kernel driver would, without any libusb handle, and
// records it in the trace like a libusb transfer.
int Camera::driver_query(bool get, uint8_t unit, uint8_t selector, uint8_t* data, uint16_t size) {
  Lock l;
  auto& s = st();
  PhysDevice& p = phys_of(*impl_);
  vcam::Transfer t;
  t.device = p.camera;
  t.bmRequestType = get ? 0xA1 : 0x21;
  t.bRequest = get ? 0x81 : 0x01;
  t.wValue = static_cast<uint16_t>(selector << 8);
  t.wIndex = static_cast<uint16_t>(unit << 8);
  t.wLength = size;
  // Bytes are kept only for the trace and the fault predicates.
  const bool keep_bytes = s.trace_on || !s.pred_faults.empty();
  if (!get && data && keep_bytes) t.out.assign(data, data + size);
  auto finish = [&](int r) {
    t.result = r;
    if (r > 0 && get && keep_bytes) t.in.assign(data, data + r);
    if (s.trace_on) s.trace.push_back(std::move(t));
    return r;
  };
  // Without its driver the camera has no node to send from.
  if (!p.plugged || !p.driver[0]) return LIBUSB_ERROR_NO_DEVICE;
  // Counted only after the plugged and driver check, so a refused query is neither counted nor
  // traced.
  ++s.transfers;
  ++p.transfers;
  p.user = std::this_thread::get_id();
  if (size > 0 && !data) return finish(LIBUSB_ERROR_INVALID_PARAM);
  if (int e = injected_fault(t, p)) return finish(e);
  return finish(impl_->control(t.bmRequestType, t.bRequest, t.wValue, t.wIndex, data, size));
}

}  // namespace vcam

extern "C" {

// Fails with init_error before creating anything.
int LIBUSB_CALL libusb_init(libusb_context** ctx) {
  Lock l;
  auto& s = st();
  if (s.init_error) return s.init_error;
  if (ctx) {
    // Each explicit init makes a new context, never shared with other callers.
    s.contexts.push_back(std::make_unique<libusb_context>(libusb_context{s.gen, true}));
    *ctx = s.contexts.back().get();
    return 0;
  }
  // The default context is created on the first of possibly several initialisations.
  if (s.default_refs++ == 0) {
    s.contexts.push_back(std::make_unique<libusb_context>(libusb_context{s.gen, true, true}));
    s.default_ctx = s.contexts.back().get();
  }
  return 0;
}

void LIBUSB_CALL libusb_exit(libusb_context* ctx) {
  Lock l;
  auto& s = st();
  if (!ctx) {
    if (s.default_refs == 0) return s.note_misuse("libusb_exit of a default context that is not initialised");
    if (--s.default_refs == 0) {
      // The dead default context stays in `contexts` until the next reset drops it.
      s.default_ctx->alive = false;
      s.default_ctx = nullptr;
    }
    return;
  }
  if (!s.resolve(ctx)) return s.note_misuse("libusb_exit of a context that is not initialised");
  // Devices, lists and handles of the exited context remain valid objects.
  ctx->alive = false;
}

void LIBUSB_CALL libusb_set_debug(libusb_context*, int) {}
void LIBUSB_CALL libusb_set_log_cb(libusb_context*, libusb_log_cb, int) {}
int LIBUSB_CALL libusb_set_option(libusb_context*, enum libusb_option, ...) { return LIBUSB_SUCCESS; }

const struct libusb_version* LIBUSB_CALL libusb_get_version(void) {
  static const libusb_version v = {1, 0, 26, 0, "", "virtual"};
  return &v;
}
int LIBUSB_CALL libusb_has_capability(uint32_t capability) {
  // Only these two capabilities are reported.
  return capability == LIBUSB_CAP_HAS_CAPABILITY || capability == LIBUSB_CAP_SUPPORTS_DETACH_KERNEL_DRIVER;
}
const char* LIBUSB_CALL libusb_error_name(int code) { return error_name(code); }
const char* LIBUSB_CALL libusb_strerror(int code) { return error_text(code); }
int LIBUSB_CALL libusb_setlocale(const char*) { return LIBUSB_SUCCESS; }

ssize_t LIBUSB_CALL libusb_get_device_list(libusb_context* ctx, libusb_device*** list) {
  Lock l;
  auto& s = st();
  libusb_context* c = s.resolve(ctx);
  if (!c) {
    s.note_misuse("libusb_get_device_list without an initialised context");
    return LIBUSB_ERROR_INVALID_PARAM;
  }
  // A context is checked before the list pointer, so a missing context is recorded as misuse.
  if (!list) return LIBUSB_ERROR_INVALID_PARAM;
  if (s.list_error) return s.list_error;
  std::vector<size_t> present;
  for (size_t i : vcam::listing_order(s.devs))
    if (s.devs[i].plugged) present.push_back(i);
  // A null-terminated array, as libusb_free_device_list expects.
  auto** arr = new libusb_device*[present.size() + 1];
  for (size_t i = 0; i < present.size(); ++i) arr[i] = find_or_make_device(c, present[i]);
  arr[present.size()] = nullptr;
  // Remembered so the list can be freed and counted per context.
  s.lists[arr] = vcam::ListInfo{s.gen, c};
  *list = arr;
  return static_cast<ssize_t>(present.size());
}

void LIBUSB_CALL libusb_free_device_list(libusb_device** list, int unref_devices) {
  if (!list) return;
  Lock l;
  auto& s = st();
  auto it = s.lists.find(list);
  if (it == s.lists.end()) return s.note_misuse("libusb_free_device_list of a list that is not live");
  if (unref_devices)
    for (auto** p = list; *p; ++p) s.unref(*p);
  s.lists.erase(it);
  delete[] list;
}

libusb_device* LIBUSB_CALL libusb_ref_device(libusb_device* dev) {
  Lock l;
  if (!st().known(dev)) {
    st().note_misuse("libusb_ref_device on a device that is not referenced");
    // The unknown pointer is returned unchanged without touching it.
    return dev;
  }
  ++dev->refs;
  return dev;
}

void LIBUSB_CALL libusb_unref_device(libusb_device* dev) {
  if (!dev) return;
  Lock l;
  st().unref(dev);
}

int LIBUSB_CALL libusb_get_device_descriptor(libusb_device* dev, struct libusb_device_descriptor* desc) {
  Lock l;
  auto& s = st();
  if (!s.known(dev) || !desc) {
    s.note_misuse("libusb_get_device_descriptor on a device that is not referenced");
    return LIBUSB_ERROR_INVALID_PARAM;
  }
  // Devices from an earlier generation are still known but report a disconnected device.
  if (!s.current(dev)) return LIBUSB_ERROR_NO_DEVICE;
  const PhysDevice& p = s.phys(dev);
  // Cameras configured with descriptor_unreadable fail here with an I/O error.
  if (p.camera >= 0 && s.cameras[static_cast<size_t>(p.camera)]->config().descriptor_unreadable) return LIBUSB_ERROR_IO;
  std::memset(desc, 0, sizeof *desc);
  desc->bLength = LIBUSB_DT_DEVICE_SIZE;
  desc->bDescriptorType = LIBUSB_DT_DEVICE;
  desc->bcdUSB = 0x0200;
  desc->bDeviceClass = p.camera >= 0 ? 0xEF : 0x00;  // cameras: interface association
  desc->bDeviceSubClass = p.camera >= 0 ? 0x02 : 0x00;
  desc->bDeviceProtocol = p.camera >= 0 ? 0x01 : 0x00;
  desc->bMaxPacketSize0 = 64;
  desc->idVendor = p.vid;
  desc->idProduct = p.pid;
  desc->bcdDevice = 0x0100;
  // Only the indices are set: libusb_get_string_descriptor_ascii answers any index with
  // LIBUSB_ERROR_PIPE.
  desc->iManufacturer = p.camera >= 0 ? 1 : 0;
  desc->iProduct = p.camera >= 0 ? 2 : 0;
  desc->iSerialNumber = p.camera >= 0 ? 3 : 0;
  desc->bNumConfigurations = 1;
  return LIBUSB_SUCCESS;
}

uint8_t LIBUSB_CALL libusb_get_bus_number(libusb_device* dev) {
  Lock l;
  auto& s = st();
  // Unknown or stale devices give 0.
  return s.known(dev) && s.current(dev) ? s.phys(dev).bus : 0;
}
uint8_t LIBUSB_CALL libusb_get_device_address(libusb_device* dev) {
  Lock l;
  auto& s = st();
  return s.known(dev) && s.current(dev) ? s.phys(dev).address : 0;
}
uint8_t LIBUSB_CALL libusb_get_port_number(libusb_device* dev) {
  Lock l;
  auto& s = st();
  return s.known(dev) && s.current(dev) ? s.phys(dev).port : 0;
}
// Every device hangs on a root-hub port: its chain is that one port, as
// Linux's libusb reads it from the sysfs name "bus-port".
int LIBUSB_CALL libusb_get_port_numbers(libusb_device* dev, uint8_t* port_numbers, int port_numbers_len) {
  Lock l;
  auto& s = st();
  // The buffer is checked before the device, and an unknown or stale device then yields an empty
  // chain.
  if (port_numbers == nullptr || port_numbers_len <= 0) return LIBUSB_ERROR_INVALID_PARAM;
  if (!s.known(dev) || !s.current(dev)) return 0;
  port_numbers[0] = s.phys(dev).port;
  return 1;
}
int LIBUSB_CALL libusb_get_device_speed(libusb_device*) { return LIBUSB_SPEED_HIGH; }
libusb_device* LIBUSB_CALL libusb_get_parent(libusb_device*) { return nullptr; }

int LIBUSB_CALL libusb_open(libusb_device* dev, libusb_device_handle** handle) {
  Lock l;
  auto& s = st();
  if (!s.known(dev) || !handle) {
    s.note_misuse("libusb_open on a device that is not referenced");
    return LIBUSB_ERROR_INVALID_PARAM;
  }
  // Stale or unplugged devices fail without a misuse note.
  if (!s.current(dev) || !s.phys(dev).plugged) return LIBUSB_ERROR_NO_DEVICE;
  const PhysDevice& p = s.phys(dev);
  if (p.camera >= 0) {
    // A camera's configured open_error makes every open fail.
    const int e = s.cameras[static_cast<size_t>(p.camera)]->config().open_error;
    if (e) return e;
  }
  // The handle takes its own device reference, so freeing the list with unref does not delete the
  // device.
  auto* h = new libusb_device_handle{dev, s.gen, false};
  ++dev->refs;
  s.handles.insert(h);
  *handle = h;
  return LIBUSB_SUCCESS;
}

void LIBUSB_CALL libusb_close(libusb_device_handle* h) {
  if (!h) return;
  Lock l;
  auto& s = st();
  if (!s.known(h)) return s.note_misuse("libusb_close on a handle that is not open");
  if (h->gen == s.gen && s.current(h->dev)) {
    PhysDevice& p = s.phys(h->dev);
    for (int i = 0; i < 2; ++i) {
      // Closing a handle with auto-detach that still holds a claim binds the driver again, as
      // release would.
      if (p.claimed_by[i] == h && h->auto_detach) p.driver[i] = true;
      s.let_go(p, i, h);
    }
  }
  // Handles from earlier generations are freed without touching the current devices.
  s.handles.erase(h);
  s.unref(h->dev);
  delete h;
}

libusb_device* LIBUSB_CALL libusb_get_device(libusb_device_handle* h) {
  Lock l;
  return st().known(h) ? h->dev : nullptr;
}

// Opens the first listed device with the matching ids that also opens; devices whose open fails
// are skipped and the search goes on.
libusb_device_handle* LIBUSB_CALL libusb_open_device_with_vid_pid(libusb_context* ctx, uint16_t vid, uint16_t pid) {
  libusb_device** list = nullptr;
  if (libusb_get_device_list(ctx, &list) < 0) return nullptr;
  libusb_device_handle* h = nullptr;
  for (auto** p = list; *p && !h; ++p) {
    libusb_device_descriptor d;
    if (libusb_get_device_descriptor(*p, &d) == 0 && d.idVendor == vid && d.idProduct == pid) {
      if (libusb_open(*p, &h) != 0) h = nullptr;
    }
  }
  // The opened handle's own reference keeps its device alive after the list is freed.
  libusb_free_device_list(list, 1);
  return h;
}

int LIBUSB_CALL libusb_kernel_driver_active(libusb_device_handle* h, int iface) {
  Lock l;
  auto& s = st();
  if (int e = s.usable(h, "libusb_kernel_driver_active")) return e;
  const PhysDevice& p = s.phys(h->dev);
  if (!valid_interface(p, iface)) return LIBUSB_ERROR_NOT_FOUND;
  // Returns 1 or 0 for a valid interface, NOT_FOUND otherwise.
  return p.driver[iface] ? 1 : 0;
}

int LIBUSB_CALL libusb_detach_kernel_driver(libusb_device_handle* h, int iface) {
  Lock l;
  auto& s = st();
  if (int e = s.usable(h, "libusb_detach_kernel_driver")) return e;
  PhysDevice& p = s.phys(h->dev);
  // Detaching when no driver is bound gives NOT_FOUND.
  if (!valid_interface(p, iface) || !p.driver[iface]) return LIBUSB_ERROR_NOT_FOUND;
  p.driver[iface] = false;
  return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_attach_kernel_driver(libusb_device_handle* h, int iface) {
  Lock l;
  auto& s = st();
  if (int e = s.usable(h, "libusb_attach_kernel_driver")) return e;
  PhysDevice& p = s.phys(h->dev);
  if (!valid_interface(p, iface) || !p.driver_available) return LIBUSB_ERROR_NOT_FOUND;
  // Binding is refused while the interface is claimed or already has a driver.
  if (p.claimed_by[iface] || p.driver[iface]) return LIBUSB_ERROR_BUSY;
  p.driver[iface] = true;
  return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_set_auto_detach_kernel_driver(libusb_device_handle* h, int enable) {
  Lock l;
  auto& s = st();
  if (int e = s.usable(h, "libusb_set_auto_detach_kernel_driver")) return e;
  // Any nonzero value turns it on.
  h->auto_detach = enable != 0;
  return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_claim_interface(libusb_device_handle* h, int iface) {
  Lock l;
  auto& s = st();
  if (int e = s.usable(h, "libusb_claim_interface")) return e;
  PhysDevice& p = s.phys(h->dev);
  if (!valid_interface(p, iface)) return LIBUSB_ERROR_NOT_FOUND;
  // Claiming again with the same handle succeeds without change.
  if (p.claimed_by[iface] == h) return LIBUSB_SUCCESS;
  if (p.claimed_by[iface]) return LIBUSB_ERROR_BUSY;
  // The configured failures apply only to interface 0; they are counted down one per attempt.
  if (iface == 0 && p.claim_failures_left > 0) {
    --p.claim_failures_left;
    return s.cameras[static_cast<size_t>(p.camera)]->config().claim_error;
  }
  // A bound driver blocks the claim unless the handle detaches automatically.
  if (p.driver[iface] && !h->auto_detach) return LIBUSB_ERROR_BUSY;
  // A camera shared with other processes: usbfs lets one program hold it.
  p.claimed_by[iface] = h;
  if (!s.hold_across(p, iface)) {
    p.claimed_by[iface] = nullptr;
    return LIBUSB_ERROR_BUSY;
  }
  // A successful claim detaches any bound driver.
  p.driver[iface] = false;
  return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_release_interface(libusb_device_handle* h, int iface) {
  Lock l;
  auto& s = st();
  if (int e = s.usable(h, "libusb_release_interface")) return e;
  PhysDevice& p = s.phys(h->dev);
  // Only the handle that claimed can release.
  if (!valid_interface(p, iface) || p.claimed_by[iface] != h) return LIBUSB_ERROR_NOT_FOUND;
  s.let_go(p, iface, h);
  // Auto-detach handles return the interface to the driver on release.
  if (h->auto_detach && p.driver_available) p.driver[iface] = true;
  return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_set_configuration(libusb_device_handle* h, int configuration) {
  Lock l;
  auto& s = st();
  if (int e = s.usable(h, "libusb_set_configuration")) return e;
  const PhysDevice& p = s.phys(h->dev);
  for (int i = 0; i < p.interfaces; ++i)
    if (p.claimed_by[i] || p.driver[i]) return LIBUSB_ERROR_BUSY;  // interfaces in use
  // Only configuration 1 exists; -1 is accepted as well.
  return configuration == 1 || configuration == -1 ? LIBUSB_SUCCESS : LIBUSB_ERROR_NOT_FOUND;
}

int LIBUSB_CALL libusb_get_configuration(libusb_device_handle* h, int* config) {
  Lock l;
  auto& s = st();
  if (int e = s.usable(h, "libusb_get_configuration")) return e;
  // A null out-pointer is allowed and just not written.
  if (config) *config = 1;
  return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_set_interface_alt_setting(libusb_device_handle* h, int iface, int) {
  Lock l;
  auto& s = st();
  if (int e = s.usable(h, "libusb_set_interface_alt_setting")) return e;
  const PhysDevice& p = s.phys(h->dev);
  // The alternate setting itself is ignored; only the claim is checked.
  return valid_interface(p, iface) && p.claimed_by[iface] == h ? LIBUSB_SUCCESS : LIBUSB_ERROR_NOT_FOUND;
}

int LIBUSB_CALL libusb_clear_halt(libusb_device_handle* h, unsigned char) {
  Lock l;
  // Only the handle check is made.
  return st().usable(h, "libusb_clear_halt");
}

int LIBUSB_CALL libusb_reset_device(libusb_device_handle* h) {
  Lock l;
  // No reset takes place; only the handle check is made.
  return st().usable(h, "libusb_reset_device");
}

int LIBUSB_CALL libusb_control_transfer(libusb_device_handle* h, uint8_t bmRequestType, uint8_t bRequest,
                                        uint16_t wValue, uint16_t wIndex, unsigned char* data, uint16_t wLength,
                                        unsigned int) {
  Lock l;
  auto& s = st();
  // Counted before the handle check, so even refused transfers move the bus-wide count that nth
  // faults use.
  ++s.transfers;
  vcam::Transfer t;
  t.bmRequestType = bmRequestType;
  t.bRequest = bRequest;
  t.wValue = wValue;
  t.wIndex = wIndex;
  t.wLength = wLength;
  const bool in = (bmRequestType & LIBUSB_ENDPOINT_IN) != 0;
  // The bytes are kept only where something reads them: the trace and the
  // fault predicates (a fuzzer's millions of runs trace nothing).
  const bool keep_bytes = s.trace_on || !s.pred_faults.empty();
  // OUT data are recorded before the device can change the buffer.
  if (!in && data && keep_bytes) t.out.assign(data, data + wLength);
  auto finish = [&](int r) {
    t.result = r;
    if (r > 0 && in && keep_bytes) t.in.assign(data, data + r);
    if (s.trace_on) s.trace.push_back(std::move(t));
    return r;
  };
  // A refused handle is traced with device -1 left from the default Transfer, if that is its
  // default.
  if (int e = s.usable(h, "libusb_control_transfer")) return finish(e);
  PhysDevice& p = s.phys(h->dev);
  t.device = p.camera;
  // The device's count and user thread are updated before faults are looked up, so a device nth
  // fault counts this transfer.
  ++p.transfers;
  p.user = std::this_thread::get_id();
  // A missing buffer fails before any fault or device logic runs.
  if (wLength > 0 && !data) return finish(LIBUSB_ERROR_INVALID_PARAM);
  if (int e = injected_fault(t, p)) return finish(e);
  if ((bmRequestType & 0x1F) == LIBUSB_RECIPIENT_INTERFACE) {
    // Interface-recipient requests name the interface in wIndex's low byte.
    const int iface = wIndex & 0xFF;
    // usbfs claims an unclaimed interface for the transfer, which it cannot
    // while a kernel driver, another handle or another process holds it;
    // libusb turns the refused submission (EBUSY) into LIBUSB_ERROR_IO.
    if (valid_interface(p, iface) && p.claimed_by[iface] != h) {
      if (p.driver[iface] || p.claimed_by[iface]) return finish(LIBUSB_ERROR_IO);
      // The first unclaimed user records the implicit claim; a program-level hold already covers
      // it.
      if (!p.implicit_by[iface] && !p.held_for_program[iface]) p.implicit_by[iface] = h;
      // When another process holds the interface the implicit claim is undone and the transfer
      // fails like a refused usbfs submission.
      if (!s.hold_across(p, iface)) {
        if (p.implicit_by[iface] == h) p.implicit_by[iface] = nullptr;
        return finish(LIBUSB_ERROR_IO);
      }
    }
  }
  // Devices other than cameras answer every request that reaches here with a pipe error.
  if (p.camera < 0) return finish(LIBUSB_ERROR_PIPE);
  vcam::ReplyHook* hook = s.reply_hook;
  if (hook)
    if (int e = hook->fault(t)) return finish(e);
  const int r = s.cameras[static_cast<size_t>(p.camera)]->impl().control(bmRequestType, bRequest, wValue, wIndex,
                                                                          data, wLength);
  // The hook may rewrite the reply, but its length is clipped to wLength: a hook result of 20 for
  // wLength 11 returns 11.
  return finish(hook ? std::min(hook->reply(t, data, r), static_cast<int>(wLength)) : r);
}

int LIBUSB_CALL libusb_bulk_transfer(libusb_device_handle* h, unsigned char, unsigned char*, int, int*, unsigned int) {
  Lock l;
  if (int e = st().usable(h, "libusb_bulk_transfer")) return e;
  return LIBUSB_ERROR_PIPE;  // no bulk endpoints are modelled
}

int LIBUSB_CALL libusb_interrupt_transfer(libusb_device_handle* h, unsigned char, unsigned char*, int, int*,
                                          unsigned int) {
  Lock l;
  if (int e = st().usable(h, "libusb_interrupt_transfer")) return e;
  return LIBUSB_ERROR_PIPE;
}

int LIBUSB_CALL libusb_get_string_descriptor_ascii(libusb_device_handle* h, uint8_t, unsigned char*, int) {
  Lock l;
  if (int e = st().usable(h, "libusb_get_string_descriptor_ascii")) return e;
  return LIBUSB_ERROR_PIPE;  // standard requests are not modelled
}

int LIBUSB_CALL libusb_get_active_config_descriptor(libusb_device*, struct libusb_config_descriptor**) {
  // No device offers configuration descriptors.
  return LIBUSB_ERROR_NOT_SUPPORTED;
}
int LIBUSB_CALL libusb_get_config_descriptor(libusb_device*, uint8_t, struct libusb_config_descriptor**) {
  return LIBUSB_ERROR_NOT_SUPPORTED;
}
// Nothing was ever allocated for it.
void LIBUSB_CALL libusb_free_config_descriptor(struct libusb_config_descriptor*) {}

// No asynchronous transfers exist, so event handling returns at once.
int LIBUSB_CALL libusb_handle_events(libusb_context*) { return LIBUSB_SUCCESS; }
int LIBUSB_CALL libusb_handle_events_timeout(libusb_context*, struct timeval*) { return LIBUSB_SUCCESS; }
int LIBUSB_CALL libusb_handle_events_completed(libusb_context*, int*) { return LIBUSB_SUCCESS; }

}  // extern "C"
