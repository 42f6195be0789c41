// What the camera tools say about the SDK: every error code it names is
// also said in words.
#include <gtest/gtest.h>

#include <string>

#include "DorvakCamera.h"
#include "camera_messages.h"

namespace {

TEST(CameraMessages, EveryErrorCodeTheSdkNamesIsSaidInWords) {
  for (int code = EC_EnumDeviceFail; code <= EC_MallocMemoryFail; ++code) {
    const char* name = DorvakCam_GetName(DCN_ErrorCode, code);
    ASSERT_NE(name, nullptr) << code;
    const std::string text = quilm_tools::ErrorCodeText(code);
    EXPECT_EQ(text.rfind(std::string(name) + " (", 0), 0u) << text;
    EXPECT_EQ(text.back(), ')') << text;
  }
  EXPECT_EQ(quilm_tools::ErrorCodeText(99), "code 99");
}

// A camera's own error: a failed transfer is said as one, even when the
// SDK also stored the code of the step it broke.
TEST(CameraMessages, CameraErrorsSayAFailedTransferFirst) {
  struct Case {
    DorvakCam_Error error;
    const char* starts;
  };
  constexpr int kNoDevice = -4, kTimeout = -7;  // libusb's codes
  const Case cases[] = {
      {{EC_EraseFlashFail, DCF_Usb, kNoDevice},
       "a USB transfer failed: No such device (it may have been disconnected) (LIBUSB_ERROR_NO_DEVICE)"},
      {{EC_UnKnow, DCF_Usb, kTimeout}, "a USB transfer failed: Operation timed out"},
      {{EC_EraseFlashFail, DCF_Camera, 0}, "EC_EraseFlashFail ("},
      {{EC_UnKnow, DCF_Refused, 0}, "the SDK refused the request"},
      {{EC_UnKnow, DCF_Camera, 0}, "the camera did not do it, and the SDK has no error code for it"},
  };
  for (const Case& c : cases) {
    const std::string text = quilm_tools::CameraErrorText(c.error);
    EXPECT_EQ(text.rfind(c.starts, 0), 0u) << text;
  }
  const std::string both = quilm_tools::CameraErrorText(cases[0].error);
  EXPECT_NE(both.find("(the SDK's code: EC_EraseFlashFail"), std::string::npos) << both;
}

}  // namespace
