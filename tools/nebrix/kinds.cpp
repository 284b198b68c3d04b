/*
 * Looks up record kinds by name or by type code in one constant table, scanning from the front.
 * The results point into static storage, so callers may keep them and must not free them. The raw
 * kind lives outside the table: it can be found by name or through raw_kind(), but neither the
 * listing nor a type code leads to it.
 */
#include "kinds.h"

#include <array>

#include "nebrix/userdata.h"

namespace nebrix_tool {

namespace {

// An entry with type code -1 can be found by its name but not by a code.
constexpr std::array kKinds = {
    Kind{"time", USERDATA_TAG_ABSOLUTE_TIME, USERDATA_KIND_ABSOLUTE_TIME, ValueForm::Time},
    Kind{"regions", USERDATA_TAG_REGION_LIST, USERDATA_KIND_REGION_LIST, ValueForm::Regions},
    Kind{"scaled_regions", USERDATA_TAG_SCALED_REGION_LIST, -1, ValueForm::ScaledRegions},
    Kind{"user", USERDATA_TAG_USER_DEFINED, USERDATA_KIND_USER_DEFINED, ValueForm::Bytes},
    Kind{"vital_signs", USERDATA_TAG_VITAL_SIGNS, USERDATA_KIND_VITAL_SIGNS, ValueForm::Bytes},
    Kind{"demographics", USERDATA_TAG_DEMOGRAPHICS, USERDATA_KIND_DEMOGRAPHICS, ValueForm::Bytes},
    Kind{"plates", USERDATA_TAG_LPR, USERDATA_KIND_LPR, ValueForm::Plates},
    Kind{"osd", USERDATA_TAG_OSD_EX, USERDATA_KIND_OSD_EX, ValueForm::Osd},
    Kind{"ldc", USERDATA_TAG_LDC, USERDATA_KIND_LDC, ValueForm::Bytes},
    Kind{"zf_mark", USERDATA_TAG_ZF_MARK, USERDATA_KIND_ZF_MARK, ValueForm::Bytes},
    Kind{"vca_src_video", USERDATA_TAG_VCA_SRC_VIDEO, USERDATA_KIND_VCA_SRC_VIDEO, ValueForm::Bytes},
    Kind{"vca_timestamp", USERDATA_TAG_VCA_TIMESTAMP, USERDATA_KIND_VCA_TIMESTAMP, ValueForm::Bytes},
    Kind{"vca_target", USERDATA_TAG_VCA_TARGET_ATTR, USERDATA_KIND_VCA_TARGET_ATTR, ValueForm::Bytes},
    Kind{"ptz", USERDATA_TAG_PTZ, USERDATA_KIND_PTZ, ValueForm::Bytes},
    Kind{"law_case", USERDATA_TAG_LAW_CASE, USERDATA_KIND_LAW_CASE, ValueForm::Bytes},
    Kind{"watermark_video", USERDATA_TAG_WATERMARK_VIDEO, USERDATA_KIND_WATERMARK_VIDEO, ValueForm::Bytes},
    Kind{"watermark_user", USERDATA_TAG_WATERMARK_USER, USERDATA_KIND_WATERMARK_USER, ValueForm::Bytes},
};

constexpr Kind kRaw{"raw", 0, -1, ValueForm::Raw};

}  // namespace

std::span<const Kind> kinds() { return kKinds; }

// An unknown name gives nullptr, so callers check before using the result. The match is exact,
// including case.
const Kind* kind_by_name(std::string_view name) {
    if (name == kRaw.name) return &kRaw;
    for (const Kind& k : kKinds)
        if (k.name == name) return &k;
    return nullptr;
}

const Kind* kind_by_type_code(int32_t code) {
    // Without this test a code of -1 would match scaled_regions, whose -1 means that it has no
    // code.
    if (code < 0) return nullptr;
    for (const Kind& k : kKinds)
        if (k.type_code == code) return &k;
    return nullptr;
}

const Kind& raw_kind() { return kRaw; }

}  // namespace nebrix_tool
