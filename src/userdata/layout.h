// The public records are the ABI: every offset callers compile against is pinned here.
#pragma once

#include <cstddef>

#include "nebrix/userdata.h"

// The numbers assume 8-byte pointers aligned to 8, so a 32-bit build stops here.
// SA_GetUserDataInfoEx copies a shorter record as a prefix, so a new field can go only at the end:
// a caller passing 64 bytes still fills everything up to pFragBuf and leaves iTypeMask 0.
static_assert(sizeof(UserDataInParam) == 72);
static_assert(offsetof(UserDataInParam, iSize) == 0);
static_assert(offsetof(UserDataInParam, iType) == 4);
static_assert(offsetof(UserDataInParam, pFrmHeader) == 8);
static_assert(offsetof(UserDataInParam, iFrameLen) == 16);
static_assert(offsetof(UserDataInParam, iEncode) == 20);
static_assert(offsetof(UserDataInParam, iCallbackId) == 24);
// iCallbackId starts at 24 and the pointer needs 8-byte alignment, so bytes 28 to 31 are padding.
// The same happens between iFragBufLen and pFragBuf.
static_assert(offsetof(UserDataInParam, pfnCallback) == 32);
static_assert(offsetof(UserDataInParam, pvUser) == 40);
static_assert(offsetof(UserDataInParam, iFragBufLen) == 48);
static_assert(offsetof(UserDataInParam, pFragBuf) == 56);
static_assert(offsetof(UserDataInParam, iTypeMask) == 64);

static_assert(sizeof(UserDataFrameInfo) == 16);
static_assert(offsetof(UserDataFrameInfo, iSize) == 0);
static_assert(offsetof(UserDataFrameInfo, iFrameNo) == 4);
static_assert(offsetof(UserDataFrameInfo, iFrameAttr) == 8);
static_assert(offsetof(UserDataFrameInfo, iFrameParam) == 12);

// The length comes first, then 4 bytes of padding bring the pointer to 8.
static_assert(sizeof(UserDataOutSlot) == 16);
static_assert(offsetof(UserDataOutSlot, iLen) == 0);
static_assert(offsetof(UserDataOutSlot, pvBuf) == 8);
// Fifteen slots of 16 bytes fill 0 to 239, and the remainder pointer and its length take the last
// 16. Slot order differs from iType order: the absolute time is type 0 but the third slot.
static_assert(sizeof(UserDataOutTable) == 256);
static_assert(offsetof(UserDataOutTable, tOsdEx) == 0);
static_assert(offsetof(UserDataOutTable, tRegionList) == 16);
static_assert(offsetof(UserDataOutTable, tAbsTime) == 32);
static_assert(offsetof(UserDataOutTable, tLpr) == 48);
static_assert(offsetof(UserDataOutTable, tDemographics) == 64);
static_assert(offsetof(UserDataOutTable, tVitalSigns) == 80);
static_assert(offsetof(UserDataOutTable, tLdc) == 96);
static_assert(offsetof(UserDataOutTable, tZFMark) == 112);
static_assert(offsetof(UserDataOutTable, tVcaTimestampOld) == 128);
static_assert(offsetof(UserDataOutTable, tUserDefine) == 144);
static_assert(offsetof(UserDataOutTable, tVcaTargetAttrOld) == 160);
static_assert(offsetof(UserDataOutTable, tVcaTimestampNew) == 176);
static_assert(offsetof(UserDataOutTable, tVcaTargetAttrNew) == 192);
static_assert(offsetof(UserDataOutTable, tWaterMarkVideo) == 208);
static_assert(offsetof(UserDataOutTable, tWaterMarkUser) == 224);
static_assert(offsetof(UserDataOutTable, pucRemain) == 240);
static_assert(offsetof(UserDataOutTable, iRemainLen) == 248);

// 12 bytes of counters, 40 bytes of lengths (room for ten 4-byte values) and 10240 bytes of
// fragments, which is 1024 for each of ten: 12 + 40 + 10240 = 10292.
static_assert(sizeof(UserDataFragBuf) == 10292);
static_assert(offsetof(UserDataFragBuf, iFirstFrameNo) == 0);
static_assert(offsetof(UserDataFragBuf, iLastFrameNo) == 4);
static_assert(offsetof(UserDataFragBuf, iFragCount) == 8);
static_assert(offsetof(UserDataFragBuf, aiFragLen) == 12);
static_assert(offsetof(UserDataFragBuf, aaucFrag) == 52);

// Six 2-byte fields end at 12, already aligned for uiSeconds, so the record has no padding.
static_assert(sizeof(UserDataAbsTime) == 16);
static_assert(offsetof(UserDataAbsTime, usYear) == 0);
static_assert(offsetof(UserDataAbsTime, usMonth) == 2);
static_assert(offsetof(UserDataAbsTime, usDay) == 4);
static_assert(offsetof(UserDataAbsTime, usHour) == 6);
static_assert(offsetof(UserDataAbsTime, usMinute) == 8);
static_assert(offsetof(UserDataAbsTime, usSecond) == 10);
static_assert(offsetof(UserDataAbsTime, uiSeconds) == 12);

// The data area spans 64 bytes, from 4 to 68, and its length follows it instead of preceding it.
static_assert(sizeof(UserDataUserDefine) == 72);
static_assert(offsetof(UserDataUserDefine, iSize) == 0);
static_assert(offsetof(UserDataUserDefine, aucData) == 4);
static_assert(offsetof(UserDataUserDefine, iDataLen) == 68);

// The plate area takes the 1200 bytes after the two leading integers.
static_assert(sizeof(UserDataLprInfo) == 1208);
static_assert(offsetof(UserDataLprInfo, iNumOutputs) == 0);
static_assert(offsetof(UserDataLprInfo, iEntryLimit) == 4);
static_assert(offsetof(UserDataLprInfo, aaucPlate) == 8);

static_assert(sizeof(UserDataRegion) == 16);
// The first list spans 512 bytes, or 32 regions of 16; the second spans 2048, or 128 regions. The
// raw area takes the last 1024 bytes.
static_assert(sizeof(UserDataRegionList) == 3592);
static_assert(offsetof(UserDataRegionList, usCount1) == 0);
// Offset 2 holds only while UserDataRegion needs no more than 2-byte alignment; a 4-byte member in
// it would move both lists.
static_assert(offsetof(UserDataRegionList, atList1) == 2);
static_assert(offsetof(UserDataRegionList, usCount2) == 514);
static_assert(offsetof(UserDataRegionList, atList2) == 516);
static_assert(offsetof(UserDataRegionList, iRawLen) == 2564);
static_assert(offsetof(UserDataRegionList, aucRaw) == 2568);

// The text area is the last 512 bytes, from 32 to 544.
static_assert(sizeof(UserDataOsdEx) == 544);
static_assert(offsetof(UserDataOsdEx, iOsdKind) == 0);
static_assert(offsetof(UserDataOsdEx, iTextLen) == 28);
static_assert(offsetof(UserDataOsdEx, aucText) == 32);

// A lower bound, one past the last flag at 5236, so tail padding is not pinned.
static_assert(sizeof(UserDataAllInfo) >= 5237);
static_assert(offsetof(UserDataAllInfo, tAbsTime) == 0);
static_assert(offsetof(UserDataAllInfo, tUserDefine) == 16);
static_assert(offsetof(UserDataAllInfo, aucVitalSigns) == 88);
static_assert(offsetof(UserDataAllInfo, aucDemographics) == 640);
static_assert(offsetof(UserDataAllInfo, tLpr) == 1176);
// Flag order is not record order: vital signs are the third record but have the last of these five
// flags.
static_assert(offsetof(UserDataAllInfo, ucAbsTimeFlag) == 2384);
static_assert(offsetof(UserDataAllInfo, ucUserDefineFlag) == 2385);
static_assert(offsetof(UserDataAllInfo, ucDemographicsFlag) == 2386);
static_assert(offsetof(UserDataAllInfo, ucLprFlag) == 2387);
static_assert(offsetof(UserDataAllInfo, ucVitalSignsFlag) == 2388);
// Each OSD record takes 544 bytes, so the next starts at 3448; a size change in UserDataOsdEx
// would shift everything after it.
static_assert(offsetof(UserDataAllInfo, tOsdEx1) == 2904);
static_assert(offsetof(UserDataAllInfo, tOsdEx2) == 3448);
static_assert(offsetof(UserDataAllInfo, aucLdc) == 3992);
static_assert(offsetof(UserDataAllInfo, tOsdEx4) == 4128);
static_assert(offsetof(UserDataAllInfo, tOsdEx7) == 4672);
static_assert(offsetof(UserDataAllInfo, tOsdEx7) + offsetof(UserDataOsdEx, aucText) == 4704);
static_assert(offsetof(UserDataAllInfo, ucOsdEx1Flag) == 5217);
static_assert(offsetof(UserDataAllInfo, ucOsdEx2Flag) == 5218);
static_assert(offsetof(UserDataAllInfo, ucLdcFlag) == 5219);
static_assert(offsetof(UserDataAllInfo, ucOsdEx4Flag) == 5220);
static_assert(offsetof(UserDataAllInfo, ucOsdEx7Flag) == 5221);
// The flags end at 5221, and two bytes are skipped to put this 12-byte area on a multiple of 4.
static_assert(offsetof(UserDataAllInfo, aucZFMark) == 5224);
static_assert(offsetof(UserDataAllInfo, ucZFMarkFlag) == 5236);
