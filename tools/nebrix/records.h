// The user-data records of one frame, through SA_GetUserDataInfoEx: mask selection with
// every kind bit when the frame starts with a container, type selection with 255 (the
// combined record) when an old container lies further in. One extractor per file: its
// fragment buffer reassembles blocks split over consecutive frames.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kinds.h"
#include "nebrix/userdata.h"

namespace nebrix_tool {

enum class Encode { H264, H265, Auto };

struct Record {
    const Kind* kind = nullptr;  // raw_kind() for tags the tool has no name for
    int32_t type_code = -1;      // as reported; -1 for records read from the outputs
    uint32_t tag = 0;
    bool new_container = false;
    nlohmann::ordered_json fields;  // the kind's value fields (see ValueForm)
};

struct FrameUserData {
    enum class Selection { None, Mask, Type };
    enum class Fragment { None, Stored, Completed, Refused };
    Selection selection = Selection::None;
    int32_t encode = 0;  // iEncode used, 0 when no container was found
    int32_t result = 0;  // of SA_GetUserDataInfoEx
    Fragment fragment = Fragment::None;
    std::vector<Record> records;
};

class Extractor {
public:
    Extractor();
    ~Extractor();
    Extractor(const Extractor&) = delete;
    Extractor& operator=(const Extractor&) = delete;

    // `frame`: a whole frame with a valid header, in the clear.
    const FrameUserData& run(std::span<const uint8_t> frame, Encode encode);

private:
    struct Outputs;
    static int on_report(int32_t id, int32_t type, const void* data, int32_t len,
                         const UserDataFrameInfo* info, void* user);
    void report(int32_t type, const uint8_t* data, int32_t len);
    void flush_scaled_regions(bool region_list_replaced);
    Record& add(const Kind& kind, int32_t type_code, uint32_t tag, bool new_container);
    bool in_new_container() const;

    std::unique_ptr<Outputs> out_;
    std::unique_ptr<UserDataFragBuf> frag_;
    FrameUserData frame_;
    uint16_t scaled_mark1_ = 0, scaled_mark2_ = 0;
    // Behind the latest plate reported, while the latest record is a plates record.
    const uint8_t* plate_end_ = nullptr;
};

std::string iso_time(int year, int month, int day, int hour, int minute, int second);

// The names `inspect --json` writes, which the GStreamer records meta keeps too.
const char* encode_name(int32_t code);  // iEncode: "h264", "h265"
const char* selection_name(FrameUserData::Selection s);
const char* fragment_name(FrameUserData::Fragment f);  // "" for none
// A record as one JSON object: kind, container, tag, type (when reported), its fields.
nlohmann::ordered_json record_json(const Record& r);

}  // namespace nebrix_tool
