// Writes the seed corpus of fuzz_userdata: frames from the frame builder that reach every
// container, decoder and fragment state. Usage: make_userdata_seeds <directory>
#include <cstdio>
#include <string>

#include "framekit/frame_builder.h"
#include "nebrix/userdata.h"
#include "userdata_fuzz_input.h"

using namespace nbx::framekit;
using nbx::fuzz::Control;

namespace {

Block every_kind() {
    Block b;
    b.record(USERDATA_TAG_ABSOLUTE_TIME, le32(1656000003));
    b.record(USERDATA_TAG_USER_DEFINED, Bytes(70, 'u'));
    b.record(USERDATA_TAG_VITAL_SIGNS, Bytes(40, 'v'));
    b.record(USERDATA_TAG_DEMOGRAPHICS, Bytes(30, 'd'));
    b.record(USERDATA_TAG_LPR, concat({le32(2), Bytes(240, 'p')}));
    b.record(USERDATA_TAG_OSD_EX, concat({le32(7), Bytes(24, 0), le32(5), Bytes(8, 't')}));
    b.record(USERDATA_TAG_LDC, Bytes(20, 'l'));
    b.record(USERDATA_TAG_ZF_MARK, Bytes(12, 'z'));
    b.record(USERDATA_TAG_VCA_SRC_VIDEO, Bytes(6, 's'));
    b.record(USERDATA_TAG_VCA_TIMESTAMP, le32(77));
    b.record(USERDATA_TAG_VCA_TARGET_ATTR, Bytes(16, 'a'));
    b.record(USERDATA_TAG_PTZ, Bytes(10, 'z'));
    b.record(USERDATA_TAG_REGION_LIST, concat({le16(2), Bytes(32, 1)}));
    b.record(USERDATA_TAG_SCALED_REGION_LIST,
             concat({le16(18), le16(10000), le16(10000), le16(5000), le16(5000), Bytes(10, 2)}));
    b.record(USERDATA_TAG_FED1, {1});
    b.record(0x7777, {0, 0, 1, 0, 0, 2});
    return b;
}

Block new_kinds() {
    Block b;
    b.record(USERDATA_TAG_LAW_CASE, Bytes(12, 'c'));
    b.record(USERDATA_TAG_WATERMARK_VIDEO, Bytes(200, 0));
    b.record(USERDATA_TAG_WATERMARK_USER, Bytes(20, 'w'));
    b.record(USERDATA_TAG_VCA_TIMESTAMP, le32(5));
    b.record(USERDATA_TAG_VCA_TARGET_ATTR, Bytes(16, 'n'));
    b.record(USERDATA_TAG_SCALED_REGION_LIST, concat({le16(18), Bytes(36, 0x10)}));
    return b;
}

Control control(uint8_t encode, uint8_t flags, uint8_t type, int32_t mask = 0, uint8_t lens = 0x5B) {
    Control c{encode, flags, type, {}, lens};
    for (int i = 0; i < 4; ++i) c.mask[i] = static_cast<uint8_t>(static_cast<uint32_t>(mask) >> (8 * i));
    return c;
}

int write(const std::string& dir, const char* name, const Bytes& bytes) {
    std::string path = dir + "/" + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 1;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    return std::fclose(f) != 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <directory>\n", argv[0]);
        return 2;
    }
    using namespace nbx::fuzz;
    const std::string dir = argv[1];
    const uint8_t cb = kFixHeader | kCallback;
    Bytes old264 = sei(Codec::H264, Container::Old, every_kind().bytes());
    Bytes new264 = sei(Codec::H264, Container::New, new_kinds().bytes());
    Bytes tail = {0, 0, 0, 1, 0x65, 0x88, 0x80};
    int bad = 0;
    bad += write(dir, "type_all_kinds", make_input(control(0, cb, 40), {Frame().append(old264).build()}));
    bad += write(dir, "mask_old_new", make_input(control(0, cb | kMaskMode, 0, 0x7FFFFFFF),
                                                 {Frame().frame_no(9).append(old264).append(new264).append(tail).build()}));
    bad += write(dir, "mask_new_only", make_input(control(1, cb | kMaskMode, 0, 0x70000000),
                                                  {Frame().append(new264).build()}));
    Block h265;
    h265.record(USERDATA_TAG_ABSOLUTE_TIME, le32(5097600));
    bad += write(dir, "h265_time", make_input(control(2, cb, 0),
                                              {Frame().pad(50, 7).append(sei(Codec::H265, Container::Old, h265.bytes())).build()}));
    bad += write(dir, "type_region", make_input(control(0, cb, 3, 0, 0xFF),
                                                {Frame().append(old264).build()}));
    bad += write(dir, "type_lpr", make_input(control(0, cb, 7, 0, 0x10), {Frame().append(old264).build()}));
    bad += write(dir, "type_vca_ts", make_input(control(0, cb, 12, 0, 0x81), {Frame().append(old264).build()}));
    Block big;
    for (int i = 0; i < 5; ++i) big.record(USERDATA_TAG_WATERMARK_VIDEO, Bytes(1900, static_cast<uint8_t>(i % 2 ? 0 : 0x41)));
    bad += write(dir, "mask_new_big", make_input(control(0, cb | kMaskMode, 0, 1 << 29),
                                                 {Frame().append(sei(Codec::H264, Container::New, big.bytes())).build()}));
    Block whole;
    whole.record(USERDATA_TAG_ABSOLUTE_TIME, le32(1));
    whole.record(0x7001, Bytes(300, 0));
    whole.record(USERDATA_TAG_USER_DEFINED, Bytes(40, 3));
    const std::size_t pieces[] = {100, 100};
    std::vector<Bytes> parts;
    for (const Bytes& p : fragments(whole, pieces)) parts.push_back(sei(Codec::H264, Container::Old, p));
    bad += write(dir, "fragments_type", make_input(control(0, kCallback | (2 << kChunkShift), 255), parts));
    bad += write(dir, "fragments_mask", make_input(control(0, kCallback | kMaskMode | (2 << kChunkShift), 0, -1), parts));
    std::vector<Bytes> two = {parts[0], parts[2]};
    bad += write(dir, "fragments_gap", make_input(control(0, kCallback | (1 << kChunkShift), 255), two));
    bad += write(dir, "skipped_encode", make_input(control(3, cb | kMaskMode, 0, 1), {Frame().append(old264).build()}));
    bad += write(dir, "short_param", make_input(control(0, cb | kShortParam, 0, 0, 0x02), {Frame().append(old264).build()}));
    bad += write(dir, "raw_header", make_input(control(0, kCallback, 255), {Frame().append(old264).build()}));
    return bad ? 1 : 0;
}
