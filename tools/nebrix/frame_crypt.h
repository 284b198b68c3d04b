// Decrypting a frame on a copy, as inspect, extract and snapshot do, and the words the tool
// uses for what kept a frame from being read.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "bytes.h"

namespace nebrix_tool {

struct Decryption {
    enum class Outcome { Clear, Decrypted, NoKey, WrongKey, TooShort, Failed };
    Outcome outcome = Outcome::Clear;
    int32_t code = 0;                // SA_DecryptOneFrame's result, for Failed
    std::span<const uint8_t> bytes;  // the frame to read: as given, or decrypted
    bool readable() const { return outcome == Outcome::Clear || outcome == Outcome::Decrypted; }
};

class FrameDecrypter {
public:
    explicit FrameDecrypter(const std::optional<std::string>& key) {
        if (key) key_.assign(key->begin(), key->end());
    }
    // `frame` holds a valid header; a decrypted copy stays valid until the next call.
    Decryption run(std::span<const uint8_t> frame);

private:
    Bytes key_;
    Bytes clear_;
};

// Why the frame cannot be read ("wrong key", "encrypted; give --key to decrypt", ...);
// empty for a readable one.
std::string unreadable_because(const Decryption& d);

// "FILE: frame N at offset O: ", the start of a message about one frame.
std::string frame_at(std::string_view file, int32_t frame_no, uint64_t offset);

// "FILE: N frames: wrong key", the count at the end; nothing for none.
void report_wrong_keys(std::string_view file, uint64_t frames);

}  // namespace nebrix_tool
