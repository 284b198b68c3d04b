#ifndef NEBRIX_USERDATA_H
#define NEBRIX_USERDATA_H

/* User data that devices embed in H.264/H.265 SEI units: the request, the output records,
 * the callback and the two query entry points. Every record is little-endian with natural
 * 64-bit alignment; the caller owns and zeroes every output record. */

#include <stdint.h>

#include "nebrix/export.h"

NBX_BEGIN_DECLS

/* ---- kinds of user data: the iType of a request, the bit numbers of iTypeMask and the
 * type code a callback receives ---- */
#define GET_USERDATA_INFO_MIN 0
#define GET_USERDATA_INFO_MAX 31
#define GET_USERDATA_INFO_ALL 255 /* every tag; fills a UserDataAllInfo */

#define USERDATA_KIND_ABSOLUTE_TIME 0
#define USERDATA_KIND_FED1 1 /* not decoded */
#define USERDATA_KIND_FED4 2 /* not decoded */
#define USERDATA_KIND_REGION_LIST 3
#define USERDATA_KIND_USER_DEFINED 4
#define USERDATA_KIND_VITAL_SIGNS 5
#define USERDATA_KIND_DEMOGRAPHICS 6
#define USERDATA_KIND_LPR 7
#define USERDATA_KIND_OSD_EX 8
#define USERDATA_KIND_LDC 9
#define USERDATA_KIND_ZF_MARK 10
#define USERDATA_KIND_VCA_SRC_VIDEO 11
#define USERDATA_KIND_VCA_TIMESTAMP 12
#define USERDATA_KIND_VCA_TARGET_ATTR 13
#define USERDATA_KIND_FEE1 14
#define USERDATA_KIND_PTZ 15
#define USERDATA_KIND_FEE8 16
#define USERDATA_KIND_FEE9 17
#define USERDATA_KIND_FEE6 18
#define USERDATA_KIND_FEE7 19
#define USERDATA_KIND_FEEA 20
#define USERDATA_KIND_FEEB 21
#define USERDATA_KIND_FEE4 22
#define USERDATA_KIND_FEE5 23
#define USERDATA_KIND_FEEC 24
#define USERDATA_KIND_FEED 25
#define USERDATA_KIND_FEEE 26
#define USERDATA_KIND_FEEF 27
#define USERDATA_KIND_LAW_CASE 28
#define USERDATA_KIND_WATERMARK_VIDEO 29
#define USERDATA_KIND_WATERMARK_USER 30

/* Type code of the report that ends the records of one container (no data, length 0): it
 * comes once per user-data container the query parsed, so a frame with an old and a new
 * container gets two, and a frame without user data none. */
#define USERDATA_END_OF_FRAME 0xFFFFFF

/* ---- record tags inside a user-data block ---- */
#define USERDATA_TAG_USER_DEFINED 0x0001
#define USERDATA_TAG_FED1 0xFED1
#define USERDATA_TAG_REGION_LIST 0xFED2
#define USERDATA_TAG_ABSOLUTE_TIME 0xFED3
#define USERDATA_TAG_FED4 0xFED4
#define USERDATA_TAG_LPR 0xFED5
#define USERDATA_TAG_VCA_SRC_VIDEO 0xFED8
#define USERDATA_TAG_DEMOGRAPHICS 0xFED9
#define USERDATA_TAG_VITAL_SIGNS 0xFEDA
#define USERDATA_TAG_OSD_EX 0xFEDC
#define USERDATA_TAG_LDC 0xFEDD
#define USERDATA_TAG_ZF_MARK 0xFEDE
#define USERDATA_TAG_VCA_TIMESTAMP 0xFEDF
#define USERDATA_TAG_VCA_TARGET_ATTR 0xFEE0
#define USERDATA_TAG_FEE1 0xFEE1
#define USERDATA_TAG_PTZ 0xFEE2
#define USERDATA_TAG_SCALED_REGION_LIST 0xFEE3
#define USERDATA_TAG_FEE4 0xFEE4
#define USERDATA_TAG_FEE5 0xFEE5
#define USERDATA_TAG_FEE6 0xFEE6
#define USERDATA_TAG_FEE7 0xFEE7
#define USERDATA_TAG_FEE8 0xFEE8
#define USERDATA_TAG_FEE9 0xFEE9
#define USERDATA_TAG_FEEA 0xFEEA
#define USERDATA_TAG_FEEB 0xFEEB
#define USERDATA_TAG_FEEC 0xFEEC
#define USERDATA_TAG_FEED 0xFEED
#define USERDATA_TAG_FEEE 0xFEEE
#define USERDATA_TAG_FEEF 0xFEEF
#define USERDATA_TAG_LAW_CASE 0xFEF1
#define USERDATA_TAG_WATERMARK_VIDEO 0xFEF2
#define USERDATA_TAG_WATERMARK_USER 0xFEF3
#define USERDATA_TAG_ALL 0xFFFF

/* ---- iEncode: how the frame carries user data ---- */
#define USERDATA_ENCODE_H264 21
#define USERDATA_ENCODE_H264_ALT 22 /* treated like 21 */
#define USERDATA_ENCODE_H265 23
#define USERDATA_ENCODE_SKIPPED 41 /* mask selection passes such frames over */

/* ---- results (besides 0 and the shared -100 to -104 of the SA_ operations) ---- */
#define SA_USERDATA_UNUSABLE (-105)        /* no usable user data where it was looked for */
#define SA_USERDATA_FRAGMENT_STORED (-106) /* a fragment was kept; the block continues later */

/* ---- sizes ---- */
#define USERDATA_BLOCK_MAX 10240 /* largest block, and the working block */
#define USERDATA_OLD_BLOCK_MAX 1024
#define USERDATA_FRAG_SLOTS 10
#define USERDATA_FRAG_SLOT_LEN 1024
#define USERDATA_USER_DEFINED_MAX 64
#define USERDATA_VITAL_SIGNS_LEN 552
#define USERDATA_DEMOGRAPHICS_LEN 536
#define USERDATA_OSD_EX_LEN 544
#define USERDATA_LDC_LEN 136
#define USERDATA_ZF_MARK_LEN 12
#define USERDATA_VCA_TIMESTAMP_LEN 4
#define USERDATA_LPR_PLATES 10
#define USERDATA_LPR_PLATE_LEN 120
#define USERDATA_REGION_LIST1_MAX 32
#define USERDATA_REGION_LIST2_MAX 128
#define USERDATA_REGION_RAW_MAX 1024

/* Handed to each report: valid only during the callback. */
typedef struct UserDataFrameInfo {
    int32_t iSize;       /* 16 */
    int32_t iFrameNo;    /* the frame header's sequence number */
    int32_t iFrameAttr;  /* the frame header's ucFrameAttr */
    int32_t iFrameParam; /* the frame header's uiFrameParam */
} UserDataFrameInfo;

/* One report: a record's data (which lies in the library's working block and is valid only
 * during the call), or the end of a container's records (type USERDATA_END_OF_FRAME, no
 * data). iType is the kind (USERDATA_KIND_*), or the tag value itself for tags the library
 * does not decode. pvData holds the record's bytes as the device sent them (after the
 * emulation-prevention bytes were removed), except: plates (kind 7) are reported one plate
 * at a time, pvData pointing at that plate's bytes; time (kind 0) and the kinds copied
 * byte for byte (user-defined, vital signs, ...) report the length lowered to what fits
 * the output record when one was given. The result is ignored. */
typedef int (*UserDataCallback)(int32_t iCallbackId, int32_t iType, const void* pvData,
                                int32_t iDataLen, const UserDataFrameInfo* ptInfo,
                                void* pvUser);

typedef struct UserDataInParam {
    int32_t iSize;              /* not consulted; the length argument governs */
    int32_t iType;              /* 0..31 or 255 */
    const void* pFrmHeader;     /* the frame, starting with its 32-byte FrameHeader */
    int32_t iFrameLen;          /* valid bytes at pFrmHeader, header included */
    int32_t iEncode;            /* USERDATA_ENCODE_* */
    int32_t iCallbackId;        /* first callback argument */
    int32_t iReserved1;
    UserDataCallback pfnCallback; /* may be null */
    void* pvUser;               /* last callback argument */
    int32_t iFragBufLen;        /* bytes of pFragBuf cleared when a new first fragment comes */
    int32_t iReserved2;
    void* pFragBuf;             /* a UserDataFragBuf kept per stream, or null */
    int32_t iTypeMask;          /* above 0: mask selection (bit N lets kind N through) */
    int32_t iReserved3;
} UserDataInParam;

/* One slot of the output table: a length and the caller's buffer (null: skipped). */
typedef struct UserDataOutSlot {
    int32_t iLen;
    int32_t iReserved;
    void* pvBuf;
} UserDataOutSlot;

/* The output of mask selection: the caller fills in the addresses of its records. Slots
 * marked "capacity" are read as the buffer's size; "copied" ones also receive the number of
 * bytes written. The other buffers must hold the largest record of their kind. */
typedef struct UserDataOutTable {
    UserDataOutSlot tOsdEx;           /* UserDataOsdEx */
    UserDataOutSlot tRegionList;      /* UserDataRegionList; capacity */
    UserDataOutSlot tAbsTime;         /* UserDataAbsTime */
    UserDataOutSlot tLpr;             /* UserDataLprInfo */
    UserDataOutSlot tDemographics;    /* USERDATA_DEMOGRAPHICS_LEN bytes */
    UserDataOutSlot tVitalSigns;      /* USERDATA_VITAL_SIGNS_LEN bytes */
    UserDataOutSlot tLdc;             /* USERDATA_LDC_LEN bytes */
    UserDataOutSlot tZFMark;          /* USERDATA_ZF_MARK_LEN bytes */
    UserDataOutSlot tVcaTimestampOld; /* capacity */
    UserDataOutSlot tUserDefine;      /* UserDataUserDefine */
    UserDataOutSlot tVcaTargetAttrOld; /* capacity; copied */
    UserDataOutSlot tVcaTimestampNew; /* capacity */
    UserDataOutSlot tVcaTargetAttrNew; /* capacity; copied */
    UserDataOutSlot tWaterMarkVideo;  /* capacity; copied */
    UserDataOutSlot tWaterMarkUser;   /* capacity; copied */
    const unsigned char* pucRemain;   /* written: the frame bytes after the new container */
    int32_t iRemainLen;
    int32_t iReserved;
} UserDataOutTable;

/* Collects the fragments of a block split over frames; one per stream, kept by the caller
 * across calls (zero it before the first). */
typedef struct UserDataFragBuf {
    int32_t iFirstFrameNo; /* frame that carried the first fragment, 0 = none */
    int32_t iLastFrameNo;  /* frame that carried the latest fragment */
    int32_t iFragCount;
    int32_t aiFragLen[USERDATA_FRAG_SLOTS];
    unsigned char aaucFrag[USERDATA_FRAG_SLOTS][USERDATA_FRAG_SLOT_LEN];
} UserDataFragBuf;

/* ---- decoded records ---- */

/* Seconds since 1970-01-01 00:00:00 UTC, broken down in UTC. */
typedef struct UserDataAbsTime {
    uint16_t usYear;
    uint16_t usMonth;  /* 1..12 */
    uint16_t usDay;    /* 1..31 */
    uint16_t usHour;
    uint16_t usMinute;
    uint16_t usSecond;
    uint32_t uiSeconds;
} UserDataAbsTime;

typedef struct UserDataUserDefine {
    int32_t iSize; /* written as 72 */
    unsigned char aucData[USERDATA_USER_DEFINED_MAX];
    int32_t iDataLen; /* bytes copied */
} UserDataUserDefine;

typedef struct UserDataLprInfo {
    int32_t iNumOutputs; /* plate count of the device record */
    int32_t iEntryLimit; /* set by the caller: the most bytes copied per plate */
    unsigned char aaucPlate[USERDATA_LPR_PLATES][USERDATA_LPR_PLATE_LEN];
} UserDataLprInfo;

/* Four coordinates (x, y, x, y) and 8 further bytes. */
typedef struct UserDataRegion {
    uint16_t ausCoord[4];
    unsigned char aucExtra[8];
} UserDataRegion;

typedef struct UserDataRegionList {
    uint16_t usCount1;
    UserDataRegion atList1[USERDATA_REGION_LIST1_MAX];
    uint16_t usCount2;
    UserDataRegion atList2[USERDATA_REGION_LIST2_MAX];
    int32_t iRawLen;
    unsigned char aucRaw[USERDATA_REGION_RAW_MAX]; /* the last 0xFED2 record as sent */
} UserDataRegionList;

typedef struct UserDataOsdEx {
    int32_t iOsdKind;
    unsigned char aucReserved[24];
    int32_t iTextLen;
    unsigned char aucText[512];
} UserDataOsdEx;

/* The combined record of type selection with iType 255. A presence flag is 1 once its
 * record has been written. Set tLpr.iEntryLimit before the call. */
typedef struct UserDataAllInfo {
    UserDataAbsTime tAbsTime;
    UserDataUserDefine tUserDefine;
    unsigned char aucVitalSigns[USERDATA_VITAL_SIGNS_LEN];
    unsigned char aucDemographics[USERDATA_DEMOGRAPHICS_LEN];
    UserDataLprInfo tLpr;
    unsigned char ucAbsTimeFlag;
    unsigned char ucUserDefineFlag;
    unsigned char ucDemographicsFlag;
    unsigned char ucLprFlag;
    unsigned char ucVitalSignsFlag;
    unsigned char aucReserved1[515];
    UserDataOsdEx tOsdEx1;
    UserDataOsdEx tOsdEx2;
    unsigned char aucLdc[USERDATA_LDC_LEN];
    UserDataOsdEx tOsdEx4;
    UserDataOsdEx tOsdEx7;
    unsigned char ucReserved2;
    unsigned char ucOsdEx1Flag;
    unsigned char ucOsdEx2Flag;
    unsigned char ucLdcFlag;
    unsigned char ucOsdEx4Flag;
    unsigned char ucOsdEx7Flag;
    unsigned char aucReserved3[2];
    unsigned char aucZFMark[USERDATA_ZF_MARK_LEN];
    unsigned char ucZFMarkFlag;
} UserDataAllInfo;

/* The user data of one frame, by request. Results: 0 (under type selection also when the
 * frame holds none; under mask selection a payload that does not start with a container
 * gives SA_USERDATA_UNUSABLE);
 * -100 iType out of range; -101 null request or, under mask selection, null output;
 * -102 null or invalid frame header; -104 iFrameLen below the 32 header bytes;
 * SA_USERDATA_UNUSABLE; SA_USERDATA_FRAGMENT_STORED. Under mask selection pvOutBuf is a
 * UserDataOutTable; under type selection it is the record of the selected kind (a
 * UserDataAllInfo for 255, a UserDataOutTable for kind 13) or null. */
NBX_API int32_t SA_GetUserDataInfoEx(const UserDataInParam* pInParam, int32_t iInParamLen,
                                     void* pvOutBuf, int32_t iOutBufLen);

/* Type selection on an H.264 frame without callback or fragment buffer; -101 for a null
 * frame or output. */
NBX_API int32_t SA_GetUserDataInfo(int32_t iType, const void* pucFrameBuf, int32_t iFrameLen,
                                   void* pvOutBuf, int32_t iOutBufLen);

NBX_END_DECLS

#endif
