/*
 * Reads depth images (16-bit greyscale PNG or raw little-endian bytes) and colour images (PNG or
 * JPEG) into DepthImage and ColorImage, and writes both kinds as PNG. The public readers open the
 * path as a regular file, sniff its first bytes to pick a decoder, and check the header's size
 * against the limits before any pixel buffer is allocated. libpng and libjpeg report errors by
 * longjmp, so each library call sits in a small function that sets its own jump target and returns
 * false. The caller then turns that false into an ImageError carrying the message the error
 * callback saved in the shared context.
 */
#include "image_io.h"

#include <png.h>
#include <sys/stat.h>
// jpeglib.h needs FILE and size_t declared before it.
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <jpeglib.h>
#include <jerror.h>

#include <array>
#include <memory>

#include "atomic_file.h"
#include "input_file.h"
#include "numbers.h"

namespace quilm_tools {

DepthImage::DepthImage(int w, int h)
    : width(w), height(h), pixels(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), 0) {}

ColorImage::ColorImage(int w, int h)
    : width(w), height(h), rgb(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 3, 0) {}

bool IsSupportedSize(long long width, long long height) {
  // Short-circuiting keeps the product small: it is only formed once both sides are at most 16384,
  // so it cannot overflow long long.
  return width >= 1 && height >= 1 && width <= kMaxImageSide && height <= kMaxImageSide &&
         width * height <= kMaxImagePixels;
}

std::optional<ImageSize> ParseImageSize(const std::string& text) {
  // The sides are numbers as every tool reads them (decimal, or hexadecimal
  // after 0x): the separator is the first 'x' after a leading "0x".
  const bool hex_width = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  // Without the offset, "0x280x480" would split at its first 'x' and leave "0" as the width; with
  // it, "640x480" splits at index 3 and "0x280x0x1E0" at index 5. A capital 'X' is never a
  // separator.
  const auto x = text.find('x', hex_width ? 2 : 0);
  if (x == std::string::npos) return std::nullopt;
  // ParseNumber bounds each side to 1..kMaxImageSide before IsSupportedSize checks the pixel
  // count.
  const auto w = ParseNumber(std::string_view(text).substr(0, x), 1, kMaxImageSide);
  const auto h = ParseNumber(std::string_view(text).substr(x + 1), 1, kMaxImageSide);
  if (!w || !h || !IsSupportedSize(*w, *h)) return std::nullopt;
  return ImageSize{static_cast<int>(*w), static_cast<int>(*h)};
}

namespace {

File OpenForReading(const std::string& path, long long* size = nullptr) {
  try {
    return OpenRegularFile(path, size);
  } catch (const InputFileError& e) {
    // The errno is kept so that callers can still tell a missing file from a refused one.
    throw ImageError(e.what(), e.Error());
  }
}

void CheckSize(const std::string& path, long long w, long long h) {
  if (!IsSupportedSize(w, h)) {
    throw ImageError("'" + path + "' has an unsupported size " + std::to_string(w) + "x" +
                     std::to_string(h) + " (at most " + std::to_string(kMaxImageSide) + " a side and " +
                     std::to_string(kMaxImagePixels) + " pixels)");
  }
}

enum class FileKind { kPng, kJpeg, kOther };

FileKind SniffKind(std::FILE* f) {
  std::array<unsigned char, 8> head{};
  const std::size_t n = std::fread(head.data(), 1, head.size(), f);
  // Rewinding hands each decoder the file from byte 0, signature included.
  std::rewind(f);
  // A PNG needs all eight signature bytes; a shorter file is never taken for one.
  if (n == head.size() && png_sig_cmp(head.data(), 0, head.size()) == 0) return FileKind::kPng;
  // Every JPEG starts with the start-of-image marker followed by another marker's first byte.
  if (n >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF) return FileKind::kJpeg;
  return FileKind::kOther;
}

// PNG stores 16-bit samples big-endian, so readers and writers byte-swap only when this returns
// true, putting values in host order.
bool IsLittleEndianHost() {
  const std::uint16_t probe = 1;
  unsigned char first = 0;
  std::memcpy(&first, &probe, 1);
  return first == 1;
}

// ---- libpng ------------------------------------------------------------
//
// libpng reports errors by longjmp.  Every function below that calls into
// libpng sets its own jump target and holds no C++ object with a destructor,
// so a jump never skips one; the C++ side (buffers, the file) lives in the
// callers.

struct PngContext {
  // Created and destroyed by PngReader or PngWriter, which own this context.
  png_structp png = nullptr;
  png_infop info = nullptr;
  // Filled by OnPngError before it jumps; ThrowPngError and WritePng put it into the exception
  // text.
  char message[200] = {};
  std::FILE* out = nullptr;  // the stream written to
  int write_errno = 0;       // the system's reason of a failed write
};

extern "C" void OnPngError(png_structp png, png_const_charp text) {
  auto* ctx = static_cast<PngContext*>(png_get_error_ptr(png));
  std::snprintf(ctx->message, sizeof ctx->message, "%s", text);
  // Jumps to the setjmp of whichever Png* function is running; returning normally from an error
  // callback is not allowed in libpng.
  png_longjmp(png, 1);
}

// Warnings are dropped so that nothing reaches the console.
extern "C" void OnPngWarning(png_structp, png_const_charp) {}

// Writes through stdio like libpng's own writer, but keeps errno so that a
// full disk is reported as such.
extern "C" void OnPngWrite(png_structp png, png_bytep data, png_size_t length) {
  auto* ctx = static_cast<PngContext*>(png_get_io_ptr(png));
  if (std::fwrite(data, 1, length, ctx->out) != length) {
    // errno is saved before png_error, whose handling could change it.
    ctx->write_errno = errno;
    png_error(png, "write failed");
  }
}

extern "C" void OnPngFlush(png_structp png) {
  auto* ctx = static_cast<PngContext*>(png_get_io_ptr(png));
  if (std::fflush(ctx->out) != 0) {
    ctx->write_errno = errno;
    png_error(png, "write failed");
  }
}

struct PngReadHeader {
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  int bit_depth = 0;
  int color_type = 0;
};

class PngReader {
 public:
  PngReader() {
    // The context's address is the error pointer, which is how OnPngError finds the message
    // buffer.
    ctx_.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &ctx_, OnPngError, OnPngWarning);
    if (ctx_.png) ctx_.info = png_create_info_struct(ctx_.png);
    if (!ctx_.png || !ctx_.info) throw std::bad_alloc();
    // libpng then refuses an oversized header itself while reading the info, before CheckSize sees
    // it.
    png_set_user_limits(ctx_.png, kMaxImageSide, kMaxImageSide);
  }
  ~PngReader() { png_destroy_read_struct(&ctx_.png, &ctx_.info, nullptr); }
  PngReader(const PngReader&) = delete;
  PngReader& operator=(const PngReader&) = delete;

  PngContext& ctx() { return ctx_; }

 private:
  PngContext ctx_;
};

// On failure header is left partly filled and ctx.message holds the reason.
bool PngReadInfo(PngContext& ctx, std::FILE* f, PngReadHeader* header) {
  if (setjmp(png_jmpbuf(ctx.png))) return false;
  png_init_io(ctx.png, f);
  png_read_info(ctx.png, ctx.info);
  header->width = png_get_image_width(ctx.png, ctx.info);
  header->height = png_get_image_height(ctx.png, ctx.info);
  header->bit_depth = png_get_bit_depth(ctx.png, ctx.info);
  header->color_type = png_get_color_type(ctx.png, ctx.info);
  return true;
}

// Sets the transforms to 8-bit RGB(A) and returns the channels per pixel.
bool PngPrepareColor(PngContext& ctx, int* channels) {
  if (setjmp(png_jmpbuf(ctx.png))) return false;
  // Together these turn palette, low-bit and grey images into 8-bit RGB, and 16-bit samples into
  // 8-bit. Images with alpha stay four channels, which ReadColorPng strips.
  png_set_palette_to_rgb(ctx.png);
  png_set_expand_gray_1_2_4_to_8(ctx.png);
  png_set_gray_to_rgb(ctx.png);
  png_set_strip_16(ctx.png);
  // Interlaced images are handed back as whole rows, so one png_read_image call fills every row.
  png_set_interlace_handling(ctx.png);
  // The transforms only take effect, and png_get_channels only reports their result, after this
  // update.
  png_read_update_info(ctx.png, ctx.info);
  *channels = png_get_channels(ctx.png, ctx.info);
  return true;
}

bool PngPrepareDepth(PngContext& ctx, bool swap_bytes) {
  if (setjmp(png_jmpbuf(ctx.png))) return false;
  // No expansion is needed because ReadDepthPng admits only 16-bit greyscale; only byte order and
  // interlacing remain.
  if (swap_bytes) png_set_swap(ctx.png);
  png_set_interlace_handling(ctx.png);
  png_read_update_info(ctx.png, ctx.info);
  return true;
}

// rows must hold one pointer per image row, each to at least the updated row size.
bool PngReadRows(PngContext& ctx, png_bytepp rows) {
  if (setjmp(png_jmpbuf(ctx.png))) return false;
  png_read_image(ctx.png, rows);
  // Reading to the end also validates the chunks after the image data, so a file cut off there
  // still fails.
  png_read_end(ctx.png, nullptr);
  return true;
}

[[noreturn]] void ThrowPngError(const std::string& path, const PngContext& ctx) {
  throw ImageError("cannot read PNG '" + path + "': " + ctx.message);
}

// Row r starts r * row_bytes into data; for a 640-wide depth image row_bytes is 1280, so row 2
// starts at byte 2560.
std::vector<png_bytep> RowPointers(std::uint8_t* data, std::size_t row_bytes, int height) {
  std::vector<png_bytep> rows(static_cast<std::size_t>(height));
  for (std::size_t r = 0; r < rows.size(); ++r) rows[r] = data + r * row_bytes;
  return rows;
}

const char* PngColorTypeName(int color_type) {
  switch (color_type) {
    case PNG_COLOR_TYPE_GRAY: return "greyscale";
    case PNG_COLOR_TYPE_GRAY_ALPHA: return "greyscale with alpha";
    case PNG_COLOR_TYPE_PALETTE: return "palette";
    case PNG_COLOR_TYPE_RGB: return "RGB";
    case PNG_COLOR_TYPE_RGB_ALPHA: return "RGB with alpha";
    default: return "unknown";
  }
}

DepthImage ReadDepthPng(const std::string& path, std::FILE* f) {
  PngReader reader;
  PngReadHeader header;
  if (!PngReadInfo(reader.ctx(), f, &header)) ThrowPngError(path, reader.ctx());
  // This is checked before any transform, so other colour types or depths are refused, not
  // converted.
  if (header.color_type != PNG_COLOR_TYPE_GRAY || header.bit_depth != 16) {
    throw ImageError("'" + path + "' is a PNG of " + std::to_string(header.bit_depth) + "-bit " +
                     PngColorTypeName(header.color_type) + "; a depth image must be 16-bit greyscale");
  }
  CheckSize(path, header.width, header.height);
  // The byte swap makes each pair of bytes decoded into the uint16_t buffer read as the PNG's
  // value on this host.
  if (!PngPrepareDepth(reader.ctx(), IsLittleEndianHost())) ThrowPngError(path, reader.ctx());

  // The buffer is allocated only after CheckSize has accepted the header's sides.
  DepthImage image(static_cast<int>(header.width), static_cast<int>(header.height));
  auto* data = reinterpret_cast<std::uint8_t*>(image.pixels.data());
  auto rows = RowPointers(data, static_cast<std::size_t>(image.width) * 2, image.height);
  if (!PngReadRows(reader.ctx(), rows.data())) ThrowPngError(path, reader.ctx());
  return image;
}

ColorImage ReadColorPng(const std::string& path, std::FILE* f) {
  PngReader reader;
  PngReadHeader header;
  if (!PngReadInfo(reader.ctx(), f, &header)) ThrowPngError(path, reader.ctx());
  CheckSize(path, header.width, header.height);
  int channels = 0;
  if (!PngPrepareColor(reader.ctx(), &channels)) ThrowPngError(path, reader.ctx());
  // After PngPrepareColor only 3 (RGB) or 4 (RGBA) can be handled by the copy below.
  if (channels != 3 && channels != 4) {
    throw ImageError("'" + path + "' has an unsupported PNG pixel layout");
  }

  const int w = static_cast<int>(header.width);
  const int h = static_cast<int>(header.height);
  const std::size_t row_bytes = static_cast<std::size_t>(w) * static_cast<std::size_t>(channels);
  // The decoder's own buffer holds channels bytes per pixel; the image is filled from it only
  // after every row has decoded, so a failed read leaves no partial image.
  std::vector<std::uint8_t> decoded(row_bytes * static_cast<std::size_t>(h));
  auto rows = RowPointers(decoded.data(), row_bytes, h);
  if (!PngReadRows(reader.ctx(), rows.data())) ThrowPngError(path, reader.ctx());

  ColorImage image(w, h);
  const std::size_t pixels = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
  for (std::size_t i = 0; i < pixels; ++i) {
    // Keeps the first three bytes of each pixel and drops alpha; with four channels, pixel 2 moves
    // from decoded[8] to rgb[6].
    std::memcpy(&image.rgb[i * 3], &decoded[i * static_cast<std::size_t>(channels)], 3);
  }
  return image;
}

class PngWriter {
 public:
  PngWriter() {
    ctx_.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &ctx_, OnPngError, OnPngWarning);
    if (ctx_.png) ctx_.info = png_create_info_struct(ctx_.png);
    if (!ctx_.png || !ctx_.info) throw std::bad_alloc();
  }
  ~PngWriter() { png_destroy_write_struct(&ctx_.png, &ctx_.info); }
  PngWriter(const PngWriter&) = delete;
  PngWriter& operator=(const PngWriter&) = delete;

  PngContext& ctx() { return ctx_; }

 private:
  PngContext ctx_;
};

struct PngWriteJob {
  std::FILE* file;
  png_uint_32 width;
  png_uint_32 height;
  int bit_depth;
  int color_type;
  bool swap_bytes;
  // One pointer per row, height of them, as built by RowPointers.
  png_bytepp rows;
};

bool PngWrite(PngContext& ctx, const PngWriteJob& job) {
  if (setjmp(png_jmpbuf(ctx.png))) return false;
  ctx.out = job.file;
  // Routing writes through OnPngWrite and OnPngFlush records errno, which libpng's stdio writer
  // would not keep.
  png_set_write_fn(ctx.png, &ctx, OnPngWrite, OnPngFlush);
  png_set_IHDR(ctx.png, ctx.info, job.width, job.height, job.bit_depth, job.color_type,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(ctx.png, ctx.info);
  // The swap is set after png_write_info, so only the pixel rows are swapped, not the header.
  if (job.swap_bytes) png_set_swap(ctx.png);
  png_write_image(ctx.png, job.rows);
  png_write_end(ctx.png, nullptr);
  return true;
}

void WritePng(const std::string& path, int width, int height, int bit_depth, int color_type,
              const std::uint8_t* data, std::size_t row_bytes) {
  CheckSize(path, width, height);
  // libpng takes non-const row pointers also when writing; it does not
  // change the rows.
  auto rows = RowPointers(const_cast<std::uint8_t*>(data), row_bytes, height);
  // A half-written image is worse than none (a later step would take it for
  // a result) and a failed rerun must not cost the previous result: the
  // image goes to a temporary that replaces the file only when complete.
  try {
    // out is declared before writer, so the libpng state is destroyed before the temporary file.
    dorvak_files::AtomicFile out(path);
    PngWriter writer;
    const PngWriteJob job{out.Stream(), static_cast<png_uint_32>(width),
                          static_cast<png_uint_32>(height), bit_depth, color_type,
                          bit_depth == 16 && IsLittleEndianHost(), rows.data()};
    if (!PngWrite(writer.ctx(), job)) {
      // A non-zero write_errno means the system refused the write; it wins over libpng's generic
      // "write failed" text and becomes Error().
      const int error = writer.ctx().write_errno;
      throw ImageError("cannot write PNG '" + path + "': " +
                           (error != 0 ? std::strerror(error) : writer.ctx().message),
                       error);
    }
    // Reached only after png_write_end has succeeded; every throw above skips it.
    out.Commit();
  } catch (const dorvak_files::AtomicFileError& e) {
    // Failures of the temporary file itself become ImageError too, keeping the system's error
    // number.
    throw ImageError(e.what(), e.Error());
  }
}

// ---- libjpeg -----------------------------------------------------------

struct JpegContext {
  jpeg_decompress_struct info{};
  jpeg_error_mgr errors{};
  std::jmp_buf jump{};
  // Written by OnJpegError just before it jumps.
  char message[JMSG_LENGTH_MAX] = {};
  // Filled by OnJpegEmit; ReadColorJpeg checks it only after all rows are decoded.
  char warning[JMSG_LENGTH_MAX] = {};  // the first warning that fails the image
};

// Warnings that say nothing about the pixels; every other warning (premature
// end of the file, corrupt data, bad Huffman codes, ...) means that libjpeg
// made up part of the image.
constexpr int kHarmlessJpegWarnings[] = {JWRN_JFIF_MAJOR, JWRN_ADOBE_XFORM};

bool IsHarmlessJpegWarning(int code) {
  for (int harmless : kHarmlessJpegWarnings) {
    if (code == harmless) return true;
  }
  return false;
}

extern "C" void OnJpegError(j_common_ptr cinfo) {
  auto* ctx = reinterpret_cast<JpegContext*>(cinfo->client_data);
  (*cinfo->err->format_message)(cinfo, ctx->message);
  // Jumps to the setjmp of whichever Jpeg* function is running; libjpeg's default error_exit would
  // exit the program.
  std::longjmp(ctx->jump, 1);
}

// Stops libjpeg printing its messages to stderr.
extern "C" void OnJpegMessage(j_common_ptr) {}

// Level -1 is a warning; higher levels are trace messages.
extern "C" void OnJpegEmit(j_common_ptr cinfo, int level) {
  if (level >= 0 || IsHarmlessJpegWarning(cinfo->err->msg_code)) return;
  auto* ctx = reinterpret_cast<JpegContext*>(cinfo->client_data);
  // Only the first failing warning is formatted; later ones leave it in place.
  if (ctx->warning[0] == '\0') (*cinfo->err->format_message)(cinfo, ctx->warning);
}

bool JpegReadHeader(JpegContext& ctx, std::FILE* f) {
  if (setjmp(ctx.jump)) return false;
  jpeg_stdio_src(&ctx.info, f);
  // TRUE makes a tables-only stream an error, so an image is guaranteed.
  jpeg_read_header(&ctx.info, TRUE);
  return true;
}

// Allocates the decoder's buffers: only after the size has been checked.
bool JpegStart(JpegContext& ctx) {
  if (setjmp(ctx.jump)) return false;
  // Asking for RGB output converts greyscale JPEGs as well; the colour space must be set before
  // decompression starts.
  ctx.info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&ctx.info);
  return true;
}

// Rows land at output_scanline * row_bytes, so data must hold output_height such rows.
bool JpegReadRows(JpegContext& ctx, std::uint8_t* data, std::size_t row_bytes) {
  if (setjmp(ctx.jump)) return false;
  while (ctx.info.output_scanline < ctx.info.output_height) {
    JSAMPROW row = data + static_cast<std::size_t>(ctx.info.output_scanline) * row_bytes;
    jpeg_read_scanlines(&ctx.info, &row, 1);
  }
  // Finishing reads the rest of the stream, so trouble there is also reported as an error or a
  // warning.
  jpeg_finish_decompress(&ctx.info);
  return true;
}

[[noreturn]] void ThrowJpegError(const std::string& path, const JpegContext& ctx) {
  throw ImageError("cannot read JPEG '" + path + "': " + ctx.message);
}

class JpegReader {
 public:
  JpegReader() : ctx_(std::make_unique<JpegContext>()) {
    ctx_->info.err = jpeg_std_error(&ctx_->errors);
    ctx_->errors.error_exit = OnJpegError;
    ctx_->errors.output_message = OnJpegMessage;
    ctx_->errors.emit_message = OnJpegEmit;
    // client_data lets OnJpegError and OnJpegEmit find this context from the cinfo pointer libjpeg
    // passes them.
    ctx_->info.client_data = ctx_.get();
    jpeg_create_decompress(&ctx_->info);
  }
  ~JpegReader() { jpeg_destroy_decompress(&ctx_->info); }
  JpegReader(const JpegReader&) = delete;
  JpegReader& operator=(const JpegReader&) = delete;

  JpegContext& ctx() { return *ctx_; }

 private:
  std::unique_ptr<JpegContext> ctx_;
};

ColorImage ReadColorJpeg(const std::string& path, std::FILE* f) {
  JpegReader reader;
  JpegContext& ctx = reader.ctx();
  if (!JpegReadHeader(ctx, f)) ThrowJpegError(path, ctx);
  CheckSize(path, ctx.info.image_width, ctx.info.image_height);
  if (!JpegStart(ctx)) ThrowJpegError(path, ctx);
  // The dimensions the decoder will produce are checked as well as those in the header, because
  // they size the buffer allocated below.
  CheckSize(path, ctx.info.output_width, ctx.info.output_height);
  if (ctx.info.output_components != 3) {
    throw ImageError("'" + path + "' cannot be decoded to RGB");
  }
  ColorImage image(static_cast<int>(ctx.info.output_width),
                   static_cast<int>(ctx.info.output_height));
  if (!JpegReadRows(ctx, image.rgb.data(), static_cast<std::size_t>(image.width) * 3)) {
    ThrowJpegError(path, ctx);
  }
  // libjpeg fills damaged parts with made-up pixels and carries on, so any non-harmless warning
  // fails the whole image.
  if (ctx.warning[0] != '\0') throw ImageError("cannot read JPEG '" + path + "': " + ctx.warning);
  return image;
}

[[noreturn]] void ThrowRawSizeMismatch(const std::string& path, long long held, ImageSize size) {
  // The expected count is two bytes per pixel; for 640x480 that is 614400.
  const long long expected = 2LL * size.width * size.height;
  throw ImageError("'" + path + "' holds " + std::to_string(held) + " bytes; a raw " + std::to_string(size.width) +
                   "x" + std::to_string(size.height) + " depth image has " + std::to_string(expected));
}

DepthImage ReadDepthRaw(const std::string& path, std::FILE* f, long long file_size, ImageSize size) {
  CheckSize(path, size.width, size.height);
  // The file's size first: a wrong --raw-size must not cost memory.
  if (file_size != 2LL * size.width * size.height) ThrowRawSizeMismatch(path, file_size, size);
  DepthImage image(size.width, size.height);
  const std::size_t count = image.pixels.size();
  // Reading one byte more than needed reveals a file that has grown since its size was taken: n is
  // then count * 2 + 1 and is refused.
  std::vector<unsigned char> bytes(count * 2 + 1);
  const std::size_t n = std::fread(bytes.data(), 1, bytes.size(), f);
  if (n != count * 2) ThrowRawSizeMismatch(path, static_cast<long long>(n), size);
  for (std::size_t i = 0; i < count; ++i) {
    // Low byte first: the bytes 0x34, 0x12 give 0x1234.
    image.pixels[i] = static_cast<std::uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  }
  return image;
}

}  // namespace

DepthImage ReadDepthImage(const std::string& path, const std::optional<ImageSize>& raw_size) {
  long long file_size = 0;
  // file_size comes from the same opened descriptor, so the raw size check applies to the file
  // actually read.
  File f = OpenForReading(path, &file_size);
  switch (SniffKind(f.get())) {
    case FileKind::kPng:
      return ReadDepthPng(path, f.get());
    case FileKind::kJpeg:
      // JPEG is lossy and 8-bit, so it is refused explicitly rather than tried as raw.
      throw ImageError("'" + path + "' is a JPEG; a depth image must be a 16-bit PNG or raw");
    case FileKind::kOther:
      break;
  }
  // Raw data has no signature, so it is read only when the caller gives its size and the file is
  // not a PNG.
  if (!raw_size) {
    throw ImageError("'" + path + "' is not a PNG file (for raw 16-bit depth give its size)");
  }
  return ReadDepthRaw(path, f.get(), file_size, *raw_size);
}

ColorImage ReadColorImage(const std::string& path) {
  File f = OpenForReading(path);
  switch (SniffKind(f.get())) {
    case FileKind::kPng:
      return ReadColorPng(path, f.get());
    case FileKind::kJpeg:
      return ReadColorJpeg(path, f.get());
    case FileKind::kOther:
      break;
  }
  throw ImageError("'" + path + "' is neither a PNG nor a JPEG file");
}

void WriteDepthPng(const std::string& path, const DepthImage& image) {
  // The pixel buffer is handed over as bytes; WritePng's swap on little-endian hosts stores the
  // values big-endian, as PNG requires.
  WritePng(path, image.width, image.height, 16, PNG_COLOR_TYPE_GRAY,
           reinterpret_cast<const std::uint8_t*>(image.pixels.data()),
           static_cast<std::size_t>(image.width) * 2);
}

void WriteColorPng(const std::string& path, const ColorImage& image) {
  WritePng(path, image.width, image.height, 8, PNG_COLOR_TYPE_RGB, image.rgb.data(),
           static_cast<std::size_t>(image.width) * 3);
}

}  // namespace quilm_tools
