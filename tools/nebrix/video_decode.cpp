/*
 * Feeds access units to libavcodec one packet at a time and converts the one wanted picture to
 * RGB. Each packet carries its unit's index as its timestamp, and the decoder hands that back on
 * the picture, so the target is recognised even when pictures come out later or in another order.
 * Feeding stops once the target is found; otherwise the decoder is flushed for pictures it still
 * holds.
 */
#include "video_decode.h"

#include <cstring>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

namespace nebrix_tool {

// The header writes the flags as plain numbers so that its users need no libswscale; this stops
// the build if the library's values differ.
static_assert(kRgbConversionFlags == (SWS_BILINEAR | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT));

namespace {

struct CodecContextFree {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct SwsFree {
    void operator()(SwsContext* s) const { sws_freeContext(s); }
};

std::string av_text(int err) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(err, buf, sizeof buf);
    return buf;
}

// Source and destination have the same size, so only the pixel format changes. The result owns its
// pixels and outlives the decoder's frame.
std::optional<RgbPicture> to_rgb(const AVFrame* f, std::string& error) {
    std::unique_ptr<SwsContext, SwsFree> sws(
        sws_getContext(f->width, f->height, static_cast<AVPixelFormat>(f->format), f->width,
                       f->height, AV_PIX_FMT_0RGB32, kRgbConversionFlags, nullptr, nullptr, nullptr));
    if (!sws) {
        error = "no conversion from the decoder's pixel format to RGB";
        return std::nullopt;
    }
    RgbPicture p;
    p.width = f->width;
    p.height = f->height;
    // Rows are packed without padding: 1920x1080 gives a stride of 7680 and 8294400 bytes in all.
    p.stride = static_cast<std::size_t>(f->width) * 4;
    p.pixels.resize(p.stride * static_cast<std::size_t>(f->height));
    uint8_t* dst[4] = {p.pixels.data(), nullptr, nullptr, nullptr};
    int dst_stride[4] = {static_cast<int>(p.stride), 0, 0, 0};
    sws_scale(sws.get(), f->data, f->linesize, 0, f->height, dst, dst_stride);
    return p;
}

}  // namespace

std::optional<RgbPicture> decode_picture(VideoCodec codec,
                                         std::span<const std::span<const uint8_t>> units,
                                         std::size_t target, std::string& error) {
    // Damaged streams are the tool's to report; the decoder's own complaints would only
    // interleave with its messages.
    av_log_set_level(AV_LOG_QUIET);
    const AVCodec* dec =
        avcodec_find_decoder(codec == VideoCodec::H265 ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    if (!dec) {
        error = "this libavcodec has no " + std::string(codec_name(codec)) + " decoder";
        return std::nullopt;
    }
    std::unique_ptr<AVCodecContext, CodecContextFree> ctx(avcodec_alloc_context3(dec));
    std::unique_ptr<AVPacket, PacketFree> pkt(av_packet_alloc());
    std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
    if (!ctx || !pkt || !frame) {
        error = "out of memory";
        return std::nullopt;
    }
    // One thread: pictures come out in the order and with the delay the stream sets.
    ctx->thread_count = 1;
    if (int r = avcodec_open2(ctx.get(), dec, nullptr); r < 0) {
        error = "cannot open the decoder: " + av_text(r);
        return std::nullopt;
    }

    std::optional<RgbPicture> found;
    // Any negative code ends the loop: more input wanted, end of stream or a decoding error.
    // Frames other than the target are dropped.
    auto drain = [&]() {
        for (;;) {
            int r = avcodec_receive_frame(ctx.get(), frame.get());
            if (r < 0) return;
            if (!found && frame->pts == static_cast<int64_t>(target)) found = to_rgb(frame.get(), error);
            av_frame_unref(frame.get());
        }
    };
    // An empty unit is skipped but still uses up its index, so timestamps stay in step with
    // `target`.
    for (std::size_t i = 0; i < units.size() && !found; ++i) {
        if (units[i].empty()) continue;
        // The copy is needed because av_new_packet adds the padding that libavcodec may read past
        // the data.
        if (av_new_packet(pkt.get(), static_cast<int>(units[i].size())) < 0) {
            error = "out of memory";
            return std::nullopt;
        }
        std::memcpy(pkt->data, units[i].data(), units[i].size());
        pkt->pts = pkt->dts = static_cast<int64_t>(i);
        // A unit the decoder refuses (damaged) is passed over: the others may still decode.
        while (avcodec_send_packet(ctx.get(), pkt.get()) == AVERROR(EAGAIN)) drain();
        av_packet_unref(pkt.get());
        drain();
    }
    if (!found) {
        // The null packet starts the flush: a target at the end of `units` may be held back for
        // reordering and come out only now.
        avcodec_send_packet(ctx.get(), nullptr);
        drain();
    }
    // An error already set by a failed conversion is kept, being more exact than this one.
    if (!found && error.empty()) error = "the decoder gave no picture for it";
    return found;
}

}  // namespace nebrix_tool
