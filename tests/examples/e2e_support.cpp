/*
 * Test-side helpers for end-to-end runs of the example programs and the registration library. It
 * covers temporary directories, whole-file reads and writes, child processes whose stdout and
 * stderr go to files and whose OpenMP thread count is pinned to one, and a size-limited tmpfs that
 * can be filled to test full disks. Fixed calibration, depth and colour frames give repeatable
 * input. LibraryRegister and LibraryPly run the library in-process with its output captured, so
 * the programs' results can be compared against it. The remaining functions read PNG test images,
 * write JPEGs with libjpeg, and patch a JPEG's frame header so it claims a different size.
 */
#include "e2e_support.h"

#include "quilm_registration.h"

#include <fcntl.h>
#include <omp.h>
#include <png.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <jpeglib.h>

#include "depth_to_color_impl.h"
#include "library_output.h"

extern char** environ;

namespace e2e {

TempDir::TempDir() {
  // mkdtemp replaces the trailing XXXXXX in place, so the string's own buffer is passed and then
  // kept as the path.
  std::string pattern = (fs::temp_directory_path() / "quilm-e2e-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload makes removal failures silent instead of throwing from a destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads in binary mode. A missing file yields an empty string rather than an error.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

Child::Child(const std::string& program, const std::vector<std::string>& args,
             const std::vector<std::string>& env) {
  // Output goes to the files stdout and stderr under capture_. Wait reads them back after the
  // child ends.
  const std::string out_path = capture_ / "stdout";
  const std::string err_path = capture_ / "stderr";

  std::vector<std::string> argv_store{program};
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers point into argv_store, which must stay alive until posix_spawn has copied them.
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  // OMP_NUM_THREADS=1 comes first, and any inherited setting of it is dropped, so the child is
  // pinned to one thread. The caller's extra entries are appended last.
  std::vector<std::string> env_store{"OMP_NUM_THREADS=1"};
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "OMP_NUM_THREADS=", 16) != 0) env_store.emplace_back(*e);
  }
  env_store.insert(env_store.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // stdin is /dev/null so a child that reads input gets end-of-file instead of blocking.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns an error number rather than setting errno, so that value is what goes to
  // strerror.
  if (spawned != 0) throw std::runtime_error("cannot start " + program + ": " + std::strerror(spawned));
  pid_ = pid;
}

Child::~Child() {
  // A child never waited for is killed and reaped so it cannot outlive the test.
  if (!waited_) {
    kill(pid_, SIGKILL);
    Wait();
  }
}

RunResult Child::Wait(int timeout_s) {
  int status = 0;
  rusage usage{};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  // Polls every 5 ms without blocking. Once the deadline passes it sends SIGKILL and then blocks
  // until the process is reaped.
  while (wait4(pid_, &status, WNOHANG, &usage) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      wait4(pid_, &status, 0, &usage);
      break;
    }
    usleep(5000);
  }
  waited_ = true;
  RunResult result;
  // A child killed by a signal reports 128 plus the signal number, so a time-out kill (SIGKILL, 9)
  // shows as 137.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = ReadFile(capture_ / "stdout");
  result.err = ReadFile(capture_ / "stderr");
  // ru_maxrss comes from the same wait4 call that reaped the child, so it is that child's peak
  // resident size.
  result.max_rss_kb = usage.ru_maxrss;
  return result;
}

RunResult Run(const std::string& program, const std::vector<std::string>& args,
              const std::vector<std::string>& env) {
  // Starts the child and waits with Wait's default time-out. The temporary Child is destroyed
  // already waited, so it is not killed.
  return Child(program, args, env).Wait();
}

SmallFileSystem::SmallFileSystem(const std::string& size, bool read_only) {
  const std::string options = "size=" + size + ",mode=0755";
  const unsigned long flags = read_only ? MS_RDONLY : 0;
  // Mounting needs privilege. On failure mounted_ stays false and reason_ explains it, for the
  // caller to report or skip on.
  if (mount("tmpfs", dir_.path().c_str(), "tmpfs", flags, options.c_str()) == 0) {
    mounted_ = true;
  } else {
    reason_ = std::string("cannot mount a tmpfs here (") + std::strerror(errno) + "); run as root to test this";
  }
}

SmallFileSystem::~SmallFileSystem() {
  // MNT_DETACH lets the unmount go ahead even while files are still open. This runs before dir_ is
  // destroyed, so the directory is removed only after it is unmounted.
  if (mounted_) umount2(dir_.path().c_str(), MNT_DETACH);
}

void SmallFileSystem::Fill() const {
  std::FILE* f = std::fopen((*this / "filler").c_str(), "wb");
  if (!f) throw std::runtime_error("cannot create the filler file");
  const std::string block(4096, 'x');
  // Flushing each 4096-byte block makes the out-of-space error appear at that block, so the loop
  // stops once the filesystem is full.
  while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
  }
  std::fclose(f);
}

SW_QUILM TestCalibration() {
  // Fixed calibration values so every run registers the same way.
  return SW_QUILM{
      {60.0f, 60.5f, 32.3f, 23.7f},
      {72.0f, 71.6f, 40.2f, 29.6f},
      {0.999980211f, -0.00211612904f, -0.00592635525f, 0.00209435681f, 0.999991059f,
       -0.00367760332f, 0.00593408477f, 0.00366511871f, 0.999975681f},
      {-25.0f, 0.3f, -0.4f},
      {-0.04f, 0.09f, -0.04f, 0.001f, -0.0008f},
      {0.08f, -0.15f, 0.06f, -0.001f, 0.0006f},
  };
}

quilm_tools::DepthImage TestDepth() {
  quilm_tools::DepthImage depth(64, 48);
  for (int v = 0; v < depth.height; ++v) {
    for (int u = 0; u < depth.width; ++u) {
      // Depth rises 10 per row and 3 per column: (u 10, v 2) gives 1500 + 20 + 30 = 1550.
      std::uint16_t d = static_cast<std::uint16_t>(1500 + 10 * v + 3 * u);  // sloping floor
      // The 16 by 16 box at 900-902 and the far corner at 4000 do not overlap. The zero column at
      // u 5 also misses the box, so each region keeps its own values.
      if (u >= 20 && u < 36 && v >= 14 && v < 30) d = static_cast<std::uint16_t>(900 + u % 3);  // a box
      if (u >= 56 && v >= 40) d = 4000;                                     // far corner
      if (u == 5 && v >= 10 && v < 20) d = 0;                               // no return
      depth.at(u, v) = d;
    }
  }
  // The corner pixel is also set to zero, a missing return at the image edge.
  depth.at(0, 0) = 0;
  return depth;
}

quilm_tools::ColorImage TestColor(int width, int height) {
  quilm_tools::ColorImage color(width, height);
  for (int v = 0; v < height; ++v) {
    for (int u = 0; u < width; ++u) {
      std::uint8_t* px = color.at(u, v);
      // Channel values wrap modulo 256 through the cast: u 100 gives 300, stored as 44.
      px[0] = static_cast<std::uint8_t>(u * 3);
      px[1] = static_cast<std::uint8_t>(v * 4);
      px[2] = static_cast<std::uint8_t>(u * v);
    }
  }
  return color;
}

namespace {

void Configure(DepthToColorImpl& engine, const SW_QUILM& calibration, const Settings& s) {
  // Parameters are loaded before the switches are applied. Library output is captured here and
  // around each later call so it stays out of the test log.
  quilm_tools::CaptureLibraryOutput([&] { engine.LoadParameters(&calibration); });
  omp_set_num_threads(1);
  engine.EnableDistortion(s.distortion);
  engine.EnableDepthGapFill(s.gap_fill);
  engine.SetDepthUnit(s.unit_mm);
  engine.SetDepthRange(s.min_mm, s.max_mm);
}

}  // namespace

quilm_tools::DepthImage LibraryRegister(const SW_QUILM& calibration, const Settings& settings,
                                        const quilm_tools::DepthImage& depth, int color_width,
                                        int color_height) {
  // With surface fill, registration goes through QuilmRegistration around the same engine
  // settings. Otherwise the engine is called directly after it is told the depth resolution.
  if (settings.surface_fill) {
    QuilmRegistration reg;
    Configure(reg.Engine(), calibration, settings);
    reg.SetFill(QuilmFill::kSurface);
    reg.SetDepthJump(settings.depth_jump);
    quilm_tools::DepthImage out(color_width, color_height);
    int result = -1;
    quilm_tools::CaptureLibraryOutput([&] {
      result = reg.Register(depth.pixels.data(), depth.width, depth.height, out.pixels.data(), color_width,
                            color_height);
    });
    // A non-zero return is turned into an exception so a refused frame cannot pass as an empty
    // result.
    if (result != 0) throw std::runtime_error("the library refused the test frame");
    return out;
  }
  DepthToColorImpl engine;
  Configure(engine, calibration, settings);
  engine.PrepareDepthResolution(depth.width, depth.height);
  quilm_tools::DepthImage out(color_width, color_height);
  int result = -1;
  quilm_tools::CaptureLibraryOutput([&] {
    result = engine.QUILM(depth.pixels.data(), depth.width, depth.height, out.pixels.data(), color_width,
                          color_height);
  });
  if (result != 0) throw std::runtime_error("the library refused the test frame");
  return out;
}

std::string LibraryPly(const SW_QUILM& calibration, const Settings& settings,
                       const quilm_tools::DepthImage& registered, const quilm_tools::ColorImage& color,
                       const std::string& scratch_path) {
  DepthToColorImpl engine;
  Configure(engine, calibration, settings);
  // The engine writes the cloud to scratch_path, and that file's bytes are the result.
  if (engine.DumpColoredPCL(registered.pixels.data(), color.rgb.data(), registered.width, registered.height,
                            scratch_path.c_str()) != 0) {
    throw std::runtime_error("the library refused the point cloud");
  }
  return ReadFile(scratch_path);
}

namespace {

struct SimplePng {
  png_image image{};
  std::vector<png_byte> data;
};

SimplePng ReadSimplePng(const std::string& path, png_uint_32 format) {
  SimplePng png;
  // Uses libpng's simplified API: version is set before the header is read, and format is chosen
  // after it, so libpng converts to that layout.
  png.image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&png.image, path.c_str())) {
    throw std::runtime_error("libpng cannot read " + path + ": " + png.image.message);
  }
  png.image.format = format;
  // PNG_IMAGE_SIZE follows the chosen format. A row stride of 0 means rows are packed with no
  // padding.
  png.data.resize(PNG_IMAGE_SIZE(png.image));
  if (!png_image_finish_read(&png.image, nullptr, png.data.data(), 0, nullptr)) {
    throw std::runtime_error("libpng cannot decode " + path + ": " + png.image.message);
  }
  return png;
}

}  // namespace

quilm_tools::DepthImage ReadGray16Png(const std::string& path) {
  // A 16-bit greyscale file without a gamma chunk is taken as linear, so
  // the values arrive unchanged.
  const SimplePng png = ReadSimplePng(path, PNG_FORMAT_LINEAR_Y);
  // Two bytes a pixel for 16-bit greyscale, so the copy moves width × height × 2 bytes.
  quilm_tools::DepthImage out(static_cast<int>(png.image.width), static_cast<int>(png.image.height));
  std::memcpy(out.pixels.data(), png.data.data(), out.pixels.size() * 2);
  return out;
}

quilm_tools::ColorImage ReadRgbPng(const std::string& path) {
  const SimplePng png = ReadSimplePng(path, PNG_FORMAT_RGB);
  quilm_tools::ColorImage out(static_cast<int>(png.image.width), static_cast<int>(png.image.height));
  // Three bytes a pixel in RGB order, the same packed layout as ColorImage's rgb buffer.
  std::memcpy(out.rgb.data(), png.data.data(), out.rgb.size());
  return out;
}

// The JPEG with its frame header (SOF0 or SOF2) claiming another size.
std::string JpegClaimingSize(const std::string& jpeg, std::uint16_t width, std::uint16_t height) {
  std::string bytes = jpeg;
  // The search starts after the two-byte SOI marker. i + 8 must lie inside the data because the
  // header's height and width end at i + 8.
  for (std::size_t i = 2; i + 8 < bytes.size(); ++i) {
    const auto marker = static_cast<unsigned char>(bytes[i + 1]);
    if (static_cast<unsigned char>(bytes[i]) != 0xFF || (marker != 0xC0 && marker != 0xC2)) continue;
    // After FF Cx come the length (2 bytes) and the sample precision (1 byte), then height and
    // width, each big-endian. Only the first header found is changed.
    bytes[i + 5] = static_cast<char>(height >> 8);
    bytes[i + 6] = static_cast<char>(height & 0xFF);
    bytes[i + 7] = static_cast<char>(width >> 8);
    bytes[i + 8] = static_cast<char>(width & 0xFF);
    return bytes;
  }
  throw std::runtime_error("no frame header in the JPEG");
}

void WriteJpeg(const std::string& path, const quilm_tools::ColorImage& image, int quality, bool progressive) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  // The file is opened before any libjpeg state exists, so a failure here needs no cleanup.
  if (!f) throw std::runtime_error("cannot create " + path);
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  jpeg_stdio_dest(&info, f);
  info.image_width = static_cast<JDIMENSION>(image.width);
  info.image_height = static_cast<JDIMENSION>(image.height);
  info.input_components = 3;
  // in_color_space is set before jpeg_set_defaults because libjpeg derives its defaults from it.
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  // TRUE forces baseline quantisation tables, so any quality gives 8-bit tables.
  jpeg_set_quality(&info, quality, TRUE);
  if (progressive) jpeg_simple_progression(&info);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    // libjpeg takes non-const rows but only reads them, so the const of image.at can be cast away.
    JSAMPROW row = const_cast<JSAMPROW>(image.at(0, static_cast<int>(info.next_scanline)));
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  std::fclose(f);
}

}  // namespace e2e
