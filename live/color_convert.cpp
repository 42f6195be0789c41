/*
 * Converts one colour frame to packed 8-bit RGB. YUYV goes through fixed-point BT.601, RGB24 is
 * copied row by row, and MJPEG is decoded from memory by libjpeg. Each path checks the frame's
 * size, stride and byte count before touching the data, and reports any problem as a LiveError
 * naming the stream and sequence number. The output is resized to width × height × 3 bytes with
 * rows packed without padding.
 */
#include "color_convert.h"

#include <cstdio>
#include <jpeglib.h>
#include <jerror.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace dorvak::live {
namespace {

std::string FrameName(const Frame& frame) {
  return std::string(frame.stream == StreamKind::color ? "colour" : "depth") + " frame " +
         std::to_string(frame.sequence);
}

[[noreturn]] void Refuse(const Frame& frame, const std::string& reason) {
  throw LiveError(FrameName(frame) + ": " + reason);
}

std::uint8_t Clamp(int v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); }

// BT.601 limited range in fixed point (8 fractional bits), the integer form
// of R = 1.164 (Y - 16) + 1.596 (V - 128) and its kin.
void YuvToRgb(int y, int u, int v, std::uint8_t* rgb) {
  // The +128 rounds the later >>8. Worked through: Y 235 with U and V at 128 gives c = 65390, and
  // 65390>>8 = 255, which is white; Y 16 gives c = 128 and then 0, which is black.
  const int c = 298 * (y - 16) + 128;
  const int d = u - 128;
  const int e = v - 128;
  rgb[0] = Clamp((c + 409 * e) >> 8);
  rgb[1] = Clamp((c - 100 * d - 208 * e) >> 8);
  rgb[2] = Clamp((c + 516 * d) >> 8);
}

void PrepareOut(const Frame& frame, RgbImage& out) {
  out.width = frame.width;
  out.height = frame.height;
  // Each output row is width*3 bytes whatever the input stride. Resizing a reused vector keeps its
  // capacity from frame to frame.
  out.rgb.resize(static_cast<std::size_t>(frame.width) * static_cast<std::size_t>(frame.height) * 3);
}

void CheckUncompressed(const Frame& frame, std::size_t bytes_per_pixel) {
  if (frame.width <= 0 || frame.height <= 0) Refuse(frame, "no size");
  const std::size_t row = static_cast<std::size_t>(frame.width) * bytes_per_pixel;
  // A stride of 0 means the rows are packed.
  const std::size_t stride = frame.stride == 0 ? row : frame.stride;
  if (stride < row) Refuse(frame, "rows of " + std::to_string(stride) + " bytes, fewer than its width needs");
  // The last row needs only its own pixels, not a full stride. For example, 640-wide YUYV with a
  // 1536-byte stride and 480 rows needs 1536*479 + 1280 bytes.
  const std::size_t needed = stride * static_cast<std::size_t>(frame.height - 1) + row;
  if (frame.data == nullptr || frame.size < needed) {
    Refuse(frame, std::to_string(frame.size) + " bytes, " + std::to_string(needed) + " needed");
  }
}

std::size_t StrideOf(const Frame& frame, std::size_t bytes_per_pixel) {
  return frame.stride == 0 ? static_cast<std::size_t>(frame.width) * bytes_per_pixel : frame.stride;
}

void ConvertYuyv(const Frame& frame, RgbImage& out) {
  CheckUncompressed(frame, 2);
  // Pixels come in four-byte pairs, so an odd width would leave half a pair.
  if (frame.width % 2 != 0) Refuse(frame, "YUYV needs an even width, got " + std::to_string(frame.width));
  PrepareOut(frame, out);
  const std::size_t stride = StrideOf(frame, 2);
  for (int v = 0; v < frame.height; ++v) {
    const std::uint8_t* in = frame.data + stride * static_cast<std::size_t>(v);
    std::uint8_t* px = out.rgb.data() + static_cast<std::size_t>(v) * static_cast<std::size_t>(frame.width) * 3;
    // Y0 U Y1 V: two pixels that share U and V.
    for (int u = 0; u < frame.width; u += 2, in += 4, px += 6) {
      // in[1] is U and in[3] is V, and both pixels of the pair use them.
      YuvToRgb(in[0], in[1], in[3], px);
      YuvToRgb(in[2], in[1], in[3], px + 3);
    }
  }
}

void CopyRgb(const Frame& frame, RgbImage& out) {
  CheckUncompressed(frame, 3);
  PrepareOut(frame, out);
  const std::size_t stride = StrideOf(frame, 3);
  const std::size_t row = static_cast<std::size_t>(frame.width) * 3;
  for (int v = 0; v < frame.height; ++v) {
    // Copies only width*3 bytes per row, which drops any stride padding.
    std::memcpy(out.rgb.data() + row * static_cast<std::size_t>(v), frame.data + stride * static_cast<std::size_t>(v),
                row);
  }
}

// libjpeg reports errors through a callback that must not return.
struct JpegDecoder {
  jpeg_decompress_struct info{};
  jpeg_error_mgr errors{};
  // The jump target that OnLiveJpegError returns to inside DecodeJpeg.
  std::jmp_buf jump{};
  // Holds the text of the first error or damaging warning, for the LiveError.
  char message[JMSG_LENGTH_MAX] = {};
  bool damaged = false;  // a warning: libjpeg made up part of the image
};

extern "C" void OnLiveJpegError(j_common_ptr cinfo) {
  // ConvertMjpeg sets client_data to the JpegDecoder.
  auto* d = static_cast<JpegDecoder*>(cinfo->client_data);
  (*cinfo->err->format_message)(cinfo, d->message);
  // Never returns to libjpeg; it jumps back to the setjmp in DecodeJpeg, which then returns false.
  std::longjmp(d->jump, 1);
}

extern "C" void OnLiveJpegEmit(j_common_ptr cinfo, int level) {
  auto* d = static_cast<JpegDecoder*>(cinfo->client_data);
  // Level -1 is a warning; the two that say nothing about the pixels pass.
  if (level >= 0 || cinfo->err->msg_code == JWRN_JFIF_MAJOR || cinfo->err->msg_code == JWRN_ADOBE_XFORM) return;
  // Only the first damaging warning's text is kept.
  if (!d->damaged) (*cinfo->err->format_message)(cinfo, d->message);
  d->damaged = true;
}

// Left empty so that libjpeg prints nothing to stderr.
extern "C" void OnLiveJpegOutput(j_common_ptr) {}

// Decodes into out; false with d.message set on failure. No C++ object with
// a destructor lives between setjmp and a longjmp.
bool DecodeJpeg(JpegDecoder& d, const Frame& frame, RgbImage& out) {
  // setjmp returns nonzero only when OnLiveJpegError has jumped back, with the message already
  // formatted.
  if (setjmp(d.jump)) return false;
  jpeg_mem_src(&d.info, frame.data, static_cast<unsigned long>(frame.size));
  jpeg_read_header(&d.info, TRUE);
  // The JPEG must match the stream's size exactly, because out was sized from the frame and the
  // scanlines are written straight into it.
  if (static_cast<int>(d.info.image_width) != frame.width || static_cast<int>(d.info.image_height) != frame.height) {
    std::snprintf(d.message, sizeof d.message, "JPEG of %ux%u, not the stream's %dx%d", d.info.image_width,
                  d.info.image_height, frame.width, frame.height);
    return false;
  }
  d.info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&d.info);
  if (d.info.output_components != 3) {
    std::snprintf(d.message, sizeof d.message, "JPEG does not decode to RGB");
    return false;
  }
  const std::size_t row_bytes = static_cast<std::size_t>(frame.width) * 3;
  while (d.info.output_scanline < d.info.output_height) {
    // Each scanline lands at its own row offset in out, and jpeg_read_scanlines advances
    // output_scanline.
    JSAMPROW row = out.rgb.data() + static_cast<std::size_t>(d.info.output_scanline) * row_bytes;
    jpeg_read_scanlines(&d.info, &row, 1);
  }
  jpeg_finish_decompress(&d.info);
  return true;
}

void ConvertMjpeg(const Frame& frame, RgbImage& out) {
  if (frame.data == nullptr || frame.size == 0) Refuse(frame, "empty JPEG");
  if (frame.width <= 0 || frame.height <= 0) Refuse(frame, "no size");
  PrepareOut(frame, out);
  auto d = std::make_unique<JpegDecoder>();
  d->info.err = jpeg_std_error(&d->errors);
  d->errors.error_exit = OnLiveJpegError;
  d->errors.emit_message = OnLiveJpegEmit;
  d->errors.output_message = OnLiveJpegOutput;
  // The callbacks find the decoder through client_data.
  d->info.client_data = d.get();
  jpeg_create_decompress(&d->info);
  const bool ok = DecodeJpeg(*d, frame, out);
  // Runs after every return of DecodeJpeg, so the decoder is freed before Refuse throws.
  jpeg_destroy_decompress(&d->info);
  // A warning that altered pixels fails the frame too, even though decoding ran to the end.
  if (!ok || d->damaged) Refuse(frame, std::string("cannot decode JPEG: ") + d->message);
}

}  // namespace

bool IsColorFormat(PixelFormat format) {
  // These are the three formats ConvertToRgb converts.
  return format == PixelFormat::yuyv || format == PixelFormat::mjpeg || format == PixelFormat::rgb24;
}

void ConvertToRgb(const Frame& frame, RgbImage& out) {
  switch (frame.format) {
    case PixelFormat::yuyv: return ConvertYuyv(frame, out);
    case PixelFormat::mjpeg: return ConvertMjpeg(frame, out);
    case PixelFormat::rgb24: return CopyRgb(frame, out);
    case PixelFormat::z16:
    case PixelFormat::y16: break;
  }
  // Depth formats, and any value the switch does not list, end here.
  Refuse(frame, "not a colour format");
}

}  // namespace dorvak::live
