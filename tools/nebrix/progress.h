// A progress bar on standard error for long files, only when standard error is a terminal.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace nebrix_tool {

class Progress {
public:
    // Files above this size get a bar.
    static constexpr uint64_t kMinSize = uint64_t{8} << 20;

    Progress(std::string label, uint64_t total, bool wanted);
    ~Progress() { finish(); }
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // Redraws at most about ten times a second.
    void update(uint64_t done);
    // Takes the bar off its line until the next redraw (before output to the same terminal).
    void hide();
    // Clears the bar's line for good.
    void finish();
    bool active() const { return active_; }

private:
    void draw(uint64_t done);

    std::string label_;
    uint64_t total_;
    bool active_;
    bool drawn_ = false;
    std::chrono::steady_clock::time_point last_{};
};

// Takes whichever bar is on screen off its line (before a message).
void hide_progress();

}  // namespace nebrix_tool
