// The environment of a program run against virtual cameras through the
// preloadable stand-in for libusb.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace test_support {

// This process's environment with LD_PRELOAD=`preload`, VCAM_SCENE=`scene`
// and the `settings` ("NAME=value") in place of any variables of the same
// names.  A sanitizer's runtime is told that the preloaded object comes
// before it (its own options kept).
inline std::vector<std::string> PreloadEnvironment(const std::string& preload, const std::string& scene,
                                                   const std::vector<std::string>& settings = {}) {
  std::vector<std::string> set = {"LD_PRELOAD=" + preload, "VCAM_SCENE=" + scene};
  set.insert(set.end(), settings.begin(), settings.end());
  const char* asan = std::getenv("ASAN_OPTIONS");
  set.push_back(std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0");

  const auto replaced = [&set](const std::string& var) {
    for (const std::string& s : set)
      if (var.rfind(s.substr(0, s.find('=') + 1), 0) == 0) return true;
    return false;
  };
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (!replaced(*e)) env.push_back(*e);
  env.insert(env.end(), set.begin(), set.end());
  return env;
}

// execve's view of `env`: pointers into its strings, null-terminated.
inline std::vector<char*> EnvironmentPointers(std::vector<std::string>& env) {
  std::vector<char*> envp;
  for (std::string& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  return envp;
}

}  // namespace test_support
