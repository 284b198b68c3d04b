/*
 * Holds the two ways of choosing a record kind. For type selection, TagForType turns the caller's
 * iType into the tag to look for. For mask selection, IsTypeInMask takes a tag, gets its bit
 * number from KindBitForTag and tests that bit in the caller's mask. The functions are pure
 * lookups on constants, so they share no changing state and can be called in any order.
 */
#include "nebrix/userdata.h"
#include "userdata/para.h"

namespace nbx::userdata {

uint32_t TagForType(int32_t type) {
    // Numbers without a tag of their own (11, 20 to 31) fall back to the absolute time.
    static constexpr uint16_t kTags[GET_USERDATA_INFO_MAX + 1] = {
        USERDATA_TAG_ABSOLUTE_TIME, USERDATA_TAG_FED1,          USERDATA_TAG_FED4,
        USERDATA_TAG_REGION_LIST,   USERDATA_TAG_USER_DEFINED,  USERDATA_TAG_VITAL_SIGNS,
        USERDATA_TAG_DEMOGRAPHICS,  USERDATA_TAG_LPR,           USERDATA_TAG_OSD_EX,
        USERDATA_TAG_LDC,           USERDATA_TAG_ZF_MARK,       USERDATA_TAG_ABSOLUTE_TIME,
        USERDATA_TAG_VCA_TIMESTAMP, USERDATA_TAG_VCA_TARGET_ATTR, USERDATA_TAG_FEE1,
        USERDATA_TAG_PTZ,           USERDATA_TAG_FEE8,          USERDATA_TAG_FEE9,
        USERDATA_TAG_FEE6,          USERDATA_TAG_FEE7,
    };
    // Tested before the range check and the table, as the "all" value has no entry in kTags.
    if (type == GET_USERDATA_INFO_ALL) return USERDATA_TAG_ALL;
    if (type < GET_USERDATA_INFO_MIN || type > GET_USERDATA_INFO_MAX)
        return USERDATA_TAG_ABSOLUTE_TIME;
    // Entries past the last listed one, number 19, are zero-initialised, so type 25 reads 0 and
    // takes the fallback, while type 13 reads the target-attribute tag.
    uint32_t tag = kTags[type];
    return tag ? tag : USERDATA_TAG_ABSOLUTE_TIME;
}

int KindBitForTag(uint32_t tag) {
    switch (tag) {
        case USERDATA_TAG_ABSOLUTE_TIME: return USERDATA_KIND_ABSOLUTE_TIME;
        case USERDATA_TAG_FED1: return USERDATA_KIND_FED1;
        case USERDATA_TAG_FED4: return USERDATA_KIND_FED4;
        // Both region-list tags share one bit, so a mask lets through both or neither.
        case USERDATA_TAG_REGION_LIST:
        case USERDATA_TAG_SCALED_REGION_LIST: return USERDATA_KIND_REGION_LIST;
        case USERDATA_TAG_USER_DEFINED: return USERDATA_KIND_USER_DEFINED;
        case USERDATA_TAG_VITAL_SIGNS: return USERDATA_KIND_VITAL_SIGNS;
        case USERDATA_TAG_DEMOGRAPHICS: return USERDATA_KIND_DEMOGRAPHICS;
        case USERDATA_TAG_LPR: return USERDATA_KIND_LPR;
        case USERDATA_TAG_OSD_EX: return USERDATA_KIND_OSD_EX;
        case USERDATA_TAG_LDC: return USERDATA_KIND_LDC;
        case USERDATA_TAG_ZF_MARK: return USERDATA_KIND_ZF_MARK;
        case USERDATA_TAG_VCA_TIMESTAMP: return USERDATA_KIND_VCA_TIMESTAMP;
        case USERDATA_TAG_VCA_TARGET_ATTR: return USERDATA_KIND_VCA_TARGET_ATTR;
        case USERDATA_TAG_FEE1: return USERDATA_KIND_FEE1;
        case USERDATA_TAG_PTZ: return USERDATA_KIND_PTZ;
        case USERDATA_TAG_FEE8: return USERDATA_KIND_FEE8;
        case USERDATA_TAG_FEE9: return USERDATA_KIND_FEE9;
        case USERDATA_TAG_FEE6: return USERDATA_KIND_FEE6;
        case USERDATA_TAG_FEE7: return USERDATA_KIND_FEE7;
        // TagForType has no entry for this tag or for those below it; a mask reaches them through
        // the bit given here.
        case USERDATA_TAG_FEEA: return USERDATA_KIND_FEEA;
        case USERDATA_TAG_FEEB: return USERDATA_KIND_FEEB;
        case USERDATA_TAG_FEE4: return USERDATA_KIND_FEE4;
        case USERDATA_TAG_FEE5: return USERDATA_KIND_FEE5;
        case USERDATA_TAG_FEEC: return USERDATA_KIND_FEEC;
        case USERDATA_TAG_FEED: return USERDATA_KIND_FEED;
        case USERDATA_TAG_FEEE: return USERDATA_KIND_FEEE;
        case USERDATA_TAG_FEEF: return USERDATA_KIND_FEEF;
        case USERDATA_TAG_LAW_CASE: return USERDATA_KIND_LAW_CASE;
        // The watermark records have decoders, output slots and type codes 29 and 30; the
        // same bit numbers let them through, as bit 28 does for the law-case data.
        case USERDATA_TAG_WATERMARK_VIDEO: return USERDATA_KIND_WATERMARK_VIDEO;
        case USERDATA_TAG_WATERMARK_USER: return USERDATA_KIND_WATERMARK_USER;
        default: return -1;
    }
}

int IsTypeInMask(int32_t mask, uint32_t tag) {
    if (mask < 0) return 0;
    int bit = KindBitForTag(tag);
    if (bit < 0) return 0;
    // The two checks above keep the shift count from being negative. With mask 0x10000000 and a
    // tag on bit 28, the shift leaves 1; a mask of 0 gives 0 for every tag.
    return (static_cast<uint32_t>(mask) >> bit) & 1u;
}

}  // namespace nbx::userdata
