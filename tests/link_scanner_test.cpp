// The link's framing without sockets: the packet scanner over one buffer, and the receive
// path fed by a read function that hands out given chunks, one table of cases for both.
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "link/link_impl.h"
#include "support/test_support.h"

using namespace nbx::test;

namespace {

// ---- Packet builders (little-endian, as on the wire) -----------------------------------

void put16(std::string& s, std::size_t at, std::uint16_t v) {
    // Writes in place with the low byte first, so the string must already reach at + 1. A total of
    // 1461 (0x05B5) becomes B5 05.
    s[at] = static_cast<char>(v & 0xFF);
    s[at + 1] = static_cast<char>(v >> 8);
}
void put32(std::string& s, std::size_t at, std::uint32_t v) {
    // The cast keeps the low 8 bits of each shifted value, which puts the lowest byte at the
    // lowest address whatever the host's byte order.
    for (int i = 0; i < 4; ++i) s[at + static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
}

// A command header with the given total and payload-length fields, followed by total - 20
// payload bytes (none when total is below 20).
std::string cmd_raw(std::uint16_t total, std::uint16_t payload_field, char fill = 'c') {
    // Starting from zeros leaves the header bytes that no put call below writes, 16 and 17, at
    // zero.
    std::string s(20, '\0');
    put32(s, 0, LINK_CMD_MAGIC);
    put16(s, 4, 7);
    put16(s, 6, total);
    put32(s, 8, 0x7F000001u);
    put32(s, 12, 0x7F000001u);
    // Written as given and not derived from total, so a case can build a header that contradicts
    // itself: cmd_raw(30, 11) claims 11 payload bytes where the total leaves room for 10.
    put16(s, 18, payload_field);
    // The guard also prevents an unsigned wrap: with a total of 19, total - 20u would be a huge
    // count.
    if (total > 20) s.append(total - 20u, fill);
    return s;
}
// The consistent form: both length fields follow from payload, so cmd(10) has total 30 and payload
// field 10.
std::string cmd(int payload, char fill = 'c') {
    return cmd_raw(static_cast<std::uint16_t>(payload + 20), static_cast<std::uint16_t>(payload), fill);
}

// Unlike a command, this header carries a single length, the total at offset 14. A total below 20
// still yields the full 20 header bytes.
std::string data_raw(std::uint16_t total, char fill = 'd') {
    std::string s(20, '\0');
    put32(s, 0, LINK_DATA_MAGIC);
    put32(s, 4, 9);
    put32(s, 8, 0x0100007Fu);
    put16(s, 14, total);
    put32(s, 16, 1);
    if (total > 20) s.append(total - 20u, fill);
    return s;
}
std::string data(int payload, char fill = 'd') {
    return data_raw(static_cast<std::uint16_t>(payload + 20), fill);
}

// An ODNS packet whose length field says length; body bytes follow the 8-byte head (the
// whole packet when length is in range, else as many as given).
std::string odns(std::int32_t length, int body = -1, char fill = 'o') {
    std::string s(8, '\0');
    put32(s, 0, LINK_ODNS_TAG);
    // The cast keeps the bit pattern of a negative length, so -1 goes out as four FF bytes.
    put32(s, 4, static_cast<std::uint32_t>(length));
    // A negative body means "derive it from length": odns(2048) gets 2040 bytes behind the head.
    // Passing 0 gives the bare head, which the refused lengths need.
    int rest = body >= 0 ? body : length - 8;
    // Also covers lengths below 8, where the difference is negative and would turn into a huge
    // size_t.
    if (rest > 0) s.append(static_cast<std::size_t>(rest), fill);
    return s;
}

const std::string kMarker = LINK_MOBILE_MARKER;
std::string garbage(int n, char c = 'g') { return std::string(static_cast<std::size_t>(n), c); }

// ---- Log checks ------------------------------------------------------------------------

// Lines holding the text with no further digit behind it ("size 1" does not count "size 19").
int count_exact(const LogCapture& log, const std::string& needle) {
    int c = 0;
    for (const auto& l : log.lines()) {
        // The search goes on behind a rejected hit, because a later one in the same line may still
        // end without a digit.
        for (std::size_t p = l.find(needle); p != std::string::npos; p = l.find(needle, p + 1)) {
            std::size_t e = p + needle.size();
            // The cast is needed because isdigit is undefined for a negative char.
            if (e == l.size() || !std::isdigit(static_cast<unsigned char>(l[e]))) {
                ++c;
                // One hit is enough: the result counts lines, not occurrences.
                break;
            }
        }
    }
    return c;
}

// ---- The receive harness ---------------------------------------------------------------

enum class Cb { plain, repeat999, unbind_and_999, none };

// One call of receive. The link lives on from event to event, so bytes held after one are
// completed by the next.
struct Event {
    std::vector<std::string> chunks;  // one read each (cut further only by the room offered)
    int result = 0;                   // what receive answers for this event
    int held = -1;                    // recv_len afterwards; -1: not checked
    bool fail = false;                // after the chunks the read fails (-1) instead of "nothing now"
};

struct Want {
    int kind;
    std::string bytes;
    // Counted over the whole case, not per event, since the harness does not reset its counter
    // between events.
    int after_reads;  // reads done when it is delivered
};

struct Log {
    std::string text;
    int count;
};

std::string with(const char* text, long n) { return text + std::to_string(n); }

struct FramingCase {
    const char* name;
    std::vector<Event> events;
    std::vector<Want> want;
    Cb cb = Cb::plain;
    std::vector<Log> logs = {};
    int reports = 0;     // error reports in all (the log lines above, nothing else)
    // The scanner over all bytes at once finds the same packets; false where the result
    // depends on how the bytes arrive (a full buffer, the callback's answer).
    bool one_buffer = true;
};

struct Got {
    int kind;
    std::string bytes;
    int after_reads;
};

// Serves as the read function's context and as the link's user data, so both callbacks reach the
// same record and a delivery can be stamped with the number of reads done so far.
struct Harness {
    net_link* link = nullptr;
    std::deque<std::string> chunks;
    bool fail = false;
    int reads = 0;
    int zero_room = 0;
    bool out_of_bounds = false;
    Cb cb = Cb::plain;
    std::vector<Got> got;

    static int read(void* ctx, char* buf, int room) {
        auto* h = static_cast<Harness*>(ctx);
        // The room offered must lie wholly inside the link's own buffer. A violation is only noted
        // here, and the test checks the flag once all events are done.
        if (buf < h->link->recv_buf || room < 0 || buf + room > h->link->recv_buf + LINK_BUF_SIZE)
            h->out_of_bounds = true;
        if (room == 0) {
            // What a reader that cannot say "full" answers (a TLS read of nothing): the
            // link itself has to see that it is stuck.
            ++h->zero_room;
            return 0;
        }
        // The failure comes only when the chunks are used up, so the bytes of a failing event
        // reach the link first.
        if (h->chunks.empty()) return h->fail ? -1 : 0;
        std::string& c = h->chunks.front();
        // A chunk larger than the room is split, and its rest stays at the front of the queue for
        // the next read.
        int n = std::min(room, static_cast<int>(c.size()));
        std::memcpy(buf, c.data(), static_cast<std::size_t>(n));
        c.erase(0, static_cast<std::size_t>(n));
        if (c.empty()) h->chunks.pop_front();
        // Counts only reads that handed out bytes. Answers of 0 or -1 return earlier and do not
        // shift after_reads.
        ++h->reads;
        return n;
    }

    static int32_t parse(net_link* link, void* udata, int32_t kind, char* data, int32_t len) {
        auto* h = static_cast<Harness*>(udata);
        // A range outside the buffer is flagged and not copied, so the check itself reads no
        // foreign memory. A good packet is copied at once, because data points into the buffer
        // that later reads fill again.
        if (data < link->recv_buf || len <= 0 || data + len > link->recv_buf + LINK_BUF_SIZE)
            h->out_of_bounds = true;
        else
            h->got.push_back({kind, std::string(data, static_cast<std::size_t>(len)), h->reads});
        // Unbinds while the link is still inside this call, then asks for a repeat with 999 all
        // the same. The table expects no further call.
        if (h->cb == Cb::unbind_and_999) net_link_bind_parase_protocol(link, nullptr);
        // 999 asks for the same packet again. The table expects exactly one repeat, although
        // repeat999 answers 999 that time too.
        return h->cb == Cb::plain ? 0 : 999;
    }
};

// Makes packet bytes readable in a failure message: at most 24 of them, with unprintable ones as
// hex escapes.
std::string show(const std::string& b) {
    std::string out;
    for (std::size_t i = 0; i < b.size() && i < 24; ++i) {
        unsigned char c = static_cast<unsigned char>(b[i]);
        if (std::isprint(c)) {
            out += static_cast<char>(c);
        } else {
            // An escape takes four characters and the terminator, so eight bytes are enough.
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    if (b.size() > 24) out += "...";
    return out;
}

class Framing : public ::testing::TestWithParam<FramingCase> {
protected:
    void SetUp() override {
        h.link = net_link_create();
        ASSERT_NE(h.link, nullptr);
        // Parse gets this pointer back as udata and casts it to Harness, so it has to be set
        // before anything is delivered.
        net_link_set_udata(h.link, &h);
    }
    void TearDown() override { net_link_destroy(h.link); }
    LogCapture log;
    Harness h;
};

// The scanner in the loop the receive path runs, over one buffer: the packets it cuts.
std::vector<Got> scan_all(const std::string& bytes) {
    std::vector<Got> out;
    int32_t i = 0;
    const int32_t len = static_cast<int32_t>(bytes.size());
    while (i < len) {
        // Cleared for each call, so a length left from the previous packet cannot be taken for a
        // new one.
        int32_t package_len = 0;
        int invalid = 0;
        int32_t off = nbx::link::scan(bytes.data() + i, len - i, &package_len, &invalid);
        // No whole packet is left. Trailing garbage or a partial packet ends the loop without
        // being reported.
        if (off < 0 || package_len <= 0) break;
        // First over the skipped bytes, then over the packet below. With 37 bytes of garbage
        // before a 30-byte command, i goes from 0 to 37 and then to 67, the end.
        i += off;
        // Checked before the bytes are copied, so a wrong length from the scanner fails the test
        // and does not read past the string.
        if (i + package_len > len) {
            ADD_FAILURE() << "packet past the bytes: " << i << " + " << package_len;
            break;
        }
        const char* p = bytes.data() + i;
        // The read count is 0 because nothing is read here, and the one-buffer test does not
        // compare it.
        out.push_back({nbx::link::packet_kind(p, package_len),
                       std::string(p, static_cast<std::size_t>(package_len)), 0});
        i += package_len;
    }
    return out;
}

TEST_P(Framing, ReceivePathDeliversWholePackets) {
    const FramingCase& k = GetParam();
    h.cb = k.cb;
    // With Cb::none the link keeps no parse callback, which is the state that case is about.
    if (k.cb != Cb::none) net_link_bind_parase_protocol(h.link, &Harness::parse);

    for (std::size_t e = 0; e < k.events.size(); ++e) {
        const Event& ev = k.events[e];
        h.chunks.assign(ev.chunks.begin(), ev.chunks.end());
        h.fail = ev.fail;
        bool destroyed = false;
        EXPECT_EQ(nbx::link::receive(h.link, &Harness::read, &h, &destroyed), ev.result)
            << "event " << e;
        EXPECT_FALSE(destroyed);
        // Receive has to go on reading until the reader has nothing more; stopping after one read
        // would leave chunks here.
        EXPECT_TRUE(h.chunks.empty()) << "event " << e << " left bytes unread";
        if (ev.held >= 0) {
            EXPECT_EQ(h.link->recv_len, ev.held) << "bytes held after event " << e;
        }
    }
    EXPECT_FALSE(h.out_of_bounds) << "a read or a packet outside the receive buffer";

    // Fatal, because the loop below indexes got by the size of want.
    ASSERT_EQ(h.got.size(), k.want.size());
    for (std::size_t i = 0; i < k.want.size(); ++i) {
        EXPECT_EQ(h.got[i].kind, k.want[i].kind) << "packet " << i;
        EXPECT_EQ(h.got[i].bytes.size(), k.want[i].bytes.size()) << "packet " << i;
        EXPECT_EQ(h.got[i].bytes, k.want[i].bytes)
            << "packet " << i << ": " << show(h.got[i].bytes) << " want " << show(k.want[i].bytes);
        // Shows that a packet is handed over as soon as it is whole, not at the end of the event
        // or with a later packet.
        EXPECT_EQ(h.got[i].after_reads, k.want[i].after_reads) << "packet " << i;
    }
    for (const Log& l : k.logs)
        EXPECT_EQ(count_exact(log, l.text), l.count) << l.text;
    // The total catches reports that no entry in logs names. A row with no logs and one report
    // checks only that something was reported.
    EXPECT_EQ(static_cast<int>(log.reports().size()), k.reports)
        << (log.reports().empty() ? std::string() : log.reports().front());
}

// The rows whose packets do not depend on how the bytes arrive.
class FramingScanner : public ::testing::TestWithParam<FramingCase> {};

TEST_P(FramingScanner, OverOneBufferCutsTheSamePackets) {
    const FramingCase& k = GetParam();
    std::string all;
    for (const Event& ev : k.events)
        for (const std::string& c : ev.chunks) all += c;
    ASSERT_LE(all.size(), static_cast<std::size_t>(LINK_BUF_SIZE));
    std::vector<Got> got = scan_all(all);
    ASSERT_EQ(got.size(), k.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].kind, k.want[i].kind) << "packet " << i;
        EXPECT_EQ(got[i].bytes, k.want[i].bytes) << "packet " << i;
    }
}

// The largest command accepted: header and payload make 1460 bytes, and the refusal cases below
// start at 1461.
const std::string kCmd1460 = cmd(LINK_MAX_PAYLOAD, 'x');
// kA, kB and kC are 30, 53 and 120 bytes long, which the held counts below build on. Their
// different fill letters make a mixed-up packet show.
const std::string kA = cmd(10, 'a');
const std::string kB = data(33, 'b');
const std::string kC = cmd(100, 'c');
const std::string kOdns2048 = odns(LINK_BUF_SIZE);

std::vector<FramingCase> framing_cases() {
    std::vector<FramingCase> v;
    v.push_back({"CommandOf1460InReadsOf7And1000And453",
                 {{{kCmd1460.substr(0, 7), kCmd1460.substr(7, 1000), kCmd1460.substr(1007)}, 0, 0}},
                 {{LINK_PACK_CMD, kCmd1460, 3}}});
    v.push_back({"CommandOf1460OverThreeReadEvents",
                 {{{kCmd1460.substr(0, 7)}, 0, 7},
                  {{kCmd1460.substr(7, 1000)}, 0, 1007},
                  {{kCmd1460.substr(1007)}, 0, 0}},
                 {{LINK_PACK_CMD, kCmd1460, 3}}});
    v.push_back({"TwoWholePacketsAndAPartialThird",
                 {{{kA + kB + kC.substr(0, 30)}, 0, 30}, {{kC.substr(30)}, 0, 0}},
                 {{LINK_PACK_CMD, kA, 1}, {LINK_PACK_DATA, kB, 1}, {LINK_PACK_CMD, kC, 2}}});
    v.push_back({"GarbageBeforeAMagicIsDroppedSilently",
                 {{{garbage(37) + kA}, 0, 0}},
                 {{LINK_PACK_CMD, kA, 1}}});
    v.push_back({"AStreamOfGarbageKeepsItsLastFourBytes",
                 {{{garbage(100) + "wxyz"}, 0, 4}, {{garbage(500, 'h')}, 0, 4}},
                 {}});
    v.push_back({"AMagicSplitAcrossReadsAfterGarbage",
                 {{{garbage(50) + kA.substr(0, 3)}, 0, 4}, {{kA.substr(3)}, 0, 0}},
                 {{LINK_PACK_CMD, kA, 2}}});
    v.push_back({"DataTotal1461IsLoggedAndScanningResumes",
                 {{{data_raw(1461).substr(0, 20) + kA}, 0, 0}},
                 {{LINK_PACK_CMD, kA, 1}},
                 Cb::plain,
                 {{with("invalid protocol size ", 1461), 1}},
                 1});
    v.push_back({"CommandTotal1461IsLoggedAndScanningResumes",
                 {{{cmd_raw(1461, 1441).substr(0, 20) + kB}, 0, 0}},
                 {{LINK_PACK_DATA, kB, 1}},
                 Cb::plain,
                 {{with("invalid protocol size ", 1461), 1}},
                 1});
    // Shorter than their own header: refused like an oversize length, one byte skipped.
    for (int total : {1, 19}) {
        v.push_back({total == 1 ? "CommandTotal1IsRefused" : "CommandTotal19IsRefused",
                     {{{cmd_raw(static_cast<std::uint16_t>(total), 0) + kB}, 0, 0}},
                     {{LINK_PACK_DATA, kB, 1}},
                     Cb::plain,
                     {{with("invalid protocol size ", total), 1}},
                     1});
        v.push_back({total == 1 ? "DataTotal1IsRefused" : "DataTotal19IsRefused",
                     {{{data_raw(static_cast<std::uint16_t>(total)) + kA}, 0, 0}},
                     {{LINK_PACK_CMD, kA, 1}},
                     Cb::plain,
                     {{with("invalid protocol size ", total), 1}},
                     1});
    }
    v.push_back({"CommandPayloadFieldBeyondTotalIsRefused",
                 {{{cmd_raw(30, 11, 'p') + kB}, 0, 0}},
                 {{LINK_PACK_DATA, kB, 1}},
                 Cb::plain,
                 {},
                 1});
    v.push_back({"CommandPayloadFieldBelowTotalIsAPacket",
                 {{{cmd_raw(30, 5, 'p')}, 0, 0}},
                 {{LINK_PACK_CMD, cmd_raw(30, 5, 'p'), 1}}});
    v.push_back({"EmptyCommandIsAPacketOf20",
                 {{{cmd(0) + kA}, 0, 0}},
                 {{LINK_PACK_CMD, cmd(0), 1}, {LINK_PACK_CMD, kA, 1}}});
    // Total 0 is shorter than the header as well: refused, not held.
    v.push_back({"CommandTotal0IsRefused",
                 {{{cmd_raw(0, 0) + kA}, 0, 0}},
                 {{LINK_PACK_CMD, kA, 1}},
                 Cb::plain,
                 {{with("invalid protocol size ", 0), 1}},
                 1});
    v.push_back({"Odns2048IsDeliveredOnlyWhenWhole",
                 {{{kOdns2048.substr(0, 1000)}, 0, 1000},
                  {{kOdns2048.substr(1000, 1000)}, 0, 2000},
                  {{kOdns2048.substr(2000)}, 0, 0}},
                 {{LINK_PACK_ODNS, kOdns2048, 3}}});
    v.push_back({"Odns8IsAPacket",
                 {{{odns(8) + kA}, 0, 0}},
                 {{LINK_PACK_ODNS, odns(8), 1}, {LINK_PACK_CMD, kA, 1}}});
    for (int length : {1, 7}) {
        v.push_back({length == 1 ? "OdnsLength1IsRefused" : "OdnsLength7IsRefused",
                     {{{odns(length, 0) + kA}, 0, 0}},
                     {{LINK_PACK_CMD, kA, 1}},
                     Cb::plain,
                     {{with("protocol size ", length), 1}},
                     1});
    }
    for (int length : {0, -1, 2049}) {
        std::string head = odns(length, 0) + kA;  // nothing behind the tag is delivered
        const char* name = length == 0 ? "OdnsLength0HoldsTheTagUntilTheBufferIsFull"
                           : length < 0 ? "OdnsLengthMinus1HoldsTheTagUntilTheBufferIsFull"
                                        : "OdnsLength2049HoldsTheTagUntilTheBufferIsFull";
        v.push_back({name,
                     {{{head + garbage(512 - static_cast<int>(head.size()))}, 0, 512},
                      {{garbage(512)}, 0, 1024},
                      {{garbage(512)}, 0, 1536},
                      {{garbage(512)}, -1, 2048}},
                     {},
                     Cb::plain,
                     // Once: the three passes after the first come within its second.
                     {{with("invalid ODNS_DATAPACKHEAD protocol size ", length), 1},
                      {"receive buffer full, nothing to consume", 1}},
                     2,
                     false});
    }
    v.push_back({"MarkerAndCommandInOneReadAreTwoPackets",
                 {{{kMarker + "payload" + kA}, 0, 0}},
                 {{LINK_PACK_MOBILE, kMarker + "payload", 1}, {LINK_PACK_CMD, kA, 1}}});
    v.push_back({"MarkerEndsAtTheNextMarker",
                 {{{kMarker + "x" + kMarker + "yz"}, 0, 0}},
                 {{LINK_PACK_MOBILE, kMarker + "x", 1}, {LINK_PACK_MOBILE, kMarker + "yz", 1}}});
    v.push_back({"MarkerEndsAtAnOdnsTagAndADataMagic",
                 {{{kMarker + "m" + odns(8) + kB}, 0, 0}},
                 {{LINK_PACK_MOBILE, kMarker + "m", 1},
                  {LINK_PACK_ODNS, odns(8), 1},
                  {LINK_PACK_DATA, kB, 1}}});
    v.push_back({"MarkerSplit10And10IsDeliveredWhole",
                 {{{kMarker.substr(0, 10)}, 0, 10}, {{kMarker.substr(10) + "tail"}, 0, 0}},
                 {{LINK_PACK_MOBILE, kMarker + "tail", 2}}});
    v.push_back({"MarkerBeforeAPartialCommandEndsAtItsMagic",
                 {{{kMarker + "ab" + kC.substr(0, 10)}, 0, 10}, {{kC.substr(10)}, 0, 0}},
                 {{LINK_PACK_MOBILE, kMarker + "ab", 1}, {LINK_PACK_CMD, kC, 2}}});
    v.push_back({"MarkerKeepsATailThatMayStartAHeader",
                 {{{kMarker + "xyz" + kA.substr(0, 2)}, 0, 2}, {{kA.substr(2)}, 0, 0}},
                 {{LINK_PACK_MOBILE, kMarker + "xyz", 1}, {LINK_PACK_CMD, kA, 2}}});
    v.push_back({"MarkerKeepsAPartialMarkerBehindIt",
                 {{{kMarker + "ab" + kMarker.substr(0, 6)}, 0, 6}, {{kMarker.substr(6) + "zz"}, 0, 0}},
                 {{LINK_PACK_MOBILE, kMarker + "ab", 1}, {LINK_PACK_MOBILE, kMarker + "zz", 2}}});
    v.push_back({"MarkerTakesOnlyWhatIsBuffered",
                 {{{kMarker + "abc"}, 0, 0}, {{"def"}, 0, 3}},
                 {{LINK_PACK_MOBILE, kMarker + "abc", 1}},
                 Cb::plain,
                 {},
                 0,
                 false});
    v.push_back({"Callback999SeesEachPacketTwice",
                 {{{kA + kB}, 0, 0}},
                 {{LINK_PACK_CMD, kA, 1}, {LINK_PACK_CMD, kA, 1}, {LINK_PACK_DATA, kB, 1},
                  {LINK_PACK_DATA, kB, 1}},
                 Cb::repeat999,
                 {},
                 0,
                 false});
    v.push_back({"CallbackThatUnbindsItselfIsNotCalledAgain",
                 {{{kA + kB + kC.substr(0, 5)}, 0, 5}, {{kC.substr(5)}, 0, 0}},
                 {{LINK_PACK_CMD, kA, 1}},
                 Cb::unbind_and_999,
                 {},
                 0,
                 false});
    v.push_back({"WithoutCallbackPacketsAreCutAndDropped",
                 {{{kA + kB + kC.substr(0, 25)}, 0, 25}, {{kC.substr(25)}, 0, 0}},
                 {},
                 Cb::none,
                 {},
                 0,
                 false});
    {
        Event first{{kC.substr(0, 10)}, -1, 10};
        first.fail = true;
        v.push_back({"AFailedReadEndsTheEventAndKeepsTheBytes",
                     {first, {{kC.substr(10)}, 0, 0}},
                     {{LINK_PACK_CMD, kC, 2}}});
    }
    return v;
}

std::vector<FramingCase> one_buffer_cases() {
    std::vector<FramingCase> v;
    for (FramingCase& k : framing_cases())
        if (k.one_buffer) v.push_back(std::move(k));
    return v;
}

INSTANTIATE_TEST_SUITE_P(All, Framing, ::testing::ValuesIn(framing_cases()),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(All, FramingScanner, ::testing::ValuesIn(one_buffer_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The scanner's own contract ---------------------------------------------------------

TEST(Scanner, NullArgumentsAreRefused) {
    int32_t package_len = 0;
    char byte = 0;
    EXPECT_EQ(protocol_parase_net_data(nullptr, 10, &package_len), -1);
    EXPECT_EQ(protocol_parase_net_data(&byte, 1, nullptr), -1);
}

TEST(Scanner, FourBytesOrFewerAreNotExamined) {
    const std::string magic = cmd(0).substr(0, 4);
    // Runs up to a complete magic of four bytes, which must still be left alone: offset 0, so
    // nothing is dropped.
    for (int len = 0; len <= 4; ++len) {
        int32_t package_len = 0;
        EXPECT_EQ(protocol_parase_net_data(magic.data(), len, &package_len), 0) << len;
        EXPECT_EQ(package_len, 0) << len;
    }
}

// Offset is what the caller may drop in front. A package_len of 0 means no whole packet starts
// there yet, and invalid counts the headers refused on the way.
struct ScanCase {
    const char* name;
    std::string bytes;
    int32_t offset;
    int32_t package_len;
    int invalid;
};

class ScanTable : public ::testing::TestWithParam<ScanCase> {};

TEST_P(ScanTable, OffsetLengthAndInvalidCount) {
    const ScanCase& k = GetParam();
    LogCapture log;
    int32_t package_len = 0;
    int invalid = 0;
    EXPECT_EQ(nbx::link::scan(k.bytes.data(), static_cast<int32_t>(k.bytes.size()), &package_len,
                              &invalid),
              k.offset);
    EXPECT_EQ(package_len, k.package_len);
    EXPECT_EQ(invalid, k.invalid);
    // Cleared so that the value from the first call cannot satisfy the check on the second.
    package_len = 0;
    EXPECT_EQ(protocol_parase_net_data(k.bytes.data(), static_cast<int32_t>(k.bytes.size()),
                                       &package_len),
              k.offset)
        << "the exported scanner agrees";
    EXPECT_EQ(package_len, k.package_len);
}

// Packs the words without gaps, so a header read at one word takes its fields from the words
// behind it. 512 words make 2048 bytes.
std::string magic_words(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += cmd(0).substr(0, 4);
    return s;
}

// Columns are bytes, offset, package_len, invalid. In the last row a header needs 20 bytes, so the
// last readable one starts at 2028. That makes 2028 / 4 + 1 = 508 refused, and the scan waits at
// 2032 with 16 bytes left.
INSTANTIATE_TEST_SUITE_P(
    All, ScanTable,
    ::testing::Values(
        ScanCase{"WholeCommand", cmd(5), 0, 25, 0},
        ScanCase{"CommandAfterGarbage", garbage(3) + cmd(5), 3, 25, 0},
        ScanCase{"ShortHeaderWaits", garbage(2) + cmd(5).substr(0, 19), 2, 0, 0},
        ScanCase{"PartialPayloadWaits", cmd(5).substr(0, 24), 0, 0, 0},
        ScanCase{"GarbageKeepsFour", garbage(9), 5, 0, 0},
        ScanCase{"OversizeSkipped", data_raw(2000).substr(0, 20) + cmd(1), 20, 21, 1},
        ScanCase{"ShortTotalSkipped", data_raw(5).substr(0, 20) + cmd(1), 20, 21, 1},
        ScanCase{"OdnsShortHeadWaits", odns(8).substr(0, 7), 0, 0, 0},
        ScanCase{"OdnsOutOfRangeStops", odns(3000, 20) + cmd(1), 0, 0, 1},
        ScanCase{"MarkerToTheEnd", garbage(1) + kMarker + "abc", 1, 23, 0},
        // A magic word at every fourth byte, each with a length far above the limit: 508 of
        // them are met before the last header is too short to read.
        ScanCase{"EveryFourthByteAnInvalidHeader", magic_words(512), 2032, 0, 508}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Read events -----------------------------------------------------------------------

// Invalid headers cost one line per pass for the first and one line counting the rest,
// not a line each (hundreds per 2 KiB).
// A peer chooses how many invalid headers arrive: a link reports them at most once a second,
// in one line that counts those it did not report since the last one.
TEST(ReceiveLog, InvalidHeadersAreReportedOnceASecondWithTheCountNotReported) {
    LogCapture log;
    Harness h;
    h.link = net_link_create();
    ASSERT_NE(h.link, nullptr);
    net_link_set_udata(h.link, &h);
    net_link_bind_parase_protocol(h.link, &Harness::parse);
    const std::string flood = magic_words(512);
    const std::string first = with("invalid protocol size ", 0xF5EA);
    // Each pass over a full buffer meets 508 headers (the last 16 bytes are too short).
    struct Pass {
        bool second_later;      // the last report is a second old when the pass starts
        std::size_t lines;      // lines the pass writes
        const char* more;       // what its line says of the headers not reported
    } passes[] = {{false, 1, "(and 507 more invalid headers not reported)"},
                  {false, 0, nullptr},
                  {false, 0, nullptr},
                  {true, 1, "(and 1523 more invalid headers not reported)"}};
    for (std::size_t i = 0; i < std::size(passes); ++i) {
        const Pass& p = passes[i];
        log.clear();
        if (p.second_later) h.link->invalid_report_ns -= 1'000'000'000;
        h.chunks = {i == 0 ? flood : flood.substr(0, LINK_BUF_SIZE - 16)};
        EXPECT_EQ(nbx::link::receive(h.link, &Harness::read, &h), 0);
        EXPECT_EQ(h.link->recv_len, 16) << "the last, short header is kept";
        ASSERT_EQ(log.lines().size(), p.lines) << "pass " << i;
        if (p.more) {
            EXPECT_NE(log.lines()[0].find(first + " " + p.more), std::string::npos) << log.lines()[0];
        }
    }
    EXPECT_TRUE(h.got.empty());
    EXPECT_FALSE(h.out_of_bounds);
    net_link_destroy(h.link);
}

struct TypeCase {
    int type;
    bool resets;
};

class ReadEventIdleCounter : public ::testing::TestWithParam<TypeCase> {};

// A read event resets the idle counter of a typed link, also one that delivers nothing.
TEST_P(ReadEventIdleCounter, ResetOnlyForANonZeroType) {
    Harness h;
    h.link = net_link_create();
    ASSERT_NE(h.link, nullptr);
    net_link_set_udata(h.link, &h);
    net_link_bind_parase_protocol(h.link, &Harness::parse);
    net_link_set_type(h.link, GetParam().type);
    int32_t added = 0;
    // Three events in turn: nothing to read, three bytes too few to scan, and a whole packet
    // behind those three. Just the last one delivers.
    for (const std::string& bytes : {std::string(), garbage(3), kA}) {
        net_link_time_add_ex(h.link, 5);
        added += 5;
        h.chunks.clear();
        if (!bytes.empty()) h.chunks.push_back(bytes);
        EXPECT_EQ(nbx::link::receive(h.link, &Harness::read, &h), 0);
        // An untyped link keeps counting through the events, 5, 10, 15, while a typed one is back
        // at 0 after each.
        EXPECT_EQ(h.link->time_count, GetParam().resets ? 0 : added) << bytes.size() << " bytes";
    }
    EXPECT_EQ(h.got.size(), 1u);
    net_link_destroy(h.link);
}

INSTANTIATE_TEST_SUITE_P(All, ReadEventIdleCounter,
                         ::testing::Values(TypeCase{0, false}, TypeCase{1, true}, TypeCase{-3, true}),
                         [](const auto& info) {
                             // A minus sign is not allowed in a test name, so -3 becomes
                             // TypeMinus3.
                             int t = info.param.type;
                             return "Type" + (t < 0 ? "Minus" + std::to_string(-t) : std::to_string(t));
                         });

// A reader that never runs dry: one event takes at most the budget and returns, leaving
// the rest for the next event.
TEST(ReceiveBudget, AReaderThatNeverPausesEndsTheEventAtTheBudget) {
    struct Endless {
        long total = 0;
        static int read(void* ctx, char* buf, int room) {
            auto* e = static_cast<Endless*>(ctx);
            // Small reads make the event take many rounds. They are garbage that the scan can
            // drop, so the budget ends the event and not a full buffer.
            int n = std::min(room, 1000);
            std::memset(buf, 'g', static_cast<std::size_t>(n));
            e->total += n;
            return n;
        }
    };
    net_link* link = net_link_create();
    ASSERT_NE(link, nullptr);
    Endless e;
    EXPECT_EQ(nbx::link::receive(link, &Endless::read, &e), 0);
    EXPECT_LE(e.total, nbx::link::kReadBudget);
    // The lower bound keeps receive from giving up early: it may stop short of the budget by less
    // than one buffer.
    EXPECT_GT(e.total, nbx::link::kReadBudget - LINK_BUF_SIZE);
    net_link_destroy(link);
}

// A parse callback that destroys its link: receive reports it and touches nothing more
// (AddressSanitizer sees any use of the freed record).
TEST(ReceiveDestroy, ACallbackThatDestroysItsLinkEndsTheEvent) {
    struct Ctx {
        int calls = 0;
        int reads = 0;
        static int read(void* ctx, char* buf, int room) {
            auto* c = static_cast<Ctx*>(ctx);
            // Three packets, 203 bytes in one read, so two more are waiting in the buffer when the
            // first callback destroys the link.
            static const std::string bytes = kA + kB + kC;
            // The counter rises on every call, also one that answers 0, so a count of 1 proves
            // that receive did not come back to read.
            if (c->reads++ > 0 || room < static_cast<int>(bytes.size())) return 0;
            std::memcpy(buf, bytes.data(), bytes.size());
            return static_cast<int>(bytes.size());
        }
        static int32_t parse(net_link* link, void* udata, int32_t, char*, int32_t) {
            ++static_cast<Ctx*>(udata)->calls;
            net_link_destroy(link);
            // Asks for a repeat on a link that is already gone; receive must notice that before it
            // acts on the answer.
            return 999;
        }
    };
    for (bool with_flag : {true, false}) {
        // There is no destroy at the end of the loop body: the callback has already released the
        // link.
        net_link* link = net_link_create();
        ASSERT_NE(link, nullptr);
        Ctx c;
        net_link_set_udata(link, &c);
        net_link_bind_parase_protocol(link, &Ctx::parse);
        bool destroyed = false;
        // The flag is optional. Without it the caller is not told, but receive must still stop at
        // once.
        nbx::link::receive(link, &Ctx::read, &c, with_flag ? &destroyed : nullptr);
        EXPECT_EQ(c.calls, 1) << "not called again, not for the repeat nor the next packet";
        EXPECT_EQ(c.reads, 1) << "no read after the link was gone";
        if (with_flag) {
            EXPECT_TRUE(destroyed);
        }
    }
}

}  // namespace
