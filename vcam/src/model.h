// Internal parts of the virtual camera: the SPI NOR flash chip, the ASIC
// (register file, GPIO, flash controller, I2C master, control pipe) and the
// image sensor.  Nothing here knows about libusb objects.
#pragma once

#include <vcam/vcam.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vcam {

// ---------------------------------------------------------------------------
// SPI NOR flash

// What one family answers and which opcodes it carries out.
struct FlashProfile {
  FlashFamily family;
  std::vector<uint8_t> jedec;  // answer to 0x9F (empty = opcode unknown)
  std::vector<uint8_t> id15;   // answer to 0x15 (empty = unknown)
  std::array<uint8_t, 2> rems; // answer to 0x90 + 3 address bytes: manufacturer, device
  std::vector<uint8_t> res;    // answer to 0xAB + 3 dummy bytes, repeated
  uint8_t bp_mask;             // block-protect bits of the status register
  bool needs_ewsr;             // WRSR only right after 0x50 (WREN is not enough)
  bool aai;                    // 0xAF byte program with address increment
  bool pp_single_byte;         // 0x02 programs one byte only
  // erase opcodes and the size each erases (0 = whole chip)
  struct Erase { uint8_t opcode; uint32_t size; };
  std::vector<Erase> erases;
};
const FlashProfile& flash_profile(FlashFamily f);

// What a chip keeps without power: the array and the non-volatile bits of
// the status register (block protect, SRWD).  WEL, WIP and a command in
// progress are the chip's volatile state (SpiFlash).
class FlashStore {
 public:
  virtual ~FlashStore() = default;
  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  uint8_t nv_status() const { return *nv_; }
  void set_nv_status(uint8_t v) { *nv_ = v; }
  // The array as a vector when it is this process's memory; nullptr when it
  // is a file mapped by several processes.
  virtual std::vector<uint8_t>* vector() { return nullptr; }
  // A chip in a file stands for its camera across processes: a claim of an
  // interface holds against other processes (false: one of them holds it).
  virtual bool claim_across_processes(int iface) { return iface >= 0; }
  virtual void release_across_processes(int) {}

 protected:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  uint8_t* nv_ = nullptr;
};
// A chip of this process: `image` from address 0, the rest erased.
std::unique_ptr<FlashStore> memory_flash(size_t size, const std::vector<uint8_t>& image, uint8_t nv_status);
// The chip in the file `path` (and its status bits in `path`.status), shared
// with every process that maps it; created with `image` (the rest erased)
// and `nv_status` when missing.  Throws std::runtime_error naming the file.
std::unique_ptr<FlashStore> file_flash(const std::string& path, size_t size, const std::vector<uint8_t>& image,
                                       uint8_t nv_status);

class SpiFlash {
 public:
  SpiFlash(FlashFamily family, FlashTiming timing, std::unique_ptr<FlashStore> store);
  ~SpiFlash();
  SpiFlash(const SpiFlash&) = delete;
  SpiFlash& operator=(const SpiFlash&) = delete;
  void set_jedec(std::vector<uint8_t> id) { profile_.jedec = std::move(id); }

  // Bus side: chip select and one full-duplex byte.
  void select();
  void deselect();
  uint8_t exchange(uint8_t mosi);
  bool selected() const { return selected_; }

  // Passing time: one poll's worth (a status read or 1 ms of sleep).
  void tick(uint64_t n);

  uint8_t status() const;
  void set_status(uint8_t s);
  bool busy() const { return stuck_busy_ || busy_ticks_ > 0; }
  void set_stuck_busy(bool on) { stuck_busy_ = on; }
  uint8_t* cells() const { return store_->data(); }
  size_t size() const { return store_->size(); }
  FlashStore& store() const { return *store_; }
  // The array as a vector: only a chip of this process has one.
  std::vector<uint8_t>& array() const;
  const FlashProfile& profile() const { return profile_; }

  // WP# input, asked when a status write arrives.
  std::function<bool()> wp_asserted;

  int erases = 0, programs = 0, rejected = 0, status_writes = 0;

 private:
  void execute();
  void execute_write_status(bool after_ewsr);
  void start_busy(uint64_t ticks);
  size_t clocked() const { return cmd_.size() + extra_; }
  void execute_program(uint32_t addr, const uint8_t* data, size_t n);
  void execute_aai();
  void execute_erase(uint32_t span);
  bool protected_range(uint32_t addr, uint32_t len) const;
  uint32_t address_at(size_t pos) const;  // 24-bit address from buffer bytes pos..pos+2
  uint32_t wrap(uint64_t a) const { return static_cast<uint32_t>(a % size()); }
  void reject() { ++rejected; }
  uint8_t bp() const { return store_->nv_status() & profile_.bp_mask; }
  uint8_t srwd() const { return store_->nv_status() & kStatusSrwd; }
  void set_nv(uint8_t s) { store_->set_nv_status(static_cast<uint8_t>((s & profile_.bp_mask) | (s & kStatusSrwd))); }

  FlashProfile profile_;
  FlashTiming timing_;
  std::unique_ptr<FlashStore> store_;
  bool wel_ = false;
  bool selected_ = false;
  std::vector<uint8_t> cmd_;       // bytes clocked in since select (data bytes only where needed)
  size_t extra_ = 0;               // further bytes clocked in and not kept
  bool busy_at_select_ = false;    // the command began while the chip was busy
  bool ewsr_ = false;              // 0x50 was the previous command
  bool aai_mode_ = false;
  uint32_t aai_addr_ = 0;
  uint64_t busy_ticks_ = 0;
  bool stuck_busy_ = false;
};

// ---------------------------------------------------------------------------
// Image sensor on the I2C bus

struct Sensor {
  bool present = true;
  uint8_t slave = 0x6C;
  int addr_bytes = 2;
  std::vector<uint8_t> regs = std::vector<uint8_t>(0x10000, 0);
  uint16_t pointer = 0;
  uint16_t mask() const { return addr_bytes == 1 ? 0x00FF : 0xFFFF; }
};

// ---------------------------------------------------------------------------
// ASIC

// Register addresses of one architecture.
struct ArchMap {
  uint16_t asic_id, sf_rdy, usb_reset, gpio_in, gpio_out, gpio_oe, sf_mode, sf_cs, sf_wdata, sf_rdata,
      sf_trigger, i2c_dev, i2c_mode, i2c_trg, i2c_scl_od, i2c_slave, i2c_data;
};
const ArchMap& arch_map(Arch a);

// The first-architecture GPIO window; present on both architectures (the
// second one aliases its own window 0x8200-0x8202 onto the same pins).
constexpr uint16_t kGpioIn = 0x1005, kGpioOut = 0x1006, kGpioOe = 0x1007;
constexpr uint16_t kChipIdFirst = 0x101F, kChipIdSecond = 0x80F0;
constexpr uint16_t kBondOption = 0x100A, kProbe1185 = 0x1185;
constexpr uint16_t kFwWren = 0x05F3, kFwPp = 0x05F5, kFwKey = 0x05F8;  // key: 0x05F8-0x05FB

struct FlashReadFault { uint32_t from, to; int error; };

class CameraImpl {
 public:
  explicit CameraImpl(const CameraConfig& cfg);

  // One control transfer that reached the ASIC (direction from bmRequestType).
  // Returns the byte count or a libusb error; `data` receives IN bytes.
  int control(uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue, uint16_t wIndex, uint8_t* data,
              uint16_t wLength);

  uint8_t read_reg(uint16_t addr);   // as the host sees it (side effects included)
  void write_reg(uint16_t addr, uint8_t v);
  uint8_t peek_reg(uint16_t addr) const;  // without side effects

  uint8_t pins() const;
  bool wp_asserted() const;
  void rewire_wp();  // derive WP# wiring from the flash contents
  void tick(uint64_t ms) { flash.tick(ms); }

  CameraConfig cfg;
  const ArchMap& map;
  std::vector<uint8_t> regs = std::vector<uint8_t>(0x10000, 0);
  std::vector<uint8_t> rom = std::vector<uint8_t>(0x10000, 0);
  SpiFlash flash;
  Sensor sensor;
  WpWiring wp;
  uint8_t straps = 0;

  // flash controller
  int sf_busy_reads = 0;
  bool sf_ready_stuck = false;
  bool cs_pin_low = false;
  // I2C master
  int i2c_busy_reads = 0;
  bool i2c_failed = false;
  bool i2c_running = false;

  // pending GET_CUR answers per selector
  struct Pending { bool valid = false; int error = 0; std::array<uint8_t, 11> reply{}; };
  std::array<Pending, 6> pending{};

  std::vector<FlashReadFault> flash_read_faults;
  int usb_restarts = 0, i2c_transactions = 0;

 private:
  void update_cs_pin();
  void sf_trigger(uint8_t v);
  void i2c_start();
  int set_cur(uint8_t cs, const uint8_t* d);
  int flash_data_write(uint32_t addr, const uint8_t* d, int n);
  void flash_data_read(uint32_t addr, uint8_t* out, int n);
  bool firmware_write_commands(uint8_t* wren, uint8_t* pp) const;
  uint8_t effective_straps() const;
};

}  // namespace vcam
