// The servicing layer's memory between attempts: the table of writes cut
// off, retried and put back (retries.json), each advice followed as a user
// types it; the state folder; what a record shows; backups that are whole
// or absent.
#include "service_fixture.h"

#include <nlohmann/json.hpp>

#include <dirent.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <map>
#include <optional>

namespace servicetest {
namespace {

using Json = nlohmann::json;

long Number(const Json& v) { return v.is_number() ? v.get<long>() : std::stol(v.get<std::string>(), nullptr, 16); }

std::vector<std::string> FilesIn(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(folder.c_str())) {
    while (const dirent* e = readdir(dir))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The first record a refusal lists: "... (record PATH): ...".
std::string FirstRecordNamed(const std::string& message) {
  const size_t at = message.find("(record ");
  if (at == std::string::npos) return "";
  const size_t from = at + 8;
  return message.substr(from, message.find(')', from) - from);
}

// Where a write is cut off.
enum class Cut { kNone, kWriting, kErased };

class RetryTest : public ServiceTest {
 protected:
  // A camera of the scenario: its configuration and its flash, which stays
  // as it is while it is unplugged.
  struct Cam {
    vcam::CameraConfig cfg;
    Bytes start;
  };

  void Begin(const Json& cameras) {
    cams_.clear();
    cameras_.clear();
    bus().reset();
    std::system(("rm -rf '" + Path("state") + "'").c_str());
    std::vector<int> all;
    for (const Json& c : cameras) {
      const int index = AddCamera(c["serial"]);
      vcam::Camera& v = bus().camera(index);
      for (const Json& at : c.value("damage", Json::array())) v.flash()[static_cast<size_t>(Number(at))] ^= 0x01;
      Cam cam{v.config(), {}};
      cam.cfg.flash_image = v.flash();
      cam.start = Bytes(v.flash().begin(), v.flash().begin() + kWindow);
      all.push_back(static_cast<int>(cams_.size()));
      cams_.push_back(cam);
    }
    onBus_.clear();
    Plug(all);
  }

  // The cameras `ports` (-1: another device) on bus 1, one per port: a
  // fresh ASIC each, the flash as it was.
  void Plug(const std::vector<int>& ports) {
    Save();
    cameras_.clear();
    bus().reset();
    onBus_.clear();
    for (int c : ports) {
      if (c < 0) {
        bus().add_device(0x1d6b, 0x0002);
      } else {
        bus().add_camera(cams_.at(static_cast<size_t>(c)).cfg);
        onBus_[c] = bus().camera_count() - 1;
      }
    }
    plugged_ = ports;
  }
  void Save() {
    for (const auto& [c, b] : onBus_) cams_[static_cast<size_t>(c)].cfg.flash_image = bus().camera(b).flash();
  }
  Bytes FlashOf(int c) {
    Save();
    const std::vector<uint8_t>& f = cams_.at(static_cast<size_t>(c)).cfg.flash_image;
    return Bytes(f.begin(), f.begin() + kWindow);
  }

  // One serviced write to scenario camera `c`, cut off where `cut` says (all
  // transfers fail from there on, as when the cable is pulled; the camera
  // is plugged in again afterwards).
  DorvakCam_ServiceReport Write(const std::string& operation, int c, Cut cut, DorvakCam_ServiceOptions o) {
    const int b = onBus_.at(c);
    cameras_.clear();  // one object per camera at a time, as a tool has it
    DorvakCam_Camera* camera = Open(b);
    auto armed = std::make_shared<bool>(false);
    struct Arm {
      std::shared_ptr<bool> armed;
      static void progress(void* self, int stage, double fraction) {
        if (stage == DSS_Writing && fraction >= 0.3) *static_cast<Arm*>(self)->armed = true;
      }
    } arm{armed};
    if (cut == Cut::kWriting) {
      o.progress = &Arm::progress;
      o.user = &arm;
      bus().fail_if([armed](const vcam::Transfer&) { return *armed; }, LIBUSB_ERROR_NO_DEVICE);
    } else if (cut == Cut::kErased) {
      vcam::Camera& v = bus().camera(b);
      bus().fail_if([&v](const vcam::Transfer&) { return v.flash_erases() > 0; }, LIBUSB_ERROR_NO_DEVICE);
    }
    DorvakCam_ServiceReport r{};
    if (operation == "set-strings") {
      static char product[] = "PY";
      ChangeParamInfo change{};
      DorvakCam_SetChangeString(&change, DPS_Product, reinterpret_cast<BYTE*>(product), 2);
      DorvakCam_ServiceSetStrings(camera, &change, &o, &r);
    } else {
      const Bytes image = operation == "burn" ? Firmware(c) : cams_[static_cast<size_t>(c)].start;
      if (operation == "burn") DorvakCam_ServiceBurn(camera, image.data(), static_cast<long>(image.size()), &o, &r);
      else DorvakCam_ServiceRestore(camera, image.data(), static_cast<long>(image.size()), &o, &r);
    }
    bus().clear_faults();
    if (cut != Cut::kNone) Plug(plugged_);
    return r;
  }

  // Another firmware (other code) carrying the serial number camera `c`
  // was made with.
  Bytes Firmware(int c) const {
    vcam::FirmwareSpec fw;
    fw.serial = serials_.at(static_cast<size_t>(c));
    fw.rom_model = vcam::rom_model_index("ROMM24");
    fw.seed = 9;
    fw.size = kWindow;
    return vcam::build_firmware(fw);
  }

  std::vector<Cam> cams_;
  std::vector<std::string> serials_;
  std::vector<int> plugged_;
  std::map<int, int> onBus_;  // scenario camera -> the bus's camera index
};

const std::map<std::string, int> kOutcomes = {{"cut", DSO_Failed}, {"done", DSO_Done}, {"refused", DSO_Refused}};
const std::map<std::string, int> kRefusals = {{"unrecognised", DSR_Unrecognised}, {"unfinished", DSR_Unfinished}};

TEST_F(RetryTest, EveryAdviceFollowedPutsEveryCameraBackAsItWasBeforeItsFirstAttempt) {
  std::ifstream in(SERVICE_RETRIES);
  const Json table = Json::parse(in);
  for (const Json& scenario : table["scenarios"]) {
    SCOPED_TRACE(scenario["name"].get<std::string>());
    serials_.clear();
    for (const Json& c : scenario["cameras"]) serials_.push_back(c["serial"]);
    Begin(scenario["cameras"]);
    std::map<int, std::string> advice;  // the last advice each camera's cut write gave
    int n = 0;
    for (const Json& step : scenario["steps"]) {
      SCOPED_TRACE("step " + std::to_string(n++) + ": " + step.dump());
      if (step.contains("plug")) {
        std::vector<int> ports;
        for (const Json& p : step["plug"]) ports.push_back(p.is_null() ? -1 : p.get<int>());
        Plug(ports);
        continue;
      }
      if (step.contains("follow")) {
        const int c = step["follow"];
        ASSERT_FALSE(advice[c].empty()) << "no advice to follow";
        cameras_.clear();
        const DorvakCam_ServiceReport r = FollowAdvice(advice[c]);
        EXPECT_EQ(r.outcome, DSO_Done) << advice[c] << "\n" << r.message;
        EXPECT_TRUE(FlashOf(c) == cams_[static_cast<size_t>(c)].start) << "the advice did not put the camera back";
        continue;
      }
      const int c = step["camera"];
      const std::string cutWord = step.value("cut", "");
      const Cut cut = cutWord == "writing" ? Cut::kWriting : cutWord == "erased" ? Cut::kErased : Cut::kNone;
      const Json options = step.value("options", Json::object());
      DorvakCam_ServiceOptions o = Defaults();
      o.keepSerial = options.value("keep_serial", false);
      const std::string adopt = options.value("adopt", "");
      if (adopt == "none") o.adopt = "none";
      const Bytes before = FlashOf(c);
      DorvakCam_ServiceReport r = Write(step["write"], c, cut, o);
      // As the refusal tells: the record it names adopted.
      std::string told;
      if (adopt == "as told" && r.outcome == DSO_Refused && r.refusal == DSR_Unrecognised) {
        told = FirstRecordNamed(r.message);
        ASSERT_FALSE(told.empty()) << r.message;
        o.adopt = told.c_str();
        r = Write(step["write"], c, cut, o);
      }
      const Json expect = step.value("expect", Json::object());
      const std::string outcome = expect.value("outcome", cut == Cut::kNone ? "done" : "cut");
      EXPECT_EQ(r.outcome, kOutcomes.at(outcome)) << r.message;
      if (expect.contains("refusal")) {
        EXPECT_EQ(r.refusal, kRefusals.at(expect["refusal"])) << r.message;
      }
      if (expect.contains("message")) {
        EXPECT_TRUE(Contains(r.message, expect["message"])) << r.message;
      }
      if (expect.contains("retry")) {
        EXPECT_EQ(r.retry, expect["retry"].get<bool>() ? 1 : 0) << r.message;
      }
      if (outcome == "refused") {
        EXPECT_TRUE(FlashOf(c) == before) << "a refused write changed the flash";
      }
      if (outcome == "cut") {
        EXPECT_EQ(r.flash, DFS_Partial) << r.message;
        EXPECT_TRUE(Contains(r.message, r.restoreCommand)) << r.message;
        advice[c] = r.restoreCommand;
      }
    }
    for (size_t c = 0; c < cams_.size(); ++c)
      EXPECT_TRUE(FlashOf(static_cast<int>(c)) == cams_[c].start) << "camera " << c << " is not as it was";
    EXPECT_TRUE(FilesIn(Path("state/dorvakctl/unfinished")).empty()) << "a record outlived its write";
  }
}

// ------------------------------------------------------ the state folder

std::string BackupFolderNow() {
  char path[4096];
  return DorvakCam_ServiceBackupFolder(path, sizeof path) ? path : "";
}

// Which folder keeps the backups and records, whatever folder the write
// starts in: only absolute folders count, the home from the password
// database where $HOME names none.
TEST_F(ServiceTest, TheStateFolderIsAbsoluteWhateverTheWorkingFolder) {
  const passwd* me = getpwuid(getuid());
  ASSERT_NE(me, nullptr);
  const std::string home = me->pw_dir;
  struct Case {
    const char* name;
    const char* state;  // XDG_STATE_HOME; nullptr: unset
    const char* home;   // HOME; nullptr: unset
    std::string folder;
  } cases[] = {
      {"XDG_STATE_HOME", "/srv/state", "/home/x", "/srv/state/dorvakctl/backups"},
      {"a relative XDG_STATE_HOME", "state", "/home/x", "/home/x/.local/state/dorvakctl/backups"},
      {"neither variable", nullptr, nullptr, home + "/.local/state/dorvakctl/backups"},
      {"an empty HOME", nullptr, "", home + "/.local/state/dorvakctl/backups"},
      {"a relative HOME", nullptr, "me", home + "/.local/state/dorvakctl/backups"},
  };
  const char* savedHome = getenv("HOME");
  const std::string keptHome = savedHome != nullptr ? savedHome : "";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.state != nullptr) setenv("XDG_STATE_HOME", c.state, 1);
    else unsetenv("XDG_STATE_HOME");
    if (c.home != nullptr) setenv("HOME", c.home, 1);
    else unsetenv("HOME");
    EXPECT_EQ(BackupFolderNow(), c.folder);
  }
  if (savedHome != nullptr) setenv("HOME", keptHome.c_str(), 1);
  else unsetenv("HOME");
}

// A user without a home in the password database and neither variable
// set: every write is refused naming the variable to set, and nothing is
// written anywhere.  (Run in a child process that takes such a user's id.)
TEST_F(ServiceTest, WithoutAnyStateFolderAWriteIsRefusedNamingTheVariable) {
  if (getuid() != 0) GTEST_SKIP() << "needs to take another user's id";
  const int cam = AddCamera("DV2025T001");
  const Bytes before = Flash(cam);
  DorvakCam_Camera* camera = Open(cam);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    uid_t nobody = 54321;
    while (getpwuid(nobody) != nullptr) ++nobody;
    if (setgid(nobody) != 0 || setuid(nobody) != 0) _exit(2);
    unsetenv("XDG_STATE_HOME");
    unsetenv("HOME");
    const DorvakCam_ServiceOptions o = Defaults();
    DorvakCam_ServiceReport r;
    DorvakCam_ServiceBurn(camera, before.data(), static_cast<long>(before.size()), &o, &r);
    const bool told = r.outcome == DSO_Refused && r.refusal == DSR_Record && Contains(r.message, "set XDG_STATE_HOME") &&
                      Contains(r.message, "nothing was written");
    _exit(told && Flash(cam) == before && BackupFolderNow().empty() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_TRUE(Flash(cam) == before);
}

// ------------------------------------------------ what records show

struct Notes {
  std::string text;
  static void take(void* self, int, const char* line) { static_cast<Notes*>(self)->text += std::string(line) + "\n"; }
};

bool HasControlBytes(const std::string& text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\n') || u == 0x7F;
  });
}

std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : bytes) {
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  return hex;
}

// A record whose fields carry terminal controls is listed with them shown
// as device text is; a record whose backup is gone says so, and the retry
// that adopts it keeps its own backup as the way back.
TEST_F(ServiceTest, RecordsAreShownSafelyAndAMissingBackupIsSaidToBeGone) {
  vcam::CameraConfig cfg;
  cfg.rom_model = vcam::rom_model_index("ROMM24");
  vcam::FirmwareSpec fw;
  fw.serial = "DV2025T001";
  addCameraWithFirmware(cfg, fw);
  bus().camera(0).flash()[0x10042] ^= 0x01;  // its serial number cannot be read
  fw.rom_model = cfg.rom_model;
  const Bytes image = vcam::build_firmware(fw);
  const std::string folder = Path("state/dorvakctl/unfinished");
  ASSERT_EQ(std::system(("mkdir -p '" + folder + "'").c_str()), 0);
  const std::string hostile = folder + "/" + PathOf(0) + ".txt";
  const std::string gone = Path("gone\x1b]0;owned\x07.bin");
  WriteFile(hostile, [&] {
    const std::string text = "operation=burn\x1b[2J\nscope=flash\nstarted=\x1b[31mtoday\nlocation=" + PathOf(0) +
                             "\x1b[H\nbackup_hex=" + Hex(gone) + "\n";
    return Bytes(text.begin(), text.end());
  }());

  Notes notes;
  DorvakCam_ServiceOptions o = Defaults();
  o.note = &Notes::take;
  o.user = &notes;
  DorvakCam_ServiceReport refused;
  ASSERT_EQ(DorvakCam_ServiceBurn(Open(0), image.data(), static_cast<long>(image.size()), &o, &refused), DSO_Refused);
  EXPECT_EQ(refused.refusal, DSR_Unrecognised);
  const std::string message = refused.message;
  EXPECT_FALSE(HasControlBytes(message)) << message;
  EXPECT_TRUE(Contains(message, "burn\\x1b[2J of \\x1b[31mtoday")) << message;
  EXPECT_TRUE(Contains(message, "its backup " + Path("gone\\x1b]0;owned\\x07.bin") + " is gone")) << message;
  EXPECT_FALSE(Contains(message, "and is kept")) << message;

  o.adopt = hostile.c_str();
  cameras_.clear();
  DorvakCam_ServiceReport adopted;
  ASSERT_EQ(DorvakCam_ServiceBurn(Open(0), image.data(), static_cast<long>(image.size()), &o, &adopted), DSO_Done)
      << adopted.message;
  EXPECT_EQ(adopted.retry, 1);
  EXPECT_FALSE(HasControlBytes(notes.text)) << notes.text;
  EXPECT_TRUE(Contains(notes.text, "is gone")) << notes.text;
  EXPECT_FALSE(Contains(notes.text, "is kept")) << notes.text;
  EXPECT_EQ(std::string(adopted.firstBackup), std::string(adopted.backup)) << "its own backup is the way back";
}

// An adoption names a record of the record folder that may be the camera's.
TEST_F(ServiceTest, AnAdoptionThatCannotBeTheCamerasIsRefused) {
  const int cam = AddCamera("DV2025T001");
  const Bytes before = Flash(cam);
  const std::string folder = Path("state/dorvakctl/unfinished");
  ASSERT_EQ(std::system(("mkdir -p '" + folder + "'").c_str()), 0);
  const std::string other = folder + "/9-9.txt";
  std::vector<uint8_t> slot = vcam::string_slot("DV2025O002");
  WriteFile(other, [&] {
    const std::string text = "operation=burn\nscope=flash\nlocation=9-9\nserial_slot_hex=" +
                             Hex(std::string(slot.begin(), slot.end())) + "\n";
    return Bytes(text.begin(), text.end());
  }());
  const std::string outside = Path("elsewhere.txt");
  WriteFile(outside, Bytes{'o', 'p', 'e', 'r', 'a', 't', 'i', 'o', 'n', '=', 'b', 'u', 'r', 'n', '\n'});
  struct Case {
    const char* name;
    std::string adopt;
    const char* says;
  } cases[] = {
      {"a record naming another serial number", other, "is another camera's"},
      {"a file outside the record folder", outside, "there is no record of an unfinished write"},
      {"a record that does not exist", folder + "/1-7.txt", "there is no record of an unfinished write"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cameras_.clear();
    DorvakCam_ServiceOptions o = Defaults();
    o.adopt = c.adopt.c_str();
    DorvakCam_ServiceReport r;
    EXPECT_EQ(DorvakCam_ServiceBurn(Open(cam), before.data(), static_cast<long>(before.size()), &o, &r), DSO_Refused);
    EXPECT_EQ(r.refusal, DSR_Unrecognised);
    EXPECT_TRUE(Contains(r.message, c.says)) << r.message;
    EXPECT_TRUE(Flash(cam) == before);
  }
  EXPECT_EQ(FilesIn(folder), std::vector<std::string>{"9-9.txt"}) << "no record was added or removed";
  EXPECT_TRUE(FilesIn(Path("state/dorvakctl/backups")).empty());
}

// ------------------------------------------------ backups whole or absent

// A backup larger than the process may write (ulimit -f) is refused before
// anything is written and leaves no file, under its name or any other.
TEST_F(ServiceTest, ABackupOverTheFileSizeLimitIsRefusedAndLeavesNoFile) {
  const int cam = AddCamera("DV2025T001");
  const Bytes before = Flash(cam);
  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct Case {
    const char* name;
    std::string backup;  // "" for the backup folder
  } cases[] = {{"in the backup folder", ""}, {"a file given", Path("given.bin")}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cameras_.clear();
    DorvakCam_ServiceOptions o = Defaults();
    o.backupPath = c.backup.empty() ? nullptr : c.backup.c_str();
    struct rlimit small = saved;
    small.rlim_cur = 100000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    DorvakCam_ServiceReport r;
    const int outcome = DorvakCam_ServiceBurn(Open(cam), before.data(), static_cast<long>(before.size()), &o, &r);
    setrlimit(RLIMIT_FSIZE, &saved);
    EXPECT_EQ(outcome, DSO_Refused);
    EXPECT_EQ(r.refusal, DSR_Backup);
    EXPECT_TRUE(Contains(r.message, "file-size limit of this process (ulimit -f)")) << r.message;
    EXPECT_TRUE(Flash(cam) == before);
    EXPECT_TRUE(FilesIn(Path("state/dorvakctl/backups")).empty());
    EXPECT_TRUE(FilesIn(Path("state/dorvakctl/unfinished")).empty());
    if (!c.backup.empty()) {
      EXPECT_NE(access(c.backup.c_str(), F_OK), 0) << "no file under the backup's name";
    }
  }
}

}  // namespace
}  // namespace servicetest
