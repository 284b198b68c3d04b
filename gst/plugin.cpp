/*
 * Defines the plugin descriptor through which GStreamer calls nebrix_gst_register() on loading.
 */
#include "elements.h"

// GST_PLUGIN_DEFINE uses PACKAGE, so it must come first.
#define PACKAGE "gst-nebrix"

GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, nebrix,
                  "Frames of networked video devices: demuxer, typefinder and analytics overlay",
                  nebrix_gst_register, NEBRIX_GST_VERSION, "Apache 2.0", "gst-nebrix",
                  "https://nebrix.invalid/")
