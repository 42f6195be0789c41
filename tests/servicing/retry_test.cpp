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

}  // namespace
}  // namespace servicetest
