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

// $XDG_STATE_HOME/dorvakctl, else ~/.local/state/dorvakctl with the home
// folder from $HOME or, without it, from the password database: the backups
// and the records of unfinished writes live under it.  Only absolute
// folders are taken, so that what a write keeps does not depend on the
// folder it was started in.  "" when none is known; StateFolderProblem()
// then says which variable to set.
std::string StateFolder();
std::string StateFolderProblem();
std::string BackupFolder();  // StateFolder()/backups, or ""
std::string RecordFolder();  // StateFolder()/unfinished, or ""

// Creates `folder` and its missing parents (mode 0700 for new ones).
bool MakeFolders(const std::string& folder, std::string* why);

// `path` made absolute against the working folder (not resolved further).
std::string AbsolutePath(const std::string& path);

// Writes `bytes` to `path`, a file that must not exist yet: nothing is ever
// replaced, and the file appears only once it is whole and synced.  false
// with the reason (and *exists when a file was in the way); a file-size
// limit or a full disk is named as such.
bool WriteNewFile(const std::string& path, const Bytes& bytes, std::string* why, bool* exists);

// The bytes of the backup `path` when it holds between 1 and `most` bytes;
// empty otherwise.
Bytes ReadBackup(const std::string& path, size_t most);

// Writes `bytes` to a new file in the backup folder named after the camera
// (serial shown as a file name, bus, address, the time), with "-N" added
// when another backup took the name first.  The file's path, or nullopt
// with the reason.
std::optional<std::string> WriteNewBackup(const Bytes& bytes, const std::string& serialName,
                                          const DorvakCam_UsbLocation& at, std::string* why);

// What an unfinished write writes: the whole flash (a burn, the restore of
// a whole backup) or the parameter region alone (set-strings, the restore
// of a region backup).  A record of the whole flash ends only with a whole
// image written and verified.
enum class Scope { kFlash, kRegion };

// A write to a camera that has not finished: written before the first byte
// of the write goes to the camera, removed once a write to that camera was
// verified.
struct Record {
  std::string operation;  // "burn", "restore", "set-strings"
  Scope scope = Scope::kFlash;
  std::string location;   // LocationKey() of the port the camera was written at
  std::string backup;     // absolute path; "" when no backup was kept
  bool backupDamaged = false;  // its parameter table does not check: it goes back with force
  Bytes serialSlot;       // the camera's 64-byte serial slot before the write; empty when unreadable
  Bytes serialSlotAfter;  // the slot the write gives it
  std::string started;    // local time, for messages
  std::string file;       // where the record is kept (absolute)

  // Whether the backup it names is still there, whole as far as its size
  // tells (a region backup or the whole flash window).
  bool BackupPresent() const;
};

// Which record of an unfinished write belongs to the camera at `at` whose
// serial slot now reads `slot` (empty: unreadable).
struct Recognition {
  std::optional<Record> record;   // this camera's beyond doubt (or the adopted one)
  std::vector<Record> candidates; // when none is: the records that could be its own
  std::string refusal;            // an adoption that cannot be: why
};
// `adopt`: nullptr (recognise by port and serial number), kAdoptNone (none
// of the records is this camera's) or a record's file (this one is, unless
// the camera's serial number says otherwise).  A record is the camera's
// beyond doubt only when it was written at the camera's port and names the
// serial number the camera reads now; a record that names other serial
// numbers only is another camera's; every other record could be its own.
constexpr const char* kAdoptNone = "none";
Recognition RecogniseRecord(const DorvakCam_UsbLocation& at, const Bytes& slot, const char* adopt);
// Keeps `record` for the camera at `at`; false with the reason.
bool WriteRecord(Record* record, const DorvakCam_UsbLocation& at, std::string* why);
void RemoveRecord(const Record& record);
// One line about a record for the user, every field shown as device text
// is: "burn of 2026-12-14 06:00:01 at 1-2, serial DV1 (record R): backup B"
// or ": its backup B is gone".
std::string RecordLine(const Record& record);

// The text of `s` as a POSIX shell reads it back as one word: 'it''s'.
std::string ShellQuoted(const std::string& s);

// dorvakctl's options that name `camera`: "--path usb:1-3", with "--vidpid
// XXXXXXXX" before it for another identifier than the default.  The camera
// is named by its USB path, marked as one so that it cannot be read as
// another camera's bus and address, and the same after plugging the camera
// into the same port again; by bus and address ("--path 1-7") only where
// libusb cannot tell the ports.
std::string CameraArguments(DorvakCam_Camera* camera);

// The dorvakctl command that puts `backup` back on `camera`, as the retry
// of the unfinished write recorded in `record` (none: ""), with --force
// for a backup whose parameter table does not check (the camera had it so):
// "dorvakctl --path usb:1-3 restore --adopt '/s/1-3.txt' '/home/me/b.bin'".
std::string RestoreCommand(DorvakCam_Camera* camera, const std::string& backup, const std::string& record = "",
                           bool force = false);

// Text from a record or the user's environment shown as device text is.
std::string Shown(const std::string& text);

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
