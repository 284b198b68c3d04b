/*
 * Draws a bar in place on one terminal line and keeps a pointer to the drawn one, so that
 * hide_progress() can erase it without knowing its owner. update() limits the rate, draw() sets
 * the pointer and hide() clears it; a hidden bar returns with a later update() until finish()
 * switches it off.
 */
#include "progress.h"

#include <cstdio>
#include <unistd.h>

namespace nebrix_tool {

namespace {
Progress* g_shown = nullptr;  // the bar on screen, taken off for messages
}  // namespace

void hide_progress() {
    if (g_shown) g_shown->hide();
}

Progress::Progress(std::string label, uint64_t total, bool wanted)
    : label_(std::move(label)), total_(total),
      active_(wanted && total > kMinSize && ::isatty(STDERR_FILENO) == 1) {}

void Progress::update(uint64_t done) {
    if (!active_) return;
    auto now = std::chrono::steady_clock::now();
    if (now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    draw(done);
}

void Progress::draw(uint64_t done) {
    constexpr int kWidth = 30;
    double share = total_ ? static_cast<double>(done) / static_cast<double>(total_) : 1.0;
    // Keeps the bar within its cells when done passes the total. At 3 of 12 MiB the share is 0.25,
    // which fills 7 of 30 cells, as 7.5 is cut.
    if (share > 1.0) share = 1.0;
    int filled = static_cast<int>(share * kWidth);
    char bar[kWidth + 1];
    for (int i = 0; i < kWidth; ++i) bar[i] = i < filled ? '#' : '.';
    bar[kWidth] = 0;
    // Whatever the table has written so far goes out before the bar covers the line.
    std::fflush(stdout);
    std::fprintf(stderr, "\r%s [%s] %3d%% %.1f/%.1f MiB", label_.c_str(), bar,
                 static_cast<int>(share * 100), static_cast<double>(done) / (1 << 20),
                 static_cast<double>(total_) / (1 << 20));
    std::fflush(stderr);
    drawn_ = true;
    g_shown = this;
}

void Progress::hide() {
    // Without this test, a bar that was never drawn would clear the pointer to another one on
    // screen.
    if (!drawn_) return;
    std::fprintf(stderr, "\r\033[K");
    std::fflush(stderr);
    drawn_ = false;
    g_shown = nullptr;
}

void Progress::finish() {
    hide();
    active_ = false;
}

}  // namespace nebrix_tool
