#include "frame_listing.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

#include "bytes.h"
#include "frame_crypt.h"
#include "frame_reader.h"
#include "input_file.h"
#include "json_line.h"
#include "messages.h"
#include "nebrix/stream.h"
#include "progress.h"

namespace nebrix_tool {

namespace {

using Json = nlohmann::ordered_json;

struct Summary {
    uint64_t files = 0;
    uint64_t frames = 0;
    uint64_t invalid_headers = 0;  // stretches without a valid header
    uint64_t invalid_bytes = 0;
    uint64_t truncated = 0;
    uint64_t encrypted = 0;
    uint64_t decrypted = 0;
    uint64_t undecryptable = 0;  // wrong key or too short to decrypt
    uint64_t left_encrypted = 0; // no key given
    uint64_t userdata_unusable = 0;
    uint64_t fragments_stored = 0;
    uint64_t fragments_completed = 0;
    uint64_t fragments_refused = 0;
    std::map<std::string, uint64_t, std::less<>> records;
};

// The replace handler matters because paths and extracted text may not be valid UTF-8; with the
// default handler dump() would throw on them. An indent of -1 keeps each object on a single line.
void print_json(const Json& j) {
    std::string line = j.dump(-1, ' ', false, Json::error_handler_t::replace);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stdout);
}

// What record_json(r).dump() gives, written straight into the line.
void write_record(JsonLine& j, const Record& r) {
    // A field named like one of the members before it would take that member's place in
    // the document: such a record goes the document's way.
    for (const auto& [k, v] : r.fields.items())
        if (k == "kind" || k == "container" || k == "tag" || k == "type") {
            j.raw(record_json(r).dump(-1, ' ', false, Json::error_handler_t::replace));
            return;
        }
    j.begin_object();
    j.member("kind", r.kind->name);
    j.member("container", r.new_container ? "new" : "old");
    j.member("tag", tag_text(r.tag));
    if (r.type_code >= 0) {
        j.member("type", r.type_code);
    }
    for (const auto& [k, v] : r.fields.items()) {
        j.member(k, v);
    }
    j.end_object();
}

// Hex, cut after 24 bytes; bytes that are all printable text are shown as text too.
std::string short_hex(const std::string& hex) {
    constexpr std::size_t kShown = 48;
    if (hex.empty()) return "(empty)";
    // Two digits make a byte: 30 bytes are 60 digits, shown as the first 48 followed by "... (30
    // bytes)".
    std::string s = hex.size() <= kShown ? hex : hex.substr(0, kShown) + fmt("... (%zu bytes)", hex.size() / 2);
    // The test and the quoted text cover the whole value, not just the part shown as hex: 40
    // printable bytes give 24 bytes of hex and then all 40 characters.
    auto bytes = from_hex(hex);
    if (bytes && std::all_of(bytes->begin(), bytes->end(), [](uint8_t b) { return b >= 0x20 && b < 0x7F; }))
        s += " \"" + std::string(bytes->begin(), bytes->end()) + "\"";
    return s;
}

// Each region must be an array of at least four numbers, since the elements are read without a
// check. For example [10, 20, 30, 40] becomes "(10,20)-(30,40)".
std::string regions_text(const Json& regions) {
    std::string s;
    for (auto& r : regions) {
        if (!s.empty()) s += " ";
        s += fmt("(%d,%d)-(%d,%d)", r[0].get<int>(), r[1].get<int>(), r[2].get<int>(),
                 r[3].get<int>());
    }
    return s.empty() ? "(none)" : s;
}

// The kind's form decides which key is read, and a const JSON object must contain the key it is
// indexed with. Whatever fills the fields therefore has to agree with this switch; a new form
// needs its key set there and a case here, or it is read as "hex".
std::string record_text(const Record& r) {
    const Json& f = r.fields;
    switch (r.kind->form) {
        case ValueForm::Time: return f["value"].get<std::string>();
        case ValueForm::Plates: {
            std::string s;
            // The first plate opens with a quote, later ones with a comma as well: A1 and B2 give
            // "A1", "B2".
            for (auto& p : f["plates"]) s += (s.empty() ? "\"" : ", \"") + p.get<std::string>() + "\"";
            return s;
        }
        case ValueForm::Regions:
        case ValueForm::ScaledRegions: return regions_text(f["regions"]);
        case ValueForm::Osd:
            return fmt("kind %d \"", f["osd_kind"].get<int>()) + f["text"].get<std::string>() + "\"";
        case ValueForm::Raw: return tag_text(r.tag) + " " + short_hex(f["hex"].get<std::string>());
        case ValueForm::Bytes: break;
    }
    return short_hex(f["hex"].get<std::string>());
}

class Inspector {
public:
    explicit Inspector(const InspectOptions& o) : o_(o), decrypter_(o.key) {}

    int file(const std::string& path);
    void summary();

private:
    void frame(const std::string& path, const FrameEvent& ev, Extractor& ex);
    void invalid(const std::string& path, const FrameEvent& ev);
    void truncated(const std::string& path, const FrameEvent& ev);

    const InspectOptions& o_;
    FrameDecrypter decrypter_;
    uint64_t wrong_keys_ = 0;  // in the current file
    Summary sum_;
    JsonLine line_;
    bool bad_ = false;
};

int Inspector::file(const std::string& path) {
    InputFile input;
    if (!input.open(path)) return kExitUsage;
    ++sum_.files;
    bad_ = false;
    wrong_keys_ = 0;
    if (!o_.json) std::printf("%s\n", path.c_str());

    Progress progress(path, input.size(), o_.progress);
    Extractor ex;
    FrameReader reader(input.fd());
    reader.on_read([&progress](uint64_t read) { progress.update(read); });
    FrameEvent ev;
    int rc = kExitOk;
    for (;;) {
        if (!reader.next(ev)) {
            message(path + fmt(": read error at offset %llu: ",
                               static_cast<unsigned long long>(reader.position())) +
                    std::strerror(reader.error()));
            rc = kExitUsage;
            break;
        }
        if (ev.type == FrameEvent::End) break;
        if (progress.active() && isatty(STDOUT_FILENO) && !o_.json) progress.hide();
        switch (ev.type) {
            case FrameEvent::Frame: frame(path, ev, ex); break;
            case FrameEvent::Invalid: invalid(path, ev); break;
            case FrameEvent::Truncated: truncated(path, ev); break;
            case FrameEvent::End: break;
        }
        progress.update(reader.position());
    }
    progress.finish();
    input.close();
    report_wrong_keys(path, wrong_keys_);
    if (rc == kExitOk && reader.position() == 0) message(path + ": empty file, no frames");
    if (rc != kExitOk) return rc;
    return bad_ ? kExitInvalid : kExitOk;
}

void Inspector::frame(const std::string& path, const FrameEvent& ev, Extractor& ex) {
    ++sum_.frames;
    FrameHeader h;
    std::memcpy(&h, ev.bytes.data(), sizeof h);

    const char* state = "clear";
    const Decryption d = decrypter_.run(ev.bytes);
    const std::span<const uint8_t> bytes = d.bytes;
    const bool readable = d.readable();
    if (d.outcome != Decryption::Outcome::Clear) ++sum_.encrypted;
    switch (d.outcome) {
        case Decryption::Outcome::Clear: break;
        case Decryption::Outcome::Decrypted:
            state = "decrypted";
            ++sum_.decrypted;
            break;
        // Listed but not read: a note at the end, not a failure.
        case Decryption::Outcome::NoKey:
            state = "encrypted";
            ++sum_.left_encrypted;
            break;
        case Decryption::Outcome::WrongKey:
        case Decryption::Outcome::TooShort:
        case Decryption::Outcome::Failed:
            state = d.outcome == Decryption::Outcome::WrongKey  ? "wrong key"
                    : d.outcome == Decryption::Outcome::TooShort ? "too short"
                                                                 : "undecryptable";
            ++sum_.undecryptable;
            if (d.outcome == Decryption::Outcome::WrongKey) ++wrong_keys_;
            bad_ = true;
            message(frame_at(path, h.iFrameNo, ev.offset) + unreadable_because(d));
            break;
    }

    static const FrameUserData kNone;
    const FrameUserData& ud = readable ? ex.run(bytes, o_.encode) : kNone;
    for (const Record& r : ud.records) {
        auto it = sum_.records.find(r.kind->name);
        if (it == sum_.records.end()) it = sum_.records.emplace(std::string(r.kind->name), 0).first;
        ++it->second;
    }
    switch (ud.fragment) {
        case FrameUserData::Fragment::Stored: ++sum_.fragments_stored; break;
        case FrameUserData::Fragment::Completed: ++sum_.fragments_completed; break;
        case FrameUserData::Fragment::Refused: ++sum_.fragments_refused; break;
        case FrameUserData::Fragment::None: break;
    }
    const bool unusable = ud.result != 0 && ud.result != SA_USERDATA_FRAGMENT_STORED;
    if (unusable) ++sum_.userdata_unusable;

    if (o_.json) {
        JsonLine& j = line_;
        j.begin_object();
        j.member("type", "frame");
        j.member("file", path);
        j.member("offset", ev.offset);
        j.member("frame_no", h.iFrameNo);
        j.member("frame_len", h.uiFrameLen);
        j.member("payload_len", h.uiPayloadLen);
        j.member("attr", h.ucFrameAttr);
        j.member("param", h.uiFrameParam);
        j.member("ext_count", h.usExtCount);
        j.member("ext_unit_len", h.usExtUnitLen);
        j.member("flags", h.usFlags);
        j.member("head", to_hex(std::span<const uint8_t>(h.aucHead, 4)));
        j.member("encryption", state);
        j.member("selection", selection_name(ud.selection));
        if (ud.selection != FrameUserData::Selection::None) {
            j.member("encode", encode_name(ud.encode));
            j.member("result", ud.result);
        }
        if (ud.fragment != FrameUserData::Fragment::None) {
            j.member("fragment", fragment_name(ud.fragment));
        }
        j.key("records");
        j.begin_array();
        for (const Record& r : ud.records) {
            j.element();
            write_record(j, r);
        }
        j.end_array();
        j.end_object();
        j.write_line();
        return;
    }
    std::string user = "-";
    if (ud.selection != FrameUserData::Selection::None) {
        user = fmt("%s %s", encode_name(ud.encode), selection_name(ud.selection));
        if (ud.fragment != FrameUserData::Fragment::None)
            user += fmt(", fragment %s", fragment_name(ud.fragment));
        else if (unusable)
            user += fmt(", unusable (%d)", ud.result);
    }
    std::printf("  @%-9llu frame %-6d %7u bytes  attr %-3u param %-10u %-10s %s\n",
                static_cast<unsigned long long>(ev.offset), h.iFrameNo, h.uiFrameLen,
                h.ucFrameAttr, h.uiFrameParam, state, user.c_str());
    for (const Record& r : ud.records)
        std::printf("      %-3s %-16s %s\n", r.new_container ? "new" : "old",
                    std::string(r.kind->name).c_str(), record_text(r).c_str());
}

// Reports a skipped stretch both as a message and in the listing. With offset 100 and length 20
// the next valid header is at 120; when to_end is set there is no such header, so none is named.
void Inspector::invalid(const std::string& path, const FrameEvent& ev) {
    ++sum_.invalid_headers;
    sum_.invalid_bytes += ev.length;
    bad_ = true;
    const auto off = static_cast<unsigned long long>(ev.offset);
    const auto len = static_cast<unsigned long long>(ev.length);
    if (ev.to_end)
        message(path + fmt(": offset %llu: invalid frame header; no valid header in the last "
                           "%llu bytes",
                           off, len));
    else
        message(path + fmt(": offset %llu: invalid frame header; skipped %llu bytes to the next "
                           "valid header at offset %llu",
                           off, len, static_cast<unsigned long long>(ev.offset + ev.length)));
    if (o_.json) {
        Json j;
        j["type"] = "invalid";
        j["file"] = path;
        j["offset"] = ev.offset;
        j["skipped"] = ev.length;
        print_json(j);
    } else {
        std::printf("  @%-9llu invalid header, %llu bytes skipped\n", off, len);
    }
}

// A length of 0 means that too few bytes were left even for a header, so no frame length is known.
void Inspector::truncated(const std::string& path, const FrameEvent& ev) {
    ++sum_.truncated;
    bad_ = true;
    const auto off = static_cast<unsigned long long>(ev.offset);
    const auto avail = static_cast<unsigned long long>(ev.available);
    std::string text =
        ev.length ? fmt(": offset %llu: truncated frame: the header says %llu bytes, the file "
                        "holds %llu",
                        off, static_cast<unsigned long long>(ev.length), avail)
                  : fmt(": offset %llu: truncated: %llu bytes left, too few for a frame header",
                        off, avail);
    message(path + text);
    if (o_.json) {
        Json j;
        j["type"] = "truncated";
        j["file"] = path;
        j["offset"] = ev.offset;
        // Is 0 when the header itself was cut off; the text line shows the header size as the
        // expected length instead.
        j["frame_len"] = ev.length;
        j["available"] = ev.available;
        print_json(j);
    } else {
        std::printf("  @%-9llu truncated, %llu of %llu bytes\n", off, avail,
                    static_cast<unsigned long long>(ev.length ? ev.length : SA_FRAME_HEADER_LEN));
    }
}

// Lists record counts in the order of kinds(), leaving out kinds that did not occur. A name that
// is neither in kinds() nor "raw" would be counted but not shown.
void Inspector::summary() {
    std::vector<std::pair<std::string, uint64_t>> records;
    for (const Kind& k : kinds())
        if (auto it = sum_.records.find(std::string(k.name)); it != sum_.records.end())
            records.emplace_back(it->first, it->second);
    // Raw records are added last, by name; if kinds() held that name too, it would be listed
    // twice.
    if (auto it = sum_.records.find("raw"); it != sum_.records.end())
        records.emplace_back(it->first, it->second);

    // The file count and the unusable user data appear only in JSON. Frames left encrypted have no
    // key there but follow from the others: 10 encrypted, 6 decrypted and 1 undecryptable leave 3.
    if (o_.json) {
        Json j;
        j["type"] = "summary";
        j["files"] = sum_.files;
        j["frames"] = sum_.frames;
        j["invalid_headers"] = sum_.invalid_headers;
        j["invalid_bytes"] = sum_.invalid_bytes;
        j["truncated"] = sum_.truncated;
        j["encrypted"] = sum_.encrypted;
        j["decrypted"] = sum_.decrypted;
        j["undecryptable"] = sum_.undecryptable;
        j["userdata_unusable"] = sum_.userdata_unusable;
        Json per_kind = Json::object();
        for (auto& [k, n] : records) per_kind[k] = n;
        j["records"] = std::move(per_kind);
        j["fragments_stored"] = sum_.fragments_stored;
        j["fragments_completed"] = sum_.fragments_completed;
        j["fragments_refused"] = sum_.fragments_refused;
        print_json(j);
    } else {
        std::printf(
            "summary: %llu frames, %llu invalid headers (%llu bytes), %llu truncated, %llu "
            "encrypted, %llu decrypted, %llu undecryptable; fragments: %llu stored, %llu "
            "completed, %llu refused\n",
            static_cast<unsigned long long>(sum_.frames),
            static_cast<unsigned long long>(sum_.invalid_headers),
            static_cast<unsigned long long>(sum_.invalid_bytes),
            static_cast<unsigned long long>(sum_.truncated),
            static_cast<unsigned long long>(sum_.encrypted),
            static_cast<unsigned long long>(sum_.decrypted),
            static_cast<unsigned long long>(sum_.undecryptable),
            static_cast<unsigned long long>(sum_.fragments_stored),
            static_cast<unsigned long long>(sum_.fragments_completed),
            static_cast<unsigned long long>(sum_.fragments_refused));
        std::string line = "records:";
        // Every entry ends in a comma, and the last one is removed below; with no entries there is
        // no comma to remove, hence the separate "none".
        for (auto& [k, n] : records) line += fmt(" %s %llu,", k.c_str(), static_cast<unsigned long long>(n));
        if (records.empty()) line += " none";
        else line.pop_back();
        std::printf("%s\n", line.c_str());
    }
    // Printed in both modes, since a missing key leaves the exit code unchanged and would
    // otherwise be easy to overlook.
    if (sum_.left_encrypted)
        message(fmt("%llu encrypted frame%s not decoded; give --key to decrypt",
                    static_cast<unsigned long long>(sum_.left_encrypted),
                    sum_.left_encrypted == 1 ? "" : "s"));
}

}  // namespace

// Goes on after a failing file and returns the largest code of all, so the numeric order of the
// exit codes decides which result wins. With no files it prints zero totals and returns kExitOk.
int inspect(const InspectOptions& options) {
    Inspector in(options);
    int rc = kExitOk;
    for (const std::string& f : options.files) rc = std::max(rc, in.file(f));
    in.summary();
    std::fflush(stdout);
    return rc;
}

}  // namespace nebrix_tool
