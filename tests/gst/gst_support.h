// Running pipelines in the test process: the plugin's elements registered statically (so a
// sanitizer build checks them here), pictures and metadata collected by an appsink, the bus
// read until the end of the stream or an error.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "elements.h"
#include "records_meta.h"

namespace nbx::test {

// The static's initializer runs once per process, so each run can call this and later calls only
// re-check the stored result. A failed registration is recorded as a test failure, but the
// assertion returns from this function alone, not from its caller.
inline void init_gstreamer() {
    static bool done = [] {
        // A registry of this build's own, with the system's plugins only: the elements come
        // from this program.
        setenv("GST_REGISTRY", NEBRIX_GST_REGISTRY, 1);
        // The environment has to be settled before gst_init, which reads it when it loads the
        // registry and looks for plugins.
        unsetenv("GST_PLUGIN_PATH");
        gst_init(nullptr, nullptr);
        return gst_plugin_register_static(GST_VERSION_MAJOR, GST_VERSION_MINOR, "nebrix",
                                          "the plugin's elements, statically", nebrix_gst_register,
                                          "test", "Apache 2.0", "gst-nebrix", "gst-nebrix",
                                          "https://nebrix.invalid/");
    }();
    ASSERT_TRUE(done);
}

// Declared ahead because structures and values nest in each other: structure_json and value_json
// call each other.
inline nlohmann::json value_json(const GValue* v);

// A structure without fields gives an empty object, not null, so a test can tell it from an absent
// one.
inline nlohmann::json structure_json(const GstStructure* s) {
    nlohmann::json j = nlohmann::json::object();
    const int n = gst_structure_n_fields(s);
    for (int i = 0; i < n; ++i) {
        const char* name = gst_structure_nth_field_name(s, static_cast<guint>(i));
        j[name] = value_json(gst_structure_get_value(s, name));
    }
    return j;
}

// Converts by the exact type held. A null string becomes "", arrays and nested structures recurse,
// and a type not listed here (a double, for instance) becomes JSON null instead of failing.
inline nlohmann::json value_json(const GValue* v) {
    if (G_VALUE_HOLDS_INT(v)) return g_value_get_int(v);
    if (G_VALUE_HOLDS_INT64(v)) return g_value_get_int64(v);
    if (G_VALUE_HOLDS_UINT(v)) return g_value_get_uint(v);
    if (G_VALUE_HOLDS_UINT64(v)) return g_value_get_uint64(v);
    if (G_VALUE_HOLDS_BOOLEAN(v)) return static_cast<bool>(g_value_get_boolean(v));
    if (G_VALUE_HOLDS_STRING(v)) return g_value_get_string(v) ? g_value_get_string(v) : "";
    if (GST_VALUE_HOLDS_ARRAY(v)) {
        nlohmann::json a = nlohmann::json::array();
        for (guint i = 0; i < gst_value_array_get_size(v); ++i) a.push_back(value_json(gst_value_array_get_value(v, i)));
        return a;
    }
    if (GST_VALUE_HOLDS_STRUCTURE(v)) return structure_json(gst_value_get_structure(v));
    return nullptr;
}

struct Roi {
    std::string type;
    guint x, y, w, h;
    // Null when the region carries no such structure.
    nlohmann::json param;  // the "nebrix-record" structure
};

// One buffer that came out: its bytes, times, flags and metadata.
struct Out {
    std::vector<uint8_t> bytes;
    GstClockTime pts = GST_CLOCK_TIME_NONE, dts = GST_CLOCK_TIME_NONE;
    bool delta = false;
    std::vector<Roi> rois;    // in the order they were added
    nlohmann::json records;   // the records meta's structure, null when none
};

// Copies everything it keeps, so the result stays valid after the buffer is released. If the
// buffer cannot be mapped, bytes stays empty and the other fields are still filled.
inline Out out_of(GstBuffer* b) {
    Out o;
    GstMapInfo map;
    if (gst_buffer_map(b, &map, GST_MAP_READ)) {
        o.bytes.assign(map.data, map.data + map.size);
        gst_buffer_unmap(b, &map);
    }
    o.pts = GST_BUFFER_PTS(b);
    o.dts = GST_BUFFER_DTS(b);
    o.delta = GST_BUFFER_FLAG_IS_SET(b, GST_BUFFER_FLAG_DELTA_UNIT);
    std::vector<GstVideoRegionOfInterestMeta*> metas;
    gpointer state = nullptr;
    GstMeta* m;
    // The iterator keeps its position in state, which must start as null.
    while ((m = gst_buffer_iterate_meta_filtered(b, &state, GST_VIDEO_REGION_OF_INTEREST_META_API_TYPE)))
        metas.push_back(reinterpret_cast<GstVideoRegionOfInterestMeta*>(m));
    // Iteration order is not relied on as the order of adding. Sequence numbers grow as metas are
    // added, so sorting by them restores it.
    std::sort(metas.begin(), metas.end(), [](auto* a, auto* c) { return gst_meta_compare_seqnum(&a->meta, &c->meta) < 0; });
    for (auto* roi : metas) {
        const GstStructure* p = gst_video_region_of_interest_meta_get_param(roi, nebrix_gst::kRoiParamName);
        o.rois.push_back({g_quark_to_string(roi->roi_type), roi->x, roi->y, roi->w, roi->h,
                          p ? structure_json(p) : nlohmann::json()});
    }
    if (GstCustomMeta* c = gst_buffer_get_custom_meta(b, nebrix_gst::kRecordsMetaName))
        o.records = structure_json(gst_custom_meta_get_structure(c));
    return o;
}

struct PipelineRun {
    std::vector<Out> outs;
    std::vector<std::string> warnings, errors;
    bool eos = false;
    guint64 wrong_key_frames = 0;
};

// Runs on a streaming thread and appends to outs without a lock, so outs should be read only once
// the pipeline has stopped. The buffer belongs to the sample, hence the copy before the unref.
inline GstFlowReturn on_sample(GstAppSink* sink, gpointer user) {
    GstSample* s = gst_app_sink_pull_sample(sink);
    if (!s) return GST_FLOW_ERROR;
    static_cast<PipelineRun*>(user)->outs.push_back(out_of(gst_sample_get_buffer(s)));
    gst_sample_unref(s);
    return GST_FLOW_OK;
}

// Accepts only warning and error messages. Parsing allocates both the error and the debug text,
// and both are freed here.
inline std::string message_text(GstMessage* msg) {
    GError* err = nullptr;
    gchar* debug = nullptr;
    if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_WARNING)
        gst_message_parse_warning(msg, &err, &debug);
    else
        gst_message_parse_error(msg, &err, &debug);
    std::string t = err ? err->message : "";
    g_clear_error(&err);
    g_free(debug);
    return t;
}

// Reads the bus until the end of the stream or an error (or the time limit, a failure).
inline void wait_for_end(GstElement* pipeline, PipelineRun& run, GstClockTime limit = 20 * GST_SECOND) {
    GstBus* bus = gst_element_get_bus(pipeline);
    // A fixed deadline: each wait gets only the time that remains, so warnings cannot extend it.
    // With the default 20 s, a warning after 5 s leaves at most 15 s for the next wait.
    const GstClockTime until = gst_util_get_timestamp() + limit;
    for (;;) {
        const GstClockTime now = gst_util_get_timestamp();
        if (now >= until) {
            ADD_FAILURE() << "no end of stream within the time limit";
            break;
        }
        GstMessage* msg = gst_bus_timed_pop_filtered(
            bus, until - now,
            static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR | GST_MESSAGE_WARNING));
        // Null means the wait timed out; the check at the top of the loop then records the
        // failure.
        if (!msg) continue;
        const GstMessageType type = GST_MESSAGE_TYPE(msg);
        if (type == GST_MESSAGE_WARNING) run.warnings.push_back(message_text(msg));
        if (type == GST_MESSAGE_ERROR) run.errors.push_back(message_text(msg));
        if (type == GST_MESSAGE_EOS) run.eos = true;
        gst_message_unref(msg);
        // Warnings are collected and reading goes on; an error or the end of the stream finishes
        // it.
        if (type != GST_MESSAGE_WARNING) break;
    }
    gst_object_unref(bus);
}

// Runs a pipeline whose last element is `appsink name=out` (or none) to its end.
inline PipelineRun run_pipeline(const std::string& description) {
    init_gstreamer();
    PipelineRun run;
    GError* err = nullptr;
    GstElement* p = gst_parse_launch(description.c_str(), &err);
    // The parser can return an element and still set an error, so either sign counts as failure
    // and both are released.
    if (!p || err) {
        ADD_FAILURE() << description << ": " << (err ? err->message : "cannot make the pipeline");
        g_clear_error(&err);
        if (p) gst_object_unref(p);
        return run;
    }
    if (GstElement* sink = gst_bin_get_by_name(GST_BIN(p), "out")) {
        GstAppSinkCallbacks cb{};
        cb.new_sample = on_sample;
        // Set before the pipeline plays, so no sample is missed. The callback holds a pointer to
        // the local run, which is why the pipeline must be stopped before this function returns.
        gst_app_sink_set_callbacks(GST_APP_SINK(sink), &cb, &run, nullptr);
        // Samples are handed over as they come instead of at their clock times.
        g_object_set(sink, "sync", FALSE, nullptr);
        gst_object_unref(sink);
    }
    gst_element_set_state(p, GST_STATE_PLAYING);
    wait_for_end(p, run);
    // Read while the element still exists; without an element named "demux" the count stays 0.
    if (GstElement* demux = gst_bin_get_by_name(GST_BIN(p), "demux")) {
        g_object_get(demux, "wrong-key-frames", &run.wrong_key_frames, nullptr);
        gst_object_unref(demux);
    }
    // Stops the streaming threads, so on_sample no longer touches run, and an element must be in
    // this state before its last reference goes.
    gst_element_set_state(p, GST_STATE_NULL);
    gst_object_unref(p);
    return run;
}

// Serves a file's bytes to the first client on 127.0.0.1 (an ephemeral port), then closes.
class OneShotServer {
public:
    // Binds to port 0 and asks the system which port it chose. Listening starts before the thread
    // does, so a client may connect as soon as the constructor returns. On failure no thread
    // starts and port() stays 0.
    explicit OneShotServer(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 1) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            ADD_FAILURE() << "cannot listen on 127.0.0.1";
            return;
        }
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            // Small pieces, so that frames arrive split over several buffers.
            for (std::size_t at = 0; at < bytes_.size();) {
                // 2500 bytes go out as 1000, 1000 and 500; if send takes fewer, the next piece
                // starts where it stopped.
                const std::size_t n = std::min<std::size_t>(1000, bytes_.size() - at);
                // MSG_NOSIGNAL turns a client that has gone into an error return; otherwise
                // SIGPIPE could end the test process.
                ssize_t w = ::send(c, bytes_.data() + at, n, MSG_NOSIGNAL);
                if (w <= 0) break;
                at += static_cast<std::size_t>(w);
            }
            ::close(c);
        });
    }
    // The order matters: shutdown wakes an accept that no client ever answered, join waits for the
    // thread, and only then is the descriptor closed, so its number cannot be reused while the
    // thread still holds it.
    ~OneShotServer() {
        if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    int port() const { return port_; }

private:
    std::vector<uint8_t> bytes_;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

}  // namespace nbx::test
