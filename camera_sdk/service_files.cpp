// The servicing layer's files: backups that never replace anything, the
// records of unfinished writes, and the command that puts a backup back.
#include "service_internal.h"

#include "atomic_file.h"
#include "camera_object.h"
#include "device_text.h"
#include "firmware_layout.h"

#include <libusb.h>

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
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
constexpr const char* kScopeWords[] = {"flash", "region"};

std::string RecordText(const Record& r) {
  return "# A write to the camera at " + r.location +
         " did not finish; the next write to it that is verified removes this file.\n"
         "operation=" + r.operation + "\n" +
         "scope=" + kScopeWords[static_cast<int>(r.scope)] + "\n" +
         "started=" + r.started + "\n" +
         "location=" + r.location + "\n" +
         "backup_hex=" + HexOf(r.backup) + "\n" +
         "backup_table=" + (r.backupDamaged ? "damaged" : "whole") + "\n" +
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
    } else if (key == "backup_table") {
      r.backupDamaged = value == "damaged";
    } else if (key == "scope") {
      r.scope = value == kScopeWords[static_cast<int>(Scope::kRegion)] ? Scope::kRegion : Scope::kFlash;
    } else if (key == "location") {
      r.location = value;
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

std::string BusAddressForm(const DorvakCam_UsbLocation& at) {
  return std::to_string(at.bus) + "-" + std::to_string(at.address);
}

}  // namespace

namespace {

// The home folder of the user the process runs as, from the password
// database; "" when it has none that is absolute.
std::string HomeFromPasswordDatabase() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> room(static_cast<size_t>(size > 0 ? size : 16384));
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, room.data(), room.size(), &found) != 0 || found == nullptr) return "";
  if (found->pw_dir == nullptr || found->pw_dir[0] != '/') return "";
  return found->pw_dir;
}

bool Absolute(const char* path) { return path != nullptr && path[0] == '/'; }

}  // namespace

std::string StateFolder() {
  const char* state = getenv("XDG_STATE_HOME");
  if (Absolute(state)) return std::string(state) + "/dorvakctl";
  const char* home = getenv("HOME");
  const std::string base = Absolute(home) ? std::string(home) : HomeFromPasswordDatabase();
  return base.empty() ? "" : base + "/.local/state/dorvakctl";
}

std::string StateFolderProblem() {
  return "no folder is known for the backups and the records of unfinished writes: neither XDG_STATE_HOME nor HOME "
         "names an absolute folder and the password database gives user " + std::to_string(getuid()) +
         " no home; set XDG_STATE_HOME to an absolute folder";
}

std::string BackupFolder() {
  const std::string state = StateFolder();
  return state.empty() ? "" : state + "/backups";
}
std::string RecordFolder() {
  const std::string state = StateFolder();
  return state.empty() ? "" : state + "/unfinished";
}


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

namespace {

// The words for why a file could not be written, for the errors a user can
// do something about.
std::string WriteFailure(int error, size_t size) {
  switch (error) {
    case EFBIG:
      return "the file-size limit of this process (ulimit -f) is smaller than the " + std::to_string(size) +
             " bytes to write";
    case ENOSPC: return "the disk is full (" + std::to_string(size) + " bytes to write)";
    case EDQUOT: return "the disk quota is used up (" + std::to_string(size) + " bytes to write)";
    default: return Errno(error);
  }
}

// Whether the process may write a file of `size` bytes: a larger one would
// raise SIGXFSZ, which ends a process that does not ignore it.
bool WithinFileSizeLimit(size_t size) {
  struct rlimit limit {};
  if (getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return true;
  return static_cast<unsigned long long>(size) <= static_cast<unsigned long long>(limit.rlim_cur);
}

}  // namespace

bool WriteNewFile(const std::string& path, const Bytes& bytes, std::string* why, bool* exists) {
  *exists = false;
  if (!WithinFileSizeLimit(bytes.size())) {
    *why = WriteFailure(EFBIG, bytes.size());
    return false;
  }
  // The one writer of output files: written under a temporary (without a
  // name where the system allows it), synced, then linked to `path`, which
  // it never replaces.  A failed write leaves nothing under `path`.
  try {
    dorvak_files::WriteWholeFile(path, bytes.data(), bytes.size(), dorvak_files::WriteMode::kCreateNew);
    return true;
  } catch (const dorvak_files::AtomicFileError& e) {
    *exists = e.Error() == EEXIST;
    *why = *exists ? "the file exists, and a backup never replaces a file" : WriteFailure(e.Error(), bytes.size());
    return false;
  } catch (const std::exception& e) {
    *why = e.what();
    return false;
  }
}

Bytes ReadBackup(const std::string& path, size_t most) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {};
  struct stat st;
  Bytes bytes;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && static_cast<size_t>(st.st_size) <= most) {
    bytes.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = read(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    if (done != bytes.size()) bytes.clear();
  }
  close(fd);
  return bytes;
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
bool NamesSomeSerial(const Record& r) { return SlotReadable(r.serialSlot) || SlotReadable(r.serialSlotAfter); }

std::vector<Record> AllRecords() {
  std::vector<Record> records;
  const std::string folder = RecordFolder();
  DIR* dir = folder.empty() ? nullptr : opendir(folder.c_str());
  if (dir == nullptr) return records;
  while (const dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name.size() < 5 || name.compare(name.size() - 4, 4, ".txt") != 0) continue;
    if (std::optional<Record> r = ReadRecord(folder + "/" + name)) records.push_back(std::move(*r));
  }
  closedir(dir);
  // The camera's own port's records first, each port's in the order written.
  std::sort(records.begin(), records.end(), [](const Record& a, const Record& b) { return a.file < b.file; });
  return records;
}

// The record file `given` names, when it is one of the record folder's.
std::string RecordFileNamed(const std::string& given) {
  const std::string folder = RecordFolder();
  std::string name = given;
  if (given.find('/') != std::string::npos) {
    if (ParentOf(given) != folder) return "";
    name = given.substr(given.find_last_of('/') + 1);
  }
  if (name.empty() || name[0] == '.' || name.size() < 5 || name.compare(name.size() - 4, 4, ".txt") != 0) return "";
  return folder + "/" + name;
}

}  // namespace

bool Record::BackupPresent() const {
  struct stat st;
  return !backup.empty() && stat(backup.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

Recognition RecogniseRecord(const DorvakCam_UsbLocation& at, const Bytes& slot, const char* adopt) {
  Recognition found;
  const bool knownSlot = SlotReadable(slot);
  if (adopt != nullptr && strcmp(adopt, kAdoptNone) == 0) return found;
  if (adopt != nullptr) {
    const std::string file = RecordFileNamed(adopt);
    std::optional<Record> r = file.empty() ? std::nullopt : ReadRecord(file);
    if (!r) {
      found.refusal = "there is no record of an unfinished write " + Shown(adopt) + " (records are kept in " +
                      RecordFolder() + ")";
    } else if (knownSlot && NamesSomeSerial(*r) && !NamesSerial(*r, slot)) {
      found.refusal = "the record " + r->file + " is another camera's: " + RecordLine(*r) + "; the camera reads " +
                      ShownSerial(slot);
    } else {
      found.record = std::move(r);
    }
    return found;
  }
  const std::string here = LocationKey(at);
  for (Record& r : AllRecords()) {
    const bool sameSerial = knownSlot && NamesSerial(r, slot);
    const bool otherCameras = knownSlot && NamesSomeSerial(r) && !sameSerial;
    if (otherCameras) continue;
    if (sameSerial && r.location == here && !found.record) found.record = r;
    else found.candidates.push_back(std::move(r));
  }
  // A record of this port and serial number is the camera's; any other
  // that could be is listed only when none is.
  if (found.record) found.candidates.clear();
  return found;
}

bool WriteRecord(Record* record, const DorvakCam_UsbLocation& at, std::string* why) {
  const std::string folder = RecordFolder();
  if (!MakeFolders(folder, why)) return false;
  record->started = NowText();
  record->location = LocationKey(at);
  // Written whole under the first free name at its place: a record left at
  // this place (another camera's, plugged in here before) is never replaced.
  const std::string text = RecordText(*record);
  const Bytes bytes(text.begin(), text.end());
  constexpr int kMostRecordsAtAPlace = 1000;
  for (int n = 1; n <= kMostRecordsAtAPlace; ++n) {
    record->file = RecordFileOf(at, n);
    bool exists = false;
    if (WriteNewFile(record->file, bytes, why, &exists)) return true;
    if (!exists) {
      *why = record->file + ": " + *why;
      record->file.clear();
      return false;
    }
  }
  *why = "no free name for a record of " + LocationKey(at) + " in " + folder;
  record->file.clear();
  return false;
}

std::string RecordLine(const Record& r) {
  std::string line = Shown(r.operation) + " of " + Shown(r.started) + " at " + Shown(r.location) + ", serial " +
                     ShownSerial(SlotReadable(r.serialSlot) ? r.serialSlot : r.serialSlotAfter) + " (record " +
                     Shown(r.file) + ")";
  if (r.backup.empty()) return line + ": no backup was kept";
  if (!r.BackupPresent()) return line + ": its backup " + Shown(r.backup) + " is gone";
  return line + ": backup " + Shown(r.backup);
}

void RemoveRecord(const Record& record) {
  if (!record.file.empty()) unlink(record.file.c_str());
}

std::string ShellQuoted(const std::string& s) {
  // A control character would reach the terminal raw inside '...': such a
  // text is written as $'...' with the byte as \xNN, which bash, zsh, ksh
  // and POSIX shells of 2024 read back.
  const bool plain = std::none_of(s.begin(), s.end(), [](char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
  });
  if (plain) {
    std::string quoted = "'";
    for (char c : s) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
  }
  std::string quoted = "$'";
  for (char c : s) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) {
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02x", u);
      quoted += hex;
    } else if (c == '\'' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

std::string Shown(const std::string& text) { return quilm_tools::EscapeDeviceText(text); }

std::string CameraArguments(DorvakCam_Camera* camera) {
  const DorvakCam_UsbLocation at = camera->location;
  libusb_device_descriptor d{};
  const bool described = camera->device != nullptr && libusb_get_device_descriptor(camera->device, &d) == 0;
  std::string arguments;
  if (described) {
    char vidpid[16];
    snprintf(vidpid, sizeof vidpid, "%04x%04x", d.idVendor, d.idProduct);
    if (strcmp(vidpid, kDefaultVidPid) != 0) arguments += std::string("--vidpid ") + vidpid + " ";
  }
  // "usb:" marks the USB path as one: "1-2" alone may be another camera's
  // bus and address, now or after the next plugging.
  const std::string form = at.path[0] != '\0' ? std::string("usb:") + at.path : BusAddressForm(at);
  return arguments + "--path " + form;
}

std::string RestoreCommand(DorvakCam_Camera* camera, const std::string& backup, const std::string& record,
                           bool force) {
  return "dorvakctl " + CameraArguments(camera) + " restore " +
         (record.empty() ? std::string() : "--adopt " + ShellQuoted(record) + " ") + (force ? "--force " : "") +
         ShellQuoted(backup);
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
