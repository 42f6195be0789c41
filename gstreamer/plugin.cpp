// The plugin: the camera's elements for GStreamer pipelines.
#include <gst/gst.h>

#include "register_element.h"
#ifdef DORVAK_CAMERA_SOURCE
#include "camera_source.h"
#endif

#ifndef DORVAK_VERSION
#error "DORVAK_VERSION is set by the build"
#endif

namespace {

gboolean PluginInit(GstPlugin* plugin) {
  gboolean ok = GST_ELEMENT_REGISTER(dorvakregister, plugin);
#ifdef DORVAK_CAMERA_SOURCE
  ok = ok && GST_ELEMENT_REGISTER(dorvaksrc, plugin);
#endif
  return ok;
}

}  // namespace

#define PACKAGE "dorvak"
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, dorvak,
                  "Elements of the Dorvak RGB-D camera: its live streams, depth registered onto colour", PluginInit, DORVAK_VERSION,
                  "Proprietary", "dorvak", "https://dorvak.invalid/")
