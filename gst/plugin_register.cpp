/*
 * Registers the features in turn; the first failure skips the rest and returns FALSE.
 */
#include "elements.h"

gboolean nebrix_gst_register(GstPlugin* plugin) {
    // The primary rank lets autoplugging choose the demuxer; the overlay, without rank, must be
    // named.
    return gst_element_register(plugin, "nebrixdemux", GST_RANK_PRIMARY, NEBRIX_TYPE_DEMUX) &&
           gst_element_register(plugin, "nebrixoverlay", GST_RANK_NONE, NEBRIX_TYPE_OVERLAY) &&
           nebrix_typefind_register(plugin);
}
