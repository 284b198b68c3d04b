// What a snapshot and nebrixoverlay draw on a picture: the region boxes in their colours,
// each plate text beside its box, the time in the bottom-left corner with the plates that
// have no box above it. Drawn with cairo; the tool's snapshot and the GStreamer plugin both
// compile it.
#pragma once

#include <string>
#include <vector>

#include <cairo.h>

namespace nebrix_tool {

// Box colours in order: regions first, then scaled regions.
struct Rgb {
    double r, g, b;
};
inline constexpr Rgb kPalette[] = {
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

// Draws the overlay on a `width` x `height` picture. With `left_out`, texts too wide for
// the picture are made smaller, or left out when they would be too small to read, and each
// one left out is named there ("the plate \"...\"", "the time \"...\""); without it every
// text is drawn at its full size.
void draw_overlay(cairo_t* c, const Overlay& o, int width, int height,
                  std::vector<std::string>* left_out);

}  // namespace nebrix_tool
