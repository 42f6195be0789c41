// dorvaksrc: see camera_source.h.
#include "camera_source.h"

#include <gst/base/gstflowcombiner.h>
#include <gst/video/video.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "live/capture/capture.h"

GST_DEBUG_CATEGORY_STATIC(dorvak_src_debug);
#define GST_CAT_DEFAULT dorvak_src_debug

namespace {

using dorvak::live::CameraRequest;
using dorvak::live::Frame;
using dorvak::live::FrameSource;
using dorvak::live::LiveError;
using dorvak::live::PixelFormat;
using dorvak::live::StreamKind;

// Indices into every two-element array here (pads, settings, counters, start flags, last times);
// kPadNames gives each pad's stream-id suffix in the same order.
constexpr int kDepth = 0;
constexpr int kColor = 1;
constexpr const char* kPadNames[2] = {"depth", "color"};
// How long one wait for a frame lasts: the streaming thread looks at its
// state this often even when the camera delivers nothing.
constexpr std::chrono::milliseconds kWait{100};
// The rate the capture chooses where the user names none.
constexpr int kDefaultFps = 30;

// What the user chose, read when the element starts.
struct Settings {
  std::string serial;
  std::string usb_path;
  // -1 leaves the request's index unset; RequestFrom passes it only when it is 0 or more.
  int index = -1;
  std::string depth_device;
  std::string color_device;
  // Indexed by kDepth/kColor. A 0 goes into the request as given, and the depth-fps and color-fps
  // blurbs call it the camera's choice. An fps of 0 also reaches the caps as framerate 0/1, while
  // FpsOf turns it into 30 for buffer durations and latency.
  int width[2] = {0, 0};
  int height[2] = {0, 0};
  int fps[2] = {0, 0};
  std::string color_format;
  double depth_unit = 1.0;
  bool camera_clock = true;
  // The property allows 2 to 32. The value goes into the request, and SrcQuery multiplies the
  // frame period by it.
  guint buffers = 4;
  // 0 turns off the periodic counters messages; PostCounters is then reached only on a read error
  // or from CloseCamera.
  guint stats_interval_ms = 1000;
};

// The streaming thread's state while the camera is open.
struct Streaming {
  // Set and reset under `source_lock`, which other threads (properties,
  // queries) hold while they look at it; the streaming thread uses it
  // without, as it only runs while the source is there.
  std::mutex source_lock;
  // Created by OpenCamera and published under source_lock after all other streaming state is
  // reset. CloseCamera moves it out under the lock.
  std::unique_ptr<FrameSource> source;
  // Set by ChangeState and read by the streaming loop; while false, frames are counted but not
  // pushed.
  std::atomic<bool> playing{false};
  std::atomic<bool> end_asked{false};  // an application sent end-of-stream
  // Cleared by OpenCamera, so every open sends a new stream-start, caps and segment on each pad.
  bool started[2] = {false, false};  // stream-start, caps and segment sent
  GstClockTime last_pts[2] = {GST_CLOCK_TIME_NONE, GST_CLOCK_TIME_NONE};
  // Computed from the first camera-timed frame after an open and kept until the next open, so
  // later camera times keep their spacing.
  std::optional<std::int64_t> camera_offset;  // running time minus camera time
  // Monotonic time of the last periodic counters message. OpenCamera sets it to the open time, so
  // the first message comes one interval later.
  std::int64_t last_stats_ns = 0;
  // One id for both pads' stream-start events, taken afresh at each open.
  guint group_id = 0;
};

// Counters, readable from any thread; kept after the camera closes.
struct Counters {
  // captured is bumped by the streaming thread. lost is overwritten with the driver's totals by
  // UpdateLost. OpenCamera zeroes both.
  std::atomic<guint64> captured[2] = {0, 0};
  std::atomic<guint64> lost[2] = {0, 0};
};

// Same clock base that RunningTimeOf subtracts frame times from. For example, tv_sec 5 and tv_nsec
// 250 give 5,000,000,250 ns.
std::int64_t MonotonicNow() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

// GObject allocates this struct zero-filled and runs no C++ constructors. The mutex, settings,
// streaming state and counters are therefore created with new in dorvak_src_init and deleted in
// Finalize.
struct _DorvakSrc {
  GstElement parent;
  GstPad* pads[2];
  GstFlowCombiner* flow;
  std::mutex* settings_lock;
  Settings* settings;
  Streaming* streaming;
  Counters* counters;
};

G_DEFINE_TYPE(DorvakSrc, dorvak_src, GST_TYPE_ELEMENT)
GST_ELEMENT_REGISTER_DEFINE(dorvaksrc, "dorvaksrc", GST_RANK_NONE, DORVAK_TYPE_SRC)

namespace {

// GObject property ids must be above 0, hence PROP_0. The last four are the read-only counters.
enum {
  PROP_0,
  PROP_SERIAL,
  PROP_USB_PATH,
  PROP_INDEX,
  PROP_DEPTH_DEVICE,
  PROP_COLOR_DEVICE,
  PROP_DEPTH_WIDTH,
  PROP_DEPTH_HEIGHT,
  PROP_DEPTH_FPS,
  PROP_COLOR_WIDTH,
  PROP_COLOR_HEIGHT,
  PROP_COLOR_FPS,
  PROP_COLOR_FORMAT,
  PROP_DEPTH_UNIT,
  PROP_CAMERA_CLOCK,
  PROP_BUFFERS,
  PROP_STATS_INTERVAL,
  PROP_DEPTH_CAPTURED,
  PROP_COLOR_CAPTURED,
  PROP_DEPTH_LOST,
  PROP_COLOR_LOST,
};

// The depth caps carry a depth-unit field besides the video fields; CapsForFrame fills it from the
// depth-unit setting.
GstStaticPadTemplate depth_template = GST_STATIC_PAD_TEMPLATE(
    "depth", GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("video/x-raw, format = (string) GRAY16_LE, width = (int) [ 1, MAX ], "
                    "height = (int) [ 1, MAX ], framerate = (fraction) [ 0/1, MAX ], "
                    "depth-unit = (double) [ 0, MAX ]"));
// Colour leaves as raw RGB or YUY2, or as JPEG when the camera sends MJPEG.
GstStaticPadTemplate color_template = GST_STATIC_PAD_TEMPLATE(
    "color", GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("video/x-raw, format = (string) { RGB, YUY2 }, width = (int) [ 1, MAX ], "
                    "height = (int) [ 1, MAX ], framerate = (fraction) [ 0/1, MAX ]; "
                    "image/jpeg, width = (int) [ 1, MAX ], height = (int) [ 1, MAX ], "
                    "framerate = (fraction) [ 0/1, MAX ]"));

// How each of the capture's formats reaches GStreamer.
struct FormatCaps {
  PixelFormat format;
  const char* media;
  GstVideoFormat video;  // GST_VIDEO_FORMAT_UNKNOWN: compressed, no video format
};
// The two 16-bit depth formats share GRAY16_LE. Only MJPEG has no video format, which is why it
// gets no format field and no video meta.
constexpr FormatCaps kFormatCaps[] = {
    {PixelFormat::z16, "video/x-raw", GST_VIDEO_FORMAT_GRAY16_LE},
    {PixelFormat::y16, "video/x-raw", GST_VIDEO_FORMAT_GRAY16_LE},
    {PixelFormat::yuyv, "video/x-raw", GST_VIDEO_FORMAT_YUY2},
    {PixelFormat::rgb24, "video/x-raw", GST_VIDEO_FORMAT_RGB},
    {PixelFormat::mjpeg, "image/jpeg", GST_VIDEO_FORMAT_UNKNOWN},
};

// A linear search over the table. A format missing from it falls back to the first entry, so it is
// described as GRAY16_LE.
const FormatCaps& CapsOf(PixelFormat format) {
  for (const FormatCaps& f : kFormatCaps)
    if (f.format == format) return f;
  return kFormatCaps[0];
}

// Any stream that is not depth counts as colour.
int StreamIndex(StreamKind kind) { return kind == StreamKind::depth ? kDepth : kColor; }

// fps 15 gives 15; fps 0 or less gives kDefaultFps, 30.
int FpsOf(const Settings& s, int stream) { return s.fps[stream] > 0 ? s.fps[stream] : kDefaultFps; }

// Width and height come from the frame, not the settings, so a size the camera chose itself still
// reaches the caps. Only the framerate and depth unit come from the settings.
GstCaps* CapsForFrame(const Frame& frame, const Settings& s) {
  const FormatCaps& f = CapsOf(frame.format);
  const int stream = StreamIndex(frame.stream);
  GstCaps* caps = gst_caps_new_simple(f.media, "width", G_TYPE_INT, frame.width, "height", G_TYPE_INT, frame.height,
                                      "framerate", GST_TYPE_FRACTION, s.fps[stream], 1, nullptr);
  if (f.video != GST_VIDEO_FORMAT_UNKNOWN)
    gst_caps_set_simple(caps, "format", G_TYPE_STRING, gst_video_format_to_string(f.video), nullptr);
  if (frame.stream == StreamKind::depth) gst_caps_set_simple(caps, "depth-unit", G_TYPE_DOUBLE, s.depth_unit, nullptr);
  return caps;
}

// The request the capture is given; a colour format that is not one
// throws LiveError.
CameraRequest RequestFrom(const Settings& s) {
  // Empty strings and a negative index leave the request's optionals unset. The device nodes are
  // copied even when empty.
  CameraRequest r;
  if (!s.serial.empty()) r.serial = s.serial;
  if (!s.usb_path.empty()) r.usb_path = s.usb_path;
  if (s.index >= 0) r.index = static_cast<unsigned>(s.index);
  r.depth_device = s.depth_device;
  r.color_device = s.color_device;
  dorvak::live::StreamMode* modes[2] = {&r.depth, &r.color};
  for (int i = 0; i < 2; ++i) {
    modes[i]->width = s.width[i];
    modes[i]->height = s.height[i];
    modes[i]->fps = s.fps[i];
  }
  if (!s.color_format.empty()) {
    // An unknown name, or either depth format, is refused before any device is opened.
    const auto format = dorvak::live::pixel_format_named(s.color_format);
    if (!format || *format == PixelFormat::z16 || *format == PixelFormat::y16)
      throw LiveError("color-format '" + s.color_format + "' is not a colour format (MJPEG, YUYV or RGB)");
    r.color.format = format;
  }
  r.camera_clock = s.camera_clock;
  r.buffers = s.buffers;
  return r;
}

// Takes the driver's loss counts from the source while it is open.
void UpdateLost(DorvakSrc* self) {
  Streaming& st = *self->streaming;
  std::lock_guard<std::mutex> lock(st.source_lock);
  if (!st.source) return;
  for (int i = 0; i < 2; ++i)
    self->counters->lost[i] = st.source->lost_by_driver(i == kDepth ? StreamKind::depth : StreamKind::color);
}

// Refreshes the loss counts, then posts an element message named dorvaksrc-counters with the four
// totals as uint64 fields.
void PostCounters(DorvakSrc* self) {
  Counters& c = *self->counters;
  UpdateLost(self);
  GstStructure* s = gst_structure_new("dorvaksrc-counters", "depth-captured", G_TYPE_UINT64, c.captured[kDepth].load(),
                                      "color-captured", G_TYPE_UINT64, c.captured[kColor].load(), "depth-lost",
                                      G_TYPE_UINT64, c.lost[kDepth].load(), "color-lost", G_TYPE_UINT64,
                                      c.lost[kColor].load(), nullptr);
  gst_element_post_message(GST_ELEMENT(self), gst_message_new_element(GST_OBJECT(self), s));
}

// Stream-start, caps and a live time segment before a pad's first buffer.
void StartPad(DorvakSrc* self, int stream, const Frame& frame, const Settings& s) {
  Streaming& st = *self->streaming;
  GstPad* pad = self->pads[stream];
  gchar* id = gst_pad_create_stream_id(pad, GST_ELEMENT(self), kPadNames[stream]);
  GstEvent* start = gst_event_new_stream_start(id);
  g_free(id);
  gst_event_set_group_id(start, st.group_id);
  gst_pad_push_event(pad, start);
  GstCaps* caps = CapsForFrame(frame, s);
  gst_pad_push_event(pad, gst_event_new_caps(caps));
  gst_caps_unref(caps);
  GstSegment segment;
  gst_segment_init(&segment, GST_FORMAT_TIME);
  gst_pad_push_event(pad, gst_event_new_segment(&segment));
  st.started[stream] = true;
}

// The frame's time as the pipeline's running time. Host times map
// exactly (the pipeline clock and the frame both count on the host);
// camera times keep their spacing, placed where the first frame arrived.
GstClockTime RunningTimeOf(DorvakSrc* self, const Frame& frame) {
  // Without a clock, as before the pipeline chooses one, the frame gets no timestamp.
  GstClock* clock = gst_element_get_clock(GST_ELEMENT(self));
  if (!clock) return GST_CLOCK_TIME_NONE;
  const std::int64_t running_now =
      static_cast<std::int64_t>(gst_clock_get_time(clock)) -
      static_cast<std::int64_t>(gst_element_get_base_time(GST_ELEMENT(self)));
  gst_object_unref(clock);
  const std::int64_t now = MonotonicNow();
  std::int64_t rt = 0;
  if (frame.time_source == dorvak::live::TimeSource::host_monotonic) {
    // Subtracts the frame's age from the current running time. For example, running_now 2.000 s,
    // now 10.050 s and time_ns 10.030 s give an age of 20 ms and rt 1.980 s.
    rt = running_now - (now - frame.time_ns);
  } else {
    Streaming& st = *self->streaming;
    // Example: running_now 2.000 s, now 10.050 s, arrival 10.040 s and camera time 500.000 s give
    // an offset of -498.010 s and rt 1.990 s. A later camera time of 500.033 s then maps to 2.023
    // s.
    if (!st.camera_offset) st.camera_offset = running_now - (now - frame.arrival_ns) - frame.time_ns;
    rt = frame.time_ns + *st.camera_offset;
  }
  // Times that would fall before the pipeline started are clamped to 0.
  return rt > 0 ? static_cast<GstClockTime>(rt) : 0;
}

// Deletes the heap copy made in WrapFrame, dropping that buffer's reference to the frame's owner.
void ReleaseFrameOwner(gpointer owner) { delete static_cast<std::shared_ptr<const void>*>(owner); }

// The frame's memory as a buffer, no copy: the buffer holds the frame's
// owner, so the driver's buffer stays out of the driver's queue until the
// last user of the GstBuffer lets go.
GstBuffer* WrapFrame(const Frame& frame) {
  // A heap copy of the shared_ptr, so the buffer owns one reference of its own after the Frame
  // goes away.
  auto* owner = new std::shared_ptr<const void>(frame.owner);
  GstBuffer* buffer =
      gst_buffer_new_wrapped_full(GST_MEMORY_FLAG_READONLY, const_cast<std::uint8_t*>(frame.data), frame.size, 0,
                                  frame.size, owner, ReleaseFrameOwner);
  const FormatCaps& f = CapsOf(frame.format);
  // Raw formats with a known row stride get single-plane video meta, so downstream reads rows by
  // the driver's stride rather than a packed width. JPEG and zero strides get none.
  if (f.video != GST_VIDEO_FORMAT_UNKNOWN && frame.stride > 0) {
    gsize offset[GST_VIDEO_MAX_PLANES] = {0};
    gint stride[GST_VIDEO_MAX_PLANES] = {static_cast<gint>(frame.stride)};
    gst_buffer_add_video_meta_full(buffer, GST_VIDEO_FRAME_FLAG_NONE, f.video, static_cast<guint>(frame.width),
                                   static_cast<guint>(frame.height), 1, offset, stride);
  }
  // The frame's sequence number rides in the buffer offset.
  GST_BUFFER_OFFSET(buffer) = frame.sequence;
  return buffer;
}

// Ends the stream on both pads and stops the streaming thread.
void EndStreams(DorvakSrc* self) {
  // Both pads get end-of-stream even when only one pad's push ended it.
  for (GstPad* pad : self->pads) gst_pad_push_event(pad, gst_event_new_eos());
  // The one task, started on the depth pad, serves both pads, so pausing it stops all reading
  // until the next state change.
  gst_pad_pause_task(self->pads[kDepth]);
}

void PushFrame(DorvakSrc* self, const Frame& frame) {
  Streaming& st = *self->streaming;
  const int stream = StreamIndex(frame.stream);
  // A copy under the lock, so a property set during the push cannot change the values half-way
  // through.
  Settings s;
  {
    std::lock_guard<std::mutex> lock(*self->settings_lock);
    s = *self->settings;
  }
  if (!st.started[stream]) StartPad(self, stream, frame, s);
  GstBuffer* buffer = WrapFrame(frame);
  GstClockTime pts = RunningTimeOf(self, frame);
  // Each pad's times rise: a frame stamped before its predecessor (host
  // jitter) takes the predecessor's time.
  if (GST_CLOCK_TIME_IS_VALID(pts) && GST_CLOCK_TIME_IS_VALID(st.last_pts[stream]) && pts < st.last_pts[stream])
    pts = st.last_pts[stream];
  // Stored even when invalid. After a frame without a time, the next one is not held back.
  st.last_pts[stream] = pts;
  GST_BUFFER_PTS(buffer) = pts;
  // One frame period. For example, 30 fps gives 33,333,333 ns, and an fps of 0 uses 30.
  GST_BUFFER_DURATION(buffer) = gst_util_uint64_scale_int(GST_SECOND, 1, FpsOf(s, stream));
  const GstFlowReturn ret = gst_pad_push(self->pads[stream], buffer);
  // The combiner merges both pads' last results. One pad reporting not-linked while the other is
  // OK still gives OK, so an unlinked colour pad does not stop depth.
  const GstFlowReturn combined = gst_flow_combiner_update_pad_flow(self->flow, self->pads[stream], ret);
  if (combined == GST_FLOW_OK) return;
  // Flushing (a flush or pads being deactivated): the task is paused without EOS or an error.
  if (combined == GST_FLOW_FLUSHING) {
    gst_pad_pause_task(self->pads[kDepth]);
    return;
  }
  // EOS from downstream ends both streams quietly; any other failure is posted as a flow error
  // first.
  if (combined != GST_FLOW_EOS) GST_ELEMENT_FLOW_ERROR(self, combined);
  EndStreams(self);
}

// Runs once per task iteration. next() waits up to kWait, so each pass returns within about 100 ms
// even without frames.
void StreamingLoop(gpointer data) {
  auto* self = static_cast<DorvakSrc*>(data);
  Streaming& st = *self->streaming;
  std::optional<Frame> frame;
  try {
    frame = st.source->next(kWait);
  } catch (const LiveError& e) {
    // The counters go out before the error, so the application still gets the totals of the failed
    // run.
    PostCounters(self);
    GST_ELEMENT_ERROR(self, RESOURCE, READ, ("%s", e.what()), (nullptr));
    EndStreams(self);
    return;
  }
  guint interval_ms = 0;
  {
    std::lock_guard<std::mutex> lock(*self->settings_lock);
    interval_ms = self->settings->stats_interval_ms;
  }
  const std::int64_t now = MonotonicNow();
  // Checked on every pass, frame or not. For example, an interval of 1000 ms posts once at least
  // 1,000,000,000 ns have passed since the last message.
  if (interval_ms > 0 && now - st.last_stats_ns >= static_cast<std::int64_t>(interval_ms) * 1'000'000) {
    st.last_stats_ns = now;
    PostCounters(self);
  }
  // Checked before the frame is used: a frame already taken is dropped, and its driver buffer is
  // freed when frame goes out of scope.
  if (st.end_asked) {
    EndStreams(self);
    return;
  }
  if (!frame) return;
  // Counted even while paused, so captured can exceed what the pads sent.
  self->counters->captured[StreamIndex(frame->stream)]++;
  // A live source delivers only while playing; frames of a paused
  // pipeline are let go at once so the driver keeps its buffers.
  if (st.playing) PushFrame(self, *frame);
}

// Opens the camera from a snapshot of the settings. On failure it posts an open error and leaves
// the streaming state untouched, so no source is published.
bool OpenCamera(DorvakSrc* self) {
  Settings s;
  {
    std::lock_guard<std::mutex> lock(*self->settings_lock);
    s = *self->settings;
  }
  Streaming& st = *self->streaming;
  std::unique_ptr<FrameSource> source;
  try {
    source = dorvak::live::open_camera_streams(RequestFrom(s));
  } catch (const LiveError& e) {
    GST_ELEMENT_ERROR(self, RESOURCE, OPEN_READ, ("%s", e.what()), (nullptr));
    return false;
  }
  for (int i = 0; i < 2; ++i) {
    st.started[i] = false;
    st.last_pts[i] = GST_CLOCK_TIME_NONE;
    self->counters->captured[i] = 0;
    self->counters->lost[i] = 0;
  }
  st.camera_offset.reset();
  st.end_asked = false;
  st.last_stats_ns = MonotonicNow();
  st.group_id = gst_util_group_id_next();
  // Clears the pad results of the previous run, such as an EOS, which would otherwise still end
  // the new one.
  gst_flow_combiner_reset(self->flow);
  // The state above is all set before the source becomes visible to queries and property reads.
  std::lock_guard<std::mutex> lock(st.source_lock);
  st.source = std::move(source);
  return true;
}

// Does nothing when no camera is open, for example after OpenCamera failed.
void CloseCamera(DorvakSrc* self) {
  Streaming& st = *self->streaming;
  if (!st.source) return;
  st.source->stop();  // wakes a next() that waits
  // Joins the streaming thread once next() has returned, so nothing uses the source after this.
  gst_pad_stop_task(self->pads[kDepth]);
  // Done while the source is still there, so the final message carries the driver's final loss
  // counts.
  PostCounters(self);
  std::unique_ptr<FrameSource> closing;
  {
    std::lock_guard<std::mutex> lock(st.source_lock);
    // The source is moved out under the lock but destroyed only when closing leaves scope, after
    // the lock is released.
    closing = std::move(st.source);
  }
}

// Downward steps are handled before the parent deactivates pads; upward steps after it activates
// them.
GstStateChangeReturn ChangeState(GstElement* element, GstStateChange transition) {
  auto* self = DORVAK_SRC(element);
  if (transition == GST_STATE_CHANGE_PAUSED_TO_READY) CloseCamera(self);
  // Cleared before the parent's transition, so frames stop reaching the pads at once.
  if (transition == GST_STATE_CHANGE_PLAYING_TO_PAUSED) self->streaming->playing = false;
  // The camera is opened first so a failure stops the transition, and the parent then activates
  // the pads.
  if (transition == GST_STATE_CHANGE_READY_TO_PAUSED && !OpenCamera(self)) return GST_STATE_CHANGE_FAILURE;
  GstStateChangeReturn ret = GST_ELEMENT_CLASS(dorvak_src_parent_class)->change_state(element, transition);
  if (ret == GST_STATE_CHANGE_FAILURE) {
    if (transition == GST_STATE_CHANGE_READY_TO_PAUSED) CloseCamera(self);
    return ret;
  }
  switch (transition) {
    case GST_STATE_CHANGE_READY_TO_PAUSED:
      gst_pad_start_task(self->pads[kDepth], StreamingLoop, self, nullptr);
      // A live source does not preroll, so both READY to PAUSED and PLAYING to PAUSED report
      // NO_PREROLL.
      return GST_STATE_CHANGE_NO_PREROLL;
    case GST_STATE_CHANGE_PAUSED_TO_PLAYING:
      self->streaming->playing = true;
      return ret;
    case GST_STATE_CHANGE_PLAYING_TO_PAUSED:
      return GST_STATE_CHANGE_NO_PREROLL;
    default:
      return ret;
  }
}

// A live source: a frame reaches the pad up to one frame period after it
// was taken; the driver's buffers hold at most `buffers` periods.
gboolean SrcQuery(GstPad* pad, GstObject* parent, GstQuery* query) {
  // Any pad other than depth is treated as colour below.
  auto* self = DORVAK_SRC(parent);
  if (GST_QUERY_TYPE(query) != GST_QUERY_LATENCY) return gst_pad_query_default(pad, parent, query);
  {
    std::lock_guard<std::mutex> lock(self->streaming->source_lock);
    // Before the camera opens, or after it closes, no latency is reported.
    if (!self->streaming->source) return FALSE;
  }
  Settings s;
  {
    std::lock_guard<std::mutex> lock(*self->settings_lock);
    s = *self->settings;
  }
  const int stream = pad == self->pads[kDepth] ? kDepth : kColor;
  const GstClockTime period = gst_util_uint64_scale_int(GST_SECOND, 1, FpsOf(s, stream));
  // Example: 30 fps and 4 buffers give a minimum of 33,333,333 ns and a maximum of 133,333,332 ns.
  // The max with 1 keeps the maximum from falling below the minimum.
  gst_query_set_latency(query, TRUE, period, period * std::max<guint>(s.buffers, 1));
  return TRUE;
}

gboolean SrcEvent(GstPad* pad, GstObject* parent, GstEvent* event) {
  // A live camera cannot seek; other upstream events end here.
  (void)pad;
  (void)parent;
  // Upstream events are owned by this handler, so each is unreffed before refusing.
  gst_event_unref(event);
  return FALSE;
}

// End-of-stream sent to the element (gst-launch-1.0 -e, an application
// ending a recording): the streaming thread ends both pads' streams, so
// that muxers and file sinks downstream finish their files.
gboolean SendEvent(GstElement* element, GstEvent* event) {
  // send_event takes ownership of the event, so it is unreffed on both paths.
  auto* self = DORVAK_SRC(element);
  const bool eos = GST_EVENT_TYPE(event) == GST_EVENT_EOS;
  gst_event_unref(event);
  if (!eos) return FALSE;
  // Only a flag: the streaming thread sees it within one kWait and pushes EOS on both pads from
  // its own thread.
  self->streaming->end_asked = true;
  return TRUE;
}

// The pad is named after its template ("depth" or "color").
GstPad* MakePad(DorvakSrc* self, GstStaticPadTemplate* templ) {
  GstPad* pad = gst_pad_new_from_static_template(templ, templ->name_template);
  gst_pad_set_query_function(pad, SrcQuery);
  gst_pad_set_event_function(pad, SrcEvent);
  // Fixed caps make caps queries answer with the caps StartPad set, once they are set.
  gst_pad_use_fixed_caps(pad);
  gst_element_add_pad(GST_ELEMENT(self), pad);
  // The pad must be in the combiner before its first push, so PushFrame can merge its results.
  gst_flow_combiner_add_pad(self->flow, pad);
  return pad;
}

// A null string is stored as empty, which RequestFrom treats as not given.
void SetString(std::string* field, const GValue* value) {
  const gchar* s = g_value_get_string(value);
  *field = s ? s : "";
}

// Changes land in the shared settings under settings_lock. OpenCamera reads them at the next open.
// The streaming thread also reads stats-interval every pass, and fps and depth-unit on every push,
// but the caps use the values of the first frame only.
void SetProperty(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
  auto* self = DORVAK_SRC(object);
  std::lock_guard<std::mutex> lock(*self->settings_lock);
  Settings& s = *self->settings;
  switch (id) {
    case PROP_SERIAL: SetString(&s.serial, value); break;
    case PROP_USB_PATH: SetString(&s.usb_path, value); break;
    case PROP_INDEX: s.index = g_value_get_int(value); break;
    case PROP_DEPTH_DEVICE: SetString(&s.depth_device, value); break;
    case PROP_COLOR_DEVICE: SetString(&s.color_device, value); break;
    case PROP_DEPTH_WIDTH: s.width[kDepth] = g_value_get_int(value); break;
    case PROP_DEPTH_HEIGHT: s.height[kDepth] = g_value_get_int(value); break;
    case PROP_DEPTH_FPS: s.fps[kDepth] = g_value_get_int(value); break;
    case PROP_COLOR_WIDTH: s.width[kColor] = g_value_get_int(value); break;
    case PROP_COLOR_HEIGHT: s.height[kColor] = g_value_get_int(value); break;
    case PROP_COLOR_FPS: s.fps[kColor] = g_value_get_int(value); break;
    case PROP_COLOR_FORMAT: SetString(&s.color_format, value); break;
    case PROP_DEPTH_UNIT: s.depth_unit = g_value_get_double(value); break;
    case PROP_CAMERA_CLOCK: s.camera_clock = g_value_get_boolean(value); break;
    case PROP_BUFFERS: s.buffers = g_value_get_uint(value); break;
    case PROP_STATS_INTERVAL: s.stats_interval_ms = g_value_get_uint(value); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec); break;
  }
}

void GetProperty(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
  auto* self = DORVAK_SRC(object);
  Counters& c = *self->counters;
  // Refreshed before settings_lock is taken, so this thread never holds both locks.
  if (id == PROP_DEPTH_LOST || id == PROP_COLOR_LOST) UpdateLost(self);  // current while streaming
  std::lock_guard<std::mutex> lock(*self->settings_lock);
  const Settings& s = *self->settings;
  switch (id) {
    case PROP_SERIAL: g_value_set_string(value, s.serial.c_str()); break;
    case PROP_USB_PATH: g_value_set_string(value, s.usb_path.c_str()); break;
    case PROP_INDEX: g_value_set_int(value, s.index); break;
    case PROP_DEPTH_DEVICE: g_value_set_string(value, s.depth_device.c_str()); break;
    case PROP_COLOR_DEVICE: g_value_set_string(value, s.color_device.c_str()); break;
    case PROP_DEPTH_WIDTH: g_value_set_int(value, s.width[kDepth]); break;
    case PROP_DEPTH_HEIGHT: g_value_set_int(value, s.height[kDepth]); break;
    case PROP_DEPTH_FPS: g_value_set_int(value, s.fps[kDepth]); break;
    case PROP_COLOR_WIDTH: g_value_set_int(value, s.width[kColor]); break;
    case PROP_COLOR_HEIGHT: g_value_set_int(value, s.height[kColor]); break;
    case PROP_COLOR_FPS: g_value_set_int(value, s.fps[kColor]); break;
    case PROP_COLOR_FORMAT: g_value_set_string(value, s.color_format.c_str()); break;
    case PROP_DEPTH_UNIT: g_value_set_double(value, s.depth_unit); break;
    case PROP_CAMERA_CLOCK: g_value_set_boolean(value, s.camera_clock); break;
    case PROP_BUFFERS: g_value_set_uint(value, s.buffers); break;
    case PROP_STATS_INTERVAL: g_value_set_uint(value, s.stats_interval_ms); break;
    case PROP_DEPTH_CAPTURED: g_value_set_uint64(value, c.captured[kDepth]); break;
    case PROP_COLOR_CAPTURED: g_value_set_uint64(value, c.captured[kColor]); break;
    case PROP_DEPTH_LOST: g_value_set_uint64(value, c.lost[kDepth]); break;
    case PROP_COLOR_LOST: g_value_set_uint64(value, c.lost[kColor]); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec); break;
  }
}

// Frees what dorvak_src_init allocated. Deleting the streaming state also destroys any source
// still held.
void Finalize(GObject* object) {
  auto* self = DORVAK_SRC(object);
  gst_flow_combiner_free(self->flow);
  delete self->streaming;
  delete self->counters;
  delete self->settings;
  delete self->settings_lock;
  G_OBJECT_CLASS(dorvak_src_parent_class)->finalize(object);
}

// GST_PARAM_MUTABLE_READY marks these properties as changeable only in READY or below.
constexpr auto kReadWrite = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS |
                                                     GST_PARAM_MUTABLE_READY);
constexpr auto kReadOnly = static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS);

void InstallString(GObjectClass* klass, guint id, const char* name, const char* nick, const char* blurb) {
  // Every string property defaults to empty, which means not given.
  g_object_class_install_property(klass, id, g_param_spec_string(name, nick, blurb, "", kReadWrite));
}

void InstallInt(GObjectClass* klass, guint id, const char* name, const char* nick, const char* blurb, int min,
                int def) {
  // Integer properties have no upper limit below G_MAXINT.
  g_object_class_install_property(klass, id, g_param_spec_int(name, nick, blurb, min, G_MAXINT, def, kReadWrite));
}

void InstallCounter(GObjectClass* klass, guint id, const char* name, const char* nick, const char* blurb) {
  // Counters are read-only for applications; only this element changes them.
  g_object_class_install_property(klass, id, g_param_spec_uint64(name, nick, blurb, 0, G_MAXUINT64, 0, kReadOnly));
}

}  // namespace

static void dorvak_src_class_init(DorvakSrcClass* klass) {
  GObjectClass* object_class = G_OBJECT_CLASS(klass);
  GstElementClass* element_class = GST_ELEMENT_CLASS(klass);
  // Both virtual methods and property handlers are wired here. Pads get their own query and event
  // handlers in MakePad.
  object_class->set_property = SetProperty;
  object_class->get_property = GetProperty;
  object_class->finalize = Finalize;
  element_class->change_state = ChangeState;
  element_class->send_event = SendEvent;

  InstallString(object_class, PROP_SERIAL, "serial", "Serial number", "The camera with this serial number");
  InstallString(object_class, PROP_USB_PATH, "usb-path", "USB path", "The camera at this USB port path (\"1-2\")");
  InstallInt(object_class, PROP_INDEX, "index", "Index",
             "The camera at this index in the list of cameras (-1: the only camera)", -1, -1);
  InstallString(object_class, PROP_DEPTH_DEVICE, "depth-device", "Depth device",
                "The depth video node (\"/dev/video0\"), in place of finding the camera");
  InstallString(object_class, PROP_COLOR_DEVICE, "color-device", "Colour device",
                "The colour video node (\"/dev/video2\"), in place of finding the camera");
  InstallInt(object_class, PROP_DEPTH_WIDTH, "depth-width", "Depth width", "Depth frame width (0: the camera's choice)",
             0, 0);
  InstallInt(object_class, PROP_DEPTH_HEIGHT, "depth-height", "Depth height",
             "Depth frame height (0: the camera's choice)", 0, 0);
  InstallInt(object_class, PROP_DEPTH_FPS, "depth-fps", "Depth rate",
             "Depth frames per second (0: the camera's choice, 30 where offered)", 0, 0);
  InstallInt(object_class, PROP_COLOR_WIDTH, "color-width", "Colour width",
             "Colour frame width (0: the camera's choice)", 0, 0);
  InstallInt(object_class, PROP_COLOR_HEIGHT, "color-height", "Colour height",
             "Colour frame height (0: the camera's choice)", 0, 0);
  InstallInt(object_class, PROP_COLOR_FPS, "color-fps", "Colour rate",
             "Colour frames per second (0: the camera's choice, 30 where offered)", 0, 0);
  InstallString(object_class, PROP_COLOR_FORMAT, "color-format", "Colour format",
                "Colour format: MJPEG, YUYV or RGB (empty: the camera's choice)");
  // The lower bound G_MINDOUBLE keeps the unit above zero.
  g_object_class_install_property(
      object_class, PROP_DEPTH_UNIT,
      g_param_spec_double("depth-unit", "Depth unit", "Millimetres per depth value, given in the depth caps",
                          G_MINDOUBLE, G_MAXDOUBLE, 1.0, kReadWrite));
  g_object_class_install_property(
      object_class, PROP_CAMERA_CLOCK,
      g_param_spec_boolean("camera-clock", "Camera clock",
                           "Time frames by the camera's clock where both streams carry it (else the host's)", TRUE,
                           kReadWrite));
  g_object_class_install_property(
      object_class, PROP_BUFFERS,
      g_param_spec_uint("buffers", "Driver buffers", "Video driver buffers per stream", 2, 32, 4, kReadWrite));
  g_object_class_install_property(
      object_class, PROP_STATS_INTERVAL,
      g_param_spec_uint("stats-interval", "Counters interval",
                        "Milliseconds between dorvaksrc-counters element messages (0: only when the camera stops)",
                        0, G_MAXUINT, 1000, static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
  InstallCounter(object_class, PROP_DEPTH_CAPTURED, "depth-captured", "Depth captured",
                 "Depth frames captured since the camera started");
  InstallCounter(object_class, PROP_COLOR_CAPTURED, "color-captured", "Colour captured",
                 "Colour frames captured since the camera started");
  InstallCounter(object_class, PROP_DEPTH_LOST, "depth-lost", "Depth lost",
                 "Depth frames the video driver lost since the camera started");
  InstallCounter(object_class, PROP_COLOR_LOST, "color-lost", "Colour lost",
                 "Colour frames the video driver lost since the camera started");

  gst_element_class_add_static_pad_template(element_class, &depth_template);
  gst_element_class_add_static_pad_template(element_class, &color_template);
  gst_element_class_set_static_metadata(element_class, "Dorvak camera source", "Source/Video",
                                        "The camera's depth and colour streams, live", "dorvak");
  GST_DEBUG_CATEGORY_INIT(dorvak_src_debug, "dorvaksrc", 0, "the camera's depth and colour streams");
}

static void dorvak_src_init(DorvakSrc* self) {
  self->settings_lock = new std::mutex;
  self->settings = new Settings;
  self->streaming = new Streaming;
  self->counters = new Counters;
  // Created before the pads, as MakePad adds each pad to the combiner.
  self->flow = gst_flow_combiner_new();
  self->pads[kDepth] = MakePad(self, &depth_template);
  self->pads[kColor] = MakePad(self, &color_template);
  // Marks the element as a source for the pipeline.
  GST_OBJECT_FLAG_SET(self, GST_ELEMENT_FLAG_SOURCE);
}
