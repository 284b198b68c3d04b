// The exported user-data queries: request checks, the analysis context, and the choice
// between type selection and mask selection.
#include <algorithm>
#include <cstring>

#include "base/report.h"
#include "nebrix/userdata.h"
#include "stream/frame_header.h"
#include "userdata/container.h"
#include "userdata/layout.h"
#include "userdata/para.h"

using nbx::stream::HeaderView;
using nbx::stream::IsValidFrameHeader;
using namespace nbx::userdata;

extern "C" NBX_API int32_t SA_GetUserDataInfoEx(const UserDataInParam* pInParam,
                                                int32_t iInParamLen, void* pvOutBuf,
                                                int32_t iOutBufLen) {
    if (!pInParam) {
        NBX_REPORT("pInParam == NULL");
        return -101;
    }
    // An older caller's shorter record leaves the later fields 0: no callback, no fragment
    // buffer, type selection. A whole record is read where it is: its fields read back from
    // a fresh copy would wait for the copy's wide stores.
    UserDataInParam copy{};
    const UserDataInParam* req = pInParam;
    if (iInParamLen < static_cast<int32_t>(sizeof copy)) {
        if (iInParamLen > 0) std::memcpy(&copy, pInParam, static_cast<std::size_t>(iInParamLen));
        req = &copy;
    }
    // Each field is read once, as a snapshot would have it.
    const UserDataInParam& in = *req;
    const int32_t iFrameLen = in.iFrameLen;
    const auto* frame = static_cast<const uint8_t*>(in.pFrmHeader);
    const int32_t iType = in.iType;
    if (iFrameLen <= 0) {
        NBX_REPORT("_iFrameLen <= 0");
        return -104;
    }
    if (!frame) {
        NBX_REPORT("pFrmHeader == NULL");
        return -102;
    }
    // The header alone is 32 bytes; a shorter frame cannot be looked at.
    if (iFrameLen < SA_FRAME_HEADER_LEN) {
        NBX_REPORT("_iFrameLen < SA_FRAME_HEADER_LEN");
        return -104;
    }
    if (!IsValidFrameHeader(frame)) {
        NBX_REPORT("!IsValidFrameHeader");
        return -102;
    }
    if (iType != GET_USERDATA_INFO_ALL &&
        (iType < GET_USERDATA_INFO_MIN || iType > GET_USERDATA_INFO_MAX)) {
        NBX_REPORT("_iType < GET_USERDATA_INFO_MIN || _iType > GET_USERDATA_INFO_MAX");
        return -100;
    }

    HeaderView h{frame};
    int64_t frame_len = std::min<int64_t>(iFrameLen, h.frame_len());

    UserDataPara para{};
    para.iSize = sizeof(UserDataInParam);
    para.iEncode = in.iEncode;
    para.uiTag = TagForType(iType);
    para.iCallbackId = in.iCallbackId;
    para.pFrmHeader = frame;
    para.pfnCallback = in.pfnCallback;
    para.pvUser = in.pvUser;
    para.iFragBufLen = in.iFragBufLen;
    para.pFragBuf = in.pFragBuf;
    para.pucPayload = frame + SA_FRAME_HEADER_LEN;
    para.iPayloadLen = static_cast<int32_t>(frame_len - SA_FRAME_HEADER_LEN);
    para.iTypeMask = in.iTypeMask;

    if (para.iTypeMask > 0) return InnerAnalyzeUserData(&para, pvOutBuf, iOutBufLen);
    return AnalyzeUserDataInOneFrame(&para, para.pucPayload, para.iPayloadLen, pvOutBuf,
                                     iOutBufLen);
}

extern "C" NBX_API int32_t SA_GetUserDataInfo(int32_t iType, const void* pucFrameBuf,
                                              int32_t iFrameLen, void* pvOutBuf,
                                              int32_t iOutBufLen) {
    if (!pucFrameBuf || !pvOutBuf) {
        NBX_REPORT("_pucFrameBuf == NULL || _pvOutBuf == NULL");
        return -101;
    }
    UserDataInParam in{};
    in.iSize = sizeof in;
    in.iType = iType;
    in.pFrmHeader = pucFrameBuf;
    in.iFrameLen = iFrameLen;
    in.iEncode = USERDATA_ENCODE_H264;
    return SA_GetUserDataInfoEx(&in, sizeof in, pvOutBuf, iOutBufLen);
}
