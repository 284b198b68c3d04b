// The decoders of the record kinds. Each receives one record that the parser let through
// (its data lies in the parser's working block), copies or converts it into the output the
// parser chose, and reports it through DevCallbackFunc. No decoder reads beyond its record
// or writes beyond the output record of its kind; outputs may sit at any alignment.
//
// One table holds every decoder with its tag, the name it reports under, its type code and
// where its output comes from; Dispatch looks a record up there. The named functions below
// are the same decoders called directly.
#pragma once

#include <cstdint>

#include "userdata/para.h"

namespace nbx::userdata {

// Where the records of one analysis go.
struct Outputs {
    void* out;        // type selection: the caller's record; mask selection: the output table
    int32_t out_len;  // type selection: the caller's output length
    bool from_table;  // mask selection: each kind's output is its slot of the table
    bool combined;    // type selection with iType 255: out is a UserDataAllInfo
};

enum class Container { Old, New };

// Hands one record to the decoder of its tag in the container's table; a tag without one
// is reported with the tag as its type code.
void Dispatch(Container container, uint16_t tag, const uint8_t* data, int32_t len,
              const Outputs& outputs, const UserDataPara* para);

// `combined`: out is a UserDataAllInfo and the record goes to its place there.
void GetFrameAbsoluteTime(const uint8_t* _pvInBuf, int32_t len, void* out, bool combined,
                          const UserDataPara* para);
void GetUserDefineData(const uint8_t* _pvInBuf, int32_t len, void* out, bool combined,
                       const UserDataPara* para);
void GetVitalSignData(const uint8_t* _pvInBuf, int32_t len, void* out, bool combined,
                      const UserDataPara* para);
void GetDemographicsInfo(const uint8_t* _pvInBuf, int32_t len, void* out, bool combined,
                         const UserDataPara* para);
void GetOsdExInfo(const uint8_t* _pvInBuf, int32_t len, void* out, bool combined,
                  const UserDataPara* para);
void GetLdcInfo(const uint8_t* _pvInBuf, int32_t len, void* out, bool combined,
                const UserDataPara* para);
void GetZFMarkInfo(const uint8_t* _pvInBuf, int32_t len, void* out, bool combined,
                   const UserDataPara* para);
void GetLPRInfo(const uint8_t* _pvInBuf, int32_t len, void* out, bool combined,
                const UserDataPara* para);

void GetVcaSrcVideo(const uint8_t* _pvInBuf, int32_t len, const UserDataPara* para);
void GetPtzData(const uint8_t* _pvInBuf, int32_t len, const UserDataPara* para);
void GetLawCaseData(const uint8_t* _pUDData, int32_t len, const UserDataPara* para);

// out: the VCA-timestamp buffer; capacity: its size (0 or less copies nothing).
void GetVcaTimestamp(const uint8_t* _pvInBuf, int32_t len, void* out, int32_t capacity,
                     const UserDataPara* para);
// The new container's timestamp goes to the table's new VCA-timestamp slot, unreported.
void CopyVcaTimestampNew(const uint8_t* data, int32_t len, void* table);

enum class Form { Old, New };
// table: a UserDataOutTable (or null); Form::Old uses the old target-attribute slot.
void GetVcaTargetAttr(const uint8_t* _pUDData, int32_t len, void* table,
                      const UserDataPara* para, Form form);
void GetWaterMarkVideoData(const uint8_t* _pUDData, int32_t len, void* table,
                           const UserDataPara* para);
void GetWaterMarkUserData(const uint8_t* _pUDData, int32_t len, void* table,
                          const UserDataPara* para);

// out: a UserDataRegionList (or null); out_len its size, which decides the raw copy.
void GetRegionList(const uint8_t* data, int32_t len, void* out, int32_t out_len,
                   const UserDataPara* para);
// Coordinates of 0 to 10000 onto the 176 x 144 grid: Form::Old appends to the first list,
// Form::New to the second. Never reported.
void GetScaledRegionList(const uint8_t* data, int32_t len, void* out, Form form);

}  // namespace nbx::userdata
