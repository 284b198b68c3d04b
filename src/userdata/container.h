// Finding user-data blocks in a frame's payload, reassembling blocks split over frames and
// walking their records.
#pragma once

#include <cstdint>

#include "userdata/para.h"

namespace nbx::userdata {

inline constexpr int32_t kPatternBufLen = 10;
inline constexpr int32_t kOldSizeBytesMax = 5;

// The first 8 bytes of every block.
struct UserDataHeader {
    uint8_t aucFlag[4];
    uint16_t usCount;    // records; in a continuation fragment it sets the fragment count
    uint16_t uiDataLen;  // bytes of records after the header
};

enum FlagType : int { kFlagUnknown = -1, kFlagComplete = 0, kFlagFirst = 1, kFlagMiddle = 2, kFlagLast = 3 };

// Fills the old and new container start patterns for iEncode (either buffer may be null,
// both hold kPatternBufLen bytes) and returns their length, 0 for an encoding without any.
int32_t GetUserDataFlag(int32_t iEncode, uint8_t* old_pattern, uint8_t* new_pattern);

// Copies the block's first 8 bytes into *header and tells which block flag they carry.
int GetUserdataFlagType(const uint8_t* block, UserDataHeader* header);

// An SEI payload size: bytes are added up, each 0xFF continues the field. Reads at most
// max_bytes of the avail bytes; `complete` is false when the bytes ran out first.
struct SizeField {
    int64_t size;
    int32_t bytes;
    bool complete;
};
SizeField ReadSizeField(const uint8_t* p, int64_t avail, int32_t max_bytes);

// Type selection: the old container within the first 64 payload bytes.
int32_t AnalyzeUserDataInOneFrame(const UserDataPara* _ptPara, const uint8_t* payload,
                                  int32_t payload_len, void* out, int32_t out_len);

// Mask selection: an old container at the payload start followed by a new one, or a new one
// alone. `_pOut` is a UserDataOutTable.
int32_t InnerAnalyzeUserData(const UserDataPara* _pInParam, void* _pOut, int32_t out_len);

// One old container whose block starts at block_offset. `size` goes in as the block size and
// comes back as the stored span, which locates the new container behind it.
int32_t InnerAnalyzeOldUserData(const UserDataPara* _pInParam, int32_t block_offset,
                                int32_t& size, void* _pOut, int32_t out_len);

// One new container, looked for at the payload offset.
int32_t InnerAnalyzeNewUserData(const UserDataPara* _pInParam, int32_t offset, void* _pOut,
                                int32_t out_len);

}  // namespace nbx::userdata
