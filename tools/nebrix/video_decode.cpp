/*
 * Decodes units until one wanted picture appears and converts it to 32-bit RGB. decode_picture
 * pulls units from the caller's source and sends each as a packet stamped with its index; the
 * decoder hands that stamp back on the frame, which matters because pictures can come out later
 * than their unit went in. The matching frame goes through to_rgb into memory the result owns. If
 * the source ends first, the decoder is flushed for pictures it still holds.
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

// The header spells the flags as plain numbers so that its users need no libswscale header; this
// check ties those numbers to the real ones.
static_assert(kRgbConversionFlags == (SWS_BILINEAR | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT));

namespace {

// The libav free functions take the address of a pointer and null it; here that is the deleter's
// own copy.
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

// Source and target sizes are equal, so only the pixel format changes. Returns nothing, with
// `error` set, when libswscale has no conversion.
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
    // Rows are packed without padding: 1920 pixels make 7680 bytes.
    p.stride = static_cast<std::size_t>(f->width) * 4;
    p.pixels.resize(p.stride * static_cast<std::size_t>(f->height));
    uint8_t* dst[4] = {p.pixels.data(), nullptr, nullptr, nullptr};
    int dst_stride[4] = {static_cast<int>(p.stride), 0, 0, 0};
    sws_scale(sws.get(), f->data, f->linesize, 0, f->height, dst, dst_stride);
    return p;
}

}  // namespace

Decoded decode_picture(VideoCodec codec, const UnitSource& next, int64_t target, std::string& error) {
    Decoded out;
    // Damaged streams are the tool's to report; the decoder's own complaints would only
    // interleave with its messages.
    av_log_set_level(AV_LOG_QUIET);
    const AVCodec* dec =
        avcodec_find_decoder(codec == VideoCodec::H265 ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    if (!dec) {
        error = "this libavcodec has no " + std::string(codec_name(codec)) + " decoder";
        return out;
    }
    std::unique_ptr<AVCodecContext, CodecContextFree> ctx(avcodec_alloc_context3(dec));
    std::unique_ptr<AVPacket, PacketFree> pkt(av_packet_alloc());
    std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
    if (!ctx || !pkt || !frame) {
        error = "out of memory";
        return out;
    }
    // One thread: pictures come out in the order and with the delay the stream sets.
    ctx->thread_count = 1;
    // Pictures before a recovery point completes come out too, marked corrupt: the tool
    // decides from the mark whether the asked-for one is whole.
    ctx->flags2 |= AV_CODEC_FLAG2_SHOW_ALL;
    if (int r = avcodec_open2(ctx.get(), dec, nullptr); r < 0) {
        error = "cannot open the decoder: " + av_text(r);
        return out;
    }

    bool found = false;
    // Takes frames until the decoder has none ready; wanting more input, the end and an error all
    // end the loop alike. Later frames are still taken out after the match, but discarded.
    auto drain = [&]() {
        for (;;) {
            int r = avcodec_receive_frame(ctx.get(), frame.get());
            if (r < 0) return;
            if (!found && frame->pts == target) {
                found = true;
                out.whole = !(frame->flags & AV_FRAME_FLAG_CORRUPT);
                out.picture = to_rgb(frame.get(), error);
            }
            av_frame_unref(frame.get());
        }
    };
    std::span<const uint8_t> unit;
    int64_t index = 0;
    while (!found && next(unit, index)) {
        if (unit.empty()) continue;
        // The unit is copied because libavcodec needs padding behind the data, which av_new_packet
        // allocates and the caller's span does not promise.
        if (av_new_packet(pkt.get(), static_cast<int>(unit.size())) < 0) {
            error = "out of memory";
            return out;
        }
        std::memcpy(pkt->data, unit.data(), unit.size());
        pkt->pts = pkt->dts = index;
        // A unit the decoder refuses (damaged) is passed over: the others may still decode.
        while (avcodec_send_packet(ctx.get(), pkt.get()) == AVERROR(EAGAIN)) drain();
        av_packet_unref(pkt.get());
        drain();
    }
    if (!found) {
        // A null packet tells the decoder that the input has ended, so it releases pictures held
        // back for reordering.
        avcodec_send_packet(ctx.get(), nullptr);
        drain();
    }
    if (!found && error.empty()) error = "the decoder gave no picture for it";
    return out;
}

}  // namespace nebrix_tool
