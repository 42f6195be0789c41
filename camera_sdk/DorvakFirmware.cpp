// Camera SDK firmware procedures: the firmware's version fields, burning a
// whole image with its verification, exporting the flash, and rewriting the
// USB identity kept in the firmware's CRC-protected parameter table.
//
// Every procedure checks the caller's image and request before it sends
// anything that changes the flash: a malformed image is refused with 0 and
// the flash keeps what it holds.
#include "DorvakCamera.h"

#include "DorvakFirmware.h"
#include "Osrel.h"
#include "firmware_layout.h"
#include "flash_steps.h"
#include "ROMData.h"
#include "camera_object.h"
#include "sdk_internal.h"
#include "sdk_messages.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace dorvak_sdk {
WorkingCopyHeap g_workingCopyHeap = {malloc, free};

// New identifiers and strings into the copy, then the table's CRC.  A
// layout without a CRC record gets no CRC: there is no record to hold it.
void ApplyDescriptorPatch(unsigned char* image, long start, long end, long crc, const ChangeParamInfo& info) {
  if (info.pVidPid != nullptr)
    memcpy(image + start + dorvak_layout::kVidPidOffset, info.pVidPid, dorvak_layout::kVidPidBytes);
  for (const dorvak_layout::Slot& s : dorvak_layout::kSlots)
    if (info.*s.text != nullptr)
      SetParamToParamBuffer(image, start + s.offset, info.*s.text, static_cast<LONG>(info.*s.length));
  if (crc != 0) CheckCRC(image, start, end - start, crc);
}
}  // namespace dorvak_sdk

using dorvak_layer::Camera;
using dorvak_log::kStdout;
using dorvak_log::Print;
using dorvak_sdk::fail;
using dorvak_sdk::flat;
using dorvak_sdk::isOpen;
using dorvak_sdk::onCamera;
using dorvak_sdk::onCameraWriting;
using dorvak_sdk::refuse;

namespace {

// ================================================================ common

constexpr long kPiece = dorvak_flash::kPiece;  // bytes per flash-data transfer
// The flash-data transfer reaches addresses up to 0x3FFFF: a longer image
// could not be written completely.
using dorvak_layout::kFlashDataWindow;
constexpr long kSubSector = 0x1000;

bool isErased(const BYTE* piece) {
  for (long i = 0; i < kPiece; ++i)
    if (piece[i] != 0xFF) return false;
  return true;
}

// Reads the 8 bytes at `addr` into `piece`.
bool readPiece(Camera& cam, long addr, BYTE* piece) { return dorvak_flash::ReadPieces(cam, addr, piece, kPiece); }

bool writePiece(Camera& cam, long addr, const BYTE* piece, long n = kPiece) {
  return dorvak_flash::WritePieces(cam, addr, piece, n);
}

// The caller's progress callback; a null callback makes no reports.
struct Progress {
  DorvakCam_SetProgress fn;
  void* ctx;
  bool wanted() const { return fn != nullptr; }
  void report(float value) const {
    if (fn != nullptr) fn(ctx, value);
  }
};

// Private copy of the caller's image.  The destructor gives it back, so
// every path out of a procedure releases it.
class WorkingCopy {
 public:
  WorkingCopy(const BYTE* image, long n)
      : data_(static_cast<BYTE*>(dorvak_sdk::g_workingCopyHeap.allocate(static_cast<size_t>(n)))) {
    if (data_ != nullptr) memcpy(data_, image, static_cast<size_t>(n));
  }
  ~WorkingCopy() {
    if (data_ != nullptr) dorvak_sdk::g_workingCopyHeap.release(data_);
  }
  WorkingCopy(const WorkingCopy&) = delete;
  WorkingCopy& operator=(const WorkingCopy&) = delete;

  bool allocated() const { return data_ != nullptr; }
  BYTE* data() { return data_; }

 private:
  BYTE* data_;
};

// ========================================================== version fields

constexpr long kVersionResult = 56;
constexpr int kCodeVerBytes = 5;
constexpr int kFieldBytes = 10;
constexpr BYTE kDash = '-';

struct VersionFields {
  BYTE customer[kFieldBytes];
  BYTE cusVer[kFieldBytes];
  BYTE dayVer[kFieldBytes];
  BYTE flashCodeVer[kCodeVerBytes];
};

// Reads the four fields in the firmware's order; a field that cannot be
// read fails the readout instead of leaving stale bytes in the result.
bool readVersionFields(Camera& cam, const FwVersionAddrRow& at, VersionFields* f) {
  return dorvak_layer::ReadFlash(cam, at.customer, f->customer, kFieldBytes) &&
         dorvak_layer::ReadFlash(cam, at.cusVer, f->cusVer, kFieldBytes) &&
         dorvak_layer::ReadFlash(cam, at.dayVer, f->dayVer, kFieldBytes) &&
         dorvak_layer::ReadFlash(cam, at.flashCodeVer, f->flashCodeVer, kCodeVerBytes);
}

// Appends bytes to the 56-byte result; the longest readable form is 42
// bytes, so it never fills up.
class ResultText {
 public:
  explicit ResultText(BYTE* out) : out_(out) {}
  void put(BYTE b) { out_[n_++] = b; }
  void put(const BYTE* p, int count) {
    for (int i = 0; i < count; ++i) put(p[i]);
  }
  void put(const char* s) {
    while (*s != '\0') put(static_cast<BYTE>(*s++));
  }
  // Every byte but the dashes, which separate the fields of the string.
  void putWithoutDashes(const BYTE* p, int count) {
    for (int i = 0; i < count; ++i)
      if (p[i] != kDash) put(p[i]);
  }

 private:
  BYTE* out_;
  int n_ = 0;
};

// Export form: the fields side by side.
void buildVersionRecord(const VersionFields& f, BYTE* out) {
  ResultText t(out);
  t.put(f.flashCodeVer, kCodeVerBytes);
  t.put(f.cusVer, kFieldBytes);
  t.put(f.customer, kFieldBytes);
  t.put(f.dayVer, kFieldBytes);
}

// Readable form, e.g. "VWXY-KLMNOPQRS-Z-VABCDEF_GH_IJ-abcdefghi".  Some
// ROM models have no fifth code-version character in the string.
void buildVersionString(const VersionFields& f, bool shortForm, BYTE* out) {
  ResultText t(out);
  t.put(f.flashCodeVer, 4);
  t.put(kDash);
  t.putWithoutDashes(f.cusVer, kFieldBytes);
  if (!shortForm) {
    t.put(kDash);
    t.put(f.flashCodeVer[4]);
  }
  t.put("-V");
  t.put(f.dayVer, 6);
  t.put('_');
  t.put(f.dayVer + 6, 2);
  t.put('_');
  t.put(f.dayVer + 8, 2);
  t.put(kDash);
  t.putWithoutDashes(f.customer, kFieldBytes);
}

constexpr BYTE kChipWithTwoRomSizes = 0xEC;

BOOL readFwVersion(Camera& cam, bool extended, DSP_ROM_TYPE romType, unsigned char* pData, long len,
                   BOOL bNormalExport) {
  if (pData == nullptr || len < kVersionResult) return refuse(cam);
  BYTE rom[10] = {};
  const bool romRead = dorvak_layer::ReadRomVersion(cam, rom) != 0;
  BYTE chipId = 0;
  if (dorvak_layer::IdentifyChip(cam, &chipId, nullptr) == DRT_Unknow) return 0;
  // Byte 5 of the ROM string is its revision; 0 when the ROM was not read.
  const FwVersionAddrRow* at = RomData_FindFwVersionAddrs(chipId, romRead ? rom[5] : 0, extended, romType);
  if (at == nullptr) return 0;
  VersionFields fields = {};
  if (!readVersionFields(cam, *at, &fields)) return 0;
  if (extended && chipId == kChipWithTwoRomSizes && romType == DRT_64K)
    Print(kStdout, "dsp rom type=%.10s\n", reinterpret_cast<const char*>(fields.customer));
  BYTE result[kVersionResult] = {};
  if (bNormalExport)
    buildVersionRecord(fields, result);
  else
    buildVersionString(fields, romRead && RomData_Quirks(cam.romId)->shortVersionString, result);
  memcpy(pData, result, kVersionResult);
  return 1;
}

// ======================================================== parameter table

using dorvak_layout::kCrcHighOffset;
using dorvak_layout::kCrcRecordBytes;
using dorvak_layout::kSlotBytes;
using dorvak_layout::kSlotChars;
using dorvak_layout::kSlots;
using dorvak_layout::kVidPidBytes;
using dorvak_layout::kVidPidOffset;
using dorvak_layout::Slot;
constexpr BYTE kStringDescriptorType = 3;

// Every string of the request fits its slot.
bool requestFits(const ChangeParamInfo& info) {
  for (const Slot& s : kSlots)
    if (info.*s.text != nullptr && info.*s.length > kSlotChars) return false;
  return true;
}

// Where the table, its CRC record and the string slots lie in an image.
struct TableLayout {
  long start, end, crc;  // crc 0: the layout has no CRC record
};

bool tableLayout(uint64_t start, uint64_t end, uint64_t crc, TableLayout* out) {
  if (start > uint64_t{kFlashDataWindow} || end > uint64_t{kFlashDataWindow} || crc > uint64_t{kFlashDataWindow})
    return false;
  *out = {static_cast<long>(start), static_cast<long>(end), static_cast<long>(crc)};
  return true;
}

// The image holds the whole table, its slots and its CRC record.
bool tableInImage(const TableLayout& t, long n) {
  return t.start + dorvak_layout::kSlotsEnd <= n && t.end <= n && (t.crc == 0 || t.crc + kCrcRecordBytes <= n);
}

void applyDescriptorPatch(BYTE* copy, const TableLayout& t, const ChangeParamInfo& info) {
  dorvak_sdk::ApplyDescriptorPatch(copy, t.start, t.end, t.crc, info);
}

// ============================================================== burning

// Bytes written only after the rest of the image, so that a burn that
// stops halfway leaves them blank.
struct Span {
  long addr, len;
};
struct DeferredPlan {
  const Span* blank;  // set to 0xFF in the main pass
  int blankCount;
  const Span* late;  // written after the main pass, in this order
  int lateCount;
};
constexpr Span kBlankAlways[] = {{0x160, 4}};
constexpr Span kLateAlways[] = {{0x160, 8}};
constexpr Span kBlankChipE2[] = {{0x160, 4}, {0, 2}, {0x6700, 23}};
constexpr Span kLateChipE2[] = {{0x160, 8}, {0x6702, 8}, {0x670A, 8}, {0x6712, 5}, {0, 2}, {0x6700, 2}};
constexpr DeferredPlan kDeferredAlways = {kBlankAlways, 1, kLateAlways, 1};
constexpr DeferredPlan kDeferredChipE2 = {kBlankChipE2, 3, kLateChipE2, 6};
constexpr BYTE kChipE2 = 0xE2;
constexpr int kMaxLateBytes = 8 + 8 + 8 + 5 + 2 + 2;

const DeferredPlan& deferredPlanFor(BYTE chipId) { return chipId == kChipE2 ? kDeferredChipE2 : kDeferredAlways; }

// Shortest image that holds the deferred bytes of the plan.
long deferredMinLength(const DeferredPlan& plan) {
  long n = 0;
  for (int i = 0; i < plan.lateCount; ++i)
    if (plan.late[i].addr + plan.late[i].len > n) n = plan.late[i].addr + plan.late[i].len;
  return n;
}

// Saves the deferred bytes of the copy and blanks them; writes them once
// the rest is in the flash and then puts them back, so that the
// verification compares against the whole image.
class DeferredAreas {
 public:
  DeferredAreas(BYTE* copy, const DeferredPlan& plan) : copy_(copy), plan_(plan) {
    int at = 0;
    for (int i = 0; i < plan_.lateCount; ++i) {
      memcpy(saved_ + at, copy_ + plan_.late[i].addr, static_cast<size_t>(plan_.late[i].len));
      at += static_cast<int>(plan_.late[i].len);
    }
    for (int i = 0; i < plan_.blankCount; ++i)
      memset(copy_ + plan_.blank[i].addr, 0xFF, static_cast<size_t>(plan_.blank[i].len));
  }
  bool writeLate(Camera& cam) const {
    int at = 0;
    for (int i = 0; i < plan_.lateCount; ++i) {
      if (!writePiece(cam, plan_.late[i].addr, saved_ + at, plan_.late[i].len)) return false;
      at += static_cast<int>(plan_.late[i].len);
    }
    return true;
  }
  void restore() {
    int at = 0;
    for (int i = 0; i < plan_.lateCount; ++i) {
      memcpy(copy_ + plan_.late[i].addr, saved_ + at, static_cast<size_t>(plan_.late[i].len));
      at += static_cast<int>(plan_.late[i].len);
    }
  }

 private:
  BYTE* copy_;
  const DeferredPlan& plan_;
  BYTE saved_[kMaxLateBytes] = {};
};

constexpr long kProgressStride = 512;
// How often a read or a verification asks whether to stop.
constexpr long kCancelReadStride = 0x1000;
constexpr long kSparseCheckStride = 1024;
constexpr long kBlankCheckStride = 1024;

// Images are moved in whole pieces within the flash-data window and hold
// at least the deferred sector-table bytes.
bool imageShapeOk(const BYTE* image, long n) {
  return image != nullptr && n % kPiece == 0 && n >= deferredMinLength(kDeferredAlways) && n <= kFlashDataWindow;
}

// Identifies the chip and readies it for the burn; false for an unknown
// chip or an image too short for that chip's deferred bytes.
bool prepareChip(Camera& cam, long n, BYTE* chipId) {
  if (dorvak_layer::IdentifyChip(cam, chipId, nullptr) == DRT_Unknow) return false;
  if (n < deferredMinLength(deferredPlanFor(*chipId))) return refuse(cam);
  constexpr USHORT kBurnKeyRegister = 0x5FF;
  const ChipIdInfo* chip = RomData_FindChip(*chipId);
  if (chip != nullptr && chip->burnKey != 0) dorvak_layer::WriteRegister(cam, kBurnKeyRegister, chip->burnKey);
  return true;
}

// Samples the erased flash (never the last 1024 bytes of the range).
BOOL blankCheck(Camera& cam, long n) {
  BYTE piece[kPiece];
  for (long i = 0; i < n - kBlankCheckStride; i += kBlankCheckStride) {
    if (!readPiece(cam, i, piece)) return 0;
    if (!isErased(piece)) return fail(cam, EC_EraseFlashFail);
  }
  return 1;
}

// Lifts the protection, erases the whole chip, lets the erase finish and
// checks the flash blank.
BOOL eraseChipForBurn(Camera& cam, long n, SERIAL_FLASH_TYPE sft) {
  if (cam.cancelled()) return 0;  // the last moment at which the flash is still whole
  if (!dorvak_layer::RemoveWriteProtect(cam, sft)) return fail(cam, EC_DisableFlashWriteProtectFail);
  if (!dorvak_layer::EraseFlashChip(cam, sft)) return fail(cam, EC_EraseFlashFail);
  sleep(1);  // chip erase time
  return blankCheck(cam, n);
}

// The working copy could not be had.
BOOL outOfMemory(Camera& cam, bool withCode) {
  cam.failedBecause(DCF_NoMemory);
  return withCode ? fail(cam, EC_MallocMemoryFail) : 0;
}

// The program-and-verify procedure of every burner, on the prepared copy.
// Progress runs 0..1 over the writes when only sampled, and 0..0.5 over
// the writes and 0.5..1 over the full verification otherwise.  Each stride
// is reported before the stop check: the first report (0) thus comes
// right after the chip erase, so that a caller knows the flash is no
// longer whole even when the burn stops before its first write.
BOOL programAndVerify(Camera& cam, BYTE* copy, long n, BYTE chipId, Progress progress, bool fullCheck) {
  DeferredAreas deferred(copy, deferredPlanFor(chipId));
  for (long i = 0; i < n; i += kProgressStride) {
    if (progress.wanted()) {
      float p = static_cast<float>(i) / static_cast<float>(n);
      if (fullCheck) p /= 2;
      progress.report(p);
    }
    if (cam.cancelled()) return 0;
    const long stretch = n - i < kProgressStride ? n - i : kProgressStride;
    if (!dorvak_flash::WritePieces(cam, i, copy + i, stretch)) return 0;
  }
  if (!deferred.writeLate(cam)) return 0;
  deferred.restore();
  progress.report(fullCheck ? 0.5f : 1.0f);

  const long step = fullCheck ? kPiece : kSparseCheckStride;
  BYTE piece[kPiece];
  for (long i = 0; i < n; i += step) {
    if (i % kCancelReadStride == 0 && cam.cancelled()) return 0;
    if (!readPiece(cam, i, piece)) return 0;
    if (memcmp(piece, copy + i, kPiece) != 0) return fail(cam, EC_BurnerCheckFail);
    if (fullCheck && progress.wanted() && i % kProgressStride == 0)
      progress.report(static_cast<float>(i) / static_cast<float>(n) * 0.5f + 0.5f);
  }
  if (fullCheck) progress.report(1.0f);
  return 1;
}

// ================================================== parameter-table update

// The flash that the update rewrites: a 16 KiB region of four 4 KiB
// sub-sectors around the table's start, and the CRC record's sector when
// that is not the table start's own sector.
struct UpdateRegion {
  long base;         // the table start rounded down to 16 KiB
  long tableSector;  // the table start rounded down to 4 KiB
  long crcSector;    // the CRC record rounded down to 4 KiB
  bool crcSeparate;  // the CRC record's sector is erased and written on its own
};
constexpr long kRegionBytes = 0x4000;
constexpr int kSubSectors = static_cast<int>(kRegionBytes / kSubSector);
constexpr long kProbeStride = 80;
constexpr long kRegionCheckStride = 0x200;

UpdateRegion updateRegion(const TableLayout& t) {
  UpdateRegion r;
  r.base = t.start & ~(kRegionBytes - 1);
  r.tableSector = t.start & ~(kSubSector - 1);
  r.crcSector = t.crc & ~(kSubSector - 1);
  // A CRC record in any other sector would otherwise keep its old CRC: only
  // the table start's sector is erased, and a sub-sector that still holds
  // data is not rewritten.
  r.crcSeparate = t.crc != 0 && r.crcSector != r.tableSector;
  return r;
}

// The end of the flash the update rewrites.
long regionEnd(const UpdateRegion& r) {
  const long crcEnd = r.crcSeparate ? r.crcSector + kSubSector : 0;
  return r.base + kRegionBytes > crcEnd ? r.base + kRegionBytes : crcEnd;
}

}  // namespace

int dorvak_sdk::ParamTableUpdateRanges(long start, long crc, FlashRange out[2]) {
  const UpdateRegion r = updateRegion({start, start, crc});
  out[0] = {r.base, kRegionBytes};
  if (!r.crcSeparate || (r.crcSector >= r.base && r.crcSector < r.base + kRegionBytes)) return 1;
  out[1] = {r.crcSector, kSubSector};
  return 2;
}

namespace {

bool regionInImage(const UpdateRegion& r, long n) {
  return regionEnd(r) <= n && r.base + kRegionBytes <= kFlashDataWindow;
}

BOOL eraseSectorAndWait(Camera& cam, long addr, SERIAL_FLASH_TYPE sft) {
  if (!dorvak_layer::EraseFlashSector(cam, addr, sft)) return fail(cam, EC_EraseFlashFail);
  sleep(1);  // sector erase time
  return 1;
}

// Marks the sub-sectors of the region that still hold data: one probe in
// every 80 bytes until a probe finds data, then the next sub-sector.
bool probeSubSectors(Camera& cam, long base, bool holdsData[kSubSectors], int* erasedCount) {
  *erasedCount = kSubSectors;
  BYTE piece[kPiece];
  long offset = 0;
  while (offset < kRegionBytes) {
    if (!readPiece(cam, base + offset, piece)) return false;
    if (isErased(piece)) {
      offset += kProbeStride;
      continue;
    }
    const long k = offset / kSubSector;
    holdsData[k] = true;
    --*erasedCount;
    offset = (k + 1) * kSubSector;
  }
  return true;
}

// Writes the erased sub-sectors from the copy.  Reports three of every
// four pieces, from just above 0.5 to just below 1.
bool writeErasedSubSectors(Camera& cam, const BYTE* copy, long base, const bool holdsData[kSubSectors],
                           Progress progress) {
  for (long k = 0; k < kSubSectors; ++k) {
    if (holdsData[k]) continue;
    for (long o = 0; o < kSubSector; o += kPiece) {
      const long a = k * kSubSector + o;
      if (progress.wanted() && a % 32 != 0) progress.report(static_cast<float>(a / 2) / 16384.0f + 0.5f);
      if (!writePiece(cam, base + a, copy + base + a)) return false;
    }
  }
  return true;
}

// The piece of the CRC sector whose bytes are shown before and after the
// write.
constexpr long kTracedPiece = 0x11210;

void printTracedPiece(const char* label, const BYTE* p) {
  Print(kStdout, "%s0x11210 = %x %x %x %x %x %x %x %x\n", label, p[0], p[1], p[2], p[3], p[4], p[5], p[6],
        p[7]);
}

bool writeCrcSector(Camera& cam, const BYTE* copy, long sector) {
  BYTE seen[kPiece];
  for (long addr = sector; addr < sector + kSubSector; addr += kPiece) {
    const bool traced = addr == kTracedPiece;
    if (traced) {
      if (!readPiece(cam, addr, seen)) return false;
      printTracedPiece("read ", seen);
    }
    if (!writePiece(cam, addr, copy + addr)) return false;
    if (traced) {
      printTracedPiece("", copy + addr);
      if (!readPiece(cam, addr, seen)) return false;
      printTracedPiece("read ", seen);
    }
  }
  return true;
}

// Samples the region, marked sub-sectors included: those keep the flash's
// old contents and pass only where the image agrees with them.
BOOL checkRegion(Camera& cam, const BYTE* copy, long base) {
  BYTE piece[kPiece];
  for (long o = 0; o < kRegionBytes; o += kRegionCheckStride) {
    if (!readPiece(cam, base + o, piece)) return 0;
    if (memcmp(piece, copy + base + o, kPiece) != 0) return fail(cam, EC_BurnerCheckFail);
  }
  return 1;
}

BOOL updateParamTable(Camera& cam, BYTE* copy, const UpdateRegion& r, const TableLayout& t, SERIAL_FLASH_TYPE sft,
                      Progress progress) {
  if (!dorvak_layer::RemoveWriteProtect(cam, sft)) return fail(cam, EC_DisableFlashWriteProtectFail);
  if (!eraseSectorAndWait(cam, t.start, sft)) return 0;
  if (r.crcSeparate && !eraseSectorAndWait(cam, r.crcSector, sft)) return 0;
  bool holdsData[kSubSectors] = {};
  int erased = 0;
  if (!probeSubSectors(cam, r.base, holdsData, &erased)) return 0;
  if (erased == 0) return fail(cam, EC_EraseFlashFail);
  if (!writeErasedSubSectors(cam, copy, r.base, holdsData, progress)) return 0;
  if (r.crcSeparate && !writeCrcSector(cam, copy, r.crcSector)) return 0;
  return checkRegion(cam, copy, r.base);
}

// The image bytes the layout discovery reads from (the long sector table
// ends at 0x18A).
using dorvak_layout::kSectorTableEnd;

// ======================================================== image checks

long roundUpToPieces(long n) { return (n + kPiece - 1) / kPiece * kPiece; }

// The lengths every camera's burn takes with the layout locatable.
int checkLength(long length, DorvakCam_ImageCheck* c) {
  c->minLength = roundUpToPieces(kSectorTableEnd);
  c->maxLength = kFlashDataWindow;
  if (length <= 0) return DIC_Empty;
  if (length % kPiece != 0) return DIC_NotWholePieces;
  if (length < c->minLength) return DIC_TooShort;
  if (length > c->maxLength) return DIC_TooLong;
  return DIC_Ok;
}

// The table's CRC record against the table, where both lie in the image.
int checkTableCrc(const BYTE* image, long length, DorvakCam_ImageCheck* c) {
  if (c->tableStart >= c->tableEnd || c->tableEnd > static_cast<uint64_t>(length)) return DIC_TableOutside;
  if (c->crcAddr == 0) return DIC_Ok;  // a layout without a CRC record
  if (c->crcAddr + kCrcRecordBytes > static_cast<uint64_t>(length)) return DIC_CrcRecordOutside;
  const uint64_t at = c->crcAddr + kCrcHighOffset;
  if (at + 2 > c->tableStart && at < c->tableEnd) return DIC_Ok;  // inside the table it protects: no comparing
  c->storedCrc = static_cast<unsigned short>(image[at] << 8 | image[at + 1]);
  c->computedCrc = dorvak_layout::crc16(image + c->tableStart, static_cast<long>(c->tableEnd - c->tableStart));
  return c->storedCrc == c->computedCrc ? DIC_Ok : DIC_CrcMismatch;
}

// ============================================================ flash ranges

// A range of flash the flash-data transfer reaches.
bool rangeOk(long addr, long len) { return addr >= 0 && len >= 0 && len <= kFlashDataWindow - addr; }

// Reports `done` of `total` after every `stride` and at the end.
void reportPart(const Progress& progress, long done, long total) {
  if (total > 0) progress.report(static_cast<float>(done) / static_cast<float>(total));
}

constexpr long kRangeProgressStride = 0x1000;

// The checks of an image that need no camera: its shape and the chip's
// late-written bytes.  DIC_Ok when it passes them.
int checkImageForChip(const BYTE* pFW, long length, BYTE chipId, DorvakCam_ImageCheck* c) {
  if (pFW == nullptr) return DIC_Empty;
  if (const int verdict = checkLength(length, c); verdict != DIC_Ok) return verdict;
  const long chipMin = roundUpToPieces(deferredMinLength(deferredPlanFor(chipId)));
  if (length < chipMin) {
    c->minLength = chipMin;
    return DIC_TooShortForChip;
  }
  return DIC_Ok;
}

// The rest, on the camera: the layout of its ROM model and the table's CRC.
int checkImageOnCamera(Camera& cam, const BYTE* pFW, long length, DorvakCam_ImageCheck* c) {
  if (!dorvak_layer::DiscoverLayout(cam, pFW, static_cast<uint64_t>(length), &c->tableStart, &c->tableEnd,
                                    &c->crcAddr))
    return DIC_NoLayout;
  return checkTableCrc(pFW, length, c);
}

// The burners' checks of the request before the flash is touched.
bool burnRequestOk(Camera& cam, const BYTE* image, long n, SERIAL_FLASH_TYPE sft) {
  if (sft == SFT_UNKNOW) {
    refuse(cam);
    return fail(cam, EC_UnKnowSerialFlashType);
  }
  return imageShapeOk(image, n) || refuse(cam);
}

}  // namespace

extern "C" {

// ========================================================== version fields

BOOL DorvakCam_CamGetFwVersion(DorvakCam_Camera* camera, unsigned char* pData, long len, BOOL bNormalExport) {
  return onCamera(camera,
                  [&](Camera& cam) { return readFwVersion(cam, false, DRT_Unknow, pData, len, bNormalExport); });
}
BOOL DorvakCam_GetFwVersion(unsigned char* pData, long len, BOOL bNormalExport) {
  return flat([&](DorvakCam_Camera* c) { return DorvakCam_CamGetFwVersion(c, pData, len, bNormalExport); });
}

BOOL DorvakCam_CamGetFwVersionEx(DorvakCam_Camera* camera, DSP_ROM_TYPE romType, unsigned char* pData, long len,
                                 BOOL bNormalExport) {
  return onCamera(camera,
                  [&](Camera& cam) { return readFwVersion(cam, true, romType, pData, len, bNormalExport); });
}
BOOL DorvakCam_GetFwVersionEx(DSP_ROM_TYPE romType, unsigned char* pData, long len, BOOL bNormalExport) {
  return flat([&](DorvakCam_Camera* c) { return DorvakCam_CamGetFwVersionEx(c, romType, pData, len, bNormalExport); });
}

// ======================================================== parameter table

BOOL SetParamToParamBuffer(BYTE* paramBuffer, LONG paramAddr, BYTE* param, LONG length) {
  if (paramBuffer == nullptr || paramAddr < 0 || length < 0 || length > kSlotChars) return FALSE;
  if (param == nullptr && length > 0) return FALSE;
  BYTE* slot = paramBuffer + paramAddr;
  memset(slot, 0xFF, kSlotBytes);
  slot[0] = static_cast<BYTE>(2 * length + 2);
  slot[1] = kStringDescriptorType;
  for (LONG i = 0; i < length; ++i) {
    slot[2 + 2 * i] = param[i];  // UTF-16LE code unit of an 8-bit character
    slot[3 + 2 * i] = 0;
  }
  return TRUE;
}

BOOL CheckCRC(BYTE* pFW, LONG paraTableStartAddr, LONG paraTableLength, LONG crcStartAddr) {
  if (pFW == nullptr || paraTableStartAddr < 0 || paraTableLength < 0 || crcStartAddr < 0) return FALSE;
  const uint16_t crc = dorvak_layout::crc16(pFW + paraTableStartAddr, paraTableLength);
  pFW[crcStartAddr + kCrcHighOffset] = static_cast<BYTE>(crc >> 8);
  pFW[crcStartAddr + kCrcHighOffset + 1] = static_cast<BYTE>(crc & 0xFF);
  return TRUE;
}

BOOL DorvakCam_CamSetParamTableFormFWFile(DorvakCam_Camera* camera, unsigned char* pFW, long lFwLength,
                                          const ChangeParamInfo* pParamInfo, DorvakCam_SetProgress setProgress,
                                          void* ptrClass, SERIAL_FLASH_TYPE sft, char* pLogFilePath) {
  (void)pLogFilePath;
  return onCameraWriting(camera, [&](Camera& cam) {
    if (sft == SFT_UNKNOW) {
      refuse(cam);
      return fail(cam, EC_UnKnowSerialFlashType);
    }
    if (pFW == nullptr || pParamInfo == nullptr || lFwLength <= 0 || !requestFits(*pParamInfo)) return refuse(cam);
    uint64_t start = 0, end = 0, crc = 0;
    if (!dorvak_layer::DiscoverLayout(cam, nullptr, 0, &start, &end, &crc)) return 0;
    // No line end: the next line printed continues this one.
    Print(kStdout, "dwParaTableStartAddr :%x, dwParaTableEndAddr : %x, dwCRCStartAddr: %x",
          static_cast<uint32_t>(start), static_cast<uint32_t>(end), static_cast<uint32_t>(crc));
    TableLayout table;
    if (!tableLayout(start, end, crc, &table) || !tableInImage(table, lFwLength)) return refuse(cam);
    const UpdateRegion region = updateRegion(table);
    if (!regionInImage(region, lFwLength)) return refuse(cam);

    WorkingCopy copy(pFW, lFwLength);
    if (!copy.allocated()) return outOfMemory(cam, false);
    applyDescriptorPatch(copy.data(), table, *pParamInfo);
    return updateParamTable(cam, copy.data(), region, table, sft, {setProgress, ptrClass});
  });
}
BOOL DorvakCam_SetParamTableFormFWFile(unsigned char* pFW, long lFwLength, const ChangeParamInfo* pParamInfo,
                                       DorvakCam_SetProgress setProgress, void* ptrClass, SERIAL_FLASH_TYPE sft,
                                       char* pLogFilePath) {
  return flat([&](DorvakCam_Camera* c) {
    return DorvakCam_CamSetParamTableFormFWFile(c, pFW, lFwLength, pParamInfo, setProgress, ptrClass, sft,
                                                pLogFilePath);
  });
}

BOOL DorvakCam_SetChangeString(ChangeParamInfo* info, int which, BYTE* text, unsigned int length) {
  const Slot* slot = dorvak_layout::slotOf(which);
  if (info == nullptr || slot == nullptr || length > static_cast<unsigned int>(kSlotChars)) return 0;
  info->*slot->text = text;
  info->*slot->length = length;
  return 1;
}

BOOL DorvakCam_GetParamTableRegionEnd(uint64_t tableStart, uint64_t crcAddr, uint64_t* end) {
  TableLayout table;
  if (end == nullptr || !tableLayout(tableStart, tableStart, crcAddr, &table)) return 0;
  const long regionEndAddr = regionEnd(updateRegion(table));
  if (regionEndAddr > kFlashDataWindow) return 0;
  *end = static_cast<uint64_t>(regionEndAddr);
  return 1;
}

// ========================================================= image checks

int DorvakCam_CheckImageShape(long length, DorvakCam_ImageCheck* check) {
  DorvakCam_ImageCheck local;
  DorvakCam_ImageCheck* c = check != nullptr ? check : &local;
  *c = {};
  return checkLength(length, c);
}

int DorvakCam_CamCheckImageForCamera(DorvakCam_Camera* camera, const unsigned char* pFW, long length,
                                     unsigned char chipId, DorvakCam_ImageCheck* check) {
  DorvakCam_ImageCheck local;
  DorvakCam_ImageCheck* c = check != nullptr ? check : &local;
  *c = {};
  int verdict = DIC_NoLayout;
  onCamera(camera, [&](Camera& cam) {
    verdict = checkImageForChip(pFW, length, chipId, c);
    if (verdict == DIC_Ok) verdict = checkImageOnCamera(cam, pFW, length, c);
    // An image that does not belong on the camera is refused; a layout the
    // camera could not tell fails as the reading did.
    if (verdict != DIC_Ok && verdict != DIC_NoLayout) refuse(cam);
    return verdict == DIC_Ok;
  });
  return verdict;
}
int DorvakCam_CheckImageForCamera(const unsigned char* pFW, long length, unsigned char chipId,
                                  DorvakCam_ImageCheck* check) {
  if (!isOpen()) {
    DorvakCam_ImageCheck local;
    DorvakCam_ImageCheck* c = check != nullptr ? check : &local;
    *c = {};
    const int verdict = checkImageForChip(pFW, length, chipId, c);
    return verdict != DIC_Ok ? verdict : DIC_NoLayout;
  }
  return flat([&](DorvakCam_Camera* c) { return DorvakCam_CamCheckImageForCamera(c, pFW, length, chipId, check); });
}

// ============================================================== burning

BOOL DorvakCam_CamBurnerFW(DorvakCam_Camera* camera, unsigned char* pFwBuffer, LONG lFwLength,
                           DorvakCam_SetProgress setProgress, void* ptrClass, SERIAL_FLASH_TYPE sft,
                           BOOL bFullCheckFW) {
  return onCameraWriting(camera, [&](Camera& cam) {
    if (!burnRequestOk(cam, pFwBuffer, lFwLength, sft)) return 0;
    BYTE chipId = 0;
    if (!prepareChip(cam, lFwLength, &chipId)) return 0;
    if (!eraseChipForBurn(cam, lFwLength, sft)) return 0;
    WorkingCopy copy(pFwBuffer, lFwLength);
    if (!copy.allocated()) return outOfMemory(cam, true);
    return programAndVerify(cam, copy.data(), lFwLength, chipId, {setProgress, ptrClass}, bFullCheckFW != 0);
  });
}
BOOL DorvakCam_BurnerFW(unsigned char* pFwBuffer, LONG lFwLength, DorvakCam_SetProgress setProgress,
                        void* ptrClass, SERIAL_FLASH_TYPE sft, BOOL bFullCheckFW) {
  return flat([&](DorvakCam_Camera* c) {
    return DorvakCam_CamBurnerFW(c, pFwBuffer, lFwLength, setProgress, ptrClass, sft, bFullCheckFW);
  });
}

BOOL DorvakCam_CamWriteFwToFlash(DorvakCam_Camera* camera, unsigned char* pFwBuffer, LONG lFwLength,
                                 DorvakCam_SetProgress setProgress, void* ptrClass, BOOL bFullCheckFW) {
  return onCameraWriting(camera, [&](Camera& cam) {
    if (!imageShapeOk(pFwBuffer, lFwLength)) return refuse(cam);
    BYTE chipId = 0;
    if (!prepareChip(cam, lFwLength, &chipId)) return 0;
    WorkingCopy copy(pFwBuffer, lFwLength);
    if (!copy.allocated()) return outOfMemory(cam, true);
    return programAndVerify(cam, copy.data(), lFwLength, chipId, {setProgress, ptrClass}, bFullCheckFW != 0);
  });
}
BOOL DorvakCam_WriteFwToFlash(unsigned char* pFwBuffer, LONG lFwLength, DorvakCam_SetProgress setProgress,
                              void* ptrClass, BOOL bFullCheckFW) {
  return flat([&](DorvakCam_Camera* c) {
    return DorvakCam_CamWriteFwToFlash(c, pFwBuffer, lFwLength, setProgress, ptrClass, bFullCheckFW);
  });
}

BOOL DorvakCam_CamCustomBurnerFW(DorvakCam_Camera* camera, const ChangeParamInfo paramInfo, unsigned char* pFwBuffer,
                                 LONG lFwLength, DorvakCam_SetProgress setProgress, void* ptrClass,
                                 SERIAL_FLASH_TYPE sft, BOOL bFullCheckFW) {
  return onCameraWriting(camera, [&](Camera& cam) {
    if (!burnRequestOk(cam, pFwBuffer, lFwLength, sft)) return 0;
    if (lFwLength < kSectorTableEnd || !requestFits(paramInfo)) return refuse(cam);
    uint64_t start = 0, end = 0, crc = 0;
    // The image's length is checked above: it holds the sector table.
    if (!dorvak_layer::DiscoverLayout(cam, pFwBuffer, UINT64_MAX, &start, &end, &crc)) return 0;
    TableLayout table;
    if (!tableLayout(start, end, crc, &table) || !tableInImage(table, lFwLength)) return refuse(cam);

    WorkingCopy copy(pFwBuffer, lFwLength);
    if (!copy.allocated()) return outOfMemory(cam, true);
    applyDescriptorPatch(copy.data(), table, paramInfo);
    BYTE chipId = 0;
    if (!prepareChip(cam, lFwLength, &chipId)) return 0;
    if (!eraseChipForBurn(cam, lFwLength, sft)) return 0;
    return programAndVerify(cam, copy.data(), lFwLength, chipId, {setProgress, ptrClass}, bFullCheckFW != 0);
  });
}
BOOL DorvakCam_CustomBurnerFW(const ChangeParamInfo paramInfo, unsigned char* pFwBuffer, LONG lFwLength,
                              DorvakCam_SetProgress setProgress, void* ptrClass, SERIAL_FLASH_TYPE sft,
                              BOOL bFullCheckFW) {
  return flat([&](DorvakCam_Camera* c) {
    return DorvakCam_CamCustomBurnerFW(c, paramInfo, pFwBuffer, lFwLength, setProgress, ptrClass, sft, bFullCheckFW);
  });
}

BOOL DorvakCam_CamExportFW(DorvakCam_Camera* camera, unsigned char* pFwBuffer, LONG lFwLength,
                           DorvakCam_SetProgress setProgress, void* ptrClass) {
  (void)setProgress;  // the export makes no progress reports
  (void)ptrClass;
  return onCamera(camera, [&](Camera& cam) {
    if (lFwLength <= 0) return 1;
    if (pFwBuffer == nullptr || lFwLength % kPiece != 0 || lFwLength > kFlashDataWindow) return refuse(cam);
    return dorvak_flash::ReadPieces(cam, 0, pFwBuffer, lFwLength) ? 1 : 0;
  });
}
BOOL DorvakCam_ExportFW(unsigned char* pFwBuffer, LONG lFwLength, DorvakCam_SetProgress setProgress,
                        void* ptrClass) {
  return flat([&](DorvakCam_Camera* c) { return DorvakCam_CamExportFW(c, pFwBuffer, lFwLength, setProgress, ptrClass); });
}

// ============================================================ flash ranges

BOOL DorvakCam_CamReadFlashRange(DorvakCam_Camera* camera, long addr, unsigned char* pData, long len,
                                 DorvakCam_SetProgress setProgress, void* ptrClass) {
  const Progress progress{setProgress, ptrClass};
  return onCamera(camera, [&](Camera& cam) {
    if (!rangeOk(addr, len) || (pData == nullptr && len > 0)) return refuse(cam);
    for (long done = 0; done < len; done += kRangeProgressStride) {
      const long n = len - done < kRangeProgressStride ? len - done : kRangeProgressStride;
      if (cam.cancelled()) return 0;
      if (!dorvak_flash::ReadPieces(cam, addr + done, pData + done, n)) return 0;
      reportPart(progress, done + n, len);
    }
    return 1;
  });
}

BOOL DorvakCam_CamEraseFlashRange(DorvakCam_Camera* camera, long addr, long len, SERIAL_FLASH_TYPE sft,
                                  DorvakCam_SetProgress setProgress, void* ptrClass) {
  const Progress progress{setProgress, ptrClass};
  return onCameraWriting(camera, [&](Camera& cam) {
    if (sft == SFT_UNKNOW) {
      refuse(cam);
      return fail(cam, EC_UnKnowSerialFlashType);
    }
    if (!rangeOk(addr, len)) return refuse(cam);
    if (len == 0) return 1;
    const long first = addr & ~(kSubSector - 1), end = (addr + len + kSubSector - 1) & ~(kSubSector - 1);
    if (!dorvak_layer::RemoveWriteProtect(cam, sft)) return fail(cam, EC_DisableFlashWriteProtectFail);
    BYTE piece[kPiece];
    for (long sector = first; sector < end; sector += kSubSector) {
      if (cam.cancelled()) return 0;
      if (!dorvak_layer::EraseFlashSectorAwaited(cam, sector, sft)) return fail(cam, EC_EraseFlashFail);
      for (long o = 0; o < kSubSector; o += kBlankCheckStride) {
        if (!readPiece(cam, sector + o, piece)) return 0;
        if (!isErased(piece)) return fail(cam, EC_EraseFlashFail);
      }
      reportPart(progress, sector + kSubSector - first, end - first);
    }
    return 1;
  });
}

BOOL DorvakCam_CamWriteFlashRange(DorvakCam_Camera* camera, long addr, const unsigned char* pData, long len,
                                  DorvakCam_SetProgress setProgress, void* ptrClass) {
  const Progress progress{setProgress, ptrClass};
  return onCameraWriting(camera, [&](Camera& cam) {
    if (!rangeOk(addr, len) || (pData == nullptr && len > 0)) return refuse(cam);
    for (long done = 0; done < len; done += kRangeProgressStride) {
      const long n = len - done < kRangeProgressStride ? len - done : kRangeProgressStride;
      if (cam.cancelled()) return 0;
      if (!dorvak_flash::WritePieces(cam, addr + done, pData + done, n)) return 0;
      reportPart(progress, done + n, 2 * len);
    }
    BYTE piece[kPiece];
    for (long done = 0; done < len; done += kPiece) {
      const long n = len - done < kPiece ? len - done : kPiece;
      if (done % kCancelReadStride == 0 && cam.cancelled()) return 0;
      if (!dorvak_flash::ReadPieces(cam, addr + done, piece, n)) return 0;
      if (memcmp(piece, pData + done, static_cast<size_t>(n)) != 0) return fail(cam, EC_BurnerCheckFail);
      if ((done + n) % kRangeProgressStride == 0 || done + n == len) reportPart(progress, len + done + n, 2 * len);
    }
    return 1;
  });
}

}  // extern "C"
