// dorvaksrc: the camera's depth and colour streams as a live GStreamer
// source, through the live path's capture (live/capture/capture.h).
//
// Two always source pads, `depth` (GRAY16_LE with a depth-unit caps field)
// and `color` (RGB, YUY2 or image/jpeg as the camera's colour node delivers
// it). One streaming thread takes the frames in the order the capture
// delivers them and pushes each on its pad without a copy: the buffer holds
// the frame's memory (and so the driver's buffer) until it is freed.
#pragma once

#include <gst/gst.h>

G_BEGIN_DECLS

#define DORVAK_TYPE_SRC (dorvak_src_get_type())
G_DECLARE_FINAL_TYPE(DorvakSrc, dorvak_src, DORVAK, SRC, GstElement)

GST_ELEMENT_REGISTER_DECLARE(dorvaksrc);

G_END_DECLS
