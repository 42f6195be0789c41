// The words users give for the live path's settings, one table each: the
// command-line tool and the Python module take the same words and name the
// same ones in their errors.
#pragma once

#include "stream.h"

namespace dorvak::live {

struct SettingName {
  const char* name;
  int value;
};

inline constexpr SettingName kFillNames[] = {{"none", static_cast<int>(QuilmFill::kNone)},
                                             {"gap", static_cast<int>(QuilmFill::kGap)},
                                             {"surface", static_cast<int>(QuilmFill::kSurface)}};
inline constexpr SettingName kColorOnDepthNames[] = {{"off", static_cast<int>(ColorOnDepth::off)},
                                                     {"all", static_cast<int>(ColorOnDepth::all)},
                                                     {"visible", static_cast<int>(ColorOnDepth::visible)}};
inline constexpr SettingName kFullQueueNames[] = {{"drop-oldest", static_cast<int>(FullQueue::drop_oldest)},
                                                  {"hold", static_cast<int>(FullQueue::hold_capture)}};

}  // namespace dorvak::live
