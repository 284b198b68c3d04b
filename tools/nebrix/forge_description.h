// What forge's JSON descriptions are made of: members checked and refused with the place
// they sit at ("frames[2].containers[0]: ..."), user-data records and containers built
// with the frame builder, and frames built from a description's entries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bytes.h"
#include "framekit/frame_builder.h"

namespace nebrix_tool::forging {

namespace fk = nbx::framekit;
using Json = nlohmann::json;

// A mistake in the description; the text starts with the place it sits at.
struct DescriptionError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(const std::string& where, const std::string& what);
// A message about something the library will not take as the description asks.
void warn(const std::string& where, const std::string& what);

const Json* member(const Json& obj, const char* key);
// An integer member in lo to hi; `fallback` when it is absent.
int64_t integer(const Json& obj, const char* key, int64_t fallback, int64_t lo, int64_t hi,
                const std::string& where);
std::string text(const Json& obj, const char* key, const std::string& where);
const Json& array(const Json& obj, const char* key, const std::string& where);
// Refuses members not in `known`: a misspelt member would otherwise silently fall back to
// its default.
void only(const Json& obj, std::initializer_list<const char*> known, const std::string& where);

void put32(Bytes& b, uint32_t v);

fk::Codec codec_of(const Json& obj, fk::Codec fallback, const std::string& where);
// "key": 1 to 16 bytes of text.
Bytes key_of(const Json& obj, const std::string& where);

// The containers of a frame, built: one entry, or with a split block one per fragment
// (each for a frame of its own, with consecutive numbers).
std::vector<Bytes> containers_of(const Json& containers, fk::Codec codec, const std::string& where);

// The description as JSON; nothing after a message.
std::optional<Json> read_description(const std::string& path);

// Writes the file, then says what it holds on standard error: standard output may be the
// file itself, and the summary is a message about the run, not data.
int write_output(const std::string& output, const Bytes& data, const std::string& what);

// Builds frames from the entries of a description and hands each to the sink.
class FrameForger {
public:
    explicit FrameForger(std::function<void(const Bytes&)> sink) : sink_(std::move(sink)) {}

    // Every frame of a {"frames": [...]} description; throws DescriptionError.
    void run(const Json& d);
    std::size_t frames() const { return frames_; }

protected:
    void frame(const Json& f, const std::string& where);
    // `unit`: an access unit of a video stream, behind the containers.
    void emit(const Json& f, const std::string& where, int32_t no, fk::Codec codec,
              const Bytes& containers, std::span<const uint8_t> unit = {});

    fk::Codec codec_ = fk::Codec::H264;
    Bytes key_;
    int64_t next_no_ = 1;
    std::size_t frames_ = 0;
    std::function<void(const Bytes&)> sink_;
};

}  // namespace nebrix_tool::forging
