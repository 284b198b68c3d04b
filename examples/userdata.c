/* User data: the time and plate records of every frame, by mask selection with a callback.
 * Usage: userdata [FRAMES]   (default: the bundled samples/demo.frames, key "nebrix-demo") */
#include <stdio.h>
#include <string.h>

#include <nebrix/stream.h>
#include <nebrix/userdata.h>

/* Ends the program with 1 when a result is not the one expected. */
#define EXPECT(c) \
    do { if (!(c)) { fprintf(stderr, "failed: %s\n", #c); return 1; } } while (0)

static unsigned char frames[1 << 16];
static UserDataFragBuf frags; /* one per stream, kept across its frames; zeroed at first */
static UserDataAbsTime when;  /* output records: the caller owns and zeroes them */
static UserDataLprInfo lpr;
static int times, plates, containers;

/* Called during the query for each record of a kind the mask lets through, and once at the
 * end of each container. data lies in the library's working block and is valid only during
 * the call: copy what is kept. The result is ignored. */
static int on_record(int32_t id, int32_t type, const void* data, int32_t len,
                     const UserDataFrameInfo* frame, void* user) {
    (void)id;
    (void)user;
    if (type == USERDATA_KIND_ABSOLUTE_TIME) { /* the output record is filled by now */
        printf("frame %d: time %04d-%02d-%02d %02d:%02d:%02d UTC\n", (int)frame->iFrameNo,
               when.usYear, when.usMonth, when.usDay, when.usHour, when.usMinute, when.usSecond);
        times++;
    } else if (type == USERDATA_KIND_LPR) { /* one report per plate */
        printf("frame %d: plate \"%.*s\"\n", (int)frame->iFrameNo, (int)len, (const char*)data);
        plates++;
    } else if (type == USERDATA_END_OF_FRAME) {
        containers++;
    }
    return 0;
}

int main(int argc, char** argv) {
    const unsigned char key[] = "nebrix-demo";
    FILE* f = fopen(argc > 1 ? argv[1] : "samples/demo.frames", "rb");
    long len = f ? (long)fread(frames, 1, sizeof frames, f) : 0, off = 0;
    int stored = 0;

    if (f) fclose(f);
    while (off + SA_FRAME_HEADER_LEN <= len) {
        unsigned char* frame = frames + off;
        UserDataInParam in = {0};
        UserDataOutTable out = {0};
        FrameHeader h;
        int32_t rc;

        memcpy(&h, frame, sizeof h);
        EXPECT(h.uiFrameLen >= SA_FRAME_HEADER_LEN && h.uiFrameLen <= (uint32_t)(len - off));
        SA_DecryptOneFrame(frame, (int32_t)h.uiFrameLen, key, sizeof key - 1); /* -3: clear */

        /* Mask selection: each record of a kind whose bit is set reaches the callback, and
         * the output slots given a buffer are filled. */
        out.tAbsTime.pvBuf = &when;
        out.tLpr.pvBuf = &lpr;
        lpr.iEntryLimit = USERDATA_LPR_PLATE_LEN; /* the most bytes kept per plate */
        in.iSize = sizeof in;
        in.pFrmHeader = frame; /* the frame, starting with its header */
        in.iFrameLen = (int32_t)h.uiFrameLen;
        /* A stream has one codec, known from its set-up; the sample mixes H.264 and H.265
         * frames, told apart here by the unit header after the start code. */
        in.iEncode = h.uiFrameLen > 37 && frame[37] == 0x01 ? USERDATA_ENCODE_H265
                                                             : USERDATA_ENCODE_H264;
        in.pfnCallback = on_record;
        in.iFragBufLen = sizeof frags;
        in.pFragBuf = &frags;
        in.iTypeMask = (1 << USERDATA_KIND_ABSOLUTE_TIME) | (1 << USERDATA_KIND_LPR);
        rc = SA_GetUserDataInfoEx(&in, sizeof in, &out, sizeof out);
        if (rc == SA_USERDATA_UNUSABLE) {
            /* Mask selection wants a container at the payload's start; type selection
             * (iTypeMask 0) finds an old one within the first 64 bytes, and fills the
             * record of the one kind asked for. */
            in.iTypeMask = 0;
            in.iType = USERDATA_KIND_ABSOLUTE_TIME;
            rc = SA_GetUserDataInfoEx(&in, sizeof in, &when, sizeof when);
        }
        if (rc == SA_USERDATA_FRAGMENT_STORED) { /* the block goes on in a later frame */
            printf("frame %d: fragment stored\n", (int)h.iFrameNo);
            stored++;
        } else {
            EXPECT(rc == 0);
        }
        off += (long)h.uiFrameLen;
    }
    printf("%d times, %d plates, %d fragments stored, %d containers\n", times, plates, stored,
           containers);
    EXPECT(off == len && times == 5 && plates == 5 && stored == 2); /* what the sample holds */
    return 0;
}
