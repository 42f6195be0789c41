// The servicing layer on virtual cameras: the shared table of refusals,
// backups that come first and are never replaced, the camera's identity,
// writes cut off and retried, cancellation, and transfer failures told as
// such.
#include "service_fixture.h"

#include <nlohmann/json.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

#include <functional>
#include <future>
#include <map>
#include <thread>

namespace servicetest {
namespace {

using Json = nlohmann::json;

long Number(const Json& v) { return v.is_number() ? v.get<long>() : std::stol(v.get<std::string>(), nullptr, 16); }

std::string SerialOf(DorvakCam_Camera* camera) {
  unsigned char text[64] = {};
  if (!DorvakCam_CamGetSerialNumber(camera, text, sizeof text - 1)) return "(unreadable)";
  return reinterpret_cast<const char*>(text);
}

// Files in a folder, by name.
std::vector<std::string> FilesIn(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(folder.c_str())) {
    while (const dirent* e = readdir(dir))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Keeps the strings a ChangeParamInfo points into.
struct Change {
  std::map<int, std::string> texts;
  ChangeParamInfo info{};
  void Set(int item, const std::string& text) {
    texts[item] = text;
    DorvakCam_SetChangeString(&info, item, reinterpret_cast<BYTE*>(texts[item].data()),
                              static_cast<unsigned>(texts[item].size()));
  }
};

// ------------------------------------------------- the shared table

const std::map<std::string, int> kRefusals = {
    {"image", DSR_Image}, {"identity", DSR_Identity}, {"short-image", DSR_ShortImage},
    {"damaged-table", DSR_DamagedTable}};
const std::map<std::string, int> kVerdicts = {
    {"DIC_Empty", DIC_Empty},       {"DIC_NotWholePieces", DIC_NotWholePieces}, {"DIC_TooShort", DIC_TooShort},
    {"DIC_TooLong", DIC_TooLong},   {"DIC_TableOutside", DIC_TableOutside},     {"DIC_CrcMismatch", DIC_CrcMismatch},
    {"DIC_NoLayout", DIC_NoLayout}, {"DIC_CrcRecordOutside", DIC_CrcRecordOutside}};

TEST_F(ServiceTest, SharedCasesGiveTheirVerdicts) {
  std::ifstream in(SERVICE_CASES);
  const Json table = Json::parse(in);
  for (const Json& c : table["cases"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    cameras_.clear();
    bus().reset();
    std::map<std::string, int> added;
    for (const auto& [key, cam] : table["cameras"].items())
      added[key] = AddCamera(cam["serial"], cam["rom_model"]);
    const int target = added.at("target");
    for (const Json& at : c.value("damage", Json::array())) {
      bus().camera(target).flash()[static_cast<size_t>(Number(at))] ^= 0x01;
    }
    const Bytes before = Flash(target);
    DorvakCam_Camera* camera = Open(target);

    DorvakCam_ServiceOptions o = Defaults();
    const Json options = c.value("options", Json::object());
    o.force = options.value("force", false);
    o.keepSerial = options.value("keep_serial", false);
    const std::string newSerial = options.value("new_serial", "");
    if (!newSerial.empty()) o.newSerial = newSerial.c_str();
    DorvakCam_ServiceReport r;
    const std::string op = c["operation"];
    if (op == "set-strings") {
      Change change;
      if (c["change"].contains("product")) change.Set(DPS_Product, c["change"]["product"]);
      DorvakCam_ServiceSetStrings(camera, &change.info, &o, &r);
    } else {
      const Json& spec = c["image"];
      Bytes image = Flash(added.at(spec["from"]));
      image.resize(static_cast<size_t>(Number(spec["length"])));
      for (const Json& at : spec.value("flip", Json::array())) image[static_cast<size_t>(Number(at))] ^= 0x01;
      if (op == "burn") DorvakCam_ServiceBurn(camera, image.data(), static_cast<long>(image.size()), &o, &r);
      else DorvakCam_ServiceRestore(camera, image.data(), static_cast<long>(image.size()), &o, &r);
    }

    const Json& expect = c["expect"];
    if (expect["outcome"] == "refused") {
      EXPECT_EQ(r.outcome, DSO_Refused) << r.message;
      EXPECT_EQ(r.refusal, kRefusals.at(expect["refusal"]));
      if (expect.contains("verdict")) {
        EXPECT_EQ(r.imageVerdict, kVerdicts.at(expect["verdict"]));
      }
      EXPECT_EQ(r.flash, DFS_Unchanged);
      EXPECT_TRUE(Flash(target) == before) << "a refused write changed the flash";
      EXPECT_TRUE(FilesIn(Path("state/dorvakctl/unfinished")).empty());
    } else {
      EXPECT_EQ(r.outcome, DSO_Done) << r.message;
      EXPECT_EQ(SerialOf(camera), expect["serial"].get<std::string>());
      EXPECT_EQ(ReadFile(r.backup), before) << "the backup holds the flash as it was";
    }
    if (expect.contains("message")) {
      EXPECT_TRUE(Contains(r.message, expect["message"])) << r.message;
    }
  }
}

// ------------------------------------------------------------ backups

struct StageLog {
  std::vector<std::pair<int, double>> reports;
  static void take(void* self, int stage, double fraction) {
    static_cast<StageLog*>(self)->reports.emplace_back(stage, fraction);
  }
  // The stages in the order they began.
  std::vector<int> Stages() const {
    std::vector<int> stages;
    for (const auto& [stage, fraction] : reports)
      if (stages.empty() || stages.back() != stage) stages.push_back(stage);
    return stages;
  }
};

TEST_F(ServiceTest, ABurnKeepsABackupFirstAndReadsEveryByteBack) {
  const int cam = AddCamera("DV2025T001");
  const Bytes before = Flash(cam);
  DorvakCam_Camera* camera = Open(cam);
  vcam::FirmwareSpec fw;
  fw.serial = "DV2025T001";
  fw.rom_model = vcam::rom_model_index("ROMM24");
  fw.seed = 7;  // other code bytes, the same identity
  fw.size = kWindow;
  const Bytes image = vcam::build_firmware(fw);

  StageLog log;
  DorvakCam_ServiceOptions o = Defaults();
  o.progress = &StageLog::take;
  o.user = &log;
  DorvakCam_ServiceReport r;
  ASSERT_EQ(DorvakCam_ServiceBurn(camera, image.data(), static_cast<long>(image.size()), &o, &r), DSO_Done)
      << r.message;
  EXPECT_EQ(Flash(cam), image);
  EXPECT_EQ(ReadFile(r.backup), before);
  EXPECT_EQ(std::string(r.firstBackup), std::string(r.backup));
  EXPECT_TRUE(Contains(r.backup, Path("state/dorvakctl/backups/DV2025T001-bus1-addr2-"))) << r.backup;
  EXPECT_EQ(log.Stages(), (std::vector<int>{DSS_Reading, DSS_Erasing, DSS_Writing, DSS_Verifying}));
  EXPECT_EQ(log.reports.back(), std::make_pair(static_cast<int>(DSS_Verifying), 1.0));
  EXPECT_TRUE(FilesIn(Path("state/dorvakctl/unfinished")).empty()) << "a verified write leaves no record";

  // The next backup of the same second gets a name of its own.
  DorvakCam_ServiceReport again;
  ASSERT_EQ(DorvakCam_ServiceBurn(camera, before.data(), static_cast<long>(before.size()), &o, &again), DSO_Done);
  EXPECT_NE(std::string(again.backup), std::string(r.backup));
  EXPECT_EQ(ReadFile(r.backup), before);
  EXPECT_EQ(ReadFile(again.backup), image);
}

TEST_F(ServiceTest, ABackupNeverReplacesAFile) {
  const int cam = AddCamera("DV2025T001");
  const Bytes before = Flash(cam);
  DorvakCam_Camera* camera = Open(cam);
  // A file, a link to a file elsewhere, a dangling link: none is written.
  WriteFile(Path("mine.bin"), Bytes{1, 2, 3});
  ASSERT_EQ(symlink(Path("mine.bin").c_str(), Path("link.bin").c_str()), 0);
  ASSERT_EQ(symlink(Path("nowhere.bin").c_str(), Path("dangling.bin").c_str()), 0);
  for (const char* name : {"mine.bin", "link.bin", "dangling.bin"}) {
    SCOPED_TRACE(name);
    const std::string path = Path(name);
    DorvakCam_ServiceOptions o = Defaults();
    o.backupPath = path.c_str();
    DorvakCam_ServiceReport r;
    EXPECT_EQ(DorvakCam_ServiceBurn(camera, before.data(), static_cast<long>(before.size()), &o, &r), DSO_Refused);
    EXPECT_EQ(r.refusal, DSR_Backup);
    EXPECT_TRUE(Contains(r.message, "never replaces a file")) << r.message;
  }
  EXPECT_EQ(ReadFile(Path("mine.bin")), (Bytes{1, 2, 3}));
  EXPECT_NE(access(Path("nowhere.bin").c_str(), F_OK), 0);
  EXPECT_EQ(Flash(cam), before);
}

// The slot is copied unit for unit: a serial number with characters beyond
// one byte survives a burn of another camera's firmware.
TEST_F(ServiceTest, KeepSerialKeepsTheSlotExactly) {
  const int cam = AddCamera("DV2025T001");
  const int other = AddCamera("DV2025O002");
  const vcam::FirmwareLayout t = vcam::layout_for_model(vcam::rom_model_index("ROMM24"));
  Bytes own = Flash(cam);
  const Bytes slot = {0x08, 0x03, 'D', 0x00, 0x41, 0x01, 0x3A, 0x04};  // "D", U+0141, U+043A
  std::fill(own.begin() + t.table_start + 0xC0, own.begin() + t.table_start + 0x100, 0xFF);
  std::copy(slot.begin(), slot.end(), own.begin() + t.table_start + 0xC0);
  const uint16_t crc = vcam::crc16_modbus(own.data() + t.table_start, t.table_length);
  own[t.crc_addr + 20] = static_cast<uint8_t>(crc >> 8);
  own[t.crc_addr + 21] = static_cast<uint8_t>(crc & 0xFF);
  SetFlash(cam, own);
  DorvakCam_Camera* camera = Open(cam);

  const Bytes image = Flash(other);
  DorvakCam_ServiceOptions o = Defaults();
  DorvakCam_ServiceReport refused;
  EXPECT_EQ(DorvakCam_ServiceBurn(camera, image.data(), static_cast<long>(image.size()), &o, &refused), DSO_Refused);
  EXPECT_TRUE(Contains(refused.message, "carries serial number DV2025O002, the camera D\xc5\x81\xd0\xba"))
      << refused.message;

  o.keepSerial = 1;
  DorvakCam_ServiceReport r;
  ASSERT_EQ(DorvakCam_ServiceBurn(camera, image.data(), static_cast<long>(image.size()), &o, &r), DSO_Done)
      << r.message;
  const Bytes burnt = Flash(cam);
  EXPECT_TRUE(std::equal(burnt.begin() + t.table_start + 0xC0, burnt.begin() + t.table_start + 0x100,
                         own.begin() + t.table_start + 0xC0));
  EXPECT_EQ(vcam::crc16_modbus(burnt.data() + t.table_start, t.table_length),
            burnt[t.crc_addr + 20] << 8 | burnt[t.crc_addr + 21]);
  EXPECT_EQ(ReadFile(r.backup), own);
}

// ----------------------------------------------- cut off, then retried

// One serviced write, cut off after `limit` transfers when `limit` is set.
struct Write {
  const char* name;
  std::function<int(ServiceTest&, DorvakCam_Camera*, const DorvakCam_ServiceOptions&, DorvakCam_ServiceReport*)> run;
  size_t backupSize;
};

class ServiceRetryTest : public ServiceTest {
 protected:
  // Every transfer after the next `limit` fails with `error`: as when the
  // cable is pulled (LIBUSB_ERROR_NO_DEVICE) or the camera stops answering
  // (LIBUSB_ERROR_TIMEOUT).
  void CutAfter(uint64_t limit, int error) {
    auto seen = std::make_shared<uint64_t>(0);
    bus().fail_if([seen, limit](const vcam::Transfer&) { return ++*seen > limit; }, error);
  }
};

TEST_F(ServiceRetryTest, AWriteCutOffAtEveryTenthKeepsTheFirstBackupForItsRetry) {
  vcam::FirmwareSpec fw;
  fw.serial = "DV2025T001";
  fw.rom_model = vcam::rom_model_index("ROMM24");
  fw.seed = 9;
  fw.size = kWindow;
  const Bytes newer = vcam::build_firmware(fw);
  Change change;
  change.Set(DPS_SerialNumber, "DV2026R005");
  const Write writes[] = {
      {"burn",
       [&](ServiceTest&, DorvakCam_Camera* c, const DorvakCam_ServiceOptions& o, DorvakCam_ServiceReport* r) {
         return DorvakCam_ServiceBurn(c, newer.data(), static_cast<long>(newer.size()), &o, r);
       },
       kWindow},
      {"restore",
       [&](ServiceTest&, DorvakCam_Camera* c, const DorvakCam_ServiceOptions& o, DorvakCam_ServiceReport* r) {
         return DorvakCam_ServiceRestore(c, newer.data(), static_cast<long>(newer.size()), &o, r);
       },
       kWindow},
      {"set-strings",
       [&](ServiceTest&, DorvakCam_Camera* c, const DorvakCam_ServiceOptions& o, DorvakCam_ServiceReport* r) {
         return DorvakCam_ServiceSetStrings(c, &change.info, &o, r);
       },
       0x14000},
  };
  for (const Write& w : writes) {
    SCOPED_TRACE(w.name);
    // A clean run, to count its transfers.
    cameras_.clear();
    bus().reset();
    const int cam = AddCamera("DV2025T001");
    const Bytes original = Flash(cam);
    DorvakCam_Camera* camera = Open(cam);
    DorvakCam_ServiceOptions o = Defaults();
    o.noBackup = 1;
    DorvakCam_ServiceReport r;
    const uint64_t start = bus().transfer_count();
    ASSERT_EQ(w.run(*this, camera, o, &r), DSO_Done) << r.message;
    const uint64_t total = bus().transfer_count() - start;

    const std::string first = Path("first.bin");
    o.noBackup = 0;
    o.backupPath = first.c_str();
    for (int step = 2; step <= 19; ++step) {
      // Each tenth, by unplugging (even steps) and by a time-out (odd).
      const int tenth = step / 2;
      const int error = step % 2 == 0 ? LIBUSB_ERROR_NO_DEVICE : LIBUSB_ERROR_TIMEOUT;
      SCOPED_TRACE("cut after " + std::to_string(tenth) + "/10 of " + std::to_string(total) + " transfers by " +
                   (error == LIBUSB_ERROR_NO_DEVICE ? "unplugging" : "a time-out"));
      bus().clear_faults();
      SetFlash(cam, original);
      std::system(("rm -rf '" + Path("state") + "' '" + first + "'").c_str());
      CutAfter(total * static_cast<uint64_t>(tenth) / 10, error);
      DorvakCam_ServiceReport cut;
      EXPECT_NE(w.run(*this, camera, o, &cut), DSO_Done);
      EXPECT_EQ(cut.outcome, DSO_Failed) << cut.message;
      EXPECT_EQ(cut.error.usbError, error) << "told as the transfer failure it is";
      bus().clear_faults();
      if (cut.flash == DFS_Unchanged) {
        EXPECT_EQ(Flash(cam), original);
        EXPECT_TRUE(FilesIn(Path("state/dorvakctl/unfinished")).empty());
        continue;
      }
      // The first attempt's backup holds the camera as it was, and its
      // report names the command that puts it back.
      ASSERT_EQ(ReadFile(first).size(), w.backupSize);
      EXPECT_TRUE(std::equal(original.begin(), original.begin() + w.backupSize, ReadFile(first).begin()));
      EXPECT_TRUE(Contains(cut.message, "put it back with: dorvakctl --path usb:" + PathOf(cam) + " restore --adopt '" +
                                            std::string(cut.record) + "' '" + first + "'"))
          << cut.message;

      // The same command again, after plugging the camera in again: the
      // first backup stays, the retry says so.
      cameras_.clear();
      PlugInAgain(cam);
      camera = Open(cam);
      // A table the cut damaged is not sealed: set-strings refuses it and
      // names that backup.  A camera whose serial number the cut made
      // unreadable is not taken for the record's: the retry names the
      // record, as the refusal says.
      DorvakCam_ServiceReport retry;
      const std::string record = cut.record;
      DorvakCam_ServiceOptions adopting = o;
      adopting.adopt = record.c_str();
      if (w.run(*this, camera, o, &retry) == DSO_Refused && retry.refusal == DSR_Unrecognised) {
        EXPECT_TRUE(Contains(retry.message, "(record " + record + "): backup " + first)) << retry.message;
        EXPECT_TRUE(Contains(retry.message, "--adopt")) << retry.message;
        w.run(*this, camera, adopting, &retry);
      }
      if (retry.outcome == DSO_Done) {
        EXPECT_EQ(retry.retry, 1);
        EXPECT_EQ(std::string(retry.firstBackup), first);
        EXPECT_NE(std::string(retry.backup), first);
        EXPECT_TRUE(FilesIn(Path("state/dorvakctl/unfinished")).empty());
      } else {
        EXPECT_EQ(retry.refusal, DSR_DamagedTable) << retry.message;
        EXPECT_TRUE(Contains(retry.message, "' '" + first + "'")) << retry.message;
      }
      ASSERT_EQ(ReadFile(first).size(), w.backupSize);
      EXPECT_TRUE(std::equal(original.begin(), original.begin() + w.backupSize, ReadFile(first).begin()));

      // And the first backup gives the original flash back, byte for byte:
      // the advice of the cut write, followed as it is printed, or after a
      // finished retry (the camera then carries the serial number the
      // set-strings gave it) with force, which says that is meant.
      DorvakCam_ServiceReport restored;
      if (retry.outcome == DSO_Done) {
        const Bytes kept = ReadFile(first);
        DorvakCam_ServiceOptions plain = Defaults();
        plain.noBackup = 1;
        plain.force = 1;
        DorvakCam_ServiceRestore(camera, kept.data(), static_cast<long>(kept.size()), &plain, &restored);
      } else {
        cameras_.clear();
        restored = FollowAdvice(cut.restoreCommand);
        camera = cameras_.back().get();  // the one the advice opened: the next cut uses it
      }
      ASSERT_EQ(restored.outcome, DSO_Done) << restored.message;
      EXPECT_TRUE(Flash(cam) == original);
      EXPECT_TRUE(FilesIn(Path("state/dorvakctl/unfinished")).empty());
    }
  }
}

// Says "stop" once the servicing layer reports `stage` at `at` or beyond.
struct StopAt {
  int stage;
  double at;
  volatile sig_atomic_t flag = 0;
  static void take(void* self, int stage, double fraction) {
    auto* s = static_cast<StopAt*>(self);
    if (stage == s->stage && fraction >= s->at) s->flag = 1;
  }
  DorvakCam_ServiceOptions Options(DorvakCam_ServiceOptions o) {
    o.progress = &StopAt::take;
    o.user = this;
    o.cancelFlag = &flag;
    return o;
  }
};

// Not a stage: the stop comes once the camera has taken the chip-erase
// command, before the burn reports any write.
constexpr int kOnceErased = -1;

// A burn stopped while it writes, or once the chip erase was sent: the
// flash is partly written, the report says so and names the restore;
// stopped before, nothing is written.
TEST_F(ServiceTest, ACancelledWriteStopsAfterItsStepAndSaysWhatTheFlashHolds) {
  struct Case {
    const char* name;
    int stage;
    double at;
    int outcome;
    int flash;
  } cases[] = {
      {"while reading", DSS_Reading, 0.5, DSO_Cancelled, DFS_Unchanged},
      {"once the chip erase was sent", kOnceErased, 0, DSO_Cancelled, DFS_Partial},
      {"while writing", DSS_Writing, 0.3, DSO_Cancelled, DFS_Partial},
      {"while verifying", DSS_Verifying, 0.5, DSO_Cancelled, DFS_Unverified},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cameras_.clear();
    bus().reset();
    std::system(("rm -rf '" + Path("state") + "'").c_str());
    const int cam = AddCamera("DV2025T001");
    const Bytes before = Flash(cam);
    DorvakCam_Camera* camera = Open(cam);
    StopAt stopper{c.stage, c.at};
    if (c.stage == kOnceErased) {
      vcam::Camera& v = bus().camera(cam);
      bus().fail_if([&v, &stopper](const vcam::Transfer&) {
        if (v.flash_erases() > 0) stopper.flag = 1;
        return false;
      });
    }
    const DorvakCam_ServiceOptions o = stopper.Options(Defaults());
    DorvakCam_ServiceReport r;
    EXPECT_EQ(DorvakCam_ServiceBurn(camera, before.data(), static_cast<long>(before.size()), &o, &r), c.outcome);
    bus().clear_faults();
    EXPECT_EQ(r.flash, c.flash);
    EXPECT_EQ(r.error.failure, DCF_Cancelled);
    if (c.flash == DFS_Unchanged) {
      EXPECT_EQ(Flash(cam), before);
      EXPECT_STREQ(r.message, "nothing was written");
      EXPECT_TRUE(FilesIn(Path("state/dorvakctl/unfinished")).empty());
    } else {
      EXPECT_NE(r.restoreCommand[0], '\0');
      EXPECT_TRUE(Contains(r.message, "; put it back with: dorvakctl --path usb:" + PathOf(cam) + " restore --adopt '" +
                                          std::string(r.record) + "' '" + std::string(r.backup) + "'"))
          << r.message;
      EXPECT_EQ(FilesIn(Path("state/dorvakctl/unfinished")).size(), 1u);
    }
  }
}

// The records of unfinished writes: each camera's survives the writes of
// another camera on the same port, and any backup path comes back whole.
TEST_F(ServiceTest, ARecordLeadsTheRetryToItsCamerasFirstBackup) {
  struct Case {
    const char* name;
    std::string backup;          // of the write that is stopped, and of the retry
    const char* otherCamera;     // written at the same port in between; nullptr: none
  };
  const std::string deep = Path(std::string(200, 'a') + "/" + std::string(200, 'b') + "/" + std::string(200, 'c'));
  const Case cases[] = {
      {"another camera written at the same port", Path("first.bin"), "DV2025T002"},
      {"a backup path of over 600 bytes", deep + "/first.bin", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cameras_.clear();
    bus().reset();
    std::system(("rm -rf '" + Path("state") + "'").c_str());
    ASSERT_EQ(std::system(("mkdir -p '" + deep + "'").c_str()), 0);
    const int cam = AddCamera("DV2025T001");
    const Bytes original = Flash(cam);
    StopAt stopper{DSS_Writing, 0.3};
    DorvakCam_ServiceOptions o = Defaults();
    o.backupPath = c.backup.c_str();
    const DorvakCam_ServiceOptions stopping = stopper.Options(o);
    DorvakCam_ServiceReport cut;
    ASSERT_EQ(DorvakCam_ServiceBurn(Open(cam), original.data(), static_cast<long>(original.size()), &stopping, &cut),
              DSO_Cancelled);
    ASSERT_EQ(cut.flash, DFS_Partial);
    vcam::CameraConfig left = bus().camera(cam).config();
    left.flash_image = bus().camera(cam).flash();

    if (c.otherCamera != nullptr) {
      cameras_.clear();
      bus().reset();
      const int other = AddCamera(c.otherCamera);
      ASSERT_EQ(PathOf(other), PathOf(cam));
      const Bytes its = Flash(other);
      DorvakCam_ServiceOptions plain = Defaults();
      DorvakCam_ServiceReport written;
      ASSERT_EQ(DorvakCam_ServiceBurn(Open(other), its.data(), static_cast<long>(its.size()), &plain, &written),
                DSO_Done)
          << written.message;
      EXPECT_EQ(written.retry, 0);
      EXPECT_EQ(FilesIn(Path("state/dorvakctl/unfinished")).size(), 1u) << "the first camera's record stays";
    }

    // The first camera again, at its port: the retry names its first backup.
    cameras_.clear();
    bus().reset();
    bus().add_camera(left);
    DorvakCam_ServiceReport retry;
    EXPECT_EQ(DorvakCam_ServiceBurn(Open(0), original.data(), static_cast<long>(original.size()), &o, &retry),
              DSO_Done)
        << retry.message;
    EXPECT_EQ(retry.retry, 1);
    EXPECT_EQ(std::string(retry.firstBackup), c.backup);
    EXPECT_TRUE(FilesIn(Path("state/dorvakctl/unfinished")).empty());
    EXPECT_TRUE(ReadFile(c.backup) == original) << "the first backup holds the camera as it was";
    EXPECT_TRUE(Flash(0) == original);
  }
}

// A FIFO among the records (named like one) is passed over, not waited on:
// the write goes ahead as if it were not there.
TEST_F(ServiceTest, AFifoAmongTheRecordsIsPassedOver) {
  const std::string folder = Path("state/dorvakctl/unfinished");
  ASSERT_EQ(std::system(("mkdir -p '" + folder + "'").c_str()), 0);
  const std::string fifo = folder + "/1-9.txt";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int cam = AddCamera("DV2025T001");
  const Bytes original = Flash(cam);
  DorvakCam_Camera* camera = Open(cam);
  const DorvakCam_ServiceOptions o = Defaults();
  DorvakCam_ServiceReport report;
  std::future<int> write = std::async(std::launch::async, [&] {
    return DorvakCam_ServiceBurn(camera, original.data(), static_cast<long>(original.size()), &o, &report);
  });
  if (write.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    close(open(fifo.c_str(), O_WRONLY | O_NONBLOCK));  // lets the waiting open go on
    write.wait();
    FAIL() << "the write waited on the FIFO";
  }
  EXPECT_EQ(write.get(), DSO_Done) << report.message;
  EXPECT_EQ(FilesIn(folder), std::vector<std::string>{"1-9.txt"}) << "the FIFO stays as it was";
}

// A transfer that fails while the image is checked is a transfer failure,
// not a verdict about the image or the camera's model.
TEST_F(ServiceTest, ATransferFailureDuringTheChecksIsToldAsOne) {
  const int cam = AddCamera("DV2025T001");
  const Bytes before = Flash(cam);
  DorvakCam_Camera* camera = Open(cam);
  bus().fail_if([](const vcam::Transfer&) { return true; }, LIBUSB_ERROR_TIMEOUT);
  DorvakCam_ServiceOptions o = Defaults();
  DorvakCam_ServiceReport r;
  EXPECT_EQ(DorvakCam_ServiceBurn(camera, before.data(), static_cast<long>(before.size()), &o, &r), DSO_Failed);
  EXPECT_EQ(r.refusal, DSR_None);
  EXPECT_EQ(r.error.failure, DCF_Usb);
  EXPECT_EQ(r.error.usbError, LIBUSB_ERROR_TIMEOUT);
  EXPECT_EQ(r.flash, DFS_Unchanged);
  EXPECT_STREQ(r.message, "nothing was written");
  bus().clear_faults();
  EXPECT_EQ(Flash(cam), before);
}

// ------------------------------------------------------------ the lock

DorvakCam_UsbLocation Location(const std::string& path) {
  DorvakCam_UsbLocation at{};
  at.bus = 1;
  at.address = 9;
  snprintf(at.path, sizeof at.path, "%s", path.c_str());
  return at;
}

TEST_F(ServiceTest, OneWriterHoldsACameraAndOthersSayWhoHoldsIt) {
  const DorvakCam_UsbLocation at = Location("1-4"), elsewhere = Location("2-1.3");
  DorvakCam_ServiceOptions o = Defaults();
  DorvakCam_ServiceLock* held = nullptr;
  DorvakCam_ServiceReport r;
  ASSERT_EQ(DorvakCam_ServiceLockCamera(&at, &o, &held, &r), DSO_Done) << r.message;
  EXPECT_EQ(DorvakCam_ServiceLockHolder(&at), static_cast<long>(getpid()));
  EXPECT_EQ(DorvakCam_ServiceLockHolder(&elsewhere), -1);

  o.noWait = 1;
  DorvakCam_ServiceLock* second = nullptr;
  EXPECT_EQ(DorvakCam_ServiceLockCamera(&at, &o, &second, &r), DSO_Busy);
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(r.holderPid, static_cast<long>(getpid()));
  EXPECT_TRUE(Contains(r.message, "another process (PID " + std::to_string(getpid()) + ") is writing to the camera at 1-4"))
      << r.message;
  DorvakCam_ServiceLock* other = nullptr;
  EXPECT_EQ(DorvakCam_ServiceLockCamera(&elsewhere, &o, &other, &r), DSO_Done) << "a lock per camera";
  DorvakCam_ServiceUnlock(other);

  // A waiting writer says so once, and goes on when the lock is free.
  o.noWait = 0;
  std::vector<std::string> notes;
  o.note = [](void* self, int kind, const char* text) {
    if (kind == DSN_Waiting) static_cast<std::vector<std::string>*>(self)->push_back(text);
  };
  o.user = &notes;
  // Real time (poll): the virtual camera's clock makes usleep free.
  std::thread release([&] {
    poll(nullptr, 0, 300);
    DorvakCam_ServiceUnlock(held);
  });
  EXPECT_EQ(DorvakCam_ServiceLockCamera(&at, &o, &second, &r), DSO_Done);
  release.join();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_TRUE(Contains(notes[0], "waiting until it has finished")) << notes[0];

  // A cancellation ends the wait.
  volatile sig_atomic_t stop = 0;
  o.cancelFlag = &stop;
  std::thread cancel([&] {
    poll(nullptr, 0, 200);
    stop = 1;
  });
  DorvakCam_ServiceLock* third = nullptr;
  EXPECT_EQ(DorvakCam_ServiceLockCamera(&at, &o, &third, &r), DSO_Cancelled);
  cancel.join();
  EXPECT_EQ(third, nullptr);
  DorvakCam_ServiceUnlock(second);
  EXPECT_EQ(DorvakCam_ServiceLockHolder(&at), -1);
}

// Nobody can point a writer's lock at a file of theirs: a link, a FIFO, a
// hard link or a folder others can swap files in are refused, and the file
// they point at is not touched.
TEST_F(ServiceTest, ALockFileThatIsNotPlainlyItsOwnIsRefused) {
  const DorvakCam_UsbLocation at = Location("1-4");
  const std::string lock = Path("run/dorvakcam-1-4.lock");
  WriteFile(Path("victim"), Bytes{'k', 'e', 'e', 'p'});
  struct Case {
    const char* name;
    std::function<void()> prepare;
    const char* why;
  } cases[] = {
      {"symbolic link", [&] { symlink(Path("victim").c_str(), lock.c_str()); }, "it is a symbolic link"},
      {"FIFO", [&] { mkfifo(lock.c_str(), 0600); }, "not a plain file of its own"},
      {"hard link", [&] { link(Path("victim").c_str(), lock.c_str()); }, "not a plain file of its own"},
      {"folder others write without the sticky bit", [&] { chmod(Path("run").c_str(), 0777); },
       "may be written by other users and has no sticky bit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(lock.c_str());
    chmod(Path("run").c_str(), 0700);
    c.prepare();
    DorvakCam_ServiceOptions o = Defaults();
    DorvakCam_ServiceLock* held = nullptr;
    DorvakCam_ServiceReport r;
    EXPECT_EQ(DorvakCam_ServiceLockCamera(&at, &o, &held, &r), DSO_Refused);
    EXPECT_EQ(r.refusal, DSR_Lock);
    EXPECT_TRUE(Contains(r.message, c.why)) << r.message;
    EXPECT_EQ(ReadFile(Path("victim")), (Bytes{'k', 'e', 'e', 'p'}));
  }
  chmod(Path("run").c_str(), 0700);
}

}  // namespace
}  // namespace servicetest
