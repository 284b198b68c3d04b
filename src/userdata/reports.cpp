// The user-data query with its reports gathered into one caller buffer: the query of
// SA_GetUserDataInfoEx with a callback of its own that appends each report to the list,
// plus the regions that the scaled region-list records store without a report.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "base/report.h"
#include "nebrix/userdata.h"
#include "userdata/bytes.h"
#include "userdata/para.h"

static_assert(sizeof(UserDataReport) == 16);
static_assert(offsetof(UserDataReport, iType) == 0);
static_assert(offsetof(UserDataReport, iDataLen) == 4);
static_assert(offsetof(UserDataReport, iFlags) == 8);
static_assert(offsetof(UserDataReport, iNext) == 12);

namespace {

using namespace nbx::userdata;

constexpr int64_t kAlign = USERDATA_REPORT_ALIGN;

int64_t entry_size(int64_t data_len) {
    return (int64_t{sizeof(UserDataReport)} + data_len + kAlign - 1) / kAlign * kAlign;
}

class ReportList {
public:
    ReportList(uint8_t* list, int32_t cap, const uint8_t* table, void* regions,
               bool second_list, const void* time)
        : list_(list), cap_(cap), table_(table), regions_(regions), second_list_(second_list),
          time_(time) {
        if (time_) std::memcpy(last_time_, time_, sizeof last_time_);
        if (regions_) {
            mark1_ = count(offsetof(UserDataRegionList, usCount1), USERDATA_REGION_LIST1_MAX);
            if (second_list_)
                mark2_ = count(offsetof(UserDataRegionList, usCount2), USERDATA_REGION_LIST2_MAX);
        }
    }

    void report(int32_t type, const uint8_t* data, int32_t len) {
        take_stored(type == USERDATA_KIND_REGION_LIST);
        if (!data) len = 0;
        int32_t flags = 0;
        if (table_ && load_ptr<const void>(table_ + offsetof(UserDataOutTable, pucRemain)))
            flags |= USERDATA_REPORT_NEW_CONTAINER;
        if (data && data == prev_end_ && type == prev_type_) flags |= USERDATA_REPORT_CONTINUED;
        if (type == USERDATA_KIND_ABSOLUTE_TIME && time_) {
            if (std::memcmp(time_, last_time_, sizeof last_time_) == 0)
                flags |= USERDATA_REPORT_TIME_KEPT;
            else
                std::memcpy(last_time_, time_, sizeof last_time_);
        }
        append(type, flags, data, len);
        prev_type_ = type;
        prev_end_ = data ? data + len : nullptr;
    }

    // The regions stored since the last entry; also after the query, so that none is left.
    void take_stored(bool first_list_replaced) {
        if (!regions_) return;
        constexpr std::size_t kRegion = sizeof(UserDataRegion);
        int32_t c1 = count(offsetof(UserDataRegionList, usCount1), USERDATA_REGION_LIST1_MAX);
        if (first_list_replaced) {
            mark1_ = c1;
        } else if (c1 > mark1_) {
            stored(offsetof(UserDataRegionList, atList1) + mark1_ * kRegion, c1 - mark1_, 0);
            mark1_ = c1;
        }
        if (!second_list_) return;
        int32_t c2 = count(offsetof(UserDataRegionList, usCount2), USERDATA_REGION_LIST2_MAX);
        if (c2 > mark2_) {
            stored(offsetof(UserDataRegionList, atList2) + mark2_ * kRegion, c2 - mark2_,
                   USERDATA_REPORT_NEW_CONTAINER);
            mark2_ = c2;
        }
    }

    int32_t written() const { return static_cast<int32_t>(written_); }
    int32_t needed() const {
        return static_cast<int32_t>(std::min<int64_t>(needed_, std::numeric_limits<int32_t>::max()));
    }

private:
    int32_t count(std::size_t offset, int32_t most) const {
        return std::min<int32_t>(load_u16(at(regions_, offset)), most);
    }

    void stored(std::size_t offset, int32_t regions, int32_t flags) {
        append(USERDATA_TAG_SCALED_REGION_LIST, flags | USERDATA_REPORT_STORED,
               at(regions_, offset), regions * static_cast<int32_t>(sizeof(UserDataRegion)));
        prev_type_ = USERDATA_TAG_SCALED_REGION_LIST;
        prev_end_ = nullptr;
    }

    // Whole entries only: once one does not fit, the later ones are only counted.
    void append(int32_t type, int32_t flags, const uint8_t* data, int32_t len) {
        int64_t size = entry_size(len);
        int64_t start = needed_;
        needed_ += size;
        if (cut_ || needed_ > cap_) {
            cut_ = true;
            return;
        }
        written_ = needed_;
        UserDataReport head{type, len, flags, static_cast<int32_t>(size)};
        uint8_t* p = list_ + start;
        std::memcpy(p, &head, sizeof head);
        if (len > 0) std::memcpy(p + sizeof head, data, static_cast<std::size_t>(len));
        std::memset(p + sizeof head + len, 0, static_cast<std::size_t>(size - int64_t{sizeof head} - len));
    }

    uint8_t* list_;
    int64_t cap_;
    int64_t needed_ = 0;
    int64_t written_ = 0;
    bool cut_ = false;
    const uint8_t* table_;  // mask selection: the output table, whose last slot tells the container
    void* regions_;                  // the output's region list, or null
    bool second_list_;               // mask selection also fills the second list
    const void* time_;  // the absolute-time output, or null
    uint8_t last_time_[sizeof(UserDataAbsTime)] = {};
    int32_t mark1_ = 0, mark2_ = 0;
    int32_t prev_type_ = -1;
    const uint8_t* prev_end_ = nullptr;
};

int collect(int32_t, int32_t type, const void* data, int32_t len, const UserDataFrameInfo*,
            void* user) {
    static_cast<ReportList*>(user)->report(type, static_cast<const uint8_t*>(data),
                                           data ? std::max(len, 0) : 0);
    return 0;
}

}  // namespace

extern "C" NBX_API int32_t SA_GetUserDataReports(const UserDataInParam* pInParam,
                                                 int32_t iInParamLen, void* pvOutBuf,
                                                 int32_t iOutBufLen, void* pvList,
                                                 int32_t iListLen, int32_t* piListLen,
                                                 int32_t* piListNeed) {
    if (!piListLen || iListLen < 0 || (!pvList && iListLen > 0) ||
        reinterpret_cast<uintptr_t>(pvList) % kAlign != 0) {
        NBX_REPORT("piListLen == NULL || iListLen < 0 || pvList == NULL || unaligned pvList");
        return -101;
    }
    *piListLen = 0;
    if (piListNeed) *piListNeed = 0;
    if (!pInParam) return SA_GetUserDataInfoEx(pInParam, iInParamLen, pvOutBuf, iOutBufLen);

    // The request as the query would read it: a shorter record leaves the rest 0.
    UserDataInParam in{};
    if (iInParamLen > 0)
        std::memcpy(&in, pInParam,
                    std::min<std::size_t>(static_cast<std::size_t>(iInParamLen), sizeof in));

    const bool mask = in.iTypeMask > 0;
    const uint8_t* table = nullptr;
    void* regions = nullptr;
    const void* time = nullptr;
    auto slot = [&](std::size_t s) {
        return load_ptr<void>(at(pvOutBuf, s + offsetof(UserDataOutSlot, pvBuf)));
    };
    if (mask && pvOutBuf) {
        table = static_cast<const uint8_t*>(pvOutBuf);
        regions = slot(offsetof(UserDataOutTable, tRegionList));
        time = slot(offsetof(UserDataOutTable, tAbsTime));
    } else if (!mask && pvOutBuf) {
        if (in.iType == USERDATA_KIND_REGION_LIST) regions = pvOutBuf;
        // The combined record starts with its absolute-time record.
        if (in.iType == GET_USERDATA_INFO_ALL ||
            (in.iType >= GET_USERDATA_INFO_MIN && in.iType <= GET_USERDATA_INFO_MAX &&
             TagForType(in.iType) == USERDATA_TAG_ABSOLUTE_TIME))
            time = pvOutBuf;
    }
    ReportList list(static_cast<uint8_t*>(pvList), iListLen, table, regions, mask, time);

    in.pfnCallback = &collect;
    in.pvUser = &list;
    int32_t rc = SA_GetUserDataInfoEx(&in, sizeof in, pvOutBuf, iOutBufLen);
    list.take_stored(false);
    *piListLen = list.written();
    if (piListNeed) *piListNeed = list.needed();
    return rc;
}
