// `forge [DESCRIPTION.json] --video IN`: one frame per access unit of an H.264 or H.265
// byte stream, cut as it is read. The stream is read three times (to count its units, for
// a dry run and to write), so memory holds a read chunk and two access units whatever the
// stream's length; input that cannot be read again (a pipe) is spooled to a temporary file.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "forge.h"
#include "forge_description.h"
#include "messages.h"
#include "nebrix/stream.h"
#include "video_stream.h"

namespace nebrix_tool {

namespace {

using namespace forging;

// The codec a file name says: .h264, .264, .avc; .h265, .265, .hevc.
std::optional<VideoCodec> codec_by_name(const std::string& path) {
    std::size_t dot = path.rfind('.');
    if (dot == std::string::npos || path.find('/', dot) != std::string::npos) return std::nullopt;
    std::string ext;
    for (char c : path.substr(dot + 1)) ext.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (ext == "h264" || ext == "264" || ext == "avc") return VideoCodec::H264;
    if (ext == "h265" || ext == "265" || ext == "hevc") return VideoCodec::H265;
    return std::nullopt;
}

fk::Codec kit_codec(VideoCodec c) { return c == VideoCodec::H265 ? fk::Codec::H265 : fk::Codec::H264; }


// The stream as a descriptor that can be read from the start again; a message and -1 when
// it cannot be opened or read.
class StreamInput {
public:
    StreamInput() = default;
    StreamInput(const StreamInput&) = delete;
    StreamInput& operator=(const StreamInput&) = delete;
    ~StreamInput() {
        if (fd_ >= 0) ::close(fd_);
    }

    bool open(const std::string& path) {
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) {
            message(path + ": cannot open: " + std::strerror(errno));
            return false;
        }
        struct stat st {};
        if (::fstat(fd_, &st) == 0 && S_ISDIR(st.st_mode)) {
            message(path + ": cannot read: is a directory");
            return false;
        }
        if (::lseek(fd_, 0, SEEK_SET) == 0) return true;
        return spool(path);
    }
    // From the start again.
    bool rewind() { return ::lseek(fd_, 0, SEEK_SET) == 0; }
    int fd() const { return fd_; }

private:
    bool spool(const std::string& path) {
        std::FILE* tmp = std::tmpfile();
        if (!tmp) {
            message(std::string("cannot make a temporary file for ") + path + ": " + std::strerror(errno));
            return false;
        }
        uint8_t buf[1 << 16];
        for (;;) {
            ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                message(path + ": read error: " + std::strerror(errno));
                std::fclose(tmp);
                return false;
            }
            if (n == 0) break;
            if (std::fwrite(buf, 1, static_cast<std::size_t>(n), tmp) != static_cast<std::size_t>(n)) {
                message(std::string("cannot spool ") + path + " to a temporary file: " + std::strerror(errno));
                std::fclose(tmp);
                return false;
            }
        }
        std::fflush(tmp);
        ::close(fd_);
        fd_ = ::dup(::fileno(tmp));
        std::fclose(tmp);
        return fd_ >= 0 && rewind();
    }

    int fd_ = -1;
};

// Forges one frame per access unit. Entries of "frames" name their frames by "frame_no" or
// by "every" (and "from"); each member of a frame comes from the last entry naming it that
// gives the member, entries by number after the "every" ones.
class VideoForger : public FrameForger {
public:
    VideoForger(VideoCodec codec, std::size_t units) : FrameForger({}), units_(units) {
        codec_ = kit_codec(codec);
    }

    // Reads the description (null: plain frames) and settles every frame's containers;
    // throws DescriptionError.
    void plan(const Json* d);
    // Built frames go to `sink` from here on.
    void sink(std::function<void(const Bytes&)> s) {
        sink_ = std::move(s);
        frames_ = 0;
    }
    // The frame of access unit `i` (from 0, in order); throws DescriptionError.
    void unit(std::size_t i, std::span<const uint8_t> bytes);

private:
    struct Entry {
        const Json* json = nullptr;
        std::string where;
        bool by_number = false;
        int64_t no = 0;     // by_number
        int64_t every = 1;  // otherwise, from `from` on
        int64_t from = 0;
        std::vector<Bytes> containers;  // built once; several for a split block
        bool has_containers = false;
    };
    bool names(const Entry& e, int64_t no) const {
        if (e.by_number) return e.no == no;
        return no >= e.from && (no - e.from) % e.every == 0;
    }

    std::size_t units_;
    int64_t first_no_ = 1;
    std::vector<Entry> entries_;  // "every" entries first, then those by number
    // Per frame: the entry whose containers it carries and which of them.
    std::vector<std::pair<const Entry*, std::size_t>> containers_;
};

constexpr std::initializer_list<const char*> kVideoFrameMembers = {
    "frame_no", "every", "from", "containers", "encrypt", "key", "attr", "param", "flags",
    "head", "ext_units"};

void VideoForger::plan(const Json* d) {
    const std::size_t units = units_;
    containers_.assign(units, {nullptr, 0});
    if (!d) return;
    if (!d->is_object()) fail("description", "must be an object with \"frames\"");
    if (!member(*d, "frames") && member(*d, "items"))
        fail("description", "no \"frames\"; an I-frame index description is forged with --index");
    // The stream brings the frames' bytes: members that describe bytes of their own are
    // refused rather than ignored.
    only(*d, {"encode", "key", "first_frame_no", "frames"}, "description");
    codec_of(*d, codec_, "description");
    if (member(*d, "key")) key_ = key_of(*d, "description");
    first_no_ = integer(*d, "first_frame_no", 1, INT32_MIN, INT32_MAX, "description");
    const int64_t last_no = first_no_ + static_cast<int64_t>(units) - 1;
    if (last_no > INT32_MAX)
        fail("description", "the stream's " + std::to_string(units) + " access units would "
                            "take frame numbers past 2147483647 from \"first_frame_no\" " +
                            std::to_string(first_no_));
    const std::string range = "the stream's " + std::to_string(units) + " access units are frames " +
                              std::to_string(first_no_) + " to " + std::to_string(last_no);

    // The entries point into the description, which outlives the forger.
    static const Json kNoFrames = Json::array();
    const Json& frames = member(*d, "frames") ? array(*d, "frames", "description") : kNoFrames;
    std::vector<Entry> by_number;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        Entry e;
        e.json = &frames[i];
        e.where = "frames[" + std::to_string(i) + "]";
        if (!frames[i].is_object()) fail(e.where, "a frame is an object");
        only(frames[i], kVideoFrameMembers, e.where + " (with --video)");
        const bool numbered = member(frames[i], "frame_no"), every = member(frames[i], "every");
        if (numbered == every)
            fail(e.where, "with --video an entry names its frames by \"frame_no\" or by \"every\" "
                          "(1 for every frame), not both");
        if (numbered) {
            e.by_number = true;
            e.no = integer(frames[i], "frame_no", 0, INT32_MIN, INT32_MAX, e.where);
            if (e.no < first_no_ || e.no > last_no)
                fail(e.where, "names frame " + std::to_string(e.no) + "; " + range);
            if (member(frames[i], "from")) fail(e.where, "\"from\" goes with \"every\"");
        } else {
            e.every = integer(frames[i], "every", 1, 1, INT32_MAX, e.where);
            e.from = integer(frames[i], "from", first_no_, INT32_MIN, INT32_MAX, e.where);
        }
        if (const Json* c = member(frames[i], "containers")) {
            if (!c->is_array()) fail(e.where, "\"containers\" must be an array");
            e.containers = containers_of(*c, codec_, e.where);
            e.has_containers = true;
        }
        (e.by_number ? by_number : entries_).push_back(std::move(e));
    }
    for (Entry& e : by_number) entries_.push_back(std::move(e));

    // Containers: a split block fills the frames behind its own, which then carry no
    // containers of their own.
    std::vector<const Entry*> claimed_by(units, nullptr);
    for (std::size_t i = 0; i < units; ++i) {
        const int64_t no = first_no_ + static_cast<int64_t>(i);
        const Entry* from = nullptr;
        for (const Entry& e : entries_)
            if (e.has_containers && names(e, no)) from = &e;
        // A fragment takes the place of containers that come by "every"; containers given
        // to the frame by its number cannot yield.
        if (claimed_by[i]) {
            if (from && from->by_number && from != claimed_by[i])
                fail(from->where, "frame " + std::to_string(no) + " carries a fragment of the block "
                                  "split by " + claimed_by[i]->where + "; it takes no containers of its own");
            continue;
        }
        if (!from) continue;
        containers_[i] = {from, 0};
        for (std::size_t k = 1; k < from->containers.size(); ++k) {
            if (i + k >= units)
                fail(from->where, "the block split in frame " + std::to_string(no) + " needs " +
                                  std::to_string(from->containers.size()) + " frames; " + range);
            claimed_by[i + k] = from;
            containers_[i + k] = {from, k};
        }
    }
}

void VideoForger::unit(std::size_t i, std::span<const uint8_t> bytes) {
    static const Bytes kNoContainers;
    const int64_t no = first_no_ + static_cast<int64_t>(i);
    Json f = Json::object();
    std::string where;  // the entries that make the frame, for messages
    for (const Entry& e : entries_) {
        if (!names(e, no)) continue;
        for (auto& [k, v] : e.json->items())
            if (k != "frame_no" && k != "every" && k != "from" && k != "containers") f[k] = v;
        where += (where.empty() ? "" : ", ") + e.where;
    }
    where = "frame " + std::to_string(no) + (where.empty() ? "" : " (" + where + ")");
    const auto& [entry, piece] = containers_[i];
    emit(f, where, static_cast<int32_t>(no), codec_, entry ? entry->containers[piece] : kNoContainers,
         bytes);
}

// A unit of more than this cannot make a frame.
constexpr std::size_t kUnitMost = SA_MAX_FRAME_LEN;

// Reads the stream's access units from its start and calls `each` with each one's index
// and bytes; false after a message.
template <class F>
bool each_unit(StreamInput& in, VideoCodec codec, const std::string& video, F&& each) {
    if (!in.rewind()) {
        message(video + ": cannot read it again: " + std::strerror(errno));
        return false;
    }
    UnitReader reader(in.fd(), codec);
    AccessUnit au;
    std::span<const uint8_t> bytes;
    for (std::size_t i = 0;; ++i) {
        switch (reader.next(au, bytes, kUnitMost)) {
            case UnitReader::Result::Unit: each(i, au, bytes, reader); break;
            case UnitReader::Result::End: return true;
            case UnitReader::Result::ReadError:
                message(video + ": read error: " + std::strerror(reader.nals().error()));
                return false;
            case UnitReader::Result::TooLarge:
                message(video + ": the access unit at offset " + std::to_string(au.offset) +
                        " takes more than " + std::to_string(kUnitMost) +
                        " bytes, more than a frame holds");
                return false;
        }
    }
}

// The codec the first NAL header that decides it shows; `bytes` is set to the stream's
// length when no start code is found. False after a read error.
bool seen_codec(StreamInput& in, const std::string& video, std::optional<VideoCodec>& codec,
                bool& start_code, uint64_t& bytes) {
    if (!in.rewind()) {
        message(video + ": cannot read it: " + std::strerror(errno));
        return false;
    }
    NalReader nals(in.fd());
    bool got = false;
    uint64_t begin = 0;
    std::span<const uint8_t> nal;
    start_code = false;
    for (;;) {
        if (!nals.next(got, begin, nal)) {
            message(video + ": read error: " + std::strerror(nals.error()));
            return false;
        }
        if (!got) break;
        start_code = true;
        nals.keep_from(nals.position());
        if ((codec = codec_of_nal(nal))) break;
    }
    bytes = nals.end();
    return true;
}

}  // namespace

int forge_video(const std::optional<std::string>& description, const std::string& video,
                const std::string& output) {
    std::optional<Json> d;
    if (description) {
        d = read_description(*description);
        if (!d) return kExitUsage;
    }
    // Mistakes in the description are named with its file, those of the stream with the stream.
    const std::string named = description.value_or(video);
    StreamInput in;
    if (!in.open(video)) return kExitUsage;
    try {
        std::optional<VideoCodec> codec;
        std::string said_by;
        if (d && d->is_object() && member(*d, "encode")) {
            codec = codec_of(*d, fk::Codec::H264, "description") == fk::Codec::H265 ? VideoCodec::H265
                                                                                  : VideoCodec::H264;
            said_by = "the description's \"encode\"";
        } else if ((codec = codec_by_name(video))) {
            said_by = "the file name";
        }
        std::optional<VideoCodec> seen;
        bool start_code = false;
        uint64_t length = 0;
        if (!seen_codec(in, video, seen, start_code, length)) return kExitUsage;
        if (!start_code) {
            message(video + ": no start code (00 00 01) in " + std::to_string(length) +
                    " bytes: not an H.264 or H.265 byte stream, nothing to cut");
            return kExitUsage;
        }
        if (codec && seen && *seen != *codec) {
            message(video + ": the stream's NAL headers are " + std::string(codec_name(*seen)) +
                    ", not " + std::string(codec_name(*codec)) + " as " + said_by + " says");
            return kExitUsage;
        }
        if (!codec) codec = seen;
        if (!codec) {
            message(video + ": cannot tell H.264 from H.265: name the file .h264 or .h265, or give "
                            "\"encode\" in a description");
            return kExitUsage;
        }

        std::size_t units = 0;
        bool picture = true;
        uint64_t leading = 0;
        bool leading_zeros = true;
        if (!each_unit(in, *codec, video, [&](std::size_t, const AccessUnit& au, auto, const UnitReader& r) {
                if (units++ == 0) {
                    picture = au.picture;
                    leading = r.nals().leading();
                    leading_zeros = r.nals().leading_zeros();
                }
            }))
            return kExitUsage;
        if (units == 0 || !picture) {
            message(video + ": no picture: not one " + std::string(codec_name(*codec)) +
                    " slice among its NAL units, nothing to cut");
            return kExitUsage;
        }
        if (leading > 0 && !leading_zeros)
            message(video + ": the " + std::to_string(leading) +
                    " bytes in front of the first start code are left out");

        VideoForger forger(*codec, units);
        forger.plan(d ? &*d : nullptr);
        // A dry run first: a mistake found in the middle leaves no half-written file.
        forger.sink([](const Bytes&) {});
        auto build = [&forger](std::size_t i, const AccessUnit&, std::span<const uint8_t> bytes,
                               const UnitReader&) { forger.unit(i, bytes); };
        if (!each_unit(in, *codec, video, build)) return kExitUsage;

        std::FILE* f = output == "-" ? stdout : std::fopen(output.c_str(), "wb");
        if (!f) {
            message(output + ": cannot create: " + std::strerror(errno));
            return kExitUsage;
        }
        bool ok = true;
        uint64_t total = 0;
        forger.sink([&](const Bytes& b) {
            ok = ok && std::fwrite(b.data(), 1, b.size(), f) == b.size();
            total += b.size();
        });
        const bool read = each_unit(in, *codec, video, build);
        ok = (f == stdout ? std::fflush(f) : std::fclose(f)) == 0 && ok;
        if (!read) return kExitUsage;
        if (!ok) {
            message(output + ": write error: " + std::strerror(errno));
            return kExitUsage;
        }
        message((output == "-" ? std::string("standard output") : output) + ": " +
                std::to_string(forger.frames()) + " frames, one per " + std::string(codec_name(*codec)) +
                " access unit, " + std::to_string(total) + " bytes");
        return kExitOk;
    } catch (const std::exception& e) {  // DescriptionError, and the frame builder's checks
        message(named + ": " + e.what());
        return kExitUsage;
    }
}

}  // namespace nebrix_tool
