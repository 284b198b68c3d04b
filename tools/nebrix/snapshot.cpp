// Built only with libavcodec, libswscale and cairo (NEBRIX_TOOL_SNAPSHOT).
//
// The file is read once up to the asked-for frame, remembering where decoding could start
// (the last random access pictures, the last recovery point whose refresh completed, the
// last intra picture). The picture is then decoded by reading the file again from such a
// start, so memory stays flat however long a group of pictures is. Standard input, which
// cannot be read again, is spooled to a temporary file whose parts before the oldest start
// are handed back.
#include "snapshot.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cairo.h>
#include <fontconfig/fontconfig.h>

#include "bytes.h"
#include "frame_crypt.h"
#include "frame_reader.h"
#include "input_file.h"
#include "messages.h"
#include "nebrix/stream.h"
#include "progress.h"
#include "records.h"
#include "snapshot_draw.h"
#include "video_decode.h"

namespace nebrix_tool {

bool snapshot_available() { return true; }

namespace {

// A frame decoding can start at.
struct Start {
    enum Kind { RandomAccess, Recovery, Intra, First };
    Kind kind = First;
    uint64_t index = 0;   // the frame's place among the file's frames, from 0
    uint64_t offset = 0;  // where it starts in the file read again
    int32_t frame_no = 0;
};

// A recovery point whose refresh has not completed yet.
struct Recovering {
    Start start;
    std::optional<uint32_t> frame_num;  // H.264: complete at the picture with this frame_num
    int64_t pictures_left = 0;          // otherwise: after this many more pictures
};

// Something that kept a frame from being read: reported only when the asked-for picture
// was decoded across it.
struct Problem {
    uint64_t index;  // of the frame, or of the frame behind a stretch without valid headers
    std::string text;
    bool wrong_key = false;
};

// Recovery points waiting for their refresh to complete; older ones are given up.
constexpr std::size_t kRecoveringMost = 64;

class Snapshotter {
public:
    explicit Snapshotter(const SnapshotOptions& o) : o_(o), decrypter_(o.key), codec_(o.codec) {}
    ~Snapshotter() {
        if (spool_ >= 0) ::close(spool_);
    }
    int run();

private:
    // Takes note of what the unit at `s` offers as a start; true when a recovery point's
    // refresh completes with it.
    bool note(const Start& s, const AccessUnit& unit);
    void forget_before_oldest_start();
    std::vector<Start> starts() const;
    // Decodes frames `from` up to `target` read again from the file.
    Decoded replay(const Start& from, uint64_t target, std::string& error);
    int finish(const Start& target, const AccessUnit& unit, const std::vector<Record>& records);
    void problem(uint64_t index, std::string text, bool wrong_key = false) {
        problems_.push_back({index, std::move(text), wrong_key});
    }

    const SnapshotOptions& o_;
    FrameDecrypter decrypter_;
    std::optional<VideoCodec> codec_;
    std::optional<UnitDescriber> describer_;
    int fd_ = -1;     // the input
    int spool_ = -1;  // standard input's frames, when it cannot be read again
    uint64_t spooled_ = 0;
    uint64_t punched_ = 0;  // spool bytes handed back
    Bytes unit_;            // the payload without containers

    std::optional<Start> random_access_[2];  // the latest, and the one before it
    std::optional<Start> recovered_;         // the latest recovery point that completed
    std::deque<Recovering> recovering_;
    std::optional<Start> intra_;
    std::optional<Start> first_;
    std::deque<Problem> problems_;
};

bool Snapshotter::note(const Start& s, const AccessUnit& unit) {
    if (!first_) first_ = s;
    if (!unit.picture) return false;
    if (unit.random_access) {
        random_access_[1] = random_access_[0];
        random_access_[0] = s;
        random_access_[0]->kind = Start::RandomAccess;
    }
    if (unit.intra) {
        intra_ = s;
        intra_->kind = Start::Intra;
    }
    if (unit.recovery) {
        Recovering r;
        r.start = s;
        r.start.kind = Start::Recovery;
        if (unit.frame_num && unit.frame_num_bits > 0)
            r.frame_num = static_cast<uint32_t>((uint64_t{*unit.frame_num} + static_cast<uint32_t>(*unit.recovery)) &
                                                ((uint64_t{1} << unit.frame_num_bits) - 1));
        else
            r.pictures_left = *unit.recovery;
        recovering_.push_back(r);
        if (recovering_.size() > kRecoveringMost) recovering_.pop_front();
    }
    bool completed = false;
    for (auto it = recovering_.begin(); it != recovering_.end();) {
        const bool done = it->frame_num ? unit.frame_num == it->frame_num
                                        : it->pictures_left-- <= 0;
        if (!done) {
            ++it;
            continue;
        }
        recovered_ = it->start;
        completed = true;
        it = recovering_.erase(it);
    }
    return completed;
}

// Candidates, latest first: the random access pictures, the last completed recovery point;
// without any, the last intra picture and the first frame.
std::vector<Start> Snapshotter::starts() const {
    std::vector<Start> out;
    for (const auto& s : {random_access_[0], random_access_[1], recovered_})
        if (s) out.push_back(*s);
    if (out.empty())
        for (const auto& s : {intra_, first_})
            if (s) out.push_back(*s);
    std::sort(out.begin(), out.end(), [](const Start& a, const Start& b) { return a.index > b.index; });
    out.erase(std::unique(out.begin(), out.end(), [](const Start& a, const Start& b) { return a.index == b.index; }),
              out.end());
    return out;
}

void Snapshotter::forget_before_oldest_start() {
    std::optional<Start> oldest;
    auto older = [&](const std::optional<Start>& s) {
        if (s && (!oldest || s->index < oldest->index)) oldest = s;
    };
    for (const Start& s : starts()) older(s);
    for (const Recovering& r : recovering_) older(r.start);
    if (!oldest) return;
    while (!problems_.empty() && problems_.front().index < oldest->index) problems_.pop_front();
    // The spool's bytes in front of every start are not read again.
    constexpr uint64_t kPunchStep = uint64_t{64} << 20;
    if (spool_ >= 0 && oldest->offset >= punched_ + kPunchStep) {
        if (::fallocate(spool_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0,
                        static_cast<off_t>(oldest->offset)) == 0)
            punched_ = oldest->offset;
    }
}

Decoded Snapshotter::replay(const Start& from, uint64_t target, std::string& error) {
    Decoded none;
    const int fd = spool_ >= 0 ? spool_ : fd_;
    if (::lseek(fd, static_cast<off_t>(from.offset), SEEK_SET) < 0) {
        error = std::string("cannot read the file again: ") + std::strerror(errno);
        return none;
    }
    FrameReader reader(fd);
    FrameDecrypter decrypter(o_.key);
    uint64_t index = from.index;
    Bytes unit;
    UnitSource source = [&](std::span<const uint8_t>& out, int64_t& out_index) {
        FrameEvent ev;
        while (index <= target) {
            if (!reader.next(ev)) {
                error = std::string("read error: ") + std::strerror(reader.error());
                return false;
            }
            if (ev.type == FrameEvent::End) return false;
            if (ev.type != FrameEvent::Frame) continue;
            const uint64_t at = index++;
            // Those that cannot be read were noted on the first reading.
            const Decryption d = decrypter.run(ev.bytes);
            if (!d.readable()) continue;
            FrameHeader h;
            std::memcpy(&h, d.bytes.data(), sizeof h);
            unit.clear();
            without_containers(d.bytes.subspan(SA_FRAME_HEADER_LEN, h.uiPayloadLen), o_.codec,
                               [&](std::span<const uint8_t> piece) {
                                   unit.insert(unit.end(), piece.begin(), piece.end());
                               });
            out = unit;
            out_index = static_cast<int64_t>(at);
            return true;
        }
        return false;
    };
    return decode_picture(*codec_, source, static_cast<int64_t>(target), error);
}

int Snapshotter::finish(const Start& target, const AccessUnit& unit, const std::vector<Record>& records) {
    const std::string at = frame_at(o_.file, target.frame_no, target.offset);
    if (!unit.picture) {
        message(at + "holds no picture");
        return kExitInvalid;
    }
    std::string error;
    std::optional<Start> damaged;  // the latest start that gave a picture, but not whole
    std::optional<Decoded> got;
    Start from;
    for (const Start& s : starts()) {
        error.clear();
        Decoded d = replay(s, target.index, error);
        if (d.picture && d.whole) {
            got = std::move(d);
            from = s;
            break;
        }
        if (d.picture && !damaged) damaged = s;
    }
    if (!got) {
        if (damaged && !recovering_.empty() && recovering_.front().start.index <= target.index)
            message(at + fmt("no whole picture yet: the intra refresh from frame %d has not completed",
                             recovering_.front().start.frame_no));
        else if (damaged)
            message(at + fmt("its picture does not decode whole from frame %d, the nearest frame "
                             "decoding can start at",
                             damaged->frame_no));
        else
            message(at + error);
        return kExitInvalid;
    }
    // Only what lay between the start and the picture can have kept it from being right.
    uint64_t wrong_keys = 0;
    bool bad = false;
    for (const Problem& p : problems_) {
        if (p.index < from.index || p.index > target.index) continue;
        message(p.text);
        wrong_keys += p.wrong_key;
        bad = true;
    }
    report_wrong_keys(o_.file, wrong_keys);
    if (bad)
        message(at + fmt("decoded from frame %d across the frames above: its picture may be damaged",
                         from.frame_no));
    // libavcodec's H.265 decoder does not flag pictures built on references it never had,
    // so a picture decoded from neither a random access point nor a completed recovery
    // point (a stream that refreshes without IRAP pictures and says nothing of it) cannot
    // be told whole.
    if (!bad && codec_ && *codec_ == VideoCodec::H265 && from.kind != Start::RandomAccess &&
        from.kind != Start::Recovery) {
        message(at + fmt("decoded from frame %d, which is no random access point and holds no "
                         "recovery point: its picture may be damaged",
                         from.frame_no));
        bad = true;
    }
    const RgbPicture& pic = *got->picture;
    Overlay o = overlay_of(records, pic.width, pic.height, o_.region_grid);
    if (!draw_and_write(pic, o, o_.output)) return kExitUsage;
    message((o_.output == "-" ? std::string("standard output") : o_.output) +
            fmt(": frame %d, %dx%d %s picture, %zu box%s, %zu plate%s%s", target.frame_no,
                pic.width, pic.height, std::string(codec_name(*codec_)).c_str(), o.boxes.size(),
                o.boxes.size() == 1 ? "" : "es", o.plates.size(), o.plates.size() == 1 ? "" : "s",
                o.time.empty() ? "" : (", " + o.time).c_str()));
    return bad ? kExitInvalid : kExitOk;
}

int Snapshotter::run() {
    InputFile input;
    if (!input.open(o_.file)) return kExitUsage;
    fd_ = input.fd();
    // The frames are read again from the file itself where it can be.
    const off_t start = ::lseek(fd_, 0, SEEK_CUR);
    if (start < 0 || !input.regular()) {
        std::FILE* tmp = std::tmpfile();
        if (!tmp) {
            message(std::string("cannot make a temporary file for ") + o_.file + ": " + std::strerror(errno));
            return kExitUsage;
        }
        spool_ = ::dup(::fileno(tmp));
        std::fclose(tmp);
        if (spool_ < 0) {
            message(std::string("cannot make a temporary file for ") + o_.file + ": " + std::strerror(errno));
            return kExitUsage;
        }
    }

    Progress progress(o_.file, input.size(), o_.progress);
    FrameReader reader(fd_);
    reader.on_read([&progress](uint64_t read) { progress.update(read); });
    Extractor records;  // run on every frame: split blocks complete over several
    const Encode encode = !o_.codec ? Encode::Auto : *o_.codec == VideoCodec::H265 ? Encode::H265 : Encode::H264;
    FrameEvent ev;
    uint64_t index = 0;
    for (;;) {
        if (!reader.next(ev)) {
            progress.finish();
            message(o_.file + fmt(": read error at offset %llu: ", ull(reader.position())) +
                    std::strerror(reader.error()));
            return kExitUsage;
        }
        if (ev.type == FrameEvent::End) break;
        if (ev.type == FrameEvent::Invalid) {
            problem(index, o_.file + fmt(": offset %llu: ", ull(ev.offset)) +
                               (ev.to_end ? fmt("invalid frame header; no valid header in the last %llu bytes",
                                                ull(ev.length))
                                          : fmt("invalid frame header; skipped %llu bytes to the next "
                                                "valid header at offset %llu",
                                                ull(ev.length), ull(ev.offset + ev.length))));
            continue;
        }
        if (ev.type == FrameEvent::Truncated) {
            problem(index, o_.file + fmt(": offset %llu: ", ull(ev.offset)) +
                               (ev.length ? fmt("truncated frame: the header says %llu bytes, the file holds %llu",
                                                ull(ev.length), ull(ev.available))
                                          : fmt("truncated: %llu bytes left, too few for a frame header",
                                                ull(ev.available))));
            continue;
        }
        FrameHeader h;
        std::memcpy(&h, ev.bytes.data(), sizeof h);
        Start here;
        here.index = index++;
        here.offset = spool_ >= 0 ? spooled_ : ev.offset;
        here.frame_no = h.iFrameNo;
        if (spool_ >= 0) {
            for (std::span<const uint8_t> left = ev.bytes; !left.empty();) {
                ssize_t n = ::write(spool_, left.data(), left.size());
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) {
                    progress.finish();
                    message(std::string("cannot spool ") + o_.file + " to a temporary file: " + std::strerror(errno));
                    return kExitUsage;
                }
                left = left.subspan(static_cast<std::size_t>(n));
            }
            spooled_ += ev.bytes.size();
        }
        const bool is_target = o_.frame && h.iFrameNo == *o_.frame;
        const Decryption d = decrypter_.run(ev.bytes);
        if (!d.readable()) {
            const std::string text = frame_at(o_.file, h.iFrameNo, ev.offset) + unreadable_because(d);
            if (is_target) {
                progress.finish();
                message(text);
                return kExitInvalid;
            }
            problem(here.index, text, d.outcome == Decryption::Outcome::WrongKey);
            continue;
        }
        const std::span<const uint8_t> bytes = d.bytes;
        const FrameUserData& ud = records.run(bytes, encode);
        unit_.clear();
        without_containers(bytes.subspan(SA_FRAME_HEADER_LEN, h.uiPayloadLen), o_.codec,
                           [&](std::span<const uint8_t> piece) {
                               unit_.insert(unit_.end(), piece.begin(), piece.end());
                           });
        if (!codec_) codec_ = guess_codec(unit_);
        if (codec_ && !describer_) describer_.emplace(*codec_);
        AccessUnit unit;
        if (describer_) unit = describer_->describe(unit_);
        const bool recovered = note(here, unit);
        forget_before_oldest_start();
        const bool first_picture =
            !o_.frame && unit.picture && (unit.random_access || unit.intra || recovered);
        if (is_target || first_picture) {
            progress.finish();
            if (!codec_) {
                message(frame_at(o_.file, h.iFrameNo, ev.offset) +
                        "cannot tell H.264 from H.265 by its NAL headers; give --encode");
                return kExitUsage;
            }
            Start target = here;
            target.offset = ev.offset;
            std::vector<Record> kept = ud.records;
            return finish(target, unit, kept);
        }
        progress.update(reader.position());
    }
    progress.finish();
    if (reader.position() == 0) {
        message(o_.file + ": empty file, no frames");
        return kExitInvalid;
    }
    if (o_.frame)
        message(o_.file + fmt(": no frame %d", *o_.frame));
    else
        message(o_.file + ": no I-frame picture");
    return kExitInvalid;
}

}  // namespace

int snapshot(const SnapshotOptions& options) {
    int rc = Snapshotter(options).run();
    // Font caches would stay for the process's life; handed back, leak checkers see none.
    cairo_debug_reset_static_data();
    FcFini();
    return rc;
}

}  // namespace nebrix_tool
