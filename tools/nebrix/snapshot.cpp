// Built only with libavcodec, libswscale and cairo (NEBRIX_TOOL_SNAPSHOT).
#include "snapshot.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cairo.h>
#include <fontconfig/fontconfig.h>

#include "bytes.h"
#include "frame_reader.h"
#include "messages.h"
#include "nebrix/stream.h"
#include "progress.h"
#include "records.h"
#include "video_decode.h"

namespace nebrix_tool {

bool snapshot_available() { return true; }

namespace {

std::string fmt(const char* format, auto... args) {
    char buf[512];
    std::snprintf(buf, sizeof buf, format, args...);
    return buf;
}

unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }

// The library stores scaled regions on this grid.
constexpr int kScaledGridWidth = 176;
constexpr int kScaledGridHeight = 144;

// Box colours in order: regions first, then scaled regions.
struct Rgb {
    double r, g, b;
};
constexpr Rgb kPalette[] = {
    {1.0, 0.0, 0.0},    // red
    {0.0, 1.0, 0.0},    // green
    {0.0, 0.5, 1.0},    // blue
    {1.0, 1.0, 0.0},    // yellow
    {1.0, 0.0, 1.0},    // magenta
    {0.0, 1.0, 1.0},    // cyan
    {1.0, 0.5, 0.0},    // orange
    {1.0, 1.0, 1.0},    // white
};

struct Box {
    double x1, y1, x2, y2;  // picture pixels
    Rgb colour;
};

// The frame's records that show on a picture.
struct Overlay {
    std::vector<Box> boxes;
    std::vector<std::string> plates;
    std::string time;
};

Overlay overlay_of(const std::vector<Record>& records, int width, int height,
                   std::optional<std::pair<int, int>> region_grid) {
    Overlay o;
    const auto [gw, gh] = region_grid.value_or(std::pair{width, height});
    auto add = [&](const nlohmann::ordered_json& regions, double sx, double sy) {
        for (auto& r : regions) {
            if (!r.is_array() || r.size() != 4) continue;
            double x1 = r[0].get<double>() * sx, y1 = r[1].get<double>() * sy;
            double x2 = r[2].get<double>() * sx, y2 = r[3].get<double>() * sy;
            const Rgb c = kPalette[o.boxes.size() % std::size(kPalette)];
            o.boxes.push_back({std::min(x1, x2), std::min(y1, y2), std::max(x1, x2), std::max(y1, y2), c});
        }
    };
    // Regions first, in the order the records came, then the scaled ones.
    for (const Record& r : records)
        if (r.kind->form == ValueForm::Regions)
            add(r.fields["regions"], double(width) / gw, double(height) / gh);
    for (const Record& r : records)
        if (r.kind->form == ValueForm::ScaledRegions)
            add(r.fields["regions"], double(width) / kScaledGridWidth, double(height) / kScaledGridHeight);
    for (const Record& r : records) {
        if (r.kind->form == ValueForm::Plates)
            for (auto& p : r.fields["plates"]) o.plates.push_back(p.get<std::string>());
        if (r.kind->form == ValueForm::Time) o.time = r.fields["value"].get<std::string>();
    }
    return o;
}

struct SurfaceFree {
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct CairoFree {
    void operator()(cairo_t* c) const { cairo_destroy(c); }
};

double label_pad(double size) { return std::max(1.0, size / 6); }

// The height of a label's band.
double label_height(cairo_t* cr, double size) {
    cairo_set_font_size(cr, size);
    cairo_font_extents_t fe;
    cairo_font_extents(cr, &fe);
    return fe.ascent + fe.descent + 2 * label_pad(size);
}

// A label: text on a dark band, its top-left corner at (x, y), kept inside the picture.
void label(cairo_t* cr, const std::string& text, double x, double y, double size, Rgb colour,
           int width, int height) {
    cairo_set_font_size(cr, size);
    cairo_text_extents_t ext;
    cairo_text_extents(cr, text.c_str(), &ext);
    cairo_font_extents_t fe;
    cairo_font_extents(cr, &fe);
    const double pad = label_pad(size);
    const double w = ext.x_advance + 2 * pad, h = fe.ascent + fe.descent + 2 * pad;
    x = std::clamp(x, 0.0, std::max(0.0, width - w));
    y = std::clamp(y, 0.0, std::max(0.0, height - h));
    cairo_set_source_rgba(cr, 0, 0, 0, 0.6);
    cairo_rectangle(cr, x, y, w, h);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, colour.r, colour.g, colour.b);
    cairo_move_to(cr, x + pad, y + pad + fe.ascent);
    cairo_show_text(cr, text.c_str());
}

cairo_status_t write_stdout(void*, const unsigned char* data, unsigned int length) {
    return std::fwrite(data, 1, length, stdout) == length ? CAIRO_STATUS_SUCCESS
                                                          : CAIRO_STATUS_WRITE_ERROR;
}

// Draws the overlay on the picture and writes the PNG; false after a message.
bool draw_and_write(const RgbPicture& pic, const Overlay& o, const std::string& output) {
    std::unique_ptr<cairo_surface_t, SurfaceFree> surface(
        cairo_image_surface_create(CAIRO_FORMAT_RGB24, pic.width, pic.height));
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) {
        message(output + ": cannot make a picture of " + std::to_string(pic.width) + "x" +
                std::to_string(pic.height));
        return false;
    }
    cairo_surface_flush(surface.get());
    uint8_t* data = cairo_image_surface_get_data(surface.get());
    const auto stride = static_cast<std::size_t>(cairo_image_surface_get_stride(surface.get()));
    for (int y = 0; y < pic.height; ++y)
        std::memcpy(data + stride * static_cast<std::size_t>(y),
                    pic.pixels.data() + pic.stride * static_cast<std::size_t>(y), pic.stride);
    cairo_surface_mark_dirty(surface.get());

    std::unique_ptr<cairo_t, CairoFree> cr(cairo_create(surface.get()));
    cairo_t* c = cr.get();
    // Lines and text grow with the picture: 2 pixels and 10-pixel text at 176 x 144.
    const double scale = std::max(1.0, std::min(pic.width / 176.0, pic.height / 144.0));
    const double line = 2 * std::round(scale);
    const double text_size = 10 * scale;
    cairo_select_font_face(c, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);

    // Boxes on whole pixels, without antialiasing, so that an edge is the box's colour.
    cairo_set_antialias(c, CAIRO_ANTIALIAS_NONE);
    const double half = line / 2;
    for (const Box& b : o.boxes) {
        auto px = [&](double v, int most) { return std::clamp(std::round(v), half + 1, most - half - 1); };
        const double x1 = px(b.x1, pic.width), y1 = px(b.y1, pic.height);
        const double x2 = px(b.x2, pic.width), y2 = px(b.y2, pic.height);
        // A dark pixel on either side keeps the edge visible on a picture of its colour.
        cairo_rectangle(c, x1, y1, x2 - x1, y2 - y1);
        cairo_set_source_rgb(c, 0, 0, 0);
        cairo_set_line_width(c, line + 2);
        cairo_stroke_preserve(c);
        cairo_set_source_rgb(c, b.colour.r, b.colour.g, b.colour.b);
        cairo_set_line_width(c, line);
        cairo_stroke(c);
    }
    cairo_set_antialias(c, CAIRO_ANTIALIAS_DEFAULT);

    // Plate i beside box i: above its top edge, or below the box when there is no room.
    std::vector<std::string> unplaced;
    for (std::size_t i = 0; i < o.plates.size(); ++i) {
        if (i >= o.boxes.size()) {
            unplaced.push_back(o.plates[i]);
            continue;
        }
        const Box& b = o.boxes[i];
        const double h = label_height(c, text_size);
        const double y = b.y1 - half - h >= 0 ? b.y1 - half - h : b.y2 + half;
        label(c, o.plates[i], std::round(b.x1) - half, y, text_size, b.colour, pic.width, pic.height);
    }
    // The time in the bottom-left corner (plate texts go above their boxes), plates
    // without a box above it.
    const double band = label_height(c, text_size);
    double y = pic.height - band;
    const Rgb white{1, 1, 1};
    if (!o.time.empty()) {
        label(c, o.time, 0, y, text_size, white, pic.width, pic.height);
        y -= band;
    }
    for (auto p = unplaced.rbegin(); p != unplaced.rend(); ++p) {
        label(c, *p, 0, y, text_size, white, pic.width, pic.height);
        y -= band;
    }
    cairo_surface_flush(surface.get());

    cairo_status_t st = output == "-"
                            ? cairo_surface_write_to_png_stream(surface.get(), write_stdout, nullptr)
                            : cairo_surface_write_to_png(surface.get(), output.c_str());
    if (output == "-" && std::fflush(stdout) != 0) st = CAIRO_STATUS_WRITE_ERROR;
    if (st != CAIRO_STATUS_SUCCESS) {
        message(output + ": cannot write the PNG: " + cairo_status_to_string(st));
        return false;
    }
    return true;
}

// An access unit kept for decoding: the frame's payload without the containers.
struct Held {
    int32_t frame_no = 0;
    uint64_t offset = 0;
    Bytes unit;
    AccessUnit info;
};

// Pictures are decoded from a random access unit on; held are the units since the one
// before the latest, so that pictures that lean on the group before theirs decode too.
// Without random access units the latest intra unit is the start; the units held never
// take more than this many bytes.
constexpr std::size_t kHeldMax = std::size_t{256} << 20;

class Snapshotter {
public:
    explicit Snapshotter(const SnapshotOptions& o) : o_(o) {
        if (o.key) key_.assign(o.key->begin(), o.key->end());
        codec_ = o.codec;
    }
    int run();

private:
    void hold(Held h);
    void report(uint64_t offset, const std::string& why) {
        message(o_.file + fmt(": offset %llu: ", ull(offset)) + why);
        bad_ = true;
    }
    // 0 written, else the exit code.
    int finish(const Held& target, const std::vector<Record>& records);

    const SnapshotOptions& o_;
    Bytes key_;
    Bytes clear_;
    std::optional<VideoCodec> codec_;
    std::deque<Held> held_;
    std::size_t held_bytes_ = 0;
    bool bad_ = false;
};

void Snapshotter::hold(Held h) {
    if (h.info.random_access) {
        // Keep the group in front of this one, drop what lies before it.
        auto prev = std::find_if(held_.rbegin(), held_.rend(), [](const Held& x) { return x.info.random_access; });
        if (prev != held_.rend()) {
            std::size_t keep_from = static_cast<std::size_t>(held_.rend() - prev) - 1;
            for (std::size_t i = 0; i < keep_from; ++i) {
                held_bytes_ -= held_.front().unit.size();
                held_.pop_front();
            }
        }
    }
    held_bytes_ += h.unit.size();
    held_.push_back(std::move(h));
    while (held_bytes_ > kHeldMax && held_.size() > 1) {
        held_bytes_ -= held_.front().unit.size();
        held_.pop_front();
    }
}

int Snapshotter::finish(const Held& target, const std::vector<Record>& records) {
    if (!target.info.picture) {
        message(o_.file + fmt(": offset %llu: frame %d holds no picture", ull(target.offset), target.frame_no));
        return kExitInvalid;
    }
    // Starts to try, latest first: the random access unit in front of the target (or at
    // it), the one before that; without any, the latest intra unit, then the first held.
    std::vector<std::size_t> starts;
    for (std::size_t i = held_.size(); i-- > 0;)
        if (held_[i].info.random_access) starts.push_back(i);
    if (starts.empty()) {
        for (std::size_t i = held_.size(); i-- > 0;)
            if (held_[i].info.intra) {
                starts.push_back(i);
                break;
            }
        if (starts.empty() || starts.back() != 0) starts.push_back(0);
    }
    std::string error;
    std::optional<RgbPicture> pic;
    for (std::size_t s : starts) {
        std::vector<std::span<const uint8_t>> units;
        for (std::size_t i = s; i < held_.size(); ++i) units.emplace_back(held_[i].unit);
        error.clear();
        pic = decode_picture(*codec_, units, units.size() - 1, error);
        if (pic) break;
    }
    if (!pic) {
        message(o_.file + fmt(": offset %llu: frame %d: ", ull(target.offset), target.frame_no) + error);
        return kExitInvalid;
    }
    Overlay o = overlay_of(records, pic->width, pic->height, o_.region_grid);
    if (!draw_and_write(*pic, o, o_.output)) return kExitUsage;
    message((o_.output == "-" ? std::string("standard output") : o_.output) +
            fmt(": frame %d, %dx%d %s picture, %zu box%s, %zu plate%s%s", target.frame_no,
                pic->width, pic->height, std::string(codec_name(*codec_)).c_str(), o.boxes.size(),
                o.boxes.size() == 1 ? "" : "es", o.plates.size(), o.plates.size() == 1 ? "" : "s",
                o.time.empty() ? "" : (", " + o.time).c_str()));
    return bad_ ? kExitInvalid : kExitOk;
}

int Snapshotter::run() {
    const bool is_stdin = o_.file == "-";
    int fd = is_stdin ? STDIN_FILENO : ::open(o_.file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        message(o_.file + ": cannot open: " + std::strerror(errno));
        return kExitUsage;
    }
    struct stat st {};
    uint64_t size = 0;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        size = static_cast<uint64_t>(st.st_size);
    } else if (!is_stdin && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        message(o_.file + ": cannot read: is a directory");
        ::close(fd);
        return kExitUsage;
    }
    struct Closer {
        int fd;
        bool close;
        ~Closer() {
            if (close) ::close(fd);
        }
    } closer{fd, !is_stdin};

    Progress progress(o_.file, size, o_.progress);
    FrameReader reader(fd);
    reader.on_read([&progress](uint64_t read) { progress.update(read); });
    Extractor records;  // run on every frame: split blocks complete over several
    const Encode encode = !o_.codec ? Encode::Auto : *o_.codec == VideoCodec::H265 ? Encode::H265 : Encode::H264;
    FrameEvent ev;
    for (;;) {
        if (!reader.next(ev)) {
            progress.finish();
            message(o_.file + fmt(": read error at offset %llu: ", ull(reader.position())) +
                    std::strerror(reader.error()));
            return kExitUsage;
        }
        if (ev.type == FrameEvent::End) break;
        if (ev.type == FrameEvent::Invalid) {
            report(ev.offset, ev.to_end ? fmt("invalid frame header; no valid header in the last %llu bytes",
                                              ull(ev.length))
                                        : fmt("invalid frame header; skipped %llu bytes to the next "
                                              "valid header at offset %llu",
                                              ull(ev.length), ull(ev.offset + ev.length)));
            continue;
        }
        if (ev.type == FrameEvent::Truncated) {
            report(ev.offset, ev.length ? fmt("truncated frame: the header says %llu bytes, the file holds %llu",
                                              ull(ev.length), ull(ev.available))
                                        : fmt("truncated: %llu bytes left, too few for a frame header",
                                              ull(ev.available)));
            continue;
        }
        FrameHeader h;
        std::memcpy(&h, ev.bytes.data(), sizeof h);
        const bool is_target = o_.frame && h.iFrameNo == *o_.frame;
        std::span<const uint8_t> bytes = ev.bytes;
        if ((h.usFlags & 3) == 2) {
            std::string why;
            if (key_.empty()) {
                why = "encrypted; give --key to decrypt";
            } else {
                clear_.assign(bytes.begin(), bytes.end());
                int32_t r = SA_DecryptOneFrame(clear_.data(), static_cast<int32_t>(clear_.size()),
                                               key_.data(), static_cast<int32_t>(key_.size()));
                if (r == 0)
                    bytes = clear_;
                else
                    why = r == -4 ? "wrong key: the frame does not decrypt to a start code"
                                  : fmt("cannot decrypt (%d)", r);
            }
            if (!why.empty()) {
                report(ev.offset, fmt("frame %d: ", h.iFrameNo) + why);
                if (is_target) {
                    progress.finish();
                    return kExitInvalid;
                }
                continue;
            }
        }
        const FrameUserData& ud = records.run(bytes, encode);
        Held held;
        held.frame_no = h.iFrameNo;
        held.offset = ev.offset;
        without_containers(bytes.subspan(SA_FRAME_HEADER_LEN, h.uiPayloadLen), o_.codec,
                           [&](std::span<const uint8_t> piece) {
                               held.unit.insert(held.unit.end(), piece.begin(), piece.end());
                           });
        if (!codec_) {
            codec_ = guess_codec(held.unit);
            // The units held so far were read without knowing what they are.
            if (codec_)
                for (Held& x : held_) x.info = UnitDescriber(*codec_).describe(x.unit);
        }
        if (codec_) held.info = UnitDescriber(*codec_).describe(held.unit);
        const bool first_picture = !o_.frame && held.info.picture && (held.info.random_access || held.info.intra);
        hold(std::move(held));
        if (is_target || first_picture) {
            progress.finish();
            if (!codec_) {
                message(o_.file + fmt(": offset %llu: frame %d: cannot tell H.264 from H.265 by its "
                                      "NAL headers; give --encode",
                                      ull(ev.offset), h.iFrameNo));
                return kExitUsage;
            }
            std::vector<Record> kept = ud.records;
            return finish(held_.back(), kept);
        }
        progress.update(reader.position());
    }
    progress.finish();
    if (reader.position() == 0) {
        message(o_.file + ": empty file, no frames");
        return kExitInvalid;
    }
    if (o_.frame)
        message(o_.file + fmt(": no frame %d", *o_.frame));
    else
        message(o_.file + ": no I-frame picture");
    return kExitInvalid;
}

}  // namespace

int snapshot(const SnapshotOptions& options) {
    Snapshotter s(options);
    int rc = s.run();
    // Font caches would stay for the process's life; handed back, leak checkers see none.
    cairo_debug_reset_static_data();
    FcFini();
    return rc;
}

}  // namespace nebrix_tool
