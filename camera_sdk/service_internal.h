// Internal to the servicing layer (DorvakService.h; not installed): the
// writer lock's file, the backups and the records of unfinished writes, and
// the texts its reports give.
//
//   service_lock.cpp   the writer lock: its folder, its file, waiting
//   service_files.cpp  backups, records of unfinished writes, the restore command
//   service.cpp        the serviced writes: burn, restore, set-strings
#ifndef DORVAK_SERVICE_INTERNAL_H
#define DORVAK_SERVICE_INTERNAL_H

#include "DorvakService.h"

#include <signal.h>
#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

namespace dorvak_service {

using Bytes = std::vector<uint8_t>;

// The caller's ways of asking a call to stop.
struct Cancel {
  const volatile sig_atomic_t* flag = nullptr;
  int (*fn)(void* user) = nullptr;
  void* user = nullptr;

  bool requested() const { return (flag != nullptr && *flag != 0) || (fn != nullptr && fn(user) != 0); }
};

// The options with every field a caller's older, smaller struct lacks at
// its default.
DorvakCam_ServiceOptions EffectiveOptions(const DorvakCam_ServiceOptions* given);

// Copies `text` into a report's field, cut to fit.
void SetText(char (&field)[DORVAKCAM_SERVICE_TEXT_MAX], const std::string& text);

// ======================================================== service_lock.cpp

// The name a camera's lock file and record take from where it is attached:
// its USB path ("1-2", "3-1.4"), or "bus1-addr7" when libusb cannot tell
// the ports; "" for a location that names neither.
std::string LocationKey(const DorvakCam_UsbLocation& at);

// Whether `lock` is the lock of the camera at `at`.
bool LockIsFor(const DorvakCam_ServiceLock* lock, const DorvakCam_UsbLocation& at);

// ======================================================= service_files.cpp

// $XDG_STATE_HOME/dorvakctl (or ~/.local/state/dorvakctl): the backups and
// the records of unfinished writes live under it.
std::string StateFolder();
std::string BackupFolder();  // StateFolder()/backups

// Creates `folder` and its missing parents (mode 0700 for new ones).
bool MakeFolders(const std::string& folder, std::string* why);

// `path` made absolute against the working folder (not resolved further).
std::string AbsolutePath(const std::string& path);

// Writes `bytes` to `path`, a file that must not exist yet: nothing is ever
// replaced.  false with the reason (and *exists when a file was in the way).
bool WriteNewFile(const std::string& path, const Bytes& bytes, std::string* why, bool* exists);

// Writes `bytes` to a new file in the backup folder named after the camera
// (serial shown as a file name, bus, address, the time), with "-N" added
// when another backup took the name first.  The file's path, or nullopt
// with the reason.
std::optional<std::string> WriteNewBackup(const Bytes& bytes, const std::string& serialName,
                                          const DorvakCam_UsbLocation& at, std::string* why);

// A write to a camera that has not finished: written before the first byte
// of the write goes to the camera, removed once a write to that camera was
// verified.  Found again by the camera's location, or by its serial slot
// when the camera was plugged in elsewhere.
struct Record {
  std::string operation;  // "burn", "restore", "set-strings"
  std::string backup;     // absolute path; "" when no backup was kept
  Bytes serialSlot;       // the camera's 64-byte serial slot before the write; empty when unreadable
  Bytes serialSlotAfter;  // the slot the write gives it
  std::string started;    // local time, for messages
  std::string file;       // where the record is kept
};

// The record of an unfinished write to the camera at `at` whose serial slot
// now reads `slot` (empty: unreadable); nullopt when there is none.  A
// record of this location that names another serial number, before the
// write and after it, is not the camera's.
std::optional<Record> FindRecord(const DorvakCam_UsbLocation& at, const Bytes& slot);
// Keeps `record` for the camera at `at`; false with the reason.
bool WriteRecord(Record* record, const DorvakCam_UsbLocation& at, std::string* why);
void RemoveRecord(const Record& record);

// The text of `s` as a POSIX shell reads it back as one word: 'it''s'.
std::string ShellQuoted(const std::string& s);

// dorvakctl's options that name `camera`: "--path 1-3", with "--vidpid
// XXXXXXXX" before it for another identifier than the default.  The camera
// is named by its USB path, or by bus and address where another attached
// camera of its identifier could be taken for it.
std::string CameraArguments(DorvakCam_Camera* camera);

// The dorvakctl command that puts `backup` back on `camera`:
// "dorvakctl --path 1-3 restore '/home/me/b.bin'".
std::string RestoreCommand(DorvakCam_Camera* camera, const std::string& backup);

// A serial slot (64 bytes as the firmware keeps it) as the tools show a
// serial number: its characters, escaped as device text; "(unreadable)"
// for a slot that is not a string descriptor.
std::string ShownSerial(const Bytes& slot);
// Whether `slot` holds a string descriptor (length byte, type 3).
bool SlotReadable(const Bytes& slot);
// Whether two slots name the same string (the descriptor's units; the
// unused rest of the slot is not compared).
bool SameSerial(const Bytes& a, const Bytes& b);

}  // namespace dorvak_service

#endif  // DORVAK_SERVICE_INTERNAL_H
