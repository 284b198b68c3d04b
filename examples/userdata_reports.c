/* User data as one list per frame: every report of the query written into the caller's buffer
 * instead of a callback (what a binding of another language wants: one call per frame).
 * Usage: userdata_reports [FRAMES]   (default: the bundled samples/demo.frames) */
#include <stdio.h>
#include <string.h>

#include <nebrix/stream.h>
#include <nebrix/userdata.h>

/* Ends the program with 1 when a result is not the one expected. */
#define EXPECT(c) \
    do { if (!(c)) { fprintf(stderr, "failed: %s\n", #c); return 1; } } while (0)

static unsigned char frames[1 << 16];
static UserDataFragBuf frags; /* one per stream, kept across its frames; zeroed at first */
static UserDataRegionList regions; /* outputs: the caller owns them and zeroes them per frame */
static UserDataAbsTime when;
static UserDataLprInfo lpr;
static uint64_t list[1024]; /* 8 KiB; entries start at multiples of USERDATA_REPORT_ALIGN */

int main(int argc, char** argv) {
    const unsigned char key[] = "nebrix-demo";
    FILE* f = fopen(argc > 1 ? argv[1] : "samples/demo.frames", "rb");
    long len = f ? (long)fread(frames, 1, sizeof frames, f) : 0, off = 0;
    int entries = 0, plates = 0, stored = 0;

    if (f) fclose(f);
    while (off + SA_FRAME_HEADER_LEN <= len) {
        unsigned char* frame = frames + off;
        UserDataInParam in = {0};
        UserDataOutTable out = {0};
        FrameHeader h;
        int32_t used = 0, need = 0, at, rc;

        memcpy(&h, frame, sizeof h);
        EXPECT(h.uiFrameLen >= SA_FRAME_HEADER_LEN && h.uiFrameLen <= (uint32_t)(len - off));
        SA_DecryptOneFrame(frame, (int32_t)h.uiFrameLen, key, sizeof key - 1); /* -3: clear */
        memset(&regions, 0, sizeof regions);
        memset(&when, 0, sizeof when);
        out.tRegionList.pvBuf = &regions;
        out.tRegionList.iLen = sizeof regions;
        out.tAbsTime.pvBuf = &when;
        out.tLpr.pvBuf = &lpr;
        lpr.iEntryLimit = USERDATA_LPR_PLATE_LEN;
        in.iSize = sizeof in;
        in.pFrmHeader = frame;
        in.iFrameLen = (int32_t)h.uiFrameLen;
        in.iEncode = h.uiFrameLen > 37 && frame[37] == 0x01 ? USERDATA_ENCODE_H265
                                                             : USERDATA_ENCODE_H264;
        in.iFragBufLen = sizeof frags;
        in.pFragBuf = &frags;
        in.iTypeMask = 0x7FFFFFFF; /* every kind that has a bit */
        rc = SA_GetUserDataReports(&in, sizeof in, &out, sizeof out, list, sizeof list, &used,
                                   &need);
        EXPECT(need == used); /* a shorter list would hold the entries up to `used` */
        if (rc == SA_USERDATA_FRAGMENT_STORED) stored++;
        for (at = 0; at < used;) {
            UserDataReport r;
            const unsigned char* data = (const unsigned char*)list + at + sizeof r;
            memcpy(&r, (const unsigned char*)list + at, sizeof r);
            if (r.iFlags & USERDATA_REPORT_STORED) /* regions stored without a report */
                printf("frame %d: %d scaled regions\n", (int)h.iFrameNo,
                       (int)(r.iDataLen / sizeof(UserDataRegion)));
            else if (r.iType == USERDATA_KIND_LPR) /* one entry per plate */
                printf("frame %d: plate \"%.*s\"%s\n", (int)h.iFrameNo, (int)r.iDataLen,
                       (const char*)data,
                       r.iFlags & USERDATA_REPORT_CONTINUED ? " (same record)" : "");
            plates += r.iType == USERDATA_KIND_LPR;
            entries++;
            at += r.iNext;
        }
        off += (long)h.uiFrameLen;
    }
    printf("%d entries, %d plates, %d fragments stored\n", entries, plates, stored);
    EXPECT(off == len && plates == 5 && stored == 2); /* what the sample holds */
    return 0;
}
