// The camera's cancellation check (DorvakCam_CamSetCancel): the long
// procedures stop between their steps with DCF_Cancelled, keep what they
// wrote, and leave alone what must not be cut (the chip erase once begun,
// the parameter-table update).
#include "service_fixture.h"

#include <functional>

namespace servicetest {
namespace {

// Says "stop" from its `after`-th question on; counts the questions.
struct StopAfter {
  int after;
  int asked = 0;
  static int check(void* self) {
    auto* s = static_cast<StopAfter*>(self);
    return ++s->asked > s->after ? 1 : 0;
  }
};

TEST_F(ServiceTest, LongProceduresStopBetweenTheirStepsWhenAsked) {
  struct Case {
    const char* name;
    int after;  // questions answered "go on"
    std::function<BOOL(DorvakCam_Camera*, Bytes&)> run;
    bool stops;
    std::function<void(const Bytes& before, const Bytes& now)> check;
  };
  const Case cases[] = {
      {"a read stops before its next 4 KiB", 2,
       [](DorvakCam_Camera* c, Bytes& image) {
         image.assign(0x8000, 0);
         return DorvakCam_CamReadFlashRange(c, 0, image.data(), 0x8000, nullptr, nullptr);
       },
       true, nullptr},
      {"a burn asked at once stops before the chip erase", 0,
       [](DorvakCam_Camera* c, Bytes& image) {
         return DorvakCam_CamBurnerFW(c, image.data(), static_cast<LONG>(image.size()), nullptr, nullptr, SFT_MXIC, 1);
       },
       true, [](const Bytes& before, const Bytes& now) { EXPECT_TRUE(now == before) << "the flash was touched"; }},
      {"a burn stops after the pieces it wrote", 4,
       [](DorvakCam_Camera* c, Bytes& image) {
         return DorvakCam_CamBurnerFW(c, image.data(), static_cast<LONG>(image.size()), nullptr, nullptr, SFT_MXIC, 1);
       },
       true,
       [](const Bytes& before, const Bytes& now) {
         // Three strides of 512 bytes were written (the sector table's first
         // bytes stay blank until the end), the rest is erased.
         EXPECT_TRUE(std::equal(now.begin() + 0x200, now.begin() + 0x600, before.begin() + 0x200));
         EXPECT_TRUE(std::all_of(now.begin() + 0x600, now.end(), [](uint8_t b) { return b == 0xFF; }));
       }},
      {"an erase of a range stops after its sector", 1,
       [](DorvakCam_Camera* c, Bytes&) { return DorvakCam_CamEraseFlashRange(c, 0x1000, 0x3000, SFT_MXIC, nullptr, nullptr); },
       true,
       [](const Bytes& before, const Bytes& now) {
         EXPECT_TRUE(std::all_of(now.begin() + 0x1000, now.begin() + 0x2000, [](uint8_t b) { return b == 0xFF; }));
         EXPECT_TRUE(std::equal(now.begin() + 0x2000, now.end(), before.begin() + 0x2000));
       }},
      {"the parameter-table update is never cut", 0,
       [](DorvakCam_Camera* c, Bytes& image) {
         ChangeParamInfo change{};
         BYTE product[] = {'P', 'Y'};
         DorvakCam_SetChangeString(&change, DPS_Product, product, 2);
         return DorvakCam_CamSetParamTableFormFWFile(c, image.data(), 0x14000, &change, nullptr, nullptr, SFT_MXIC,
                                                     nullptr);
       },
       false, [](const Bytes& before, const Bytes& now) { EXPECT_FALSE(now == before); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cameras_.clear();
    bus().reset();
    const int cam = AddCamera("DV2025T001");
    DorvakCam_Camera* camera = Open(cam);
    Bytes before = Flash(cam);
    Bytes image = before;
    StopAfter stop{c.after};
    ASSERT_EQ(DorvakCam_CamSetCancel(camera, &StopAfter::check, &stop), 1);
    const BOOL ok = c.run(camera, image);
    EXPECT_EQ(ok, c.stops ? 0 : 1);
    EXPECT_EQ(DorvakCam_CamGetError(camera).failure, c.stops ? DCF_Cancelled : DCF_None);
    if (c.stops) {
      EXPECT_EQ(stop.asked, c.after + 1) << "asked again after it said stop";
    }
    if (c.check) c.check(before, Flash(cam));
    ASSERT_EQ(DorvakCam_CamSetCancel(camera, nullptr, nullptr), 1);
  }
}

}  // namespace
}  // namespace servicetest
