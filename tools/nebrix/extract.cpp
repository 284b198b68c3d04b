/*
 * Turns frame files back into one elementary stream. ExtractCommand fills an ExtractOptions from
 * the command line and calls extract(), which checks the inputs, opens the output and runs one
 * FrameUnpacker over the files in the order given. The unpacker decrypts each frame and hands its
 * payload to a Sink that all the files share. Frames it cannot use are reported, counted and
 * skipped, while a write error ends the run. The inputs must be checked before the output is
 * opened, because opening truncates it.
 */
#include "extract.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bytes.h"
#include "frame_crypt.h"
#include "frame_reader.h"
#include "input_file.h"
#include "messages.h"
#include "nebrix/stream.h"
#include "progress.h"

namespace nebrix_tool {

namespace {

// Buffered writes to a descriptor; the first error sticks.
class Sink {
public:
    // The sink neither closes the descriptor nor flushes on destruction, so the owner must call
    // flush() before closing it.
    explicit Sink(int fd) : fd_(fd) { buf_.reserve(kSize); }

    // Small pieces are copied into the buffer, pieces of 1 MiB or more are written straight
    // through. The buffer is emptied first when a piece would overfill it, which keeps the bytes
    // in order: 1,000,000 held plus 100,000 new exceeds 1,048,576 and forces a flush.
    void put(std::span<const uint8_t> bytes) {
        if (error_) return;
        total_ += bytes.size();
        if (buf_.size() + bytes.size() > kSize) flush();
        if (bytes.size() >= kSize) {
            write_all(bytes);
            return;
        }
        buf_.insert(buf_.end(), bytes.begin(), bytes.end());
    }
    void flush() {
        if (!buf_.empty()) write_all(buf_);
        buf_.clear();
    }
    int error() const { return error_; }
    uint64_t total() const { return total_; }

private:
    static constexpr std::size_t kSize = std::size_t{1} << 20;

    void write_all(std::span<const uint8_t> bytes) {
        while (!bytes.empty() && !error_) {
            // write() may take fewer bytes than asked, so the loop carries on with the rest; an
            // interrupted call is simply repeated.
            ssize_t n = ::write(fd_, bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                error_ = errno;
                return;
            }
            bytes = bytes.subspan(static_cast<std::size_t>(n));
        }
    }

    int fd_;
    Bytes buf_;
    uint64_t total_ = 0;
    int error_ = 0;
};

// The written and left-out counts run on over all files, while bad_ and wrong_keys_ start afresh
// in file(). Options and sink are held by reference and must outlive this object.
class FrameUnpacker {
public:
    FrameUnpacker(const ExtractOptions& o, Sink& sink) : o_(o), sink_(sink), decrypter_(o.key) {}

    // The exit code for this file.
    int file(const std::string& path);
    uint64_t written() const { return written_; }
    uint64_t left_out() const { return left_out_; }

private:
    void frame(const std::string& path, const FrameEvent& ev);
    void leave_out(const std::string& path, uint64_t offset, const std::string& why) {
        message(path + fmt(": offset %llu: ", ull(offset)) + why);
        ++left_out_;
        bad_ = true;
    }

    const ExtractOptions& o_;
    Sink& sink_;
    FrameDecrypter decrypter_;
    uint64_t wrong_keys_ = 0;  // in the current file
    uint64_t written_ = 0, left_out_ = 0;
    bool bad_ = false;
};

// Pulls events from the reader until the end, a read error or a write error. Invalid stretches
// only set bad_, so reading goes on after them; a read error outranks them in the result.
int FrameUnpacker::file(const std::string& path) {
    InputFile input;
    if (!input.open(path)) return kExitUsage;
    bad_ = false;
    wrong_keys_ = 0;
    Progress progress(path, input.size(), o_.progress);
    FrameReader reader(input.fd());
    reader.on_read([&progress](uint64_t read) { progress.update(read); });
    FrameEvent ev;
    int rc = kExitOk;
    for (;;) {
        if (!reader.next(ev)) {
            message(path + fmt(": read error at offset %llu: ", ull(reader.position())) +
                    std::strerror(reader.error()));
            rc = kExitUsage;
            break;
        }
        if (ev.type == FrameEvent::End) break;
        switch (ev.type) {
            case FrameEvent::Frame: frame(path, ev); break;
            case FrameEvent::Invalid:
                if (ev.to_end)
                    leave_out(path, ev.offset,
                              fmt("invalid frame header; no valid header in the last %llu bytes, "
                                  "left out",
                                  ull(ev.length)));
                else
                    leave_out(path, ev.offset,
                              fmt("invalid frame header; %llu bytes up to the next valid header at "
                                  "offset %llu left out",
                                  ull(ev.length), ull(ev.offset + ev.length)));
                break;
            case FrameEvent::Truncated:
                // A length of 0 marks a rest too short for a header, so there is no announced size
                // to quote.
                leave_out(path, ev.offset,
                          ev.length ? fmt("truncated frame: the header says %llu bytes, the file "
                                          "holds %llu; left out",
                                          ull(ev.length), ull(ev.available))
                                    : fmt("truncated: %llu bytes left, too few for a frame header; "
                                          "left out",
                                          ull(ev.available)));
                break;
            case FrameEvent::End: break;
        }
        // Only stops here; extract() reports the write error after its last flush.
        if (sink_.error()) break;
        progress.update(reader.position());
    }
    progress.finish();
    input.close();
    report_wrong_keys(path, wrong_keys_);
    if (rc == kExitOk && reader.position() == 0) message(path + ": empty file, no frames");
    if (rc != kExitOk) return rc;
    return bad_ ? kExitInvalid : kExitOk;
}

void FrameUnpacker::frame(const std::string& path, const FrameEvent& ev) {
    FrameHeader h;
    // The header is copied out before decryption, so a frame that turns out unreadable can still
    // be named by its number.
    std::memcpy(&h, ev.bytes.data(), sizeof h);
    const Decryption d = decrypter_.run(ev.bytes);
    if (!d.readable()) {
        // An encrypted frame without a key cannot be written either: left out like the rest.
        if (d.outcome == Decryption::Outcome::WrongKey) ++wrong_keys_;
        message(frame_at(path, h.iFrameNo, ev.offset) + unreadable_because(d) + "; left out");
        ++left_out_;
        bad_ = true;
        return;
    }
    const std::span<const uint8_t> bytes = d.bytes;
    // A valid header's payload lies inside the frame.
    std::span<const uint8_t> payload = bytes.subspan(SA_FRAME_HEADER_LEN, h.uiPayloadLen);
    if (o_.keep_user_data)
        sink_.put(payload);
    else
        without_containers(payload, o_.codec, [this](std::span<const uint8_t> piece) { sink_.put(piece); });
    ++written_;
}

}  // namespace

int extract(const ExtractOptions& options) {
    const bool to_stdout = options.output == "-";
    // Nothing is written when an input cannot be opened.
    for (const std::string& f : options.files) {
        if (f == "-") continue;
        int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            message(f + ": cannot open: " + std::strerror(errno) + "; nothing written");
            return kExitUsage;
        }
        ::close(fd);
    }
    // Opening the output truncates it: an input given as the output would be lost.
    struct stat out_st {};
    // Device and inode numbers identify the file itself, so an input reached through a hard or
    // symbolic link is caught too. Only regular files are compared, as others are not truncated.
    if (!to_stdout && ::stat(options.output.c_str(), &out_st) == 0 && S_ISREG(out_st.st_mode)) {
        for (const std::string& f : options.files) {
            struct stat in_st {};
            if (f != "-" && ::stat(f.c_str(), &in_st) == 0 && in_st.st_dev == out_st.st_dev &&
                in_st.st_ino == out_st.st_ino) {
                message(options.output + ": is also an input (" + f + "); nothing written");
                return kExitUsage;
            }
        }
    }
    int fd = to_stdout ? STDOUT_FILENO
                       : ::open(options.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        message(options.output + ": cannot create: " + std::strerror(errno));
        return kExitUsage;
    }
    // The sink writes to the descriptor directly, past stdio's buffer; text still held there would
    // otherwise land after or amid the stream.
    std::fflush(stdout);
    Sink sink(fd);
    FrameUnpacker ex(options, sink);
    int rc = kExitOk;
    for (const std::string& f : options.files) {
        // Exit codes grow with severity, so the maximum keeps the worst result: 0, 1, 0 over three
        // files gives 1.
        rc = std::max(rc, ex.file(f));
        if (sink.error()) break;
    }
    sink.flush();
    const std::string out_name = to_stdout ? std::string("standard output") : options.output;
    // close() can be the first call to report a failed write, so its result counts too. An earlier
    // sink error takes precedence and is reported below.
    if (!to_stdout && ::close(fd) != 0 && !sink.error()) {
        message(out_name + ": write error: " + std::strerror(errno));
        return kExitUsage;
    }
    if (sink.error()) {
        message(out_name + ": write error: " + std::strerror(sink.error()));
        return kExitUsage;
    }
    message(out_name + fmt(": %llu frames, %llu bytes of video", ull(ex.written()), ull(sink.total())) +
            (ex.left_out() ? fmt("; %llu left out", ull(ex.left_out())) : std::string()));
    return rc;
}

// The parser stores values straight into the members, so this object must stay in place until
// parsing is over.
ExtractCommand::ExtractCommand(CLI::App& app) {
    cmd_ = app.add_subcommand("extract",
                              "write the video stream back out of frame files, without the user data");
    cmd_->add_option("FILE", opts_.files, "frame files (- reads standard input)")->required();
    key_opt_ = cmd_->add_option("--key", key_, "text key (1 to 16 bytes) to decrypt encrypted frames");
    cmd_->add_flag("--keep-user-data", opts_.keep_user_data, "keep the user-data containers");
    cmd_->add_option("--encode", encode_, "whose user-data containers to remove")
        ->check(CLI::IsMember({"h264", "h265", "auto"}))
        ->capture_default_str();
    cmd_->add_option("-o,--output", opts_.output, "file to write (- for standard output)")->required();
    cmd_->add_flag("--no-progress", no_progress_, "no progress bar on standard error");
}

int ExtractCommand::run() {
    // The count tells a key that was given from none at all, so an empty key is refused and not
    // taken as absent.
    if (key_opt_->count()) {
        if (key_.empty() || key_.size() > 16) {
            message("--key: a key is 1 to 16 bytes of text");
            return kExitUsage;
        }
        opts_.key = key_;
    }
    // With "auto" the codec stays unset, which removes the container patterns of both codecs.
    if (encode_ != "auto") opts_.codec = encode_ == "h265" ? VideoCodec::H265 : VideoCodec::H264;
    opts_.progress = !no_progress_;
    return extract(opts_);
}

}  // namespace nebrix_tool
