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
 * three words of the stream descriptor and the frame header. 0, or -1 (null output),
 * -2 (null header), -3 (invalid header), -4 (null descriptor), -5 (descriptor < 88). */
NBX_API int32_t SA_GetStreamInfo(const void* descriptor, int32_t descriptor_len,
                                 const void* header, int32_t unused,
                                 void* out, int32_t out_len);

NBX_END_DECLS

#endif
