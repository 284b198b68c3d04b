// What snapshot draws on a picture: the frame's regions and scaled regions as boxes, its
// plates beside them and its time in a corner, written as a PNG with cairo.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "overlay_draw.h"
#include "records.h"
#include "video_decode.h"

namespace nebrix_tool {

// The records of a frame that show on a `width` x `height` picture; regions lie on
// `region_grid` (default: the picture's pixels).
Overlay overlay_of(const std::vector<Record>& records, int width, int height,
                   std::optional<std::pair<int, int>> region_grid);

// Draws the overlay on the picture and writes the PNG ("-": standard output); false after
// a message. Texts that do not fit the picture are left out with a message.
bool draw_and_write(const RgbPicture& pic, const Overlay& o, const std::string& output);

}  // namespace nebrix_tool
