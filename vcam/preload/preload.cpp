// Preloadable stand-in for libusb: LD_PRELOAD=libvcam_preload.so
// VCAM_SCENE=file.scene program.  The scene is read before the program's
// main(); without VCAM_SCENE the bus is empty.  Cameras with a
// `transfer_count_file` write their count there when the program exits (a
// `flash_file` is the chip itself: nothing to save).
#include <vcam/vcam.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

// Registered after the bus exists, so it runs before the bus is destroyed.
void write_counts_at_exit() {
  std::string error;
  if (!vcam::write_transfer_counts(&error)) std::fprintf(stderr, "vcam: %s\n", error.c_str());
}

__attribute__((constructor)) void load_scene_from_environment() {
  const char* path = std::getenv("VCAM_SCENE");
  if (!path || !*path) return;
  std::ifstream f(path);
  if (!f) {
    std::fprintf(stderr, "vcam: cannot read scene file %s\n", path);
    std::exit(2);
  }
  std::stringstream text;
  text << f.rdbuf();
  std::string error;
  if (!vcam::load_scene(text.str(), &error)) {
    std::fprintf(stderr, "vcam: %s: %s\n", path, error.c_str());
    std::exit(2);
  }
  std::atexit(write_counts_at_exit);
}

}  // namespace
