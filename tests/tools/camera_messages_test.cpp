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

}  // namespace
