// Built only with libavcodec, libswscale and cairo (NEBRIX_TOOL_SNAPSHOT).
#include "snapshot_draw.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include <cairo.h>

#include "messages.h"

namespace nebrix_tool {

// The library stores scaled regions on this grid.
constexpr int kScaledGridWidth = 176;
constexpr int kScaledGridHeight = 144;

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

namespace {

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

// The size at which `text` fits a picture `width` pixels wide, at most `size`; 0 when it
// would be smaller than can be read.
double fitted_size(cairo_t* cr, const std::string& text, double size, int width) {
    constexpr double kSmallest = 5;
    for (int i = 0; i < 4 && size >= kSmallest; ++i) {
        cairo_set_font_size(cr, size);
        cairo_text_extents_t ext;
        cairo_text_extents(cr, text.c_str(), &ext);
        const double w = ext.x_advance + 2 * label_pad(size);
        if (w <= width) return size;
        size = std::floor(size * width / w * 10) / 10;
    }
    return 0;
}

cairo_status_t write_stdout(void*, const unsigned char* data, unsigned int length) {
    return std::fwrite(data, 1, length, stdout) == length ? CAIRO_STATUS_SUCCESS
                                                          : CAIRO_STATUS_WRITE_ERROR;
}

}  // namespace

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

    // Texts too wide for the picture are made smaller, or left out when they would be too
    // small to read.
    std::vector<std::string> left_out;
    auto size_for = [&](const std::string& what, const std::string& text) {
        const double size = fitted_size(c, text, text_size, pic.width);
        if (size == 0) left_out.push_back(what + " \"" + text + "\"");
        return size;
    };
    // Plate i beside box i: above its top edge, or below the box when there is no room.
    std::vector<std::string> unplaced;
    for (std::size_t i = 0; i < o.plates.size(); ++i) {
        if (i >= o.boxes.size()) {
            unplaced.push_back(o.plates[i]);
            continue;
        }
        const double size = size_for("the plate", o.plates[i]);
        if (size == 0) continue;
        const Box& b = o.boxes[i];
        const double h = label_height(c, size);
        const double y = b.y1 - half - h >= 0 ? b.y1 - half - h : b.y2 + half;
        label(c, o.plates[i], std::round(b.x1) - half, y, size, b.colour, pic.width, pic.height);
    }
    // The time in the bottom-left corner (plate texts go above their boxes), plates
    // without a box above it.
    double y = pic.height;
    const Rgb white{1, 1, 1};
    auto corner = [&](const std::string& what, const std::string& text) {
        const double size = size_for(what, text);
        if (size == 0) return;
        y -= label_height(c, size);
        label(c, text, 0, y, size, white, pic.width, pic.height);
    };
    if (!o.time.empty()) corner("the time", o.time);
    for (auto p = unplaced.rbegin(); p != unplaced.rend(); ++p) corner("the plate", *p);
    cairo_surface_flush(surface.get());

    cairo_status_t st = output == "-"
                            ? cairo_surface_write_to_png_stream(surface.get(), write_stdout, nullptr)
                            : cairo_surface_write_to_png(surface.get(), output.c_str());
    if (output == "-" && std::fflush(stdout) != 0) st = CAIRO_STATUS_WRITE_ERROR;
    if (st != CAIRO_STATUS_SUCCESS) {
        message(output + ": cannot write the PNG: " + cairo_status_to_string(st));
        return false;
    }
    for (const std::string& what : left_out)
        message((output == "-" ? std::string("standard output") : output) + ": " + what +
                " does not fit a " + std::to_string(pic.width) + "x" + std::to_string(pic.height) +
                " picture; left out");
    return true;
}

}  // namespace nebrix_tool
