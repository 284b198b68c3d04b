// The plugin's features, registered by the plugin and, statically, by the tests.
#pragma once

#include <gst/gst.h>

G_BEGIN_DECLS

#define NEBRIX_TYPE_DEMUX (nebrix_demux_get_type())
G_DECLARE_FINAL_TYPE(NebrixDemux, nebrix_demux, NEBRIX, DEMUX, GstElement)

#define NEBRIX_TYPE_OVERLAY (nebrix_overlay_get_type())
GType nebrix_overlay_get_type(void);

gboolean nebrix_typefind_register(GstPlugin* plugin);

// Every element and the typefinder.
gboolean nebrix_gst_register(GstPlugin* plugin);

G_END_DECLS
