#include "overlay_draw.h"

#include <algorithm>
#include <cmath>

namespace nebrix_tool {

namespace {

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

}  // namespace

void draw_overlay(cairo_t* c, const Overlay& o, int width, int height,
                  std::vector<std::string>* left_out) {
    // Lines and text grow with the picture: 2 pixels and 10-pixel text at 176 x 144.
    const double scale = std::max(1.0, std::min(width / 176.0, height / 144.0));
    const double line = 2 * std::round(scale);
    const double text_size = 10 * scale;
    cairo_select_font_face(c, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);

    // Boxes on whole pixels, without antialiasing, so that an edge is the box's colour.
    cairo_set_antialias(c, CAIRO_ANTIALIAS_NONE);
    const double half = line / 2;
    for (const Box& b : o.boxes) {
        // On a picture narrower than two lines the upper bound would fall below the lower.
        auto px = [&](double v, int most) {
            return std::clamp(std::round(v), half + 1, std::max(half + 1, most - half - 1));
        };
        const double x1 = px(b.x1, width), y1 = px(b.y1, height);
        const double x2 = px(b.x2, width), y2 = px(b.y2, height);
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

    auto size_for = [&](const std::string& what, const std::string& text) {
        if (!left_out) return text_size;
        const double size = fitted_size(c, text, text_size, width);
        if (size == 0) left_out->push_back(what + " \"" + text + "\"");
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
        label(c, o.plates[i], std::round(b.x1) - half, y, size, b.colour, width, height);
    }
    // The time in the bottom-left corner (plate texts go above their boxes), plates
    // without a box above it.
    double y = height;
    const Rgb white{1, 1, 1};
    auto corner = [&](const std::string& what, const std::string& text) {
        const double size = size_for(what, text);
        if (size == 0) return;
        y -= label_height(c, size);
        label(c, text, 0, y, size, white, width, height);
    };
    if (!o.time.empty()) corner("the time", o.time);
    for (auto p = unplaced.rbegin(); p != unplaced.rend(); ++p) corner("the plate", *p);
}

}  // namespace nebrix_tool
