// Test bed of the servicing layer: virtual cameras with firmware opened as
// camera objects, the layer's folders ($XDG_STATE_HOME, $XDG_RUNTIME_DIR)
// in a folder of the test's own, and the calls with their reports.
#pragma once

#include "DorvakService.h"
#include "camera_fixture.h"
#include "shell_words.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace servicetest {

using Bytes = std::vector<unsigned char>;

struct Closer {
  void operator()(DorvakCam_Camera* camera) const { DorvakCam_Close(camera); }
};
using CameraPtr = std::unique_ptr<DorvakCam_Camera, Closer>;

inline Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
inline void WriteFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
inline bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The whole flash window the transfer reaches.
constexpr size_t kWindow = 0x40000;

class ServiceTest : public camtest::CameraTest {
 protected:
  void SetUp() override {
    CameraTest::SetUp();
    char dir[] = "/tmp/service-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    ASSERT_EQ(mkdir(Path("run").c_str(), 0700), 0);
    setenv("XDG_STATE_HOME", Path("state").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", Path("run").c_str(), 1);
    // The SDK's console lines are not what these tests look at.
    DorvakCam_SetLogHandler([](int, const char*, void*) {}, nullptr);
  }
  void TearDown() override {
    cameras_.clear();
    DorvakCam_SetLogHandler(nullptr, nullptr);
    unsetenv("XDG_STATE_HOME");
    unsetenv("XDG_RUNTIME_DIR");
    const std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    CameraTest::TearDown();
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // A camera with a firmware of ROM model `romModel` (vcam's name) carrying
  // `serial`; the camera's index of addition.
  int AddCamera(const std::string& serial, const std::string& romModel = "ROMM24") {
    vcam::CameraConfig cfg;
    cfg.rom_model = vcam::rom_model_index(romModel);
    vcam::FirmwareSpec fw;
    fw.serial = serial;
    addCameraWithFirmware(cfg, fw);
    return bus().camera_count() - 1;
  }

  // USB path of the camera added as `camera`.
  static std::string PathOf(int camera) {
    for (const vcam::DeviceInfo& d : vcam::Bus::get().devices())
      if (d.camera == camera) return std::to_string(d.bus) + "-" + std::to_string(d.port);
    return "";
  }

  // The camera added as `camera`, opened as an object (closed with the test).
  DorvakCam_Camera* Open(int camera) {
    const std::string path = PathOf(camera);
    DorvakCam_Match match = {camtest::kVidPid, DCM_Path, 0, nullptr, path.c_str()};
    DorvakCam_Camera* opened = nullptr;
    DorvakCam_Error error{};
    EXPECT_EQ(DorvakCam_Open(&match, &opened, &error), 1) << "failure " << error.failure;
    cameras_.emplace_back(opened);
    return opened;
  }

  // The whole flash window of the camera added as `camera`, as it is now.
  Bytes Flash(int camera) {
    const std::vector<uint8_t>& f = bus().camera(camera).flash();
    return Bytes(f.begin(), f.begin() + kWindow);
  }
  void SetFlash(int camera, const Bytes& bytes) {
    std::vector<uint8_t>& f = bus().camera(camera).flash();
    std::copy(bytes.begin(), bytes.end(), f.begin());
  }

  // The only camera on the bus unplugged and plugged in again: a fresh ASIC
  // (what a cut-off transfer left in its registers is gone) on the same
  // port, its flash as it was.  Cameras opened before are closed.
  void PlugInAgain(int camera) {
    ASSERT_EQ(bus().camera_count(), 1);
    vcam::CameraConfig cfg = bus().camera(camera).config();
    cfg.flash_image = bus().camera(camera).flash();
    cameras_.clear();
    bus().reset();
    bus().add_camera(cfg);
  }

  // Follows `advice` ("dorvakctl [--vidpid X] --path P restore [--adopt R]
  // [--force] FILE", as a report names it) as dorvakctl would: the camera
  // that --path P names on the bus (a USB path, "usb:" marking one, or a
  // bus and address), which must be one camera, restored from FILE with
  // the tool's defaults.  The restore's report.
  DorvakCam_ServiceReport FollowAdvice(const std::string& advice) {
    DorvakCam_ServiceReport r{};
    const std::vector<std::string> words = test_support::ShellWords(advice);
    std::string path, adopt, file;
    bool force = false, restore = false;
    for (size_t i = 1; i < words.size(); ++i) {
      const std::string& w = words[i];
      if (w == "--vidpid" && i + 1 < words.size()) {
        ++i;  // the virtual cameras' identifier: the tool's default
      } else if (w == "--path" && i + 1 < words.size()) {
        path = words[++i];
      } else if (w == "--adopt" && i + 1 < words.size()) {
        adopt = words[++i];
      } else if (w == "--force") {
        force = true;
      } else if (w == "restore") {
        restore = true;
      } else if (restore && file.empty()) {
        file = w;
      } else {
        ADD_FAILURE() << "an advice dorvakctl would not take: " << advice;
        return r;
      }
    }
    EXPECT_TRUE(restore && !file.empty() && words.size() > 0 && words[0] == "dorvakctl") << advice;
    // dorvakctl's selection: "usb:" names a USB path only; otherwise a USB
    // path or a bus and address, which must not name two cameras.
    const bool marked = path.rfind("usb:", 0) == 0;
    const std::string given = marked ? path.substr(4) : path;
    std::vector<int> named;
    for (const vcam::DeviceInfo& d : bus().devices()) {
      if (d.camera < 0) continue;
      const bool byPath = std::to_string(d.bus) + "-" + std::to_string(d.port) == given;
      const bool byAddress = !marked && std::to_string(d.bus) + "-" + std::to_string(d.address) == given;
      if (byPath || byAddress) named.push_back(d.camera);
    }
    if (named.size() != 1) {
      ADD_FAILURE() << "--path " << path << " names " << named.size() << " cameras: " << advice;
      return r;
    }
    const Bytes backup = ReadFile(file);
    DorvakCam_ServiceOptions o = Defaults();
    o.force = force;
    o.adopt = adopt.empty() ? nullptr : adopt.c_str();
    DorvakCam_ServiceRestore(Open(named[0]), backup.data(), static_cast<long>(backup.size()), &o, &r);
    return r;
  }

  static DorvakCam_ServiceOptions Defaults() {
    DorvakCam_ServiceOptions o;
    DorvakCam_ServiceInitOptions(&o);
    return o;
  }

  std::string dir_;
  std::vector<CameraPtr> cameras_;
};

}  // namespace servicetest
