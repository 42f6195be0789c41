// dorvakregister: depth registered onto the colour camera's grid (or the
// colour image onto the depth grid) inside a GStreamer pipeline.
//
// A GstAggregator with two always sink pads, `depth` (GRAY16_LE) and
// `color` (RGB), and one source pad. Buffers of the two pads are paired by
// running time (frame_pairing.h); every pair becomes one output buffer,
// computed by the registration library exactly as QuilmRegistration computes
// it for the same frames and settings.
#pragma once

#include <gst/base/gstaggregator.h>

G_BEGIN_DECLS

#define DORVAK_TYPE_REGISTER (dorvak_register_get_type())
G_DECLARE_FINAL_TYPE(DorvakRegister, dorvak_register, DORVAK, REGISTER, GstAggregator)

GST_ELEMENT_REGISTER_DECLARE(dorvakregister);

G_END_DECLS
