/*
 * Registers depth onto the colour camera's grid, or colour onto the depth grid, as a GstAggregator
 * with two sink pads and one source pad. Each aggregate call views the head of each pad, asks
 * NextPairStep what to do, and then drops, holds aside, waits or produces until a step ends the
 * call. A head is held aside when the rule needs to see the buffer behind it. For a produced pair,
 * both buffers are checked against their caps and copied to unpadded rows where needed. They then
 * go to the registration library, whose result lands in a pooled buffer timed at the depth
 * buffer's running time. Settings are copied under the object lock for each use, held buffers are
 * shared with flush-stop under their own mutex, and start must load the calibration before any
 * frame can be registered.
 */
#include "register_element.h"

#include <gst/video/video.h>

#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "calibration_files.h"
#include "frame_pairing.h"
#include "live/pairing.h"
#include "quilm_registration.h"

// The element's own debug category; the GST_DEBUG_OBJECT and GST_INFO_OBJECT calls below log to it
// through GST_CAT_DEFAULT.
GST_DEBUG_CATEGORY_STATIC(dorvak_register_debug);
#define GST_CAT_DEFAULT dorvak_register_debug

namespace {

// The live path's tolerance (10 ms): below half a frame period at 30
// frames per second, so two frames of one stream never both lie within it
// of one frame of the other.
constexpr guint64 kDefaultPairTolerance = static_cast<guint64>(dorvak::live::PairingRule{}.tolerance_ns);
// Larger images are refused before any memory is spent on them.
constexpr int kMaxSide = 8192;

// Its values are also the GEnum values that OutputType registers, so the property's integer casts
// straight back to it.
enum class Output { kDepth, kColor };

// The property values. min_depth 0 and max_depth FLT_MAX keep every depth, and depth_unit is used
// only where the depth caps carry no depth-unit field.
struct Settings {
  std::string calibration;
  QuilmFill fill = QuilmFill::kNone;
  bool distortion = false;
  float min_depth = 0.0f;
  float max_depth = FLT_MAX;
  float depth_unit = 1.0f;
  float depth_jump = QuilmRegistration::kDefaultDepthJump;
  bool visibility_test = false;
  Output output = Output::kDepth;
  guint64 pair_tolerance = kDefaultPairTolerance;
};

// The two sink pads, as indices of the element's per-stream arrays.
enum Stream : int { kDepthStream = 0, kColorStream = 1 };
// Indexed by Stream. The same strings name the sink pads and their templates, which
// dorvak_register_init looks up by these names.
constexpr const char* kStreamName[] = {"depth", "color"};

// What a pad's caps say about its buffers.
struct PadFormat {
  // Filled by gst_video_info_from_caps; its width, height, strides and size drive every mapping
  // and size check below.
  GstVideoInfo info{};
  // Absent when the depth caps have no depth-unit field, and never set for colour caps.
  std::optional<float> depth_unit;  // depth: millimetres per value, from the caps
};

// A buffer taken off a pad's queue, with what was known when it was taken.
struct Taken {
  // One reference owned by whoever holds the Taken. Taken has no destructor, so a copy shares the
  // pointer, and exactly one copy must be released.
  GstBuffer* buffer = nullptr;
  // A snapshot of the pad's format when the buffer was taken, so a later caps event does not
  // change how this buffer is read.
  PadFormat format;
  // Running time in its pad's segment. The output is timed from the depth buffer's value.
  std::int64_t running_time = 0;
};

// Safe to call twice: the pointer is cleared, so a second call does nothing.
void Release(Taken& taken) {
  if (taken.buffer) gst_buffer_unref(taken.buffer);
  taken.buffer = nullptr;
}

// A Taken that releases its buffer on every path out of a frame.
struct TakenGuard {
  // Starts owning the buffer when built from TakeHead's result; an empty Taken (nullptr buffer)
  // releases nothing.
  Taken taken;
  // Covers the early returns of ProducePair, including the one taken when only one pad had a
  // buffer.
  ~TakenGuard() { Release(taken); }
};

// Lives from dorvak_register_init to Finalize. Its fields are touched by the property setters, the
// aggregating thread and the sink pads' threads, each as noted.
struct State {
  Settings settings;  // under the element's object lock
  // Created and added in dorvak_register_init. The element owns them as its pads, so State does
  // not unref them.
  GstAggregatorPad* pad[2] = {nullptr, nullptr};
  // Cleared by stop, so UpdateSrcCaps waits for fresh caps on both pads after a restart.
  std::optional<PadFormat> format[2];  // set by caps events, on the aggregating thread
  // The head of a pad taken off its queue so that the buffer behind it can
  // be seen; flush-stop on the pad's own thread clears it.
  std::mutex held_mutex;
  // A held head owns its buffer. Flush, stop and Finalize release it; Aggregate passes it on to
  // TakeHead.
  Taken held[2];
  // Set by Start only after the calibration loads; Aggregate returns GST_FLOW_FLUSHING while it is
  // null.
  std::unique_ptr<QuilmRegistration> registration;  // between start and stop
  // {0, 0} means no size yet, so the first frame discards no tables.
  std::pair<int, int> depth_size{0, 0};             // the resolution prepared last
  // Rows without padding for the library, where a buffer's rows are padded.
  std::vector<std::uint8_t> depth_rows, color_rows, out_rows;
  // Output buffers, reused from frame to frame (a fresh allocation of a
  // frame's size costs its page faults on every frame); aggregating thread.
  GstBufferPool* pool = nullptr;
  // The caps the pool was configured for. AcquireOutput compares against them to decide whether
  // the pool must be rebuilt.
  GstCaps* pool_caps = nullptr;
  // Atomic because GetProperty reads the counters from application threads while the aggregating
  // thread increments them.
  std::atomic<guint64> paired{0};
  std::atomic<guint64> dropped[2] = {{0}, {0}};
};

}  // namespace

// The instance struct. The C++ state sits behind a pointer, since GObject allocates and zeroes the
// instance without running C++ constructors.
struct _DorvakRegister {
  GstAggregator parent;
  State* state;
};

// Defines dorvak_register_get_type and dorvak_register_parent_class, which SinkEvent and Finalize
// use to chain up.
G_DEFINE_TYPE(DorvakRegister, dorvak_register, GST_TYPE_AGGREGATOR)
GST_ELEMENT_REGISTER_DEFINE(dorvakregister, "dorvakregister", GST_RANK_NONE, DORVAK_TYPE_REGISTER)

namespace {

// GObject reserves property id 0, so the ids start at 1. The last three are the read-only
// counters.
enum Property {
  kPropCalibration = 1,
  kPropFill,
  kPropDistortion,
  kPropMinDepth,
  kPropMaxDepth,
  kPropDepthUnit,
  kPropDepthJump,
  kPropVisibilityTest,
  kPropOutput,
  kPropPairTolerance,
  kPropPaired,
  kPropDroppedDepth,
  kPropDroppedColor,
};

// ---- enumerations shown by gst-inspect-1.0 ---------------------------------

GType FillType() {
  // Registered once per process. g_once_init_enter/leave let concurrent first callers agree on one
  // GType.
  static GType type = 0;
  static const GEnumValue values[] = {
      {static_cast<gint>(QuilmFill::kNone), "Each depth point on the one colour pixel it lands on", "none"},
      {static_cast<gint>(QuilmFill::kGap), "Each point on a 2x2 block, the nearer point winning", "gap"},
      {static_cast<gint>(QuilmFill::kSurface), "The depth image drawn as a surface: no holes, edges kept",
       "surface"},
      {0, nullptr, nullptr}};
  // The array ends with a zeroed entry, which g_enum_register_static needs as the end marker.
  if (g_once_init_enter(&type)) g_once_init_leave(&type, g_enum_register_static("DorvakRegisterFill", values));
  return type;
}

// Registered once in the same way as FillType; the values' integers are the Output enumerators.
GType OutputType() {
  static GType type = 0;
  static const GEnumValue values[] = {
      {static_cast<gint>(Output::kDepth), "Registered depth at the colour image's size (GRAY16_LE)", "depth"},
      {static_cast<gint>(Output::kColor), "The colour image on the depth grid (RGB)", "color"},
      {0, nullptr, nullptr}};
  if (g_once_init_enter(&type)) g_once_init_leave(&type, g_enum_register_static("DorvakRegisterOutput", values));
  return type;
}

// ---- pad templates ----------------------------------------------------------

#define DORVAK_SIZES "width = (int) [ 1, 8192 ], height = (int) [ 1, 8192 ], framerate = (fraction) [ 0/1, MAX ]"

// Sink caps name one fixed format each, so negotiation never offers the depth pad anything but
// GRAY16_LE or the colour pad anything but RGB.
GstStaticPadTemplate depth_template = GST_STATIC_PAD_TEMPLATE(
    "depth", GST_PAD_SINK, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("video/x-raw, format = (string) GRAY16_LE, " DORVAK_SIZES));
// Only packed RGB is taken: RegisterPair passes 3 as the bytes per colour pixel.
GstStaticPadTemplate color_template = GST_STATIC_PAD_TEMPLATE(
    "color", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS("video/x-raw, format = (string) RGB, " DORVAK_SIZES));
// The source carries GRAY16_LE for registered depth or RGB for colour on the depth grid, depending
// on the output property.
GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("video/x-raw, format = (string) { GRAY16_LE, RGB }, " DORVAK_SIZES));

// The state pointer is null only after Finalize, so every caller runs on a live element.
State& StateOf(gpointer element) { return *DORVAK_REGISTER(element)->state; }

// A whole copy taken under the object lock, so one frame sees one consistent set of settings even
// while a property is being changed.
Settings CopySettings(DorvakRegister* self) {
  GST_OBJECT_LOCK(self);
  Settings copy = self->state->settings;
  GST_OBJECT_UNLOCK(self);
  return copy;
}

// ---- caps -------------------------------------------------------------------

// The format of a pad's caps, or the reason the element cannot take them.
std::optional<PadFormat> ParseCaps(Stream stream, GstCaps* caps, std::string& reason) {
  // Rejections leave `reason` set for SinkEvent's error message. On success only depth caps can
  // add a depth unit.
  PadFormat format;
  if (!gst_video_info_from_caps(&format.info, caps)) {
    reason = "cannot read the caps";
    return std::nullopt;
  }
  // Only progressive frames are taken, since the row copies below treat plane 0 as one frame of
  // consecutive rows.
  if (GST_VIDEO_INFO_IS_INTERLACED(&format.info)) {
    reason = "interlaced frames are not taken";
    return std::nullopt;
  }
  // The 8192 limit repeats the templates' width and height range, so oversized caps are refused
  // before any buffer is mapped or allocated.
  if (GST_VIDEO_INFO_WIDTH(&format.info) > kMaxSide || GST_VIDEO_INFO_HEIGHT(&format.info) > kMaxSide) {
    reason = "frames larger than 8192 pixels on a side are not taken";
    return std::nullopt;
  }
  // Only the first structure is read, since fixed caps from a caps event carry one. Colour caps
  // are never searched for the field.
  const GValue* field =
      stream == kDepthStream ? gst_structure_get_value(gst_caps_get_structure(caps, 0), "depth-unit") : nullptr;
  if (field) {
    // A whole number of millimetres may come as an integer field.
    const bool number = G_VALUE_HOLDS_DOUBLE(field) || G_VALUE_HOLDS_INT(field);
    // An integer field is widened, so depth-unit=(int)1 yields 1.0. Any other type yields 0.0 and
    // is rejected below through `number`.
    const gdouble unit = G_VALUE_HOLDS_DOUBLE(field) ? g_value_get_double(field)
                         : G_VALUE_HOLDS_INT(field)  ? g_value_get_int(field)
                                                     : 0.0;
    // !(unit > 0.0) also rejects NaN. The FLT_MAX bound keeps the cast to float finite: 1e300
    // passes isfinite but would not fit a float.
    if (!number || !(unit > 0.0) || !std::isfinite(unit) || unit > FLT_MAX) {
      reason = "depth-unit must be a positive number of millimetres";
      return std::nullopt;
    }
    format.depth_unit = static_cast<float>(unit);
  }
  return format;
}

// The source pad's caps for a pair of the given formats.
GstCaps* OutputCaps(Output output, const PadFormat& depth, const PadFormat& color) {
  // Width and height come from the other stream for each output. Depth 640x480 with colour
  // 1280x720 gives GRAY16_LE 1280x720 for depth output, and RGB 640x480 for colour output.
  GstVideoInfo info;
  gst_video_info_init(&info);
  if (output == Output::kDepth) {
    gst_video_info_set_format(&info, GST_VIDEO_FORMAT_GRAY16_LE, GST_VIDEO_INFO_WIDTH(&color.info),
                              GST_VIDEO_INFO_HEIGHT(&color.info));
  } else {
    gst_video_info_set_format(&info, GST_VIDEO_FORMAT_RGB, GST_VIDEO_INFO_WIDTH(&depth.info),
                              GST_VIDEO_INFO_HEIGHT(&depth.info));
  }
  // The frame rate follows the depth stream, as do the output timestamps in ProducePair.
  GST_VIDEO_INFO_FPS_N(&info) = GST_VIDEO_INFO_FPS_N(&depth.info);
  GST_VIDEO_INFO_FPS_D(&info) = GST_VIDEO_INFO_FPS_D(&depth.info);
  GstCaps* caps = gst_video_info_to_caps(&info);
  // Registered depth keeps the unit of the depth it came from.
  if (output == Output::kDepth && depth.depth_unit) {
    gst_caps_set_simple(caps, "depth-unit", G_TYPE_DOUBLE, static_cast<gdouble>(*depth.depth_unit), nullptr);
  }
  return caps;
}

GstFlowReturn UpdateSrcCaps(GstAggregator* agg, GstCaps* downstream, GstCaps** result) {
  // Called by the aggregator after a reconfigure, which caps events and the output property mark.
  State& s = StateOf(agg);
  // Until both pads have had caps there is nothing to describe, so the aggregator is told to wait
  // for more data.
  if (!s.format[kDepthStream] || !s.format[kColorStream]) return GST_AGGREGATOR_FLOW_NEED_DATA;
  GstCaps* caps = OutputCaps(CopySettings(DORVAK_REGISTER(agg)).output, *s.format[kDepthStream],
                             *s.format[kColorStream]);
  // The element offers one fixed caps and does not adapt to downstream. A downstream that cannot
  // take it fails negotiation.
  if (!gst_caps_can_intersect(caps, downstream)) {
    gst_caps_unref(caps);
    return GST_FLOW_NOT_NEGOTIATED;
  }
  *result = caps;
  return GST_FLOW_OK;
}

// Sets the source pad's caps to those of this pair, when they differ.
void EnsureSrcCaps(GstAggregator* agg, GstCaps* wanted) {
  // gst_aggregator_set_src_caps is skipped when the caps are unchanged, so a new caps event is not
  // sent downstream for every pair.
  GstCaps* current = gst_pad_get_current_caps(agg->srcpad);
  const bool same = current && gst_caps_is_equal(current, wanted);
  if (current) gst_caps_unref(current);
  if (!same) gst_aggregator_set_src_caps(agg, wanted);
}

// ---- buffers on the pads ----------------------------------------------------

// Running time of a buffer in its pad's segment; nullopt when the buffer
// lies outside the segment.
std::optional<std::int64_t> RunningTime(GstAggregatorPad* pad, GstBuffer* buffer) {
  // The segment is read under the pad's object lock because segment events on the pad's own thread
  // update it.
  GST_OBJECT_LOCK(pad);
  const guint64 rt = gst_segment_to_running_time(&pad->segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buffer));
  GST_OBJECT_UNLOCK(pad);
  // A PTS before the segment start, for instance, gives an invalid running time, which becomes
  // nullopt.
  if (!GST_CLOCK_TIME_IS_VALID(rt)) return std::nullopt;
  return static_cast<std::int64_t>(rt);
}

// The counter feeds the dropped-depth or dropped-color property; the reason goes only to the debug
// log.
void CountDrop(DorvakRegister* self, Stream stream, const char* why) {
  ++self->state->dropped[stream];
  GST_DEBUG_OBJECT(self, "%s buffer dropped: %s", kStreamName[stream], why);
}

// What a pad shows the pairing rule. False after an element error; `retry`
// when a buffer outside its segment was dropped and the view must be taken
// again.
bool ViewPad(DorvakRegister* self, Stream stream, dorvak_gst::PadView& view, bool& retry) {
  // `retry` is only ever set here, never cleared: the caller starts each round with it false.
  State& s = *self->state;
  GstAggregatorPad* pad = s.pad[stream];
  view = {};
  // Read before the lock is taken; the held-buffer branch below adjusts it.
  view.ended = gst_aggregator_pad_is_eos(pad);
  std::lock_guard<std::mutex> lock(s.held_mutex);
  // Without a held buffer the queue's first buffer is the head. With one, the queue's first buffer
  // is the one behind the head. Exactly one of the two peeks runs.
  GstBuffer* first = s.held[stream].buffer ? nullptr : gst_aggregator_pad_peek_buffer(pad);
  GstBuffer* next = s.held[stream].buffer ? gst_aggregator_pad_peek_buffer(pad) : nullptr;
  GstBuffer* to_check = first ? first : next;
  // Pairing needs timestamps, so a buffer without PTS stops the stream with an element error
  // instead of being dropped.
  if (to_check && !GST_BUFFER_PTS_IS_VALID(to_check)) {
    gst_buffer_unref(to_check);
    GST_ELEMENT_ERROR(self, STREAM, FORMAT,
                      ("A %s buffer has no timestamp: depth and colour are paired by time.", kStreamName[stream]),
                      ("Give the source timestamps (appsrc: do-timestamp=true or buffers with PTS)."));
    return false;
  }
  std::optional<std::int64_t> time = to_check ? RunningTime(pad, to_check) : std::nullopt;
  // The peeked buffer is still the queue's first, so popping it drops that same buffer. The caller
  // then views both pads again from the start.
  if (to_check && !time) {
    gst_buffer_unref(to_check);
    gst_buffer_unref(gst_aggregator_pad_pop_buffer(pad));
    CountDrop(self, stream, "outside its segment");
    retry = true;
    return true;
  }
  if (s.held[stream].buffer) {
    // The held head's running time was computed when it was taken, so it is not recomputed against
    // a segment that may have changed since.
    view.head = s.held[stream].running_time;
    view.looked_ahead = true;
    view.next = time;
    // The held head is not on the pad's queue any more.
    view.ended = view.ended && !next;
  } else {
    // Null when the queue is empty, which NextPairStep reads as waiting or, with ended, as an
    // ended stream.
    view.head = time;
  }
  // Peeks return a reference of their own, released once the time has been read.
  if (to_check) gst_buffer_unref(to_check);
  return true;
}

// Takes a pad's head: the held buffer, or the first on its queue.
Taken TakeHead(DorvakRegister* self, Stream stream) {
  // Takes the held head first, because once a head is held the queue's first buffer is the one
  // behind it.
  State& s = *self->state;
  std::lock_guard<std::mutex> lock(s.held_mutex);
  Taken taken;
  // Swapping leaves the held slot empty, so the buffer is owned only by the returned Taken.
  std::swap(taken, s.held[stream]);
  if (taken.buffer) return taken;
  taken.buffer = gst_aggregator_pad_pop_buffer(s.pad[stream]);
  if (taken.buffer) {
    // ViewPad saw this buffer's running time as valid just before, so the fallback to 0 is not
    // taken on the path from Aggregate.
    taken.format = s.format[stream].value_or(PadFormat{});
    taken.running_time = RunningTime(s.pad[stream], taken.buffer).value_or(0);
  }
  return taken;
}

// Called from flush-stop on a pad's thread and from Flush and Stop, hence the mutex shared with
// ViewPad and TakeHead.
void ClearHeld(State& s, int stream) {
  std::lock_guard<std::mutex> lock(s.held_mutex);
  Release(s.held[stream]);
}

// ---- one frame --------------------------------------------------------------

void DropPool(State& s) {
  // The pool is deactivated before its last reference goes, which frees the buffers it still
  // holds.
  if (s.pool) {
    gst_buffer_pool_set_active(s.pool, FALSE);
    gst_object_unref(s.pool);
  }
  if (s.pool_caps) gst_caps_unref(s.pool_caps);
  s.pool = nullptr;
  s.pool_caps = nullptr;
}

// An output buffer for `caps` from the element's pool, which follows the
// caps; nullptr when the pool cannot give one.
GstBuffer* AcquireOutput(State& s, GstCaps* caps, const GstVideoInfo& info) {
  // gst_caps_is_equal compares contents, so the pool is rebuilt only when the output format or
  // size really changes.
  if (!s.pool || !gst_caps_is_equal(caps, s.pool_caps)) {
    DropPool(s);
    s.pool = gst_video_buffer_pool_new();
    GstStructure* config = gst_buffer_pool_get_config(s.pool);
    // Each buffer has the size of one output frame from `info`. At least 2 buffers are kept and
    // the maximum is 0, which means no upper limit.
    gst_buffer_pool_config_set_params(config, caps, static_cast<guint>(GST_VIDEO_INFO_SIZE(&info)), 2, 0);
    // A pool that fails to configure or activate is dropped at once, so the next call tries a
    // fresh one.
    if (!gst_buffer_pool_set_config(s.pool, config) || !gst_buffer_pool_set_active(s.pool, TRUE)) {
      DropPool(s);
      return nullptr;
    }
    s.pool_caps = gst_caps_ref(caps);
  }
  GstBuffer* buffer = nullptr;
  // Blocks only while the pool is active and has no free buffer; a flushing or failed pool gives
  // nullptr.
  return gst_buffer_pool_acquire_buffer(s.pool, &buffer, nullptr) == GST_FLOW_OK ? buffer : nullptr;
}

// A frame's pixels as the library takes them: rows without padding, at an
// address aligned for its samples. Mapped in place when the buffer is laid
// out so, copied into `rows` otherwise.
class PlainPixels {
 public:
  // On a failed map `pixels_` stays null and get() reports the failure. The destructor unmaps only
  // what was mapped.
  PlainPixels(GstBuffer* buffer, const GstVideoInfo& info, std::vector<std::uint8_t>& rows) {
    mapped_ = gst_video_frame_map(&frame_, &info, buffer, GST_MAP_READ);
    if (!mapped_) return;
    // The packed row size: 640 GRAY16 pixels give 640*2 = 1280 bytes, which equals the usual
    // stride, so the frame is used in place.
    const gsize row = static_cast<gsize>(GST_VIDEO_INFO_WIDTH(&info)) * GST_VIDEO_INFO_COMP_PSTRIDE(&info, 0);
    const gint height = GST_VIDEO_INFO_HEIGHT(&info);
    const auto* data = static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame_, 0));
    const auto stride = static_cast<gsize>(GST_VIDEO_FRAME_PLANE_STRIDE(&frame_, 0));
    // RGB 641 wide has 1923-byte rows but a 1924-byte stride, since GStreamer's default RGB stride
    // is rounded to 4 bytes, so it is copied. The alignment test applies to both streams.
    if (stride == row && reinterpret_cast<std::uintptr_t>(data) % alignof(std::uint16_t) == 0) {
      pixels_ = data;
      return;
    }
    // The copy reuses the state's vector, so its capacity carries over from frame to frame.
    rows.resize(row * static_cast<gsize>(height));
    for (gint y = 0; y < height; ++y) std::memcpy(rows.data() + row * static_cast<gsize>(y), data + stride * static_cast<gsize>(y), row);
    pixels_ = rows.data();
  }
  ~PlainPixels() {
    if (mapped_) gst_video_frame_unmap(&frame_);
  }
  PlainPixels(const PlainPixels&) = delete;
  PlainPixels& operator=(const PlainPixels&) = delete;
  // Null whenever the map failed, whatever `pixels_` holds.
  const std::uint8_t* get() const { return mapped_ ? pixels_ : nullptr; }

 private:
  // Stays mapped for the object's lifetime, because a pointer into the mapping may be handed out
  // by get().
  GstVideoFrame frame_{};
  bool mapped_ = false;
  const std::uint8_t* pixels_ = nullptr;
};

// A buffer whose size is not the one its caps give (and that carries no
// video meta describing another layout) belongs to another frame size.
bool CheckBufferSize(DorvakRegister* self, Stream stream, const Taken& taken) {
  // The size check protects the row copies, which trust the caps' width, height and stride.
  const gsize size = gst_buffer_get_size(taken.buffer);
  const gsize expected = GST_VIDEO_INFO_SIZE(&taken.format.info);
  // A buffer with video meta may use other strides and offsets. gst_video_frame_map follows the
  // meta, so only its mapping is checked, later in RegisterPair.
  if (gst_buffer_get_video_meta(taken.buffer) || size == expected) return true;
  GST_ELEMENT_ERROR(self, STREAM, FORMAT,
                    ("A %s buffer of %" G_GSIZE_FORMAT " bytes does not match its caps: %dx%d %s needs %" G_GSIZE_FORMAT
                     " bytes.",
                     kStreamName[stream], size, GST_VIDEO_INFO_WIDTH(&taken.format.info),
                     GST_VIDEO_INFO_HEIGHT(&taken.format.info), GST_VIDEO_INFO_NAME(&taken.format.info), expected),
                    (nullptr));
  return false;
}

// Pushes the settings copy to the library on every pair, so property changes made while playing
// take effect at the next frame.
bool ApplySettings(DorvakRegister* self, const Settings& settings, const PadFormat& depth) {
  State& s = *self->state;
  QuilmRegistration& reg = *s.registration;
  // A false return is reported as min-depth not below max-depth and stops the stream. For example,
  // min 500 and max 400 fails.
  if (!reg.SetDepthRange(settings.min_depth, settings.max_depth)) {
    GST_ELEMENT_ERROR(self, LIBRARY, SETTINGS,
                      ("min-depth (%g mm) must be below max-depth (%g mm).", static_cast<double>(settings.min_depth),
                       static_cast<double>(settings.max_depth)),
                      (nullptr));
    return false;
  }
  reg.EnableDistortion(settings.distortion);
  reg.SetFill(settings.fill);
  reg.SetDepthJump(settings.depth_jump);
  // The caps' unit wins over the property: caps with depth-unit=0.125 override depth-unit=1.
  reg.SetDepthUnit(depth.depth_unit.value_or(settings.depth_unit));
  // A new depth size: the old size's tables are not needed any more (the
  // library prepares the new size on its first frame).
  const std::pair<int, int> size{GST_VIDEO_INFO_WIDTH(&depth.info), GST_VIDEO_INFO_HEIGHT(&depth.info)};
  // Compared with the size prepared last, so a caps change on the depth pad frees the previous
  // size's tables once.
  if (s.depth_size != size) {
    if (s.depth_size.first) reg.DiscardDepthResolution(s.depth_size.first, s.depth_size.second);
    s.depth_size = size;
  }
  return true;
}

// Runs `compute` on output memory laid out as the library writes it: the
// buffer's own when its rows are not padded, `rows` copied into it
// otherwise. False when the library refused.
template <typename Compute>
bool WriteOutput(GstBuffer* out, const GstVideoInfo& info, std::vector<std::uint8_t>& rows, Compute&& compute) {
  // The frame is mapped for writing and always unmapped before returning once the map succeeded.
  GstVideoFrame frame;
  if (!gst_video_frame_map(&frame, &info, out, GST_MAP_WRITE)) return false;
  const gsize row = static_cast<gsize>(GST_VIDEO_INFO_WIDTH(&info)) * GST_VIDEO_INFO_COMP_PSTRIDE(&info, 0);
  const auto stride = static_cast<gsize>(GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0));
  auto* data = static_cast<std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
  bool ok;
  // Unpadded output rows are written straight into the buffer; padded rows go through `rows` and
  // are copied one by one.
  if (stride == row) {
    ok = compute(data);
  } else {
    rows.resize(row * static_cast<gsize>(GST_VIDEO_INFO_HEIGHT(&info)));
    ok = compute(rows.data());
    // Rows are copied only after the library succeeded, so a refused frame does not fill the
    // buffer.
    for (gint y = 0; ok && y < GST_VIDEO_INFO_HEIGHT(&info); ++y) {
      std::memcpy(data + stride * static_cast<gsize>(y), rows.data() + row * static_cast<gsize>(y), row);
    }
  }
  gst_video_frame_unmap(&frame);
  return ok;
}

// The output buffer of one pair, or nullptr after an element error.
GstBuffer* RegisterPair(DorvakRegister* self, const Settings& settings, const Taken& depth, const Taken& color,
                        GstCaps* out_caps, const GstVideoInfo& out_info) {
  // Checks come before any mapping or allocation, and each failure posts its own element error
  // before nullptr is returned.
  State& s = *self->state;
  if (!CheckBufferSize(self, kDepthStream, depth) || !CheckBufferSize(self, kColorStream, color)) return nullptr;
  if (!ApplySettings(self, settings, depth.format)) return nullptr;
  // Widths and heights come from the caps snapshot taken with each buffer, not from the pads'
  // current formats.
  const int dw = GST_VIDEO_INFO_WIDTH(&depth.format.info), dh = GST_VIDEO_INFO_HEIGHT(&depth.format.info);
  const int cw = GST_VIDEO_INFO_WIDTH(&color.format.info), ch = GST_VIDEO_INFO_HEIGHT(&color.format.info);

  PlainPixels depth_pixels(depth.buffer, depth.format.info, s.depth_rows);
  // Registered depth needs only the colour image's size, not its pixels.
  std::optional<PlainPixels> color_pixels;
  // std::optional delays construction, so the colour buffer is mapped only when its pixels are
  // used.
  if (settings.output == Output::kColor) color_pixels.emplace(color.buffer, color.format.info, s.color_rows);
  // The message names the colour buffer only when depth mapped; a depth map failure is reported
  // first.
  if (!depth_pixels.get() || (color_pixels && !color_pixels->get())) {
    GST_ELEMENT_ERROR(self, STREAM, FORMAT, ("Cannot map a %s buffer as its caps describe it.",
                                             depth_pixels.get() ? "color" : "depth"),
                      (nullptr));
    return nullptr;
  }
  // PlainPixels guarantees 2-byte alignment, so this cast reads whole uint16 samples.
  const auto* depth_data = reinterpret_cast<const std::uint16_t*>(depth_pixels.get());

  // Pool buffers match the output caps' size, so `target` covers out_info's full frame in
  // WriteOutput.
  GstBuffer* out = AcquireOutput(s, out_caps, out_info);
  if (!out) {
    GST_ELEMENT_ERROR(self, RESOURCE, NO_SPACE_LEFT, ("No memory for a %dx%d output frame.",
                                                      GST_VIDEO_INFO_WIDTH(&out_info), GST_VIDEO_INFO_HEIGHT(&out_info)),
                      (nullptr));
    return nullptr;
  }
  const bool ok = WriteOutput(out, out_info, s.out_rows, [&](std::uint8_t* target) {
    if (settings.output == Output::kDepth) {
      // Depth output is written at the colour image's size (cw x ch); a return of 0 means success.
      return s.registration->Register(depth_data, dw, dh, reinterpret_cast<std::uint16_t*>(target), cw, ch) == 0;
    }
    // kHide leaves depth pixels hidden from the colour camera black; kIgnore colours every depth
    // pixel.
    const QuilmOcclusion occlusion = settings.visibility_test ? QuilmOcclusion::kHide : QuilmOcclusion::kIgnore;
    // The literal 3 is the bytes per RGB pixel in the colour rows.
    return s.registration->ColorOnDepth(depth_data, dw, dh, color_pixels->get(), cw, ch, 3, target, occlusion) ==
           0;
  });
  if (!ok) {
    // The pool buffer goes back to the pool before the error is posted.
    gst_buffer_unref(out);
    GST_ELEMENT_ERROR(self, LIBRARY, FAILED, ("The registration library refused a %dx%d depth frame.", dw, dh),
                      ("its message is on standard error"));
    return nullptr;
  }
  return out;
}

// Runs only when NextPairStep said kPair, so both heads are present and within the tolerance of
// each other.
GstFlowReturn ProducePair(DorvakRegister* self) {
  GstAggregator* agg = GST_AGGREGATOR(self);
  TakenGuard depth{TakeHead(self, kDepthStream)};
  TakenGuard color{TakeHead(self, kColorStream)};
  // If either take found no buffer, the guards release the other and the aggregator waits for more
  // data.
  if (!depth.taken.buffer || !color.taken.buffer) return GST_AGGREGATOR_FLOW_NEED_DATA;
  // Counted once both buffers are in hand, before registration can still fail.
  ++self->state->paired;
  const Settings settings = CopySettings(self);

  // Caps follow this pair's own formats, so a pair taken before a caps change is still described
  // by the caps it came with.
  GstCaps* caps = OutputCaps(settings.output, depth.taken.format, color.taken.format);
  GstVideoInfo out_info;
  // Gives the exact size and strides that AcquireOutput and WriteOutput use.
  gst_video_info_from_caps(&out_info, caps);
  EnsureSrcCaps(agg, caps);
  GstBuffer* out = RegisterPair(self, settings, depth.taken, color.taken, caps, out_info);
  gst_caps_unref(caps);
  // RegisterPair has already posted the element error, so only the flow return is left.
  if (!out) return GST_FLOW_ERROR;

  // The depth frame's time, in the source pad's segment.
  GstSegment* segment = &GST_AGGREGATOR_PAD(agg->srcpad)->segment;
  // Converts the depth buffer's running time back to a position in the source segment. With a
  // plain segment starting at 0, running time 2 s gives PTS 2 s.
  const GstClockTime pts = gst_segment_position_from_running_time(
      segment, GST_FORMAT_TIME, static_cast<guint64>(depth.taken.running_time));
  GST_BUFFER_PTS(out) = pts;
  GST_BUFFER_DURATION(out) = GST_BUFFER_DURATION(depth.taken.buffer);
  GST_OBJECT_LOCK(agg);
  // The position advances to the end of this frame when its duration is known; the aggregator
  // reads it under the same lock.
  segment->position = GST_CLOCK_TIME_IS_VALID(GST_BUFFER_DURATION(out)) ? pts + GST_BUFFER_DURATION(out) : pts;
  GST_OBJECT_UNLOCK(agg);
  return gst_aggregator_finish_buffer(agg, out);
}

// ---- GstAggregator ----------------------------------------------------------

GstFlowReturn Aggregate(GstAggregator* agg, gboolean timeout) {
  // `timeout` is true when the live aggregator's deadline passed. NextPairStep then treats missing
  // buffers as never coming.
  auto* self = DORVAK_REGISTER(agg);
  State& s = *self->state;
  // Before start or after stop there is no registration, so the aggregator is told to flush rather
  // than produce.
  if (!s.registration) return GST_FLOW_FLUSHING;
  // Drops and look-aheads change what the pads show, so the rule is asked again until a step ends
  // the call.
  for (;;) {
    dorvak_gst::PadView view[2];
    bool retry = false;
    for (int stream : {kDepthStream, kColorStream}) {
      if (!ViewPad(self, static_cast<Stream>(stream), view[stream], retry)) return GST_FLOW_ERROR;
    }
    // A buffer outside its segment was dropped, so both views are taken afresh before the rule
    // sees them.
    if (retry) continue;
    // The property's upper bound is G_MAXINT64, so the cast keeps its value. With 10 ms, depth at
    // 100 ms and colour at 104 ms lie within it.
    const auto tolerance = static_cast<std::int64_t>(CopySettings(self).pair_tolerance);
    const dorvak_gst::PairStep step = dorvak_gst::NextPairStep(view[kDepthStream], view[kColorStream], tolerance, timeout);
    switch (step) {
      case dorvak_gst::PairStep::kPair:
        return ProducePair(self);
      case dorvak_gst::PairStep::kDropDepth: {
        Taken t = TakeHead(self, kDepthStream);
        // Dropped buffers are released at once and counted; the loop then views the pads again.
        Release(t);
        CountDrop(self, kDepthStream, "no colour buffer within the tolerance");
        break;
      }
      case dorvak_gst::PairStep::kDropColor: {
        Taken t = TakeHead(self, kColorStream);
        Release(t);
        CountDrop(self, kColorStream, "no depth buffer within the tolerance");
        break;
      }
      case dorvak_gst::PairStep::kLookAheadDepth:
      case dorvak_gst::PairStep::kLookAheadColor: {
        // Continuing the example: the depth head at 100 ms is held and the next depth at 133 ms is
        // shown. It is 29 ms from the colour head's 104 ms, against 4 ms for the held head, so the
        // held head pairs.
        const Stream stream = step == dorvak_gst::PairStep::kLookAheadDepth ? kDepthStream : kColorStream;
        Taken t = TakeHead(self, stream);
        std::lock_guard<std::mutex> lock(s.held_mutex);
        // Ownership moves into the held slot; `t` is not released because Taken has no destructor.
        s.held[stream] = t;
        break;
      }
      case dorvak_gst::PairStep::kWait:
        // Neither pad can decide yet, so the aggregator calls again when data arrives or the
        // deadline passes.
        return GST_AGGREGATOR_FLOW_NEED_DATA;
      case dorvak_gst::PairStep::kEnd:
        return GST_FLOW_EOS;
    }
  }
}

// The element has exactly two sink pads, so any pad that is not the depth pad is the colour pad.
int StreamOf(State& s, GstAggregatorPad* pad) { return pad == s.pad[kDepthStream] ? kDepthStream : kColorStream; }

gboolean SinkEvent(GstAggregator* agg, GstAggregatorPad* pad, GstEvent* event) {
  auto* self = DORVAK_REGISTER(agg);
  State& s = *self->state;
  const int stream = StreamOf(s, pad);
  // Caps events are consumed here and not passed on: the output caps come from UpdateSrcCaps
  // instead.
  if (GST_EVENT_TYPE(event) == GST_EVENT_CAPS) {
    GstCaps* caps = nullptr;
    gst_event_parse_caps(event, &caps);
    std::string reason;
    std::optional<PadFormat> format = ParseCaps(static_cast<Stream>(stream), caps, reason);
    if (!format) {
      gchar* text = gst_caps_to_string(caps);
      GST_ELEMENT_ERROR(self, STREAM, FORMAT, ("The %s pad cannot take these caps: %s.", kStreamName[stream],
                                               reason.c_str()),
                        ("caps: %s", text));
      g_free(text);
      gst_event_unref(event);
      return FALSE;
    }
    // Stored for the aggregating thread. Marking the source pad makes the aggregator call
    // UpdateSrcCaps again.
    s.format[stream] = format;
    gst_pad_mark_reconfigure(agg->srcpad);
    gst_event_unref(event);
    return TRUE;
  }
  // A flush discards the queue, so a held head from before the flush must go too. The event then
  // takes the aggregator's normal path.
  if (GST_EVENT_TYPE(event) == GST_EVENT_FLUSH_STOP) ClearHeld(s, stream);
  return GST_AGGREGATOR_CLASS(dorvak_register_parent_class)->sink_event(agg, pad, event);
}

// The aggregator calls this on a flush. Releasing both held heads keeps a buffer from before the
// seek out of the next pair.
GstFlowReturn Flush(GstAggregator* agg) {
  State& s = StateOf(agg);
  ClearHeld(s, kDepthStream);
  ClearHeld(s, kColorStream);
  return GST_FLOW_OK;
}

gboolean Start(GstAggregator* agg) {
  auto* self = DORVAK_REGISTER(agg);
  State& s = *self->state;
  // The path is read at start only; the property may be changed just up to the READY state.
  const std::string path = CopySettings(self).calibration;
  if (path.empty()) {
    GST_ELEMENT_ERROR(self, RESOURCE, NOT_FOUND,
                      ("No calibration: set the calibration property to a parameter text file or a calibration image."),
                      (nullptr));
    return FALSE;
  }
  try {
    auto registration = std::make_unique<QuilmRegistration>();
    std::string library_text;
    // The library's own description of the loaded calibration is logged at info level.
    quilm_tools::LoadCalibration(*registration, path, quilm_tools::CalibrationFormat::kAuto, &library_text);
    GST_INFO_OBJECT(self, "calibration '%s' loaded:\n%s", path.c_str(), library_text.c_str());
    // Set only after a full load, so a failure leaves the element without a registration and
    // Aggregate flushes.
    s.registration = std::move(registration);
  } catch (const std::exception& e) {
    GST_ELEMENT_ERROR(self, RESOURCE, OPEN_READ, ("%s", e.what()), ("calibration property: %s", path.c_str()));
    return FALSE;
  }
  // A fresh start prepares tables anew and counts from zero; the paired and dropped properties say
  // "since the element started".
  s.depth_size = {0, 0};
  s.paired = 0;
  s.dropped[kDepthStream] = 0;
  s.dropped[kColorStream] = 0;
  return TRUE;
}

gboolean Stop(GstAggregator* agg) {
  State& s = StateOf(agg);
  // Held buffers are released before the registration goes, so nothing refers to the previous run.
  Flush(agg);
  DropPool(s);
  s.registration.reset();
  // Formats are cleared so that UpdateSrcCaps waits for caps on both pads after the next start.
  s.format[kDepthStream].reset();
  s.format[kColorStream].reset();
  return TRUE;
}

// ---- GObject ----------------------------------------------------------------

void SetProperty(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
  auto* self = DORVAK_REGISTER(object);
  // Written under the object lock, which CopySettings and GetProperty also take.
  GST_OBJECT_LOCK(self);
  Settings& set = self->state->settings;
  switch (id) {
    case kPropCalibration: {
      const gchar* path = g_value_get_string(value);
      // A null string becomes empty, which Start rejects with a clear message.
      set.calibration = path ? path : "";
      break;
    }
    case kPropFill: set.fill = static_cast<QuilmFill>(g_value_get_enum(value)); break;
    case kPropDistortion: set.distortion = g_value_get_boolean(value); break;
    case kPropMinDepth: set.min_depth = g_value_get_float(value); break;
    case kPropMaxDepth: set.max_depth = g_value_get_float(value); break;
    case kPropDepthUnit: set.depth_unit = g_value_get_float(value); break;
    case kPropDepthJump: set.depth_jump = g_value_get_float(value); break;
    case kPropVisibilityTest: set.visibility_test = g_value_get_boolean(value); break;
    case kPropOutput: set.output = static_cast<Output>(g_value_get_enum(value)); break;
    case kPropPairTolerance: set.pair_tolerance = g_value_get_uint64(value); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec); break;
  }
  GST_OBJECT_UNLOCK(self);
  // A new output kind changes the source caps. Marking reconfigure makes the aggregator call
  // UpdateSrcCaps, done after unlocking because that path takes the lock again.
  if (id == kPropOutput) gst_pad_mark_reconfigure(GST_AGGREGATOR_SRC_PAD(self));
}

void GetProperty(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
  auto* self = DORVAK_REGISTER(object);
  State& s = *self->state;
  GST_OBJECT_LOCK(self);
  const Settings& set = s.settings;
  switch (id) {
    case kPropCalibration: g_value_set_string(value, set.calibration.c_str()); break;
    case kPropFill: g_value_set_enum(value, static_cast<gint>(set.fill)); break;
    case kPropDistortion: g_value_set_boolean(value, set.distortion); break;
    case kPropMinDepth: g_value_set_float(value, set.min_depth); break;
    case kPropMaxDepth: g_value_set_float(value, set.max_depth); break;
    case kPropDepthUnit: g_value_set_float(value, set.depth_unit); break;
    case kPropDepthJump: g_value_set_float(value, set.depth_jump); break;
    case kPropVisibilityTest: g_value_set_boolean(value, set.visibility_test); break;
    case kPropOutput: g_value_set_enum(value, static_cast<gint>(set.output)); break;
    case kPropPairTolerance: g_value_set_uint64(value, set.pair_tolerance); break;
    // The counters are atomics, read here without their own lock.
    case kPropPaired: g_value_set_uint64(value, s.paired); break;
    case kPropDroppedDepth: g_value_set_uint64(value, s.dropped[kDepthStream]); break;
    case kPropDroppedColor: g_value_set_uint64(value, s.dropped[kColorStream]); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec); break;
  }
  GST_OBJECT_UNLOCK(self);
}

void Finalize(GObject* object) {
  auto* self = DORVAK_REGISTER(object);
  // Held buffers and the pool may outlive a stop that never ran, so they are released here before
  // the state is deleted.
  for (int stream : {kDepthStream, kColorStream}) Release(self->state->held[stream]);
  DropPool(*self->state);
  delete self->state;
  self->state = nullptr;
  // Chained last, after the C++ state is gone, as GObject's finalize order needs.
  G_OBJECT_CLASS(dorvak_register_parent_class)->finalize(object);
}

// Properties that may change while playing. ApplySettings and the tolerance read pick them up on
// the next frame.
constexpr auto kSettable = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_PLAYING);
// Calibration and output shape the start and the caps, so they are writable only up to the READY
// state.
constexpr auto kSettableReady = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY);
constexpr auto kCounter = static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS);

void InstallProperties(GObjectClass* oc) {
  g_object_class_install_property(
      oc, kPropCalibration,
      g_param_spec_string("calibration", "Calibration",
                          "Calibration of both cameras: a parameter text file or a 6188-byte calibration image "
                          "(recognised by content), read when the element starts",
                          nullptr, kSettableReady));
  // The default none maps each depth point to one colour pixel, as FillType describes.
  g_object_class_install_property(
      oc, kPropFill,
      g_param_spec_enum("fill", "Fill", "How registered depth covers the colour grid", FillType(),
                        static_cast<gint>(QuilmFill::kNone), kSettable));
  g_object_class_install_property(
      oc, kPropDistortion,
      g_param_spec_boolean("distortion", "Lens distortion",
                           "Lens model: both cameras' lens distortion (true) or pinhole cameras (false)", FALSE,
                           kSettable));
  // Negative values are allowed by the spec; ApplySettings only rejects a min-depth that is not
  // below max-depth.
  g_object_class_install_property(
      oc, kPropMinDepth,
      g_param_spec_float("min-depth", "Nearest depth", "Nearest depth kept, in millimetres", -FLT_MAX, FLT_MAX, 0.0f,
                         kSettable));
  g_object_class_install_property(
      oc, kPropMaxDepth,
      g_param_spec_float("max-depth", "Farthest depth",
                         "Farthest depth kept, in millimetres (the largest value: no limit)", -FLT_MAX, FLT_MAX,
                         FLT_MAX, kSettable));
  // FLT_MIN as the lower bound keeps the unit positive, as ParseCaps also requires of the caps
  // field.
  g_object_class_install_property(
      oc, kPropDepthUnit,
      g_param_spec_float("depth-unit", "Depth unit",
                         "Millimetres per depth value, where the depth caps carry no depth-unit field", FLT_MIN,
                         FLT_MAX, 1.0f, kSettable));
  g_object_class_install_property(
      oc, kPropDepthJump,
      g_param_spec_float("depth-jump", "Depth jump",
                         "Neighbouring depth values that differ by more than this share of the smaller belong to "
                         "different surfaces: surface fill does not bridge them, the visibility test starts a new "
                         "surface there",
                         0.0f, FLT_MAX, QuilmRegistration::kDefaultDepthJump, kSettable));
  g_object_class_install_property(
      oc, kPropVisibilityTest,
      g_param_spec_boolean("visibility-test", "Visibility test",
                           "Colour output: depth pixels that a nearer surface hides from the colour camera stay "
                           "black",
                           FALSE, kSettable));
  g_object_class_install_property(
      oc, kPropOutput,
      g_param_spec_enum("output", "Output", "What the source pad carries", OutputType(),
                        static_cast<gint>(Output::kDepth), kSettableReady));
  // Zero pairs only buffers with exactly equal running times.
  g_object_class_install_property(
      oc, kPropPairTolerance,
      g_param_spec_uint64("pair-tolerance", "Pair tolerance",
                          "Largest difference in running time (ns) between a depth and a colour buffer that are "
                          "paired; each buffer pairs with the nearest buffer of the other stream within it",
                          0, G_MAXINT64, kDefaultPairTolerance, kSettable));
  // Reset in Start and incremented in ProducePair.
  g_object_class_install_property(
      oc, kPropPaired,
      g_param_spec_uint64("paired", "Paired", "Pairs registered since the element started", 0, G_MAXUINT64, 0,
                          kCounter));
  g_object_class_install_property(
      oc, kPropDroppedDepth,
      g_param_spec_uint64("dropped-depth", "Dropped depth",
                          "Depth buffers dropped without a colour partner since the element started", 0, G_MAXUINT64,
                          0, kCounter));
  g_object_class_install_property(
      oc, kPropDroppedColor,
      g_param_spec_uint64("dropped-color", "Dropped colour",
                          "Colour buffers dropped without a depth partner since the element started", 0, G_MAXUINT64,
                          0, kCounter));
}

}  // namespace

// Class setup runs once per type. Both enums are registered here through the property specs and
// marked as plugin API for gst-inspect.
static void dorvak_register_class_init(DorvakRegisterClass* klass) {
  GObjectClass* oc = G_OBJECT_CLASS(klass);
  GstElementClass* ec = GST_ELEMENT_CLASS(klass);
  GstAggregatorClass* ac = GST_AGGREGATOR_CLASS(klass);
  GST_DEBUG_CATEGORY_INIT(dorvak_register_debug, "dorvakregister", 0, "depth registered onto colour");

  oc->set_property = SetProperty;
  oc->get_property = GetProperty;
  oc->finalize = Finalize;
  InstallProperties(oc);
  gst_type_mark_as_plugin_api(FillType(), static_cast<GstPluginAPIFlags>(0));
  gst_type_mark_as_plugin_api(OutputType(), static_cast<GstPluginAPIFlags>(0));

  // All three pads use the plain GstAggregatorPad type, which gives each sink pad its own buffer
  // queue.
  gst_element_class_add_static_pad_template_with_gtype(ec, &depth_template, GST_TYPE_AGGREGATOR_PAD);
  gst_element_class_add_static_pad_template_with_gtype(ec, &color_template, GST_TYPE_AGGREGATOR_PAD);
  gst_element_class_add_static_pad_template_with_gtype(ec, &src_template, GST_TYPE_AGGREGATOR_PAD);
  gst_element_class_set_static_metadata(
      ec, "Depth registration", "Filter/Video/Aggregator",
      "Registers depth onto the colour camera's grid (or colour onto the depth grid), pairing the two streams "
      "by time",
      "Dorvak host software <host-software@dorvak.invalid>");

  ac->aggregate = Aggregate;
  ac->sink_event = SinkEvent;
  ac->flush = Flush;
  ac->start = Start;
  ac->stop = Stop;
  ac->update_src_caps = UpdateSrcCaps;
  // The simple next-time function lets a live pipeline time out, which reaches Aggregate as
  // `timeout`.
  ac->get_next_time = gst_aggregator_simple_get_next_time;
}

static void dorvak_register_init(DorvakRegister* self) {
  // Deleted in Finalize. The pads are made here because their templates are always-pads, so they
  // exist from creation.
  self->state = new State();
  GstElementClass* ec = GST_ELEMENT_GET_CLASS(self);
  for (int stream : {kDepthStream, kColorStream}) {
    GstPadTemplate* templ = gst_element_class_get_pad_template(ec, kStreamName[stream]);
    // Each pad is named after its stream and uses the template of the same name, so the pads match
    // kStreamName.
    auto* pad = GST_AGGREGATOR_PAD(g_object_new(GST_TYPE_AGGREGATOR_PAD, "name", kStreamName[stream], "direction",
                                                GST_PAD_SINK, "template", templ, nullptr));
    self->state->pad[stream] = pad;
    // gst_element_add_pad takes the floating reference, so the element owns the pad.
    gst_element_add_pad(GST_ELEMENT(self), GST_PAD(pad));
  }
}
