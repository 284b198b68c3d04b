/*
 * Decrypts single frames for the tool and words the outcome for its messages. A frame goes through
 * run(), whose result carries the bytes to read, the library's code and an outcome;
 * unreadable_because() turns that result into a reason, empty when the frame can be read. Wrong
 * keys can also be reported as one count per file.
 */
#include "frame_crypt.h"

#include <cstring>

#include "messages.h"
#include "nebrix/stream.h"

namespace nebrix_tool {

// The frame must hold at least a whole header, which is copied out before any check.
Decryption FrameDecrypter::run(std::span<const uint8_t> frame) {
    Decryption d;
    d.bytes = frame;
    FrameHeader h;
    std::memcpy(&h, frame.data(), sizeof h);
    if ((h.usFlags & 3) != 2) return d;
    if (key_.empty()) {
        d.outcome = Decryption::Outcome::NoKey;
        return d;
    }
    // The library works in place, so it gets a copy and the caller's frame stays as it was.
    clear_.assign(frame.begin(), frame.end());
    d.code = SA_DecryptOneFrame(clear_.data(), static_cast<int32_t>(clear_.size()), key_.data(),
                                static_cast<int32_t>(key_.size()));
    switch (d.code) {
        case 0:
            d.outcome = Decryption::Outcome::Decrypted;
            // This refers to clear_, which the next encrypted frame overwrites.
            d.bytes = clear_;
            break;
        case -4: d.outcome = Decryption::Outcome::WrongKey; break;
        case -104: d.outcome = Decryption::Outcome::TooShort; break;
        default: d.outcome = Decryption::Outcome::Failed; break;
    }
    return d;
}

std::string unreadable_because(const Decryption& d) {
    switch (d.outcome) {
        case Decryption::Outcome::Clear:
        case Decryption::Outcome::Decrypted: return {};
        case Decryption::Outcome::NoKey: return "encrypted; give --key to decrypt";
        // The library's own report ("video_AES_CTR fail!") is shown with --library-log.
        case Decryption::Outcome::WrongKey: return "wrong key";
        case Decryption::Outcome::TooShort: return "encrypted frame shorter than 96 bytes, cannot decrypt";
        case Decryption::Outcome::Failed: break;
    }
    return "cannot decrypt (" + std::to_string(d.code) + ")";
}

std::string frame_at(std::string_view file, int32_t frame_no, uint64_t offset) {
    return std::string(file) + ": frame " + std::to_string(frame_no) + " at offset " +
           std::to_string(offset) + ": ";
}

void report_wrong_keys(std::string_view file, uint64_t frames) {
    if (frames == 0) return;
    message(std::string(file) + ": " + std::to_string(frames) + (frames == 1 ? " frame" : " frames") +
            ": wrong key");
}

}  // namespace nebrix_tool
