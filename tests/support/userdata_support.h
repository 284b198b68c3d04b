// Shared by the user-data tests: a recorder for the callback and a request builder.
#pragma once

#include <cstring>
#include <vector>

#include "framekit/frame_builder.h"
#include "nebrix/userdata.h"

namespace nbx::test {

using framekit::Block;
using framekit::BlockFlag;
using framekit::Bytes;
using framekit::Codec;
using framekit::Container;
using framekit::Frame;
using framekit::le16;
using framekit::le32;
using framekit::SeiOptions;
using framekit::sei;

// One call of the callback. `data` stays empty when the callback got a null pointer or a length of
// zero or less, while `len` keeps the length exactly as passed, so the two can differ.
struct Report {
    int32_t id;
    int32_t type;
    Bytes data;
    int32_t len;
    UserDataFrameInfo info;
    void* user;
};

// Keeps every report the callback receives, data copied out of the working block.
class Recorder {
public:
    // Static, so its address fits pfnCallback; the object comes back through `user`, which
    // Query::record() sets together with the callback.
    static int callback(int32_t id, int32_t type, const void* data, int32_t len,
                        const UserDataFrameInfo* info, void* user) {
        auto* self = static_cast<Recorder*>(user);
        Report r{id, type, {}, len, *info, user};
        // A negative length would make p + len lie before p, so it is kept out of the copy and
        // survives only in `len`.
        if (data && len > 0) {
            const auto* p = static_cast<const uint8_t*>(data);
            r.data.assign(p, p + len);
        }
        self->reports.push_back(std::move(r));
        return 0;
    }
    std::vector<int32_t> types() const {
        std::vector<int32_t> t;
        for (auto& r : reports) t.push_back(r.type);
        return t;
    }
    int count(int32_t type) const {
        int n = 0;
        for (auto& r : reports) n += r.type == type;
        return n;
    }
    // The pointer goes into `reports`, so a later callback that grows the vector can invalidate
    // it. Null when no report has the type.
    const Report* first(int32_t type) const {
        for (auto& r : reports)
            if (r.type == type) return &r;
        return nullptr;
    }
    std::vector<Report> reports;
};

// A request for one frame; the frame bytes must outlive run().
class Query {
public:
    // Only the address of the frame is stored, so a temporary frame is gone once the full
    // expression ends. The setters below overwrite single fields and return the query, for
    // chaining.
    explicit Query(const Bytes& frame, int32_t type = GET_USERDATA_INFO_ALL,
                   Codec codec = Codec::H264) {
        in.iSize = sizeof in;
        in.iType = type;
        in.pFrmHeader = frame.data();
        in.iFrameLen = static_cast<int32_t>(frame.size());
        in.iEncode = framekit::encode_of(codec);
    }
    Query& mask(int32_t m) { in.iTypeMask = m; return *this; }
    Query& encode(int32_t e) { in.iEncode = e; return *this; }
    Query& type(int32_t t) { in.iType = t; return *this; }
    // Changes the length the library is told, not the buffer behind it.
    Query& frame_len(int32_t n) { in.iFrameLen = n; return *this; }
    Query& record(Recorder& r, int32_t id = 42) {
        in.pfnCallback = &Recorder::callback;
        in.pvUser = &r;
        in.iCallbackId = id;
        return *this;
    }
    Query& frag(UserDataFragBuf& b, int32_t len = sizeof(UserDataFragBuf)) {
        in.pFragBuf = &b;
        in.iFragBufLen = len;
        return *this;
    }
    int32_t run(void* out, int32_t out_len) { return SA_GetUserDataInfoEx(&in, sizeof in, out, out_len); }
    // The length comes from the static type of `out`, so pass the output structure itself; a
    // pointer would give the size of the pointer.
    template <class T>
    int32_t run(T& out) { return run(&out, static_cast<int32_t>(sizeof out)); }

    UserDataInParam in{};
};

// A frame carrying one complete block in an old H.264 container at the payload start.
inline Bytes old_frame(const Block& b, int32_t frame_no = 1, Codec codec = Codec::H264) {
    return Frame().frame_no(frame_no).append(sei(codec, Container::Old, b.bytes())).build();
}
inline Bytes new_frame(const Block& b, int32_t frame_no = 1, Codec codec = Codec::H264) {
    return Frame().frame_no(frame_no).append(sei(codec, Container::New, b.bytes())).build();
}

inline Bytes bytes_of(const void* p, std::size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    return Bytes(b, b + n);
}

}  // namespace nbx::test
