// The serviced writes: a burn, a restore and a parameter-table update, each
// under the camera's writer lock, checked, backed up, recorded while
// unfinished and read back (DorvakService.h says what and why).
#include "DorvakService.h"

#include "DorvakFirmware.h"
#include "camera_object.h"
#include "firmware_layout.h"
#include "sdk_internal.h"
#include "service_internal.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>

namespace dorvak_service {

DorvakCam_ServiceOptions EffectiveOptions(const DorvakCam_ServiceOptions* given) {
  DorvakCam_ServiceOptions o;
  DorvakCam_ServiceInitOptions(&o);
  if (given != nullptr && given->size >= sizeof given->size) {
    // A caller built against an older, smaller struct: the fields it knows.
    const size_t n = std::min<size_t>(given->size, sizeof o);
    memcpy(&o, given, n);
    o.size = sizeof o;
  }
  return o;
}

void SetText(char (&field)[DORVAKCAM_SERVICE_TEXT_MAX], const std::string& text) {
  const size_t n = std::min(text.size(), sizeof field - 1);
  memcpy(field, text.data(), n);
  field[n] = '\0';
}

namespace {

using dorvak_layout::kFlashDataWindow;
using dorvak_layout::kSlotBytes;

std::string Hex(unsigned long long v) {
  char text[24];
  snprintf(text, sizeof text, "0x%llX", v);
  return text;
}

// The words for an image check's verdict.
std::string ImageText(int verdict, const DorvakCam_ImageCheck& c, long length, unsigned chip) {
  const std::string size = std::to_string(length);
  switch (verdict) {
    case DIC_Ok: return "";
    case DIC_Empty: return "the image is empty";
    case DIC_NotWholePieces: return "the image length " + size + " is not a multiple of 8 bytes";
    case DIC_TooShort:
      return "the image is too short (" + size + " bytes; at least " + std::to_string(c.minLength) +
             " hold the sector table)";
    case DIC_TooLong:
      return "the image is too long (" + size + " bytes; at most " + std::to_string(c.maxLength) + ")";
    case DIC_TooShortForChip:
      return "the image is too short for chip " + Hex(chip) + " (at least " + std::to_string(c.minLength) + " bytes)";
    case DIC_NoLayout: return "the camera's ROM model has no parameter-table layout for this image";
    case DIC_TableOutside:
      return "the parameter table (" + Hex(c.tableStart) + " to " + Hex(c.tableEnd) +
             ") does not lie inside the image: it was not made for this camera's ROM model";
    case DIC_CrcRecordOutside: return "the parameter table's CRC record at " + Hex(c.crcAddr) + " lies beyond the image";
    case DIC_CrcMismatch:
      return "the parameter table at " + Hex(c.tableStart) + " does not match its CRC (stored " + Hex(c.storedCrc) +
             ", computed " + Hex(c.computedCrc) + "): the image is damaged or not made for this camera's ROM model";
    default: return "the image was refused (check " + std::to_string(verdict) + ")";
  }
}

// Verdicts about the image's shape: nothing can burn such an image.
bool ShapeVerdict(int verdict) {
  return verdict == DIC_Empty || verdict == DIC_NotWholePieces || verdict == DIC_TooShort || verdict == DIC_TooLong ||
         verdict == DIC_TooShortForChip;
}

long AsLength(size_t n) { return static_cast<long>(n); }

// Where an image (or the flash) keeps its parameter table.
struct Table {
  long start = 0, end = 0, crc = 0;
  bool found = false;
  long slot() const { return start + dorvak_layout::slotOf(DPS_SerialNumber)->offset; }
  // The table, its slots and its record lie in the first `n` bytes.
  bool within(long n) const {
    return found && start + dorvak_layout::kSlotsEnd <= n && end <= n &&
           (crc == 0 || crc + dorvak_layout::kCrcRecordBytes <= n);
  }
};

Bytes SlotOf(const Bytes& image, const Table& t) {
  if (!t.within(AsLength(image.size()))) return {};
  return Bytes(image.begin() + t.slot(), image.begin() + t.slot() + kSlotBytes);
}

// What the operations say of themselves in messages.
struct Operation {
  const char* name;     // the record's word: "burn"
  const char* subject;  // "the image", "the backup"
  bool regionOnly;      // writes the parameter region, not the whole flash
};
constexpr Operation kBurn = {"burn", "the image", false};
constexpr Operation kRestore = {"restore", "the backup", false};
constexpr Operation kRestoreRegion = {"restore", "the backup", true};
constexpr Operation kSetStrings = {"set-strings", "", true};

// One serviced write: the camera, the options and the report, the lock,
// the record, and the steps every operation shares.  Each step returns
// false when the call ends there, with the report filled.
class Job {
 public:
  Job(DorvakCam_Camera* camera, const DorvakCam_ServiceOptions* options, DorvakCam_ServiceReport* report,
      const Operation& op)
      : cam_(camera), o_(EffectiveOptions(options)), r_(report != nullptr ? *report : local_), op_(op),
        cancel_{o_.cancelFlag, o_.cancelled, o_.user} {
    r_ = {};
    if (cam_ != nullptr) {
      at_ = cam_->location;
      savedCheck_ = cam_->cancelCheck;
      savedUser_ = cam_->cancelUser;
    }
  }
  ~Job() {
    if (cam_ != nullptr) DorvakCam_CamSetCancel(cam_, savedCheck_, savedUser_);
    DorvakCam_ServiceUnlock(ownLock_);
  }
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  int outcome() const { return r_.outcome; }
  DorvakCam_Camera* camera() { return cam_; }
  const DorvakCam_ServiceOptions& options() const { return o_; }

  // ------------------------------------------------------------ endings

  bool Refuse(int refusal, const std::string& why) {
    r_.outcome = DSO_Refused;
    r_.refusal = refusal;
    r_.flash = DFS_Unchanged;
    SetText(r_.message, why);
    return false;
  }

  // The step failed on the camera; the flash holds `state` now.  A step the
  // caller stopped is a cancellation, with the same account of the flash.
  bool Fail(int stage, int state) {
    const DorvakCam_Error e = DorvakCam_CamGetError(cam_);
    const bool stopped = e.failure == DCF_Cancelled;
    r_.outcome = stopped ? DSO_Cancelled : DSO_Failed;
    r_.error = stopped ? DorvakCam_Error{EC_UnKnow, DCF_Cancelled, 0} : e;
    r_.stage = stage;
    r_.flash = state;
    if (state == DFS_Unchanged) ForgetOwnRecord();
    SetText(r_.message, StateText(state));
    return false;
  }

  // Stopped between two steps, before anything was written.
  bool Stopped(int stage) {
    r_.outcome = DSO_Cancelled;
    r_.error = {EC_UnKnow, DCF_Cancelled, 0};
    r_.stage = stage;
    r_.flash = DFS_Unchanged;
    ForgetOwnRecord();
    SetText(r_.message, StateText(DFS_Unchanged));
    return false;
  }

  int Done() {
    if (record_) RemoveRecord(*record_);
    r_.outcome = DSO_Done;
    r_.flash = DFS_Written;
    r_.restoreCommand[0] = '\0';
    return r_.outcome;
  }

  // ------------------------------------------------------------ steps

  bool Begin() {
    if (cam_ == nullptr) return Refuse(DSR_Request, "no camera");
    // Every write keeps its record there, and every path it names must mean
    // the same whatever folder the retry starts in.
    if (StateFolder().empty()) return Refuse(DSR_Record, StateFolderProblem() + "; nothing was written");
    DorvakCam_CamSetCancel(cam_, &Job::AskCancel, this);
    return TakeInterface();
  }

  // A camera read through its video node is detached before the write's
  // first read, which ends another program's stream: refused then, unless
  // the options allow it.
  bool TakeInterface() {
    const bool allowed = cam_->detachWhileStreaming;
    cam_->detachWhileStreaming = allowed || o_.detachWhileStreaming != 0;
    std::string streaming;
    const BOOL taken = dorvak_sdk::onCamera(
        cam_, [&](DorvakCam_Camera& c) { return dorvak_layer::TakeInterfaceForFlashWrite(c, &streaming); });
    cam_->detachWhileStreaming = allowed;
    if (taken) return true;
    if (streaming.empty()) return Fail(DSS_Reading, DFS_Unchanged);
    return Refuse(DSR_Streaming, "the camera at " + LocationKey(at_) + " is streaming (" + streaming +
                                     " is in use): writing its flash detaches its video driver, which ends the "
                                     "stream; stop the stream first, or allow the detach "
                                     "(dorvakctl --detach-while-streaming); nothing was written");
  }

  bool Lock() {
    if (o_.lock != nullptr) {
      if (LockIsFor(o_.lock, at_)) return true;
      return Refuse(DSR_Request, "the lock given is not the lock of the camera at " + LocationKey(at_));
    }
    DorvakCam_ServiceOptions lockOptions = o_;
    const int outcome = DorvakCam_ServiceLockCamera(&at_, &lockOptions, &ownLock_, &r_);
    return outcome == DSO_Done;
  }

  bool Stop(int stage) { return cancel_.requested() ? Stopped(stage) : true; }

  bool ChipId(BYTE* chip) {
    if (DorvakCam_CamGetChipId(cam_, chip, nullptr)) return true;
    return Fail(DSS_Reading, DFS_Unchanged);
  }

  // The flash family, when it is one the SDK can erase and program.
  bool Flash(SERIAL_FLASH_TYPE* sft) {
    if (!DorvakCam_CamGetSerialFlashType(cam_, sft)) return Fail(DSS_Reading, DFS_Unchanged);
    if (*sft != SFT_UNKNOW) return true;
    return Refuse(DSR_Flash,
                  "the flash did not identify itself: it never became ready, or it is of a family the SDK cannot "
                  "erase or program; nothing was written");
  }

  // Checks `image` for the camera.  A verdict about the table may be
  // overridden with force; a transfer that failed on the way is a failure.
  bool CheckImage(const Bytes& image, BYTE chip, Table* table) {
    DorvakCam_ImageCheck c{};
    const int verdict = DorvakCam_CamCheckImageForCamera(cam_, image.data(), AsLength(image.size()), chip, &c);
    r_.imageVerdict = verdict;
    table->start = static_cast<long>(c.tableStart);
    table->end = static_cast<long>(c.tableEnd);
    table->crc = static_cast<long>(c.crcAddr);
    table->found = verdict == DIC_Ok || verdict == DIC_CrcMismatch || verdict == DIC_TableOutside ||
                   verdict == DIC_CrcRecordOutside;
    if (verdict == DIC_Ok) return true;
    if (DorvakCam_CamGetError(cam_).failure == DCF_Usb) return Fail(DSS_Reading, DFS_Unchanged);
    const std::string why = ImageText(verdict, c, AsLength(image.size()), chip);
    if (o_.force && !ShapeVerdict(verdict)) {
      Note(DSN_Warning, "warning: " + why + "; written all the same (force)");
      return true;
    }
    return Refuse(DSR_Image, why + "; nothing was written" + (ShapeVerdict(verdict) ? "" : " (--force writes it all the same)"));
  }

  // Reads [0, n) of the flash: the backup and what the checks look at.
  bool ReadFlash(long n, Bytes* out) {
    out->assign(static_cast<size_t>(n), 0xFF);
    Progress(DSS_Reading, 0.0);
    if (!DorvakCam_CamReadFlashRange(cam_, 0, out->data(), n, &Job::OnRange, this))
      return Fail(DSS_Reading, DFS_Unchanged);
    return true;
  }

  // The parameter table of the firmware now in the flash, from `flash` (its
  // first bytes) by the camera's ROM model; and the serial slot it holds,
  // when the table is whole.
  bool LearnCamera(const Bytes& flash, BYTE chip) {
    uint64_t start = 0, end = 0, crc = 0;
    if (DorvakCam_CamGetParamTableLayoutFromFW(cam_, flash.data(), AsLength(flash.size()), &start, &end, &crc)) {
      flashTable_ = {static_cast<long>(start), static_cast<long>(end), static_cast<long>(crc), true};
      DorvakCam_ImageCheck c{};
      const bool whole =
          DorvakCam_CamCheckImageForCamera(cam_, flash.data(), AsLength(flash.size()), chip, &c) == DIC_Ok;
      if (whole) cameraSlot_ = SlotOf(flash, flashTable_);
      flashWhole_ = whole;
    }
    return Recognise();
  }

  // The record of an unfinished write to this camera, when one is its own
  // beyond doubt or adopted; a refusal naming the records that could be its
  // own when the layer cannot tell.
  bool Recognise() {
    Recognition found = RecogniseRecord(at_, cameraSlot_, o_.adopt);
    if (!found.refusal.empty()) return Refuse(DSR_Unrecognised, found.refusal + "; nothing was written");
    if (!found.candidates.empty()) return RefuseCandidates(found.candidates);
    record_ = std::move(found.record);
    if (!record_) return true;
    r_.retry = 1;
    SetText(r_.record, record_->file);
    const bool kept = record_->BackupPresent();
    if (kept) SetText(r_.firstBackup, record_->backup);
    Note(DSN_Retry, "an earlier " + Shown(record_->operation) + " of this camera did not finish (" +
                        Shown(record_->started) + "); " +
                        (record_->backup.empty() ? std::string("no backup was kept before it")
                         : kept ? Shown(record_->backup) + " holds the camera as it was before it and is kept"
                                : "its backup " + Shown(record_->backup) + " is gone"));
    if (op_.regionOnly && record_->scope == Scope::kFlash) return RefuseRegionOverFlash();
    return true;
  }

  // The camera cannot be told apart from the cameras of these records.
  bool RefuseCandidates(const std::vector<Record>& candidates) {
    std::string text = SlotReadable(cameraSlot_)
                           ? "the camera (serial number " + ShownSerial(cameraSlot_) + ", at " + LocationKey(at_) + ")"
                           : "the serial number of the camera at " + LocationKey(at_) + " cannot be read, so it";
    text += " may be the camera of ";
    text += candidates.size() == 1 ? "an unfinished write:" : std::to_string(candidates.size()) + " unfinished writes:";
    for (const Record& r : candidates) text += "\n  " + RecordLine(r);
    text += "\nNothing was written.  If one of them is this camera's, give its record with --adopt RECORD: its "
            "backup is then kept as the camera as it was before; if none is, give --adopt none";
    return Refuse(DSR_Unrecognised, text);
  }

  // A write of the parameter region alone would end the record of a write
  // of the whole flash that did not finish, the flash still half written.
  bool RefuseRegionOverFlash() {
    std::string way;
    if (record_->BackupPresent())
      way = "put the camera back as it was before it with: " +
            RestoreCommand(cam_, record_->backup, record_->file, record_->backupDamaged);
    else
      way = "its backup is gone: burn a whole firmware with: dorvakctl " + CameraArguments(cam_) + " burn --adopt " +
            ShellQuoted(record_->file) + " IMAGE";
    return Refuse(DSR_Unfinished, "an earlier " + Shown(record_->operation) +
                                      " of the whole flash of this camera did not finish (" + RecordLine(*record_) +
                                      "): its flash may hold a partly written image, which a write of the parameter "
                                      "region does not mend; nothing was written.  First " + way);
  }

  const Table& flashTable() const { return flashTable_; }

  // The camera's table is damaged: the way back is a backup, the first
  // attempt's when an unfinished write damaged it.
  bool RefuseDamagedTable(const std::string& damage) {
    std::string way = "Put a backup back with: dorvakctl " + CameraArguments(cam_) + " restore BACKUP (backups are kept in " +
                      BackupFolder() + ")";
    if (record_ && record_->BackupPresent())
      way = "An earlier " + Shown(record_->operation) + " of this camera did not finish; put the camera back as it was "
            "before it with: " + RestoreCommand(cam_, record_->backup, record_->file, record_->backupDamaged);
    return Refuse(DSR_DamagedTable, "its parameter table is damaged (" + damage + "); nothing was changed.  " + way);
  }

  // The serial slot the camera is known by: its own, or the one recorded
  // before an unfinished write damaged it.
  Bytes KnownSlot() const {
    if (SlotReadable(cameraSlot_)) return cameraSlot_;
    if (record_ && SlotReadable(record_->serialSlot)) return record_->serialSlot;
    return {};
  }
  // Whether `slot` names the camera: its serial number now, or the one it
  // had before an unfinished write (whose backup carries that one).
  bool IsTheCameras(const Bytes& slot) const {
    return SameSerial(slot, cameraSlot_) || (record_ && SameSerial(slot, record_->serialSlot));
  }

  // The serial slot `copy` (a burn or restore image with its table at `t`)
  // is written with: the camera's own (keepSerial), a new one (newSerial) or
  // the image's, which must then be the camera's (unless force).
  bool ChooseSerial(Bytes* copy, const Table& t) {
    const Bytes imageSlot = SlotOf(*copy, t);
    const Bytes known = KnownSlot();
    Bytes chosen;
    if (o_.newSerial != nullptr) {
      const size_t n = strlen(o_.newSerial);
      if (n > static_cast<size_t>(DORVAKCAM_PARAM_STRING_MAX))
        return Refuse(DSR_Request, "a serial number holds at most 31 characters; nothing was written");
      chosen.assign(static_cast<size_t>(kSlotBytes), 0xFF);
      SetParamToParamBuffer(chosen.data(), 0, reinterpret_cast<BYTE*>(const_cast<char*>(o_.newSerial)),
                            static_cast<LONG>(n));
    } else if (o_.keepSerial) {
      if (known.empty())
        return Refuse(DSR_Identity,
                      "its serial number cannot be read (its parameter table is damaged), so it cannot be kept; "
                      "nothing was written.  Give it with --new-serial SN (an earlier backup of this camera holds "
                      "it), or put a backup back with 'dorvakctl restore BACKUP'");
      chosen = known;
    } else if (known.empty()) {
      Note(DSN_Warning, "the camera's serial number cannot be read; it will carry " + std::string(op_.subject) + "'s, " +
           ShownSerial(imageSlot));
      return true;
    } else if (!IsTheCameras(imageSlot)) {
      const std::string mine = ShownSerial(known), theirs = ShownSerial(imageSlot);
      if (!o_.force)
        return Refuse(DSR_Identity, std::string(op_.subject) + " carries serial number " + theirs +
                                        ", the camera " + mine +
                                        ": it would give the camera another camera's serial number; nothing was "
                                        "written (--keep-serial keeps " + mine + ", --new-serial SN gives another, "
                                        "--force writes " + theirs + ")");
      Note(DSN_Warning, "warning: the camera's serial number " + mine + " becomes " + theirs + " (force)");
      return true;
    } else {
      return true;
    }
    if (!t.within(AsLength(copy->size())))
      return Refuse(DSR_Image, std::string(op_.subject) + " holds no parameter table for its serial number; nothing "
                                                          "was written");
    std::copy(chosen.begin(), chosen.end(), copy->begin() + t.slot());
    dorvak_sdk::ApplyDescriptorPatch(copy->data(), t.start, t.end, t.crc, ChangeParamInfo{});
    return true;
  }

  // The backup of `flash`, then the record of the write about to begin,
  // after which the camera carries the serial slot `after`.
  bool KeepBackupAndRecord(const Bytes& flash, const Bytes& after) {
    std::string path;
    if (!o_.noBackup) {
      std::string why;
      const std::string given = o_.backupPath != nullptr ? o_.backupPath : "";
      bool exists = false;
      if (!given.empty() && WriteNewFile(given, flash, &why, &exists)) {
        path = AbsolutePath(given);
      } else if (!given.empty() && !(exists && record_ && AbsolutePath(given) == record_->backup)) {
        return Refuse(DSR_Backup, "cannot keep the backup " + given + ": " + why +
                                      "; nothing was written (leave the backup file out for a new file in " +
                                      BackupFolder() + ")");
      } else {
        // The default, or the first attempt's own backup named again on a
        // retry: that one stays as it is, this one gets a new name.
        const std::optional<std::string> made = WriteNewBackup(flash, SerialName(), at_, &why);
        if (!made) return Refuse(DSR_Backup, "cannot keep a backup: " + why + "; nothing was written");
        path = *made;
        if (!given.empty()) Note(DSN_Retry, given + " holds the camera as it was before the first attempt: kept; this "
                                         "attempt's backup goes to " + path);
      }
      SetText(r_.backup, path);
      Note(DSN_Backup, "backup of " + std::to_string(flash.size()) + " bytes of flash written to " + path);
    }
    if (record_ && record_->scope == Scope::kRegion && !op_.regionOnly) {
      if (!WidenRecord(flash, path, after)) return false;
    } else if (!record_) {
      SetText(r_.firstBackup, path);
      if (!NewRecord(path, !flashWhole_, KnownSlot(), after)) return false;
      ownRecord_ = true;
    } else if (r_.firstBackup[0] == '\0' && !path.empty()) {
      // The first attempt's backup is gone: this one holds the camera as
      // it is now, the closest there is, and the record names it from now on.
      Record updated = *record_;
      updated.backup = path;
      updated.backupDamaged = !flashWhole_;
      std::string why;
      if (!WriteRecord(&updated, at_, &why))
        return Refuse(DSR_Record, "cannot record the write in " + StateFolder() + ": " + why + "; nothing was written");
      RemoveRecord(*record_);
      record_ = updated;
      SetText(r_.firstBackup, path);
    }
    SetText(r_.record, record_->file);
    if (r_.firstBackup[0] != '\0')
      SetText(r_.restoreCommand, RestoreCommand(cam_, r_.firstBackup, record_->file, record_->backupDamaged));
    Note(DSN_Begin, op_.name);
    return true;
  }

  // Records the write about to begin, of what `scope` covers.
  bool NewRecord(const std::string& backup, bool damaged, const Bytes& before, const Bytes& after) {
    Record fresh;
    fresh.operation = op_.name;
    fresh.scope = op_.regionOnly ? Scope::kRegion : Scope::kFlash;
    fresh.backup = backup;
    fresh.backupDamaged = damaged;
    fresh.serialSlot = before;
    fresh.serialSlotAfter = after;
    std::string why;
    if (!WriteRecord(&fresh, at_, &why))
      return Refuse(DSR_Record, "cannot record the write in " + StateFolder() + ": " + why + "; nothing was written" +
                                    (backup.empty() ? "" : " (the backup " + backup + " stays)"));
    record_ = fresh;
    return true;
  }

  // A write of the whole flash over an unfinished write of the parameter
  // region: the camera as it was before the first attempt is that attempt's
  // backup of the region with the rest of the flash as it is now (a write
  // of the region changes nothing beyond it).  Kept as a whole backup under
  // a record of the whole flash, which replaces the region's.
  bool WidenRecord(const Bytes& flash, const std::string& ownBackup, const Bytes& after) {
    const Record region = *record_;
    std::string firstWhole = ownBackup;
    const Bytes first = region.BackupPresent() ? ReadBackup(region.backup, flash.size()) : Bytes();
    if (!first.empty() && first.size() <= flash.size()) {
      Bytes whole = flash;
      std::copy(first.begin(), first.end(), whole.begin());
      std::string why;
      const std::optional<std::string> made = WriteNewBackup(whole, SerialName(), at_, &why);
      if (!made) return Refuse(DSR_Backup, "cannot keep the camera as it was before the first attempt: " + why +
                                               "; nothing was written");
      firstWhole = *made;
      Note(DSN_Retry, Shown(firstWhole) + " holds the camera as it was before the first attempt (the backup of its " +
                          "parameter region " + Shown(region.backup) + " with the rest of the flash)");
    }
    // KnownSlot() is the slot before the first attempt where the camera's
    // own cannot be read.
    const bool damaged = firstWhole == ownBackup ? !flashWhole_ : region.backupDamaged;
    if (!NewRecord(firstWhole, damaged, KnownSlot(), after)) return false;
    RemoveRecord(region);
    SetText(r_.firstBackup, firstWhole);
    return true;
  }

  // ------------------------------------------------------------ progress

  void Progress(int stage, double fraction) {
    if (o_.progress != nullptr) o_.progress(o_.user, stage, fraction);
  }
  void Note(int kind, const std::string& text) {
    if (o_.note != nullptr) o_.note(o_.user, kind, text.c_str());
  }

  // A range read or written: which stage it reports in.
  int rangeStage = DSS_Reading;
  static void OnRange(void* self, float fraction) {
    auto* job = static_cast<Job*>(self);
    job->Progress(job->rangeStage, fraction);
  }

 private:
  static int AskCancel(void* self) { return static_cast<Job*>(self)->cancel_.requested() ? 1 : 0; }

  // A record this call wrote goes again when nothing was written after all.
  void ForgetOwnRecord() {
    if (ownRecord_ && record_) RemoveRecord(*record_);
    if (ownRecord_) {
      record_.reset();
      ownRecord_ = false;
      r_.restoreCommand[0] = '\0';
    }
  }

  std::string SerialName() const {
    const Bytes slot = KnownSlot();
    if (!SlotReadable(slot)) return "";
    std::string name;
    for (size_t i = 2; i + 1 < slot[0]; i += 2) name += static_cast<char>(slot[i]);
    return name;
  }

  // What the flash holds and how to put it back.
  std::string StateText(int state) const {
    std::string text;
    switch (state) {
      case DFS_Unchanged: return "nothing was written";
      case DFS_Partial:
        text = op_.regionOnly ? "the table may now be damaged" : "its flash may be left erased or partly written";
        break;
      case DFS_Differs: text = "its flash does not read back what was written"; break;
      case DFS_Unverified: text = "its flash was written, but not read back to verify it"; break;
      default: text = "its flash is written"; break;
    }
    if (r_.restoreCommand[0] != '\0') {
      text += std::string("; put it back with: ") + r_.restoreCommand;
      if (r_.retry) text += " (the camera as it was before the first attempt)";
    } else {
      text += "; no backup was kept";
    }
    return text;
  }

  DorvakCam_Camera* cam_;
  DorvakCam_ServiceOptions o_;
  DorvakCam_ServiceReport local_;
  DorvakCam_ServiceReport& r_;
  const Operation& op_;
  Cancel cancel_;
  DorvakCam_UsbLocation at_{};
  int (*savedCheck_)(void*) = nullptr;
  void* savedUser_ = nullptr;
  DorvakCam_ServiceLock* ownLock_ = nullptr;
  Table flashTable_;
  Bytes cameraSlot_;
  bool flashWhole_ = false;  // the flash read holds a table that checks
  std::optional<Record> record_;
  bool ownRecord_ = false;
};

// ------------------------------------------------------------ burning

// The SDK's burn reports writing from 0 to 1 (with a full check: to 0.5,
// then verifying from 0.5 to 1), after an erase that it does not report.
struct BurnStages {
  Job* job;
  bool fullCheck;
  int stage = DSS_Erasing;
  static void report(void* self, float p) {
    auto* s = static_cast<BurnStages*>(self);
    if (s->stage == DSS_Erasing) {
      s->job->Progress(DSS_Erasing, 1.0);
      s->stage = DSS_Writing;
    }
    if (s->fullCheck && p >= 0.5f) {
      if (s->stage == DSS_Writing) s->job->Progress(DSS_Writing, 1.0);
      s->stage = DSS_Verifying;
      s->job->Progress(DSS_Verifying, (p - 0.5) * 2.0);
    } else {
      s->job->Progress(DSS_Writing, s->fullCheck ? p * 2.0 : p);
    }
  }
};

// Where the flash holds data beyond `length` (0: nowhere).
long DataEnd(const Bytes& flash, long length) {
  for (long i = AsLength(flash.size()); i > length; --i)
    if (flash[static_cast<size_t>(i - 1)] != 0xFF) return i;
  return 0;
}

int BurnImage(Job& job, const Bytes& given, BYTE chip, const Table& table, const Operation& op) {
  const DorvakCam_ServiceOptions& o = job.options();
  SERIAL_FLASH_TYPE sft = SFT_UNKNOW;
  if (!job.Flash(&sft)) return job.outcome();
  // The whole window: the chip erase loses what lies beyond the image too.
  Bytes before;
  if (!job.ReadFlash(kFlashDataWindow, &before)) return job.outcome();
  if (!job.LearnCamera(before, chip)) return job.outcome();
  Bytes image = given;
  if (!job.ChooseSerial(&image, table)) return job.outcome();
  const long beyond = DataEnd(before, AsLength(image.size()));
  if (beyond != 0) {
    const std::string why = std::string(op.subject) + " holds " + std::to_string(image.size()) +
                            " bytes, but the flash holds data up to " + Hex(static_cast<unsigned long long>(beyond)) +
                            ": the chip erase of a burn would lose it (a backup of the parameter region goes back "
                            "with restore)";
    if (!o.force) {
      job.Refuse(DSR_ShortImage, why + "; nothing was written (--force writes it all the same)");
      return job.outcome();
    }
    job.Note(DSN_Warning, "warning: " + why + "; written all the same (force)");
  }
  if (!job.Stop(DSS_Reading) || !job.KeepBackupAndRecord(before, SlotOf(image, table)) || !job.Stop(DSS_Reading))
    return job.outcome();

  BurnStages stages{&job, o.fastCheck == 0};
  job.Progress(DSS_Erasing, 0.0);
  const BOOL ok = DorvakCam_CamBurnerFW(job.camera(), image.data(), AsLength(image.size()), &BurnStages::report,
                                        &stages, sft, o.fastCheck ? FALSE : TRUE);
  if (ok) {
    if (!o.fastCheck) job.Progress(DSS_Verifying, 1.0);
    return job.Done();
  }
  const DorvakCam_Error e = DorvakCam_CamGetError(job.camera());
  int state = DFS_Partial;
  if (e.failure == DCF_Cancelled && stages.stage == DSS_Erasing) state = DFS_Unchanged;  // stopped before the erase
  else if (e.code == EC_BurnerCheckFail) state = DFS_Differs;
  else if (stages.stage == DSS_Verifying) state = DFS_Unverified;
  job.Fail(stages.stage, state);
  return job.outcome();
}

int ServiceBurnAs(DorvakCam_Camera* camera, const unsigned char* data, long length,
                  const DorvakCam_ServiceOptions* options, DorvakCam_ServiceReport* report, const Operation& op) {
  Job job(camera, options, report, op);
  if (!job.Begin()) return job.outcome();
  if (data == nullptr || length <= 0 || length > kFlashDataWindow) {
    DorvakCam_ImageCheck c{};
    const int verdict = DorvakCam_CheckImageShape(data == nullptr ? 0 : length, &c);
    job.Refuse(DSR_Image, ImageText(verdict, c, length, 0) + "; nothing was written");
    return job.outcome();
  }
  if (!job.Lock()) return job.outcome();
  const Bytes image(data, data + length);
  BYTE chip = 0;
  Table table;
  if (!job.ChipId(&chip) || !job.CheckImage(image, chip, &table)) return job.outcome();
  return BurnImage(job, image, chip, table, op);
}

// ------------------------------------------------ the parameter region

// Rewrites the parameter region from `region` (the flash's [0, n) with the
// change `change` to apply), then reads back what the update rewrote.
int WriteRegion(Job& job, Bytes region, const Bytes& before, const ChangeParamInfo& change, SERIAL_FLASH_TYPE sft) {
  const Table& t = job.flashTable();
  // What the flash must hold afterwards: the region with the change applied.
  Bytes expected = region;
  dorvak_sdk::ApplyDescriptorPatch(expected.data(), t.start, t.end, t.crc, change);
  if (!job.Stop(DSS_Reading) || !job.KeepBackupAndRecord(before, SlotOf(expected, t)) || !job.Stop(DSS_Reading))
    return job.outcome();
  job.Progress(DSS_Writing, 0.0);
  // The update reports its writes from 0.5 to 1.
  struct Writes {
    Job* job;
    static void report(void* self, float p) { static_cast<Writes*>(self)->job->Progress(DSS_Writing, (p - 0.5) * 2); }
  } writes{&job};
  Bytes copy = region;
  if (!DorvakCam_CamSetParamTableFormFWFile(job.camera(), copy.data(), AsLength(copy.size()), &change,
                                            &Writes::report, &writes, sft, nullptr)) {
    job.Fail(DSS_Writing, DFS_Partial);
    return job.outcome();
  }
  job.Progress(DSS_Writing, 1.0);
  dorvak_sdk::FlashRange ranges[2];
  const int count = dorvak_sdk::ParamTableUpdateRanges(t.start, t.crc, ranges);
  job.rangeStage = DSS_Verifying;
  for (int i = 0; i < count; ++i) {
    Bytes now(static_cast<size_t>(ranges[i].len));
    if (!DorvakCam_CamReadFlashRange(job.camera(), ranges[i].addr, now.data(), ranges[i].len, &Job::OnRange, &job)) {
      job.Fail(DSS_Verifying, DFS_Unverified);
      return job.outcome();
    }
    if (!std::equal(now.begin(), now.end(), expected.begin() + ranges[i].addr)) {
      job.Fail(DSS_Verifying, DFS_Differs);
      return job.outcome();
    }
  }
  return job.Done();
}

// The parameter region of the camera's flash: the flash's own table, the
// region's end, the bytes.
bool ReadRegion(Job& job, BYTE chip, Bytes* region) {
  uint64_t start = 0, end = 0, crc = 0, regionEnd = 0;
  if (!DorvakCam_CamGetParamTableLayoutFromFlash(job.camera(), &start, &end, &crc)) {
    if (DorvakCam_CamGetError(job.camera()).failure == DCF_Usb) return job.Fail(DSS_Reading, DFS_Unchanged);
    return job.Refuse(DSR_DamagedTable,
                      "its parameter table cannot be located (the sector table at 0x160 is damaged or the flash is "
                      "erased); nothing was changed.  Put a backup of the whole flash back with: dorvakctl restore "
                      "BACKUP (backups are kept in " + BackupFolder() + ")");
  }
  if (!DorvakCam_GetParamTableRegionEnd(start, crc, &regionEnd))
    return job.Refuse(DSR_DamagedTable, "its parameter table lies beyond the flash's reach; nothing was changed");
  if (!job.ReadFlash(static_cast<long>(regionEnd), region)) return false;
  if (!job.LearnCamera(*region, chip)) return false;
  return true;
}

int RestoreRegion(Job& job, const Bytes& backup, BYTE chip, const Table& backupTable) {
  SERIAL_FLASH_TYPE sft = SFT_UNKNOW;
  Bytes before;
  if (!job.Flash(&sft) || !ReadRegion(job, chip, &before)) return job.outcome();
  const Table& t = job.flashTable();
  if (t.start != backupTable.start || t.crc != backupTable.crc) {
    job.Refuse(DSR_Image, "the backup's parameter table lies at " + Hex(static_cast<unsigned long long>(backupTable.start)) +
                              ", the camera's at " + Hex(static_cast<unsigned long long>(t.start)) +
                              ": it is a backup of another firmware; put a backup of the whole flash back instead; "
                              "nothing was written");
    return job.outcome();
  }
  Bytes region = backup;
  if (!job.ChooseSerial(&region, backupTable)) return job.outcome();
  return WriteRegion(job, region, before, ChangeParamInfo{}, sft);
}

bool ChangeFits(const ChangeParamInfo& change, std::string* why) {
  for (const dorvak_layout::Slot& s : dorvak_layout::kSlots)
    if (change.*s.text != nullptr && change.*s.length > static_cast<unsigned>(DORVAKCAM_PARAM_STRING_MAX)) {
      *why = "a string of " + std::to_string(change.*s.length) + " characters: a slot holds at most 31";
      return false;
    }
  return true;
}

}  // namespace
}  // namespace dorvak_service

using dorvak_service::Bytes;
using dorvak_service::Job;

extern "C" {

void DorvakCam_ServiceInitOptions(DorvakCam_ServiceOptions* options) {
  if (options == nullptr) return;
  *options = {};
  options->size = sizeof *options;
}

int DorvakCam_ServiceBurn(DorvakCam_Camera* camera, const unsigned char* image, long length,
                          const DorvakCam_ServiceOptions* options, DorvakCam_ServiceReport* report) {
  return dorvak_service::ServiceBurnAs(camera, image, length, options, report, dorvak_service::kBurn);
}

int DorvakCam_ServiceRestore(DorvakCam_Camera* camera, const unsigned char* backup, long length,
                             const DorvakCam_ServiceOptions* options, DorvakCam_ServiceReport* report) {
  if (camera == nullptr || backup == nullptr || length <= 0)
    return dorvak_service::ServiceBurnAs(camera, backup, length, options, report, dorvak_service::kRestore);
  // A backup that ends where its parameter region ends is one of that
  // region alone, as set-strings keeps it.
  uint64_t start = 0, end = 0, crc = 0, regionEnd = 0;
  DorvakCam_ImageCheck shape{};
  const bool region = DorvakCam_CheckImageShape(length, &shape) == DIC_Ok &&
                      DorvakCam_CamGetParamTableLayoutFromFW(camera, backup, length, &start, &end, &crc) &&
                      DorvakCam_GetParamTableRegionEnd(start, crc, &regionEnd) &&
                      regionEnd == static_cast<uint64_t>(length);
  if (!region) return dorvak_service::ServiceBurnAs(camera, backup, length, options, report, dorvak_service::kRestore);

  Job job(camera, options, report, dorvak_service::kRestoreRegion);
  if (!job.Begin() || !job.Lock()) return job.outcome();
  const Bytes image(backup, backup + length);
  BYTE chip = 0;
  dorvak_service::Table table;
  if (!job.ChipId(&chip) || !job.CheckImage(image, chip, &table)) return job.outcome();
  return dorvak_service::RestoreRegion(job, image, chip, table);
}

int DorvakCam_ServiceSetStrings(DorvakCam_Camera* camera, const ChangeParamInfo* change,
                                const DorvakCam_ServiceOptions* options, DorvakCam_ServiceReport* report) {
  Job job(camera, options, report, dorvak_service::kSetStrings);
  if (!job.Begin()) return job.outcome();
  std::string why;
  if (change == nullptr) {
    job.Refuse(DSR_Request, "no change asked for; nothing was written");
    return job.outcome();
  }
  if (!dorvak_service::ChangeFits(*change, &why)) {
    job.Refuse(DSR_Request, why + "; nothing was written");
    return job.outcome();
  }
  if (!job.Lock()) return job.outcome();
  BYTE chip = 0;
  SERIAL_FLASH_TYPE sft = SFT_UNKNOW;
  Bytes region;
  if (!job.ChipId(&chip) || !job.Flash(&sft) || !dorvak_service::ReadRegion(job, chip, &region))
    return job.outcome();
  // A damaged table is never sealed under a fresh CRC: what was read is
  // checked as an image is before a burn.
  DorvakCam_ImageCheck c{};
  const int verdict = DorvakCam_CamCheckImageForCamera(camera, region.data(), static_cast<long>(region.size()), chip, &c);
  if (verdict != DIC_Ok) {
    if (DorvakCam_CamGetError(camera).failure == DCF_Usb) {
      job.Fail(DSS_Reading, DFS_Unchanged);
      return job.outcome();
    }
    const std::string damage = dorvak_service::ImageText(verdict, c, static_cast<long>(region.size()), chip);
    if (!job.options().force) {
      job.RefuseDamagedTable(damage);
      return job.outcome();
    }
    job.Note(DSN_Warning, "warning: its parameter table is damaged (" + damage + "); sealed under a fresh CRC all the same (force)");
  }
  return dorvak_service::WriteRegion(job, region, region, *change, sft);
}

BOOL DorvakCam_ServiceCameraArguments(DorvakCam_Camera* camera, char* text, unsigned long size) {
  if (camera == nullptr || text == nullptr) return 0;
  const std::string arguments = dorvak_service::CameraArguments(camera);
  if (arguments.size() + 1 > size) return 0;
  memcpy(text, arguments.c_str(), arguments.size() + 1);
  return 1;
}

BOOL DorvakCam_ServiceBackupFolder(char* path, unsigned long size) {
  const std::string folder = dorvak_service::BackupFolder();
  if (path == nullptr || folder.empty() || folder.size() + 1 > size) return 0;
  memcpy(path, folder.c_str(), folder.size() + 1);
  return 1;
}

BOOL DorvakCam_ServiceImageText(int verdict, const DorvakCam_ImageCheck* check, long length, unsigned char chipId,
                                char* text, unsigned long size) {
  if (text == nullptr || size == 0) return 0;
  const DorvakCam_ImageCheck none{};
  const std::string words = dorvak_service::ImageText(verdict, check != nullptr ? *check : none, length, chipId);
  const size_t n = std::min<size_t>(words.size(), size - 1);
  memcpy(text, words.data(), n);
  text[n] = '\0';
  return 1;
}

}  // extern "C"
