#ifndef NEBRIX_USERDATA_H
#define NEBRIX_USERDATA_H

/**
 * @file nebrix/userdata.h
 * @brief The user data devices embed in H.264/H.265 SEI units.
 *
 * User data that devices embed in H.264/H.265 SEI units: the request, the output records,
 * the callback and the two query entry points. Every record is little-endian with natural
 * 64-bit alignment; the caller owns and zeroes every output record.
 *
 * A query asks for the user data of one frame (decrypted first, nebrix/stream.h) by type
 * selection (one kind, or every kind with GET_USERDATA_INFO_ALL, into its output record) or
 * by mask selection (iTypeMask: every kind whose bit is set, into a UserDataOutTable); each
 * record is also reported to the optional callback, and the end of each container too.
 * Blocks split over several frames are collected in a UserDataFragBuf kept per stream.
 *
 * Example, the time and plate records of every frame of the bundled sample, by mask
 * selection with a callback (examples/userdata.c):
 * @include userdata.c
 */

#include <stdint.h>

#include "nebrix/export.h"

NBX_BEGIN_DECLS

/** @name Kinds of user data
 * The iType of a request, the bit numbers of iTypeMask and the type code a callback
 * receives. As an iType, 11 and 20 to 31 select the absolute-time tag.
 * @{ */
#define GET_USERDATA_INFO_MIN 0 /**< the lowest iType */
#define GET_USERDATA_INFO_MAX 31 /**< the highest iType of a single kind */
#define GET_USERDATA_INFO_ALL 255 /**< every tag; fills a UserDataAllInfo */

#define USERDATA_KIND_ABSOLUTE_TIME 0 /**< absolute time (tag 0xFED3): UserDataAbsTime */
#define USERDATA_KIND_FED1 1 /**< not decoded */
#define USERDATA_KIND_FED4 2 /**< not decoded */
/** Region list (tags 0xFED2 and 0xFEE3): UserDataRegionList. */
#define USERDATA_KIND_REGION_LIST 3
#define USERDATA_KIND_USER_DEFINED 4 /**< user-defined data (tag 0x0001): UserDataUserDefine */
/** Vital signs (tag 0xFEDA): USERDATA_VITAL_SIGNS_LEN bytes. */
#define USERDATA_KIND_VITAL_SIGNS 5
/** Demographics (tag 0xFED9): USERDATA_DEMOGRAPHICS_LEN bytes. */
#define USERDATA_KIND_DEMOGRAPHICS 6
/** Licence plates (tag 0xFED5): UserDataLprInfo, reported per plate. */
#define USERDATA_KIND_LPR 7
#define USERDATA_KIND_OSD_EX 8 /**< extended on-screen text (tag 0xFEDC): UserDataOsdEx */
/** Lens-distortion correction (tag 0xFEDD): USERDATA_LDC_LEN bytes. */
#define USERDATA_KIND_LDC 9
#define USERDATA_KIND_ZF_MARK 10 /**< ZF mark (tag 0xFEDE): USERDATA_ZF_MARK_LEN bytes */
/** VCA source video (tag 0xFED8): reported, no mask bit. */
#define USERDATA_KIND_VCA_SRC_VIDEO 11
#define USERDATA_KIND_VCA_TIMESTAMP 12 /**< VCA timestamp (tag 0xFEDF, old container) */
#define USERDATA_KIND_VCA_TARGET_ATTR 13 /**< VCA target attributes (tag 0xFEE0) */
#define USERDATA_KIND_FEE1 14 /**< tag 0xFEE1, no decoder: reported with the tag value */
#define USERDATA_KIND_PTZ 15 /**< pan-tilt-zoom data (tag 0xFEE2) */
#define USERDATA_KIND_FEE8 16 /**< tag 0xFEE8, no decoder: reported with the tag value */
#define USERDATA_KIND_FEE9 17 /**< tag 0xFEE9, no decoder: reported with the tag value */
#define USERDATA_KIND_FEE6 18 /**< tag 0xFEE6, no decoder: reported with the tag value */
#define USERDATA_KIND_FEE7 19 /**< tag 0xFEE7, no decoder: reported with the tag value */
/** Mask bit of tag 0xFEEA, no decoder: reported with the tag value. */
#define USERDATA_KIND_FEEA 20
/** Mask bit of tag 0xFEEB, no decoder: reported with the tag value. */
#define USERDATA_KIND_FEEB 21
/** Mask bit of tag 0xFEE4, no decoder: reported with the tag value. */
#define USERDATA_KIND_FEE4 22
/** Mask bit of tag 0xFEE5, no decoder: reported with the tag value. */
#define USERDATA_KIND_FEE5 23
/** Mask bit of tag 0xFEEC, no decoder: reported with the tag value. */
#define USERDATA_KIND_FEEC 24
/** Mask bit of tag 0xFEED, no decoder: reported with the tag value. */
#define USERDATA_KIND_FEED 25
/** Mask bit of tag 0xFEEE, no decoder: reported with the tag value. */
#define USERDATA_KIND_FEEE 26
/** Mask bit of tag 0xFEEF, no decoder: reported with the tag value. */
#define USERDATA_KIND_FEEF 27
#define USERDATA_KIND_LAW_CASE 28 /**< law-case data (tag 0xFEF1, new container) */
/** Watermark video data (tag 0xFEF2, new container). */
#define USERDATA_KIND_WATERMARK_VIDEO 29
#define USERDATA_KIND_WATERMARK_USER 30 /**< watermark user data (tag 0xFEF3, new container) */

/** Type code of the report that ends the records of one container (no data, length 0): it
 * comes once per user-data container the query parsed, so a frame with an old and a new
 * container gets two, and a frame without user data none. */
#define USERDATA_END_OF_FRAME 0xFFFFFF

/** @} */

/** @name Record tags inside a user-data block
 * @{ */
#define USERDATA_TAG_USER_DEFINED 0x0001 /**< the tag of USERDATA_KIND_USER_DEFINED */
#define USERDATA_TAG_FED1 0xFED1 /**< the tag of USERDATA_KIND_FED1 */
#define USERDATA_TAG_REGION_LIST 0xFED2 /**< the tag of USERDATA_KIND_REGION_LIST */
#define USERDATA_TAG_ABSOLUTE_TIME 0xFED3 /**< the tag of USERDATA_KIND_ABSOLUTE_TIME */
#define USERDATA_TAG_FED4 0xFED4 /**< the tag of USERDATA_KIND_FED4 */
#define USERDATA_TAG_LPR 0xFED5 /**< the tag of USERDATA_KIND_LPR */
#define USERDATA_TAG_VCA_SRC_VIDEO 0xFED8 /**< the tag of USERDATA_KIND_VCA_SRC_VIDEO */
#define USERDATA_TAG_DEMOGRAPHICS 0xFED9 /**< the tag of USERDATA_KIND_DEMOGRAPHICS */
#define USERDATA_TAG_VITAL_SIGNS 0xFEDA /**< the tag of USERDATA_KIND_VITAL_SIGNS */
#define USERDATA_TAG_OSD_EX 0xFEDC /**< the tag of USERDATA_KIND_OSD_EX */
#define USERDATA_TAG_LDC 0xFEDD /**< the tag of USERDATA_KIND_LDC */
#define USERDATA_TAG_ZF_MARK 0xFEDE /**< the tag of USERDATA_KIND_ZF_MARK */
#define USERDATA_TAG_VCA_TIMESTAMP 0xFEDF /**< the tag of USERDATA_KIND_VCA_TIMESTAMP */
#define USERDATA_TAG_VCA_TARGET_ATTR 0xFEE0 /**< the tag of USERDATA_KIND_VCA_TARGET_ATTR */
#define USERDATA_TAG_FEE1 0xFEE1 /**< the tag of USERDATA_KIND_FEE1 */
#define USERDATA_TAG_PTZ 0xFEE2 /**< the tag of USERDATA_KIND_PTZ */
/** The tag of USERDATA_KIND_REGION_LIST, coordinates 0..10000 scaled onto 176 x 144. */
#define USERDATA_TAG_SCALED_REGION_LIST 0xFEE3
#define USERDATA_TAG_FEE4 0xFEE4 /**< the tag of USERDATA_KIND_FEE4 */
#define USERDATA_TAG_FEE5 0xFEE5 /**< the tag of USERDATA_KIND_FEE5 */
#define USERDATA_TAG_FEE6 0xFEE6 /**< the tag of USERDATA_KIND_FEE6 */
#define USERDATA_TAG_FEE7 0xFEE7 /**< the tag of USERDATA_KIND_FEE7 */
#define USERDATA_TAG_FEE8 0xFEE8 /**< the tag of USERDATA_KIND_FEE8 */
#define USERDATA_TAG_FEE9 0xFEE9 /**< the tag of USERDATA_KIND_FEE9 */
#define USERDATA_TAG_FEEA 0xFEEA /**< the tag of USERDATA_KIND_FEEA */
#define USERDATA_TAG_FEEB 0xFEEB /**< the tag of USERDATA_KIND_FEEB */
#define USERDATA_TAG_FEEC 0xFEEC /**< the tag of USERDATA_KIND_FEEC */
#define USERDATA_TAG_FEED 0xFEED /**< the tag of USERDATA_KIND_FEED */
#define USERDATA_TAG_FEEE 0xFEEE /**< the tag of USERDATA_KIND_FEEE */
#define USERDATA_TAG_FEEF 0xFEEF /**< the tag of USERDATA_KIND_FEEF */
#define USERDATA_TAG_LAW_CASE 0xFEF1 /**< the tag of USERDATA_KIND_LAW_CASE */
#define USERDATA_TAG_WATERMARK_VIDEO 0xFEF2 /**< the tag of USERDATA_KIND_WATERMARK_VIDEO */
#define USERDATA_TAG_WATERMARK_USER 0xFEF3 /**< the tag of USERDATA_KIND_WATERMARK_USER */
#define USERDATA_TAG_ALL 0xFFFF /**< every tag (type selection with GET_USERDATA_INFO_ALL) */

/** @} */

/** @name iEncode: how the frame carries user data
 * @{ */
#define USERDATA_ENCODE_H264 21 /**< H.264: user data in SEI units */
#define USERDATA_ENCODE_H264_ALT 22 /**< treated like 21 */
#define USERDATA_ENCODE_H265 23 /**< H.265: user data in prefix SEI units */
#define USERDATA_ENCODE_SKIPPED 41 /**< mask selection passes such frames over */

/** @} */

/** @name Results (besides 0 and the shared -100 to -104 of the SA_ operations)
 * @{ */
#define SA_USERDATA_UNUSABLE (-105)        /**< no usable user data where it was looked for */
#define SA_USERDATA_FRAGMENT_STORED (-106) /**< a fragment was kept; the block continues later */

/** @} */

/** @name Sizes
 * @{ */
#define USERDATA_BLOCK_MAX 10240 /**< largest block, and the working block */
#define USERDATA_OLD_BLOCK_MAX 1024 /**< largest block of an old container */
#define USERDATA_FRAG_SLOTS 10 /**< fragments a UserDataFragBuf holds */
#define USERDATA_FRAG_SLOT_LEN 1024 /**< bytes of one fragment slot */
#define USERDATA_USER_DEFINED_MAX 64 /**< bytes of user-defined data kept */
#define USERDATA_VITAL_SIGNS_LEN 552 /**< bytes of a vital-signs record */
#define USERDATA_DEMOGRAPHICS_LEN 536 /**< bytes of a demographics record */
#define USERDATA_OSD_EX_LEN 544 /**< bytes of an extended-OSD record (a UserDataOsdEx) */
#define USERDATA_LDC_LEN 136 /**< bytes of a lens-distortion record */
#define USERDATA_ZF_MARK_LEN 12 /**< bytes of a ZF mark */
#define USERDATA_VCA_TIMESTAMP_LEN 4 /**< bytes of a VCA timestamp */
#define USERDATA_LPR_PLATES 10 /**< plates a UserDataLprInfo holds */
#define USERDATA_LPR_PLATE_LEN 120 /**< bytes of one plate's slot */
#define USERDATA_REGION_LIST1_MAX 32 /**< regions of UserDataRegionList::atList1 */
#define USERDATA_REGION_LIST2_MAX 128 /**< regions of UserDataRegionList::atList2 */
#define USERDATA_REGION_RAW_MAX 1024 /**< bytes of the raw region record kept */

/** @} */

/** Handed to each report: valid only during the callback. */
typedef struct UserDataFrameInfo {
    int32_t iSize;       /**< 16 */
    int32_t iFrameNo;    /**< the frame header's sequence number */
    int32_t iFrameAttr;  /**< the frame header's ucFrameAttr */
    int32_t iFrameParam; /**< the frame header's uiFrameParam */
} UserDataFrameInfo;

/** One report: a record's data (which lies in the library's working block and is valid only
 * during the call), or the end of a container's records (type USERDATA_END_OF_FRAME, no
 * data). iType is the kind (USERDATA_KIND_*), or the tag value itself for tags the library
 * does not decode. pvData holds the record's bytes as the device sent them (after the
 * emulation-prevention bytes were removed), except: plates (kind 7) are reported one plate
 * at a time, pvData pointing at that plate's bytes; time (kind 0) and the kinds copied
 * byte for byte (user-defined, vital signs, ...) report the length lowered to what fits
 * the output record when one was given. The result is ignored.
 * @param iCallbackId the request's iCallbackId
 * @param iType the kind (USERDATA_KIND_*), a tag value, or USERDATA_END_OF_FRAME
 * @param pvData the record's bytes, or null at the end of a container
 * @param iDataLen their count
 * @param ptInfo the frame's numbers
 * @param pvUser the request's pvUser
 * @return not used */
typedef int (*UserDataCallback)(int32_t iCallbackId, int32_t iType, const void* pvData,
                                int32_t iDataLen, const UserDataFrameInfo* ptInfo,
                                void* pvUser);

/** The request of SA_GetUserDataInfoEx(): which user data of which frame, and where the
 * reports go. */
typedef struct UserDataInParam {
    int32_t iSize;              /**< not consulted; the length argument governs */
    int32_t iType;              /**< 0..31 or 255 */
    const void* pFrmHeader;     /**< the frame, starting with its 32-byte FrameHeader */
    int32_t iFrameLen;          /**< valid bytes at pFrmHeader, header included */
    int32_t iEncode;            /**< USERDATA_ENCODE_* */
    int32_t iCallbackId;        /**< first callback argument */
    int32_t iReserved1;         /**< not used */
    UserDataCallback pfnCallback; /**< may be null */
    void* pvUser;               /**< last callback argument */
    int32_t iFragBufLen;        /**< bytes of pFragBuf cleared when a new first fragment comes */
    int32_t iReserved2;         /**< not used */
    void* pFragBuf;             /**< a UserDataFragBuf kept per stream, or null */
    int32_t iTypeMask;          /**< above 0: mask selection (bit N lets kind N through) */
    int32_t iReserved3;         /**< not used */
} UserDataInParam;

/** One slot of the output table: a length and the caller's buffer (null: skipped). */
typedef struct UserDataOutSlot {
    int32_t iLen;      /**< the buffer's size (capacity slots); copied ones then hold the
                            bytes written */
    int32_t iReserved; /**< not used */
    void* pvBuf;       /**< the caller's buffer, or null to skip the slot */
} UserDataOutSlot;

/** The output of mask selection: the caller fills in the addresses of its records. Slots
 * marked "capacity" are read as the buffer's size; "copied" ones also receive the number of
 * bytes written. The other buffers must hold the largest record of their kind. */
typedef struct UserDataOutTable {
    UserDataOutSlot tOsdEx;           /**< UserDataOsdEx */
    UserDataOutSlot tRegionList;      /**< UserDataRegionList; capacity */
    UserDataOutSlot tAbsTime;         /**< UserDataAbsTime */
    UserDataOutSlot tLpr;             /**< UserDataLprInfo */
    UserDataOutSlot tDemographics;    /**< USERDATA_DEMOGRAPHICS_LEN bytes */
    UserDataOutSlot tVitalSigns;      /**< USERDATA_VITAL_SIGNS_LEN bytes */
    UserDataOutSlot tLdc;             /**< USERDATA_LDC_LEN bytes */
    UserDataOutSlot tZFMark;          /**< USERDATA_ZF_MARK_LEN bytes */
    UserDataOutSlot tVcaTimestampOld; /**< capacity */
    UserDataOutSlot tUserDefine;      /**< UserDataUserDefine */
    UserDataOutSlot tVcaTargetAttrOld; /**< capacity; copied */
    UserDataOutSlot tVcaTimestampNew; /**< capacity */
    UserDataOutSlot tVcaTargetAttrNew; /**< capacity; copied */
    UserDataOutSlot tWaterMarkVideo;  /**< capacity; copied */
    UserDataOutSlot tWaterMarkUser;   /**< capacity; copied */
    const unsigned char* pucRemain;   /**< written: the frame bytes after the new container */
    int32_t iRemainLen;               /**< written: the bytes at pucRemain */
    int32_t iReserved;                /**< not used */
} UserDataOutTable;

/** Collects the fragments of a block split over frames; one per stream, kept by the caller
 * across calls (zero it before the first). */
typedef struct UserDataFragBuf {
    int32_t iFirstFrameNo; /**< frame that carried the first fragment, 0 = none */
    int32_t iLastFrameNo;  /**< frame that carried the latest fragment */
    int32_t iFragCount;    /**< fragments held */
    int32_t aiFragLen[USERDATA_FRAG_SLOTS]; /**< bytes of each fragment */
    /** The fragments, in order. */
    unsigned char aaucFrag[USERDATA_FRAG_SLOTS][USERDATA_FRAG_SLOT_LEN];
} UserDataFragBuf;

/* ---- decoded records ---- */

/** Seconds since 1970-01-01 00:00:00 UTC, broken down in UTC. */
typedef struct UserDataAbsTime {
    uint16_t usYear;   /**< e.g. 2024 */
    uint16_t usMonth;  /**< 1..12 */
    uint16_t usDay;    /**< 1..31 */
    uint16_t usHour;   /**< 0..23 */
    uint16_t usMinute; /**< 0..59 */
    uint16_t usSecond; /**< 0..59 */
    uint32_t uiSeconds; /**< the seconds since 1970 as sent */
} UserDataAbsTime;

/** User-defined data (USERDATA_KIND_USER_DEFINED). */
typedef struct UserDataUserDefine {
    int32_t iSize; /**< written as 72 */
    unsigned char aucData[USERDATA_USER_DEFINED_MAX]; /**< the data as sent */
    int32_t iDataLen; /**< bytes copied */
} UserDataUserDefine;

/** Licence-plate results (USERDATA_KIND_LPR). */
typedef struct UserDataLprInfo {
    int32_t iNumOutputs; /**< plate count of the device record */
    int32_t iEntryLimit; /**< set by the caller: the most bytes copied per plate */
    /** The plates, each cut to iEntryLimit bytes. */
    unsigned char aaucPlate[USERDATA_LPR_PLATES][USERDATA_LPR_PLATE_LEN];
} UserDataLprInfo;

/** Four coordinates (x, y, x, y) and 8 further bytes. */
typedef struct UserDataRegion {
    uint16_t ausCoord[4]; /**< x, y, x, y */
    unsigned char aucExtra[8]; /**< as sent */
} UserDataRegion;

/** Region lists (USERDATA_KIND_REGION_LIST). */
typedef struct UserDataRegionList {
    uint16_t usCount1; /**< regions in atList1 */
    UserDataRegion atList1[USERDATA_REGION_LIST1_MAX]; /**< the first list */
    uint16_t usCount2; /**< regions in atList2 */
    UserDataRegion atList2[USERDATA_REGION_LIST2_MAX]; /**< the second list */
    int32_t iRawLen; /**< bytes in aucRaw */
    unsigned char aucRaw[USERDATA_REGION_RAW_MAX]; /**< the last 0xFED2 record as sent */
} UserDataRegionList;

/** Extended on-screen text (USERDATA_KIND_OSD_EX). */
typedef struct UserDataOsdEx {
    int32_t iOsdKind; /**< the text's kind; the combined record keeps kinds 1, 2, 4 and 7 */
    unsigned char aucReserved[24]; /**< as sent */
    int32_t iTextLen; /**< bytes of text */
    /** The text as sent (terminated in the combined record's kind 7). */
    unsigned char aucText[512];
} UserDataOsdEx;

/** The combined record of type selection with iType 255. A presence flag is 1 once its
 * record has been written. Set tLpr.iEntryLimit before the call. */
typedef struct UserDataAllInfo {
    UserDataAbsTime tAbsTime; /**< absolute time */
    UserDataUserDefine tUserDefine; /**< user-defined data */
    unsigned char aucVitalSigns[USERDATA_VITAL_SIGNS_LEN]; /**< the vital-signs record */
    unsigned char aucDemographics[USERDATA_DEMOGRAPHICS_LEN]; /**< the demographics record */
    UserDataLprInfo tLpr; /**< licence plates */
    unsigned char ucAbsTimeFlag; /**< 1: tAbsTime written */
    unsigned char ucUserDefineFlag; /**< 1: tUserDefine written */
    unsigned char ucDemographicsFlag; /**< 1: aucDemographics written */
    unsigned char ucLprFlag; /**< 1: tLpr written */
    unsigned char ucVitalSignsFlag; /**< 1: aucVitalSigns written */
    unsigned char aucReserved1[515]; /**< not used */
    UserDataOsdEx tOsdEx1; /**< extended on-screen text of kind 1 */
    UserDataOsdEx tOsdEx2; /**< extended on-screen text of kind 2 */
    unsigned char aucLdc[USERDATA_LDC_LEN]; /**< the lens-distortion record */
    UserDataOsdEx tOsdEx4; /**< extended on-screen text of kind 4 */
    UserDataOsdEx tOsdEx7; /**< extended on-screen text of kind 7 */
    unsigned char ucReserved2; /**< not used */
    unsigned char ucOsdEx1Flag; /**< 1: tOsdEx1 written */
    unsigned char ucOsdEx2Flag; /**< 1: tOsdEx2 written */
    unsigned char ucLdcFlag; /**< 1: aucLdc written */
    unsigned char ucOsdEx4Flag; /**< 1: tOsdEx4 written */
    unsigned char ucOsdEx7Flag; /**< 1: tOsdEx7 written */
    unsigned char aucReserved3[2]; /**< not used */
    unsigned char aucZFMark[USERDATA_ZF_MARK_LEN]; /**< the ZF mark */
    unsigned char ucZFMarkFlag; /**< 1: aucZFMark written */
} UserDataAllInfo;

/** The user data of one frame, by request. Results: 0 (under type selection also when the
 * frame holds none; under mask selection a payload that does not start with a container
 * gives SA_USERDATA_UNUSABLE);
 * -100 iType out of range; -101 null request or, under mask selection, null output;
 * -102 null or invalid frame header; -104 iFrameLen below the 32 header bytes;
 * SA_USERDATA_UNUSABLE; SA_USERDATA_FRAGMENT_STORED. Under mask selection pvOutBuf is a
 * UserDataOutTable; under type selection it is the record of the selected kind (a
 * UserDataAllInfo for 255, a UserDataOutTable for kind 13) or null.
 * @param pInParam the request
 * @param iInParamLen bytes of the request; a shorter, older record leaves the later fields
 *        0 (no callback, no fragment buffer, type selection)
 * @param pvOutBuf the output, as above
 * @param iOutBufLen bytes at pvOutBuf (read by the region-list and VCA-timestamp records of
 *        type selection)
 * @return 0, or a code above */
NBX_API int32_t SA_GetUserDataInfoEx(const UserDataInParam* pInParam, int32_t iInParamLen,
                                     void* pvOutBuf, int32_t iOutBufLen);

/** Type selection on an H.264 frame without callback or fragment buffer; -101 for a null
 * frame or output.
 * @param iType the kind, 0 to 31 or GET_USERDATA_INFO_ALL
 * @param pucFrameBuf the frame, starting with its FrameHeader
 * @param iFrameLen its length, header included
 * @param pvOutBuf the record of the selected kind
 * @param iOutBufLen bytes at pvOutBuf
 * @return as SA_GetUserDataInfoEx() */
NBX_API int32_t SA_GetUserDataInfo(int32_t iType, const void* pucFrameBuf, int32_t iFrameLen,
                                   void* pvOutBuf, int32_t iOutBufLen);

/** @name Report lists (SA_GetUserDataReports())
 * @{ */
/** The report came from the new container: under mask selection, the output table's
 * pucRemain was set by then (so the table is zeroed before the call, as every output). The
 * stored regions of the second list carry it too. */
#define USERDATA_REPORT_NEW_CONTAINER 0x1
/** The report has the previous entry's type and its data starts where the previous entry's
 * data ended: a further plate of the licence-plate record that an earlier entry began. */
#define USERDATA_REPORT_CONTINUED 0x2
/** Not a report: the regions that scaled region-list records (tag 0xFEE3, stored but never
 * reported) added to the output's region list since the previous entry, as stored there
 * (UserDataRegion entries on the 176 x 144 grid); iType is USERDATA_TAG_SCALED_REGION_LIST.
 * A region-list report (USERDATA_KIND_REGION_LIST) replaces the first list before it is
 * made, so regions stored into that list right before it are not listed. */
#define USERDATA_REPORT_STORED 0x4
/** A report of USERDATA_KIND_ABSOLUTE_TIME that left the absolute-time output as it was: a
 * record with tag 0, which has no decoder and so is reported with its tag value, or a time
 * equal to the one the output held. Set only when there is such an output: the slot of mask
 * selection, the UserDataAllInfo of GET_USERDATA_INFO_ALL, the record of a type selection
 * of the absolute-time tag. */
#define USERDATA_REPORT_TIME_KEPT 0x8
#define USERDATA_REPORT_ALIGN 8 /**< every entry starts at a multiple of 8 bytes of the list */

/** @} */

/** The header of one entry of a report list; the entry's iDataLen bytes of data follow it. */
typedef struct UserDataReport {
    int32_t iType;    /**< the callback's iType; USERDATA_TAG_SCALED_REGION_LIST when stored */
    int32_t iDataLen; /**< bytes of data right behind this header */
    int32_t iFlags;   /**< USERDATA_REPORT_* */
    /** Bytes from this entry's start to the next entry's: 16 + iDataLen, rounded up to
     * USERDATA_REPORT_ALIGN. */
    int32_t iNext;
} UserDataReport;

/** SA_GetUserDataInfoEx() with every report written into one list instead of a callback:
 * one call per frame and none back into the caller, for bindings of other languages. The
 * request, the output and the results are those of SA_GetUserDataInfoEx(), except that the
 * request's pfnCallback and pvUser are not used. The list holds, back to back from pvList
 * and in report order, one entry per report (the ends of containers included) with a copy
 * of its data; under mask selection, and under type selection of USERDATA_KIND_REGION_LIST
 * with an output, USERDATA_REPORT_STORED entries come before the report that follows the
 * storing of their regions (and before the return).
 *
 * The list holds whole entries only: when they need more than iListLen bytes, the entries
 * from the first that does not fit on are left out; *piListLen receives the bytes of the
 * entries written and *piListNeed the bytes that all of them need. Asking again with a list
 * of that size gives them all, but only when the query changed no fragment buffer (a block
 * without fragments, or a copy of the buffer put back first).
 * @param pInParam the request, as for SA_GetUserDataInfoEx()
 * @param iInParamLen bytes of the request
 * @param pvOutBuf the output, as for SA_GetUserDataInfoEx()
 * @param iOutBufLen bytes at pvOutBuf
 * @param pvList the list, aligned to USERDATA_REPORT_ALIGN; may be null when iListLen is 0
 * @param iListLen bytes at pvList
 * @param piListLen receives the bytes of the entries written
 * @param piListNeed receives the bytes all entries need (above iListLen when some were left
 *        out); may be null
 * @return as SA_GetUserDataInfoEx(); -101 also for a null piListLen, a negative iListLen,
 *         a null pvList with a positive iListLen or one not aligned (nothing is queried) */
NBX_API int32_t SA_GetUserDataReports(const UserDataInParam* pInParam, int32_t iInParamLen,
                                      void* pvOutBuf, int32_t iOutBufLen, void* pvList,
                                      int32_t iListLen, int32_t* piListLen,
                                      int32_t* piListNeed);

NBX_END_DECLS

#endif
