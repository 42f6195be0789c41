// The plugin: the camera's elements for GStreamer pipelines.
#include <gst/gst.h>

#include "register_element.h"

#ifndef DORVAK_VERSION
#error "DORVAK_VERSION is set by the build"
#endif

namespace {

// Registers the registration element with the plugin. GStreamer calls this once when it loads the
// plugin, and a false result makes loading fail.
gboolean PluginInit(GstPlugin* plugin) { return GST_ELEMENT_REGISTER(dorvakregister, plugin); }

}  // namespace

// GST_PLUGIN_DEFINE reads PACKAGE, so it is defined just before.
#define PACKAGE "dorvak"
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, dorvak,
                  "Elements of the Dorvak RGB-D camera: depth registered onto colour", PluginInit, DORVAK_VERSION,
                  "Proprietary", "dorvak", "https://dorvak.invalid/")
