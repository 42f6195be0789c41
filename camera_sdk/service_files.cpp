// The servicing layer's files: backups that never replace anything, the
// records of unfinished writes, and the command that puts a backup back.
#include "service_internal.h"

#include "camera_object.h"
#include "device_text.h"
#include "firmware_layout.h"

#include <libusb.h>

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

namespace dorvak_service {
namespace {

constexpr const char* kDefaultVidPid = "4e7a91c3";  // dorvakctl's --vidpid default
constexpr uint8_t kStringDescriptorType = 3;

std::string Errno(int error) { return strerror(error); }

std::string ParentOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// ------------------------------------------------------------- records

std::string RecordFolder() { return StateFolder() + "/unfinished"; }

constexpr char kHex[] = "0123456789abcdef";

std::string HexOf(const Bytes& bytes) {
  std::string text;
  for (uint8_t b : bytes) {
    text += kHex[b >> 4];
    text += kHex[b & 0x0F];
  }
  return text;
}
std::string HexOf(const std::string& s) { return HexOf(Bytes(s.begin(), s.end())); }

std::optional<Bytes> BytesOfHex(const std::string& text) {
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes bytes;
  for (size_t i = 0; i < text.size(); i += 2) {
    const char* hi = strchr(kHex, text[i]);
    const char* lo = strchr(kHex, text[i + 1]);
    if (hi == nullptr || lo == nullptr || *hi == '\0' || *lo == '\0') return std::nullopt;
    bytes.push_back(static_cast<uint8_t>((hi - kHex) << 4 | (lo - kHex)));
  }
  return bytes;
}

// A record's text: one "key=value" line each, the paths and the slot in
// hexadecimal so that no byte of theirs can break a line.
std::string RecordText(const Record& r, const DorvakCam_UsbLocation& at) {
  return "# A write to the camera at " + LocationKey(at) +
         " did not finish; the next write to it that is verified removes this file.\n"
         "operation=" + r.operation + "\n" +
         "started=" + r.started + "\n" +
         "location=" + LocationKey(at) + "\n" +
         "backup_hex=" + HexOf(r.backup) + "\n" +
         "serial_slot_hex=" + HexOf(r.serialSlot) + "\n" +
         "serial_slot_after_hex=" + HexOf(r.serialSlotAfter) + "\n";
}

// Far beyond any record this layer writes (its paths in hexadecimal
// included): a larger file is not one of its records.
constexpr off_t kRecordMaxBytes = 1 << 20;

std::optional<Record> ReadRecord(const std::string& file) {
  // Opened without waiting, so that a FIFO (or a device) in the folder is
  // looked at and passed over rather than waited on for ever.
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kRecordMaxBytes) {
    close(fd);
    return std::nullopt;
  }
  FILE* in = fdopen(fd, "r");
  if (in == nullptr) {
    close(fd);
    return std::nullopt;
  }
  Record r;
  r.file = file;
  bool valid = false;
  // Whole lines, however long: a backup path of any length comes back whole.
  char* line = nullptr;
  size_t capacity = 0;
  while (getline(&line, &capacity, in) != -1) {
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    const size_t eq = text.find('=');
    if (text.empty() || text[0] == '#' || eq == std::string::npos) continue;
    const std::string key = text.substr(0, eq), value = text.substr(eq + 1);
    if (key == "operation") {
      r.operation = value;
      valid = true;
    } else if (key == "started") {
      r.started = value;
    } else if (key == "backup_hex") {
      const std::optional<Bytes> b = BytesOfHex(value);
      if (b) r.backup.assign(b->begin(), b->end());
    } else if (key == "serial_slot_hex") {
      r.serialSlot = BytesOfHex(value).value_or(Bytes());
    } else if (key == "serial_slot_after_hex") {
      r.serialSlotAfter = BytesOfHex(value).value_or(Bytes());
    }
  }
  free(line);
  fclose(in);
  if (!valid) return std::nullopt;
  return r;
}

std::string RecordFileOf(const DorvakCam_UsbLocation& at, int number = 1) {
  const std::string base = RecordFolder() + "/" + LocationKey(at);
  return number == 1 ? base + ".txt" : base + "-" + std::to_string(number) + ".txt";
}

std::string NowText() {
  const time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

// ------------------------------------------------- naming the camera

struct Attached {
  int bus = -1, address = -1;
  std::string path;
};

// Every attached device of `vid`:`pid`, from a libusb context of its own:
// no device is opened.
std::vector<Attached> AttachedDevices(uint16_t vid, uint16_t pid) {
  std::vector<Attached> found;
  libusb_context* ctx = nullptr;
  if (libusb_init(&ctx) < 0) return found;
  libusb_device** list = nullptr;
  const ssize_t n = libusb_get_device_list(ctx, &list);
  for (ssize_t i = 0; i < n; ++i) {
    libusb_device_descriptor d{};
    if (libusb_get_device_descriptor(list[i], &d) != 0 || d.idVendor != vid || d.idProduct != pid) continue;
    DorvakCam_UsbLocation at{};
    dorvak_layer::UsbLocationOf(list[i], &at);
    found.push_back({libusb_get_bus_number(list[i]), libusb_get_device_address(list[i]), at.path});
  }
  if (n >= 0) libusb_free_device_list(list, 1);
  libusb_exit(ctx);
  return found;
}

std::string BusAddressForm(const DorvakCam_UsbLocation& at) {
  return std::to_string(at.bus) + "-" + std::to_string(at.address);
}

// dorvakctl's --path takes a USB path and a bus and address alike: a form
// that names another attached camera as well would be refused.
bool NamesAnother(const std::string& form, const DorvakCam_UsbLocation& at, const std::vector<Attached>& devices) {
  for (const Attached& d : devices) {
    const bool self = d.bus == at.bus && d.address == at.address;
    if (self) continue;
    if (d.path == form || std::to_string(d.bus) + "-" + std::to_string(d.address) == form) return true;
  }
  return false;
}

}  // namespace

std::string StateFolder() {
  const char* state = getenv("XDG_STATE_HOME");
  if (state != nullptr && state[0] == '/') return std::string(state) + "/dorvakctl";
  const char* home = getenv("HOME");
  return std::string(home != nullptr && home[0] != '\0' ? home : ".") + "/.local/state/dorvakctl";
}

std::string BackupFolder() { return StateFolder() + "/backups"; }

bool MakeFolders(const std::string& folder, std::string* why) {
  if (folder.empty()) return true;
  struct stat st;
  if (stat(folder.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    *why = folder + " is not a folder";
    return false;
  }
  const std::string parent = ParentOf(folder);
  if (parent != folder && !MakeFolders(parent, why)) return false;
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    *why = "cannot create " + folder + ": " + Errno(errno);
    return false;
  }
  return true;
}

std::string AbsolutePath(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  char here[4096];
  if (getcwd(here, sizeof here) == nullptr) return path;
  return std::string(here) + "/" + path;
}

bool WriteNewFile(const std::string& path, const Bytes& bytes, std::string* why, bool* exists) {
  *exists = false;
  // O_EXCL with O_CREAT never opens what is there, a link included.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) {
    *exists = errno == EEXIST;
    *why = *exists ? "the file exists, and a backup never replaces a file" : Errno(errno);
    return false;
  }
  size_t done = 0;
  int error = 0;
  while (done < bytes.size() && error == 0) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) error = n < 0 ? errno : EIO;
    else done += static_cast<size_t>(n);
  }
  if (error == 0 && fsync(fd) != 0) error = errno;
  if (close(fd) != 0 && error == 0) error = errno;
  if (error != 0) {
    unlink(path.c_str());  // created above: nothing partial stays
    *why = Errno(error);
    return false;
  }
  return true;
}

std::optional<std::string> WriteNewBackup(const Bytes& bytes, const std::string& serialName,
                                          const DorvakCam_UsbLocation& at, std::string* why) {
  const std::string folder = BackupFolder();
  if (!MakeFolders(folder, why)) return std::nullopt;
  std::string name = serialName.empty() ? "unknown-serial" : serialName;
  for (char& c : name)
    if (!isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') c = '_';
  char when[32];
  const time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  strftime(when, sizeof when, "%Y%m%d-%H%M%S", &local);
  const std::string base =
      folder + "/" + name + "-bus" + std::to_string(at.bus) + "-addr" + std::to_string(at.address) + "-" + when;
  // Two backups of one second: the second takes the next free number.
  for (int n = 1; n < 1000; ++n) {
    const std::string path = n == 1 ? base + ".bin" : base + "-" + std::to_string(n) + ".bin";
    bool exists = false;
    if (WriteNewFile(path, bytes, why, &exists)) return path;
    if (!exists) {
      *why = path + ": " + *why;
      return std::nullopt;
    }
  }
  *why = "no free name for " + base + ".bin";
  return std::nullopt;
}

namespace {
bool NamesSerial(const Record& r, const Bytes& slot) {
  return SameSerial(r.serialSlot, slot) || SameSerial(r.serialSlotAfter, slot);
}
}  // namespace

std::optional<Record> FindRecord(const DorvakCam_UsbLocation& at, const Bytes& slot) {
  const bool knownSlot = SlotReadable(slot);
  // The camera's own place first: a record there belongs to it unless it
  // names other serial numbers than the one the camera shows.
  if (std::optional<Record> here = ReadRecord(RecordFileOf(at))) {
    if (!knownSlot || !SlotReadable(here->serialSlot) || NamesSerial(*here, slot)) return here;
  }
  if (!knownSlot) return std::nullopt;
  // Plugged in elsewhere since: the serial number tells.
  DIR* dir = opendir(RecordFolder().c_str());
  if (dir == nullptr) return std::nullopt;
  std::optional<Record> found;
  while (const dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name.size() < 5 || name.compare(name.size() - 4, 4, ".txt") != 0) continue;
    std::optional<Record> r = ReadRecord(RecordFolder() + "/" + name);
    if (r && NamesSerial(*r, slot)) {
      found = r;
      break;
    }
  }
  closedir(dir);
  return found;
}

bool WriteRecord(Record* record, const DorvakCam_UsbLocation& at, std::string* why) {
  if (!MakeFolders(RecordFolder(), why)) return false;
  record->started = NowText();
  // Written whole beside its place, then linked to the first free name: a
  // record left at this place (another camera's, plugged in here before,
  // that FindRecord finds again by its serial number) is never replaced.
  const std::string temporary = RecordFileOf(at) + ".new";
  unlink(temporary.c_str());
  const std::string text = RecordText(*record, at);
  bool exists = false;
  if (!WriteNewFile(temporary, Bytes(text.begin(), text.end()), why, &exists)) return false;
  constexpr int kMostRecordsAtAPlace = 1000;
  int error = EEXIST;
  for (int n = 1; n <= kMostRecordsAtAPlace && error == EEXIST; ++n) {
    record->file = RecordFileOf(at, n);
    error = link(temporary.c_str(), record->file.c_str()) == 0 ? 0 : errno;
  }
  unlink(temporary.c_str());
  if (error != 0) {
    *why = error == EEXIST ? "no free name for a record of " + LocationKey(at) + " in " + RecordFolder()
                           : record->file + ": " + Errno(error);
    record->file.clear();
    return false;
  }
  return true;
}

void RemoveRecord(const Record& record) {
  if (!record.file.empty()) unlink(record.file.c_str());
}

std::string ShellQuoted(const std::string& s) {
  std::string quoted = "'";
  for (char c : s) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::string CameraArguments(DorvakCam_Camera* camera) {
  const DorvakCam_UsbLocation at = camera->location;
  libusb_device_descriptor d{};
  const bool described = camera->device != nullptr && libusb_get_device_descriptor(camera->device, &d) == 0;
  const std::vector<Attached> devices = described ? AttachedDevices(d.idVendor, d.idProduct) : std::vector<Attached>();
  std::string form = at.path;
  if (form.empty() || NamesAnother(form, at, devices)) form = BusAddressForm(at);
  if (NamesAnother(form, at, devices) && at.path[0] != '\0') form = at.path;
  std::string arguments;
  if (described) {
    char vidpid[16];
    snprintf(vidpid, sizeof vidpid, "%04x%04x", d.idVendor, d.idProduct);
    if (strcmp(vidpid, kDefaultVidPid) != 0) arguments += std::string("--vidpid ") + vidpid + " ";
  }
  return arguments + "--path " + form;
}

std::string RestoreCommand(DorvakCam_Camera* camera, const std::string& backup) {
  return "dorvakctl " + CameraArguments(camera) + " restore " + ShellQuoted(backup);
}

bool SlotReadable(const Bytes& slot) {
  return slot.size() == static_cast<size_t>(dorvak_layout::kSlotBytes) && slot[1] == kStringDescriptorType &&
         slot[0] >= 2 && slot[0] <= dorvak_layout::kSlotBytes && slot[0] % 2 == 0;
}

bool SameSerial(const Bytes& a, const Bytes& b) {
  if (!SlotReadable(a) || !SlotReadable(b) || a[0] != b[0]) return false;
  return std::equal(a.begin(), a.begin() + a[0], b.begin());
}

std::string ShownSerial(const Bytes& slot) {
  if (!SlotReadable(slot)) return "(unreadable)";
  // The low byte of each unit, as the SDK reads a serial number; a unit
  // beyond one byte as its character.
  std::string text;
  for (size_t i = 2; i + 1 < slot[0]; i += 2) {
    const unsigned unit = slot[i] | slot[i + 1] << 8;
    if (unit < 0x100) {
      text += static_cast<char>(unit);
    } else if (unit < 0x800) {
      text += static_cast<char>(0xC0 | unit >> 6);
      text += static_cast<char>(0x80 | (unit & 0x3F));
    } else {
      text += static_cast<char>(0xE0 | unit >> 12);
      text += static_cast<char>(0x80 | (unit >> 6 & 0x3F));
      text += static_cast<char>(0x80 | (unit & 0x3F));
    }
  }
  return quilm_tools::EscapeDeviceText(text);
}

}  // namespace dorvak_service
