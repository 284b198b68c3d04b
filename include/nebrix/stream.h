#ifndef NEBRIX_STREAM_H
#define NEBRIX_STREAM_H

/**
 * @file nebrix/stream.h
 * @brief Stream analysis: frame headers, in-place frame decryption, the I-frame index.
 *
 * Every media frame a device sends starts with a 32-byte FrameHeader. SA_GetStreamInfo()
 * checks a header and reports the stream's information, SA_DecryptOneFrame() decrypts an
 * encrypted frame in place with the device's text key, and SA_GetIFrameInfo() counts or
 * fetches the items of an I-frame index. These functions keep no state between calls
 * (apart from the cipher's tables, built once) and run on the caller's thread; every
 * refusal is also written to the log as an error report.
 *
 * Example, frame headers, in-place decryption and the I-frame index of the bundled sample
 * (examples/stream.c):
 * @include stream.c
 *
 * A whole program that decrypts a recording file in place is
 * examples/integrators/decrypt_recording.c.
 */

#include <stdint.h>

#include "nebrix/export.h"

NBX_BEGIN_DECLS

/** Largest frame and payload length a valid header may give. */
#define SA_MAX_FRAME_LEN 0x300000u
/** The bytes of a FrameHeader. */
#define SA_FRAME_HEADER_LEN 32
/** The shortest stream descriptor SA_GetStreamInfo() takes. */
#define SA_STREAM_DESCRIPTOR_MIN 88

/** The 32-byte little-endian header at the start of every media frame. A header is valid
 * when uiFrameLen and uiPayloadLen are at most SA_MAX_FRAME_LEN and uiFrameLen is the
 * header, the payload and the extension units together. */
typedef struct FrameHeader {
    uint8_t aucHead[4];    /**< the device's head bytes, not checked */
    uint32_t uiFrameLen;   /**< whole frame, header included */
    uint8_t ucFrameAttr;   /**< the frame's attribute byte, reported as iFrameAttr */
    uint8_t aucSpare[3];   /**< not used */
    int32_t iFrameNo;      /**< sequence number; the counter of the frame cipher */
    uint32_t uiFrameParam; /**< the frame's parameter, reported as iFrameParam */
    uint32_t uiPayloadLen; /**< bytes of payload */
    uint16_t usExtCount;   /**< two 8-bit unit counts, high and low byte */
    uint16_t usExtUnitLen; /**< bytes of each extension unit */
    uint8_t usSpare[2];    /**< not used */
    uint16_t usFlags;      /**< bits 0-1: encryption state, 2 = encrypted */
} FrameHeader;

/** What SA_GetStreamInfo() reports: three words of the stream descriptor and two fields
 * of the frame header. */
typedef struct StreamInfo {
    int32_t iDescWord1;  /**< the descriptor's 16-bit word at offset 2 */
    int32_t iDescWord2;  /**< the descriptor's 16-bit word at offset 4 */
    int32_t iFrameParam; /**< the header's uiFrameParam */
    int32_t iFrameAttr;  /**< the header's ucFrameAttr */
    int32_t iAlwaysOne;  /**< 1 */
    int32_t iDescWord0;  /**< the descriptor's 16-bit word at offset 0 */
    int32_t iAlwaysZero; /**< 0 */
} StreamInfo;

/** Fills out (at most out_len bytes, never more than sizeof(StreamInfo)) from the first
 * three 16-bit words of the stream descriptor (offsets 0, 2 and 4, little-endian,
 * zero-extended into the int32_t fields) and the frame header. 0, or -1 (null output),
 * -2 (null header), -3 (invalid header), -4 (null descriptor), -5 (descriptor < 88).
 * @param descriptor the stream descriptor as the device sent it
 * @param descriptor_len its length, at least SA_STREAM_DESCRIPTOR_MIN
 * @param header the frame, starting with its FrameHeader
 * @param unused not used
 * @param out receives a StreamInfo
 * @param out_len bytes at out
 * @return 0, or -1 to -5 as above */
NBX_API int32_t SA_GetStreamInfo(const void* descriptor, int32_t descriptor_len,
                                 const void* header, int32_t unused,
                                 void* out, int32_t out_len);

/** Decrypts the 64 bytes after the header in place with the text key (1 to 16 bytes, padded
 * with 0xFF) and clears the encryption state in usFlags. Nothing changes unless 0 is
 * returned: -101 null frame; -104 length <= 0, shorter than the header, or below 96 for an
 * encrypted frame; -102 invalid header; -3 frame not encrypted; -2 null or empty key, or
 * one longer than 16 bytes; -4 the span does not decrypt to a start code (wrong key or
 * damaged frame).
 * @param _pucFrameBuf the frame, starting with its FrameHeader; changed in place
 * @param _iFrameLen bytes at _pucFrameBuf (only the header and the 64 bytes after it are
 *        read)
 * @param _pucDecryptKey the text key
 * @param _iKeyLen its length, 1 to 16
 * @return 0 decrypted, or a code above */
NBX_API int32_t SA_DecryptOneFrame(uint8_t* _pucFrameBuf, int32_t _iFrameLen,
                                   const uint8_t* _pucDecryptKey, int32_t _iKeyLen);

/** Combines the whole buffer with the frame cipher's keystream for the given counter; the
 * same call encrypts and decrypts. 0, or -101 null buffer, -104 length <= 0, -2 as above.
 * @param _pucBuf the bytes, changed in place
 * @param _iBufLen their count
 * @param _iCounter the counter (a frame's iFrameNo)
 * @param _pucDecryptKey the text key
 * @param _iKeyLen its length, 1 to 16
 * @return 0, or -101, -104, -2 */
NBX_API int32_t SA_DecryptAES(uint8_t* _pucBuf, int32_t _iBufLen, int32_t _iCounter,
                              const uint8_t* _pucDecryptKey, int32_t _iKeyLen);

/** I-frame index: a 44-byte head followed by iItemCount items of iItemSize bytes each. */
typedef struct TIFrameIndexHead {
    uint8_t aucReserved[32];  /**< not read */
    int32_t iItemCount;       /**< items after the head */
    int32_t iItemSize;        /**< bytes of each item, at least the 12 of TIFrameIndexItem */
    uint8_t aucReserved2[4];  /**< not read */
} TIFrameIndexHead;

/** The first 12 bytes of an item; items may be longer. */
typedef struct TIFrameIndexItem {
    int32_t iItemData;   /**< the item's value, reported as it is */
    int32_t iOrderValue; /**< grows from item to item; a place where it does not is a break */
    int32_t iSignMask;   /**< bit k-1: the I-frame carries sign type k (1 to 5) */
} TIFrameIndexItem;

/** The request and the answer of SA_GetIFrameInfo(). */
typedef struct TIFrameInfo {
    int32_t iCount;      /**< out, count mode */
    int32_t iIndex;      /**< in, fetch mode: the wanted match, from 1; -1 counts instead */
    int32_t iBreakCount; /**< out, fetch mode: breaks from the first item to the fetched one */
    TIFrameIndexItem stItem; /**< out, fetch mode */
} TIFrameInfo;

/** Added to a sign type, asks SA_GetIFrameInfo() to count instead of fetching. */
#define SA_IFRAME_COUNT_MODE 100

/** iSignType 0-5 fetches the iIndex-th item carrying that sign type (0: any item) into
 * *_pvOutBuf, writing at most *_piOutLen bytes of it (the length is cut to 24 and written
 * back); 100-105 counts the items carrying sign type iSignType - 100 into iCount.
 * 0, or -101 null argument, -104 index too short for its head or a negative item count or
 * size, -100 sign type out of range.
 * @param iSignType 0 to 5 (fetch) or SA_IFRAME_COUNT_MODE + 0 to 5 (count)
 * @param _pvInBuf the index: a TIFrameIndexHead and its items
 * @param InBufSize bytes at _pvInBuf
 * @param _pvOutBuf a TIFrameInfo: iIndex in, the answer out
 * @param _piOutLen in: bytes at _pvOutBuf; out: that length cut to 24
 * @return 0, or -101, -104, -100 */
NBX_API int32_t SA_GetIFrameInfo(int32_t iSignType, const void* _pvInBuf, int32_t InBufSize,
                                 void* _pvOutBuf, int32_t* _piOutLen);

NBX_END_DECLS

#endif
