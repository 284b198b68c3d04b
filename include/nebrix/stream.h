#ifndef NEBRIX_STREAM_H
#define NEBRIX_STREAM_H

#include <stdint.h>

#include "nebrix/export.h"

NBX_BEGIN_DECLS

/* Largest frame and payload length a valid header may give. */
#define SA_MAX_FRAME_LEN 0x300000u
#define SA_FRAME_HEADER_LEN 32
#define SA_STREAM_DESCRIPTOR_MIN 88

/* The 32-byte little-endian header at the start of every media frame. */
typedef struct FrameHeader {
    uint8_t aucHead[4];
    uint32_t uiFrameLen;   /* whole frame, header included */
    uint8_t ucFrameAttr;
    uint8_t aucSpare[3];
    int32_t iFrameNo;      /* sequence number; the counter of the frame cipher */
    uint32_t uiFrameParam;
    uint32_t uiPayloadLen;
    uint16_t usExtCount;   /* two 8-bit unit counts, high and low byte */
    uint16_t usExtUnitLen;
    uint8_t usSpare[2];
    uint16_t usFlags;      /* bits 0-1: encryption state, 2 = encrypted */
} FrameHeader;

typedef struct StreamInfo {
    int32_t iDescWord1;
    int32_t iDescWord2;
    int32_t iFrameParam;
    int32_t iFrameAttr;
    int32_t iAlwaysOne;
    int32_t iDescWord0;
    int32_t iAlwaysZero;
} StreamInfo;

/* Fills out (at most out_len bytes, never more than sizeof(StreamInfo)) from the first
 * three 16-bit words of the stream descriptor (offsets 0, 2 and 4, little-endian,
 * zero-extended into the int32_t fields) and the frame header. 0, or -1 (null output),
 * -2 (null header), -3 (invalid header), -4 (null descriptor), -5 (descriptor < 88). */
NBX_API int32_t SA_GetStreamInfo(const void* descriptor, int32_t descriptor_len,
                                 const void* header, int32_t unused,
                                 void* out, int32_t out_len);

/* Decrypts the 64 bytes after the header in place with the text key (1 to 16 bytes, padded
 * with 0xFF) and clears the encryption state in usFlags. Nothing changes unless 0 is
 * returned: -101 null frame; -104 length <= 0, shorter than the header, or below 96 for an
 * encrypted frame; -102 invalid header; -3 frame not encrypted; -2 null or empty key, or
 * one longer than 16 bytes; -4 the span does not decrypt to a start code (wrong key or
 * damaged frame). */
NBX_API int32_t SA_DecryptOneFrame(uint8_t* _pucFrameBuf, int32_t _iFrameLen,
                                   const uint8_t* _pucDecryptKey, int32_t _iKeyLen);

/* Combines the whole buffer with the frame cipher's keystream for the given counter; the
 * same call encrypts and decrypts. 0, or -101 null buffer, -104 length <= 0, -2 as above. */
NBX_API int32_t SA_DecryptAES(uint8_t* _pucBuf, int32_t _iBufLen, int32_t _iCounter,
                              const uint8_t* _pucDecryptKey, int32_t _iKeyLen);

/* I-frame index: a 44-byte head followed by iItemCount items of iItemSize bytes each. */
typedef struct TIFrameIndexHead {
    uint8_t aucReserved[32];
    int32_t iItemCount;
    int32_t iItemSize;
    uint8_t aucReserved2[4];
} TIFrameIndexHead;

/* The first 12 bytes of an item; items may be longer. */
typedef struct TIFrameIndexItem {
    int32_t iItemData;
    int32_t iOrderValue; /* grows from item to item; a place where it does not is a break */
    int32_t iSignMask;   /* bit k-1: the I-frame carries sign type k (1 to 5) */
} TIFrameIndexItem;

typedef struct TIFrameInfo {
    int32_t iCount;      /* out, count mode */
    int32_t iIndex;      /* in, fetch mode: the wanted match, from 1; -1 counts instead */
    int32_t iBreakCount; /* out, fetch mode: breaks from the first item to the fetched one */
    TIFrameIndexItem stItem; /* out, fetch mode */
} TIFrameInfo;

#define SA_IFRAME_COUNT_MODE 100

/* iSignType 0-5 fetches the iIndex-th item carrying that sign type (0: any item) into
 * *_pvOutBuf, writing at most *_piOutLen bytes of it (the length is cut to 24 and written
 * back); 100-105 counts the items carrying sign type iSignType - 100 into iCount.
 * 0, or -101 null argument, -104 index too short for its head or a negative item count or
 * size, -100 sign type out of range. */
NBX_API int32_t SA_GetIFrameInfo(int32_t iSignType, const void* _pvInBuf, int32_t InBufSize,
                                 void* _pvOutBuf, int32_t* _piOutLen);

NBX_END_DECLS

#endif
