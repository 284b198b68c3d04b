// The analysis context of one user-data query, built by the entry point from the request
// and handed to the parser and every decoder.
#pragma once

#include <cstdint>

#include "nebrix/userdata.h"

namespace nbx::userdata {

struct UserDataPara {
    int32_t iSize;
    int32_t iEncode;
    uint32_t uiTag;  // the tag type selection looks for; USERDATA_TAG_ALL for iType 255
    int32_t iCallbackId;
    const uint8_t* pFrmHeader;
    UserDataCallback pfnCallback;
    void* pvUser;
    int32_t iFragBufLen;
    void* pFragBuf;
    const uint8_t* pucPayload;  // the frame bytes after the header
    int32_t iPayloadLen;
    int32_t iTypeMask;
};

// The one place that calls the caller's callback.
void DevCallbackFunc(int32_t type, const UserDataPara* _ptPara, const void* data, int32_t len);

// The tag that type selection looks for with this iType (callers have range-checked it).
uint32_t TagForType(int32_t type);

// The kind number whose mask bit lets this tag through, or -1 when the tag has no bit.
int KindBitForTag(uint32_t tag);

// Non-zero when the tag's kind bit is set in the mask; 0 for a negative mask.
int IsTypeInMask(int32_t mask, uint32_t tag);

}  // namespace nbx::userdata
