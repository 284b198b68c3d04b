// Built only with libavcodec, libswscale and cairo (NEBRIX_TOOL_SNAPSHOT).
#include "snapshot_draw.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include <cairo.h>

#include "messages.h"

namespace nebrix_tool {

// The library stores scaled regions on this grid.
constexpr int kScaledGridWidth = 176;
constexpr int kScaledGridHeight = 144;

// Walks the records once for each kind of box and once for texts, so boxes are numbered regions
// first whatever order the records came in. Region coordinates are scaled from their grid to
// pixels.
Overlay overlay_of(const std::vector<Record>& records, int width, int height,
                   std::optional<std::pair<int, int>> region_grid) {
    Overlay o;
    const auto [gw, gh] = region_grid.value_or(std::pair{width, height});
    auto add = [&](const nlohmann::ordered_json& regions, double sx, double sy) {
        for (auto& r : regions) {
            if (!r.is_array() || r.size() != 4) continue;
            double x1 = r[0].get<double>() * sx, y1 = r[1].get<double>() * sy;
            double x2 = r[2].get<double>() * sx, y2 = r[3].get<double>() * sy;
            // The colour follows from the number of boxes so far, so it runs on from regions into
            // scaled regions and starts over at the palette's end.
            const Rgb c = kPalette[o.boxes.size() % std::size(kPalette)];
            // The corners may come in either order; the box is stored with the smaller coordinates
            // first.
            o.boxes.push_back({std::min(x1, x2), std::min(y1, y2), std::max(x1, x2), std::max(y1, y2), c});
        }
    };
    // Regions first, in the order the records came, then the scaled ones.
    for (const Record& r : records)
        if (r.kind->form == ValueForm::Regions)
            add(r.fields["regions"], double(width) / gw, double(height) / gh);
    // On a 1920 pixel wide picture a scaled x of 88 lands at 88 * 1920 / 176 = 960.
    for (const Record& r : records)
        if (r.kind->form == ValueForm::ScaledRegions)
            add(r.fields["regions"], double(width) / kScaledGridWidth, double(height) / kScaledGridHeight);
    for (const Record& r : records) {
        if (r.kind->form == ValueForm::Plates)
            for (auto& p : r.fields["plates"]) o.plates.push_back(p.get<std::string>());
        // With several time records the last one stays.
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

// cairo calls this for each piece of the PNG; a short count from fwrite becomes an error status
// that ends the write.
cairo_status_t write_stdout(void*, const unsigned char* data, unsigned int length) {
    return std::fwrite(data, 1, length, stdout) == length ? CAIRO_STATUS_SUCCESS
                                                          : CAIRO_STATUS_WRITE_ERROR;
}

}  // namespace

bool draw_and_write(const RgbPicture& pic, const Overlay& o, const std::string& output) {
    std::unique_ptr<cairo_surface_t, SurfaceFree> surface(
        cairo_image_surface_create(CAIRO_FORMAT_RGB24, pic.width, pic.height));
    // cairo reports failure through the status of the surface it returns, not through a null
    // pointer.
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) {
        message(output + ": cannot make a picture of " + std::to_string(pic.width) + "x" +
                std::to_string(pic.height));
        return false;
    }
    // cairo wants a flush before its pixels are touched directly and mark_dirty afterwards, or it
    // may work from stale contents.
    cairo_surface_flush(surface.get());
    uint8_t* data = cairo_image_surface_get_data(surface.get());
    const auto stride = static_cast<std::size_t>(cairo_image_surface_get_stride(surface.get()));
    // Rows are copied one by one because cairo picks its own stride, which need not equal the
    // picture's width * 4.
    for (int y = 0; y < pic.height; ++y)
        std::memcpy(data + stride * static_cast<std::size_t>(y),
                    pic.pixels.data() + pic.stride * static_cast<std::size_t>(y), pic.stride);
    cairo_surface_mark_dirty(surface.get());

    std::unique_ptr<cairo_t, CairoFree> cr(cairo_create(surface.get()));
    std::vector<std::string> left_out;
    draw_overlay(cr.get(), o, pic.width, pic.height, &left_out);
    cairo_surface_flush(surface.get());

    cairo_status_t st = output == "-"
                            ? cairo_surface_write_to_png_stream(surface.get(), write_stdout, nullptr)
                            : cairo_surface_write_to_png(surface.get(), output.c_str());
    // fwrite may only have filled the buffer; the flush brings out a failure such as a full disk
    // while it can still be reported.
    if (output == "-" && std::fflush(stdout) != 0) st = CAIRO_STATUS_WRITE_ERROR;
    if (st != CAIRO_STATUS_SUCCESS) {
        message(output + ": cannot write the PNG: " + cairo_status_to_string(st));
        return false;
    }
    // Reported only once the PNG is written, so a failed write gives one message and no notes
    // about texts.
    for (const std::string& what : left_out)
        message((output == "-" ? std::string("standard output") : output) + ": " + what +
                " does not fit a " + std::to_string(pic.width) + "x" + std::to_string(pic.height) +
                " picture; left out");
    return true;
}

}  // namespace nebrix_tool
