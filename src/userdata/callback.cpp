/*
 * Passes one record to the caller's callback with a summary of its frame. The summary lives on
 * this stack, so the pointer is valid only during the call.
 */
#include "base/report.h"
#include "stream/frame_header.h"
#include "userdata/para.h"

namespace nbx::userdata {

void DevCallbackFunc(int32_t type, const UserDataPara* _ptPara, const void* data, int32_t len) {
    if (!_ptPara) {
        NBX_REPORT("_ptPara == NULL");
        return;
    }
    if (!_ptPara->pfnCallback) return;
    UserDataFrameInfo info{};
    info.iSize = sizeof(UserDataFrameInfo);
    // Without a header the frame fields stay zero.
    if (_ptPara->pFrmHeader) {
        nbx::stream::HeaderView h{_ptPara->pFrmHeader};
        info.iFrameNo = h.frame_no();
        info.iFrameAttr = h.frame_attr();
        info.iFrameParam = static_cast<int32_t>(h.frame_param());
    }
    _ptPara->pfnCallback(_ptPara->iCallbackId, type, data, len, &info, _ptPara->pvUser);
}

}  // namespace nbx::userdata
