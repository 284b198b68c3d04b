/* Stream analysis: frame headers, in-place decryption and the I-frame index.
 * Usage: stream [FRAMES [INDEX]]   (default: the bundled samples/demo.frames and demo.index) */
#include <stdio.h>
#include <string.h>

#include <nebrix/stream.h>

/* Ends the program with 1 when a result is not the one expected. */
#define EXPECT(c) \
    do { if (!(c)) { fprintf(stderr, "failed: %s\n", #c); return 1; } } while (0)

static unsigned char frames[1 << 16], index_file[1 << 12];

static long read_file(const char* path, unsigned char* buf, long size) {
    FILE* f = fopen(path, "rb");
    long n = f ? (long)fread(buf, 1, (size_t)size, f) : -1;
    if (f) fclose(f);
    return n;
}

int main(int argc, char** argv) {
    /* The stream's descriptor as the device sends it (at least 88 bytes): only its first
     * three 16-bit words are read. */
    const unsigned char descriptor[SA_STREAM_DESCRIPTOR_MIN] = {1, 0, 2, 0, 3, 0};
    const unsigned char key[] = "nebrix-demo"; /* the sample's key */
    long len = read_file(argc > 1 ? argv[1] : "samples/demo.frames", frames, sizeof frames);
    long off = 0;
    int count = 0, decrypted = 0;
    int32_t index_len, fi_len;
    TIFrameInfo fi = {0};

    /* The frames lie back to back, each one starting with its 32-byte FrameHeader. */
    while (off + SA_FRAME_HEADER_LEN <= len) {
        unsigned char* frame = frames + off;
        StreamInfo info = {0};
        FrameHeader h;
        int encrypted;

        /* 0 only when the header's lengths add up: then uiFrameLen can be trusted. */
        EXPECT(SA_GetStreamInfo(descriptor, sizeof descriptor, frame, 0, &info, sizeof info) == 0);
        EXPECT(info.iDescWord0 == 1 && info.iDescWord1 == 2 && info.iDescWord2 == 3);
        memcpy(&h, frame, sizeof h); /* little-endian, as this machine */
        EXPECT(h.uiFrameLen <= (uint32_t)(len - off));

        /* An encrypted frame (usFlags & 3 == 2) is decrypted in place and marked clear. A
         * wrong key (-4, also written to the log), a clear frame (-3) and every other
         * failure change nothing. */
        encrypted = (h.usFlags & 3) == 2;
        if (encrypted)
            EXPECT(SA_DecryptOneFrame(frame, (int32_t)h.uiFrameLen,
                                      (const unsigned char*)"wrong", 5) == -4);
        EXPECT(SA_DecryptOneFrame(frame, (int32_t)h.uiFrameLen, key, sizeof key - 1) ==
               (encrypted ? 0 : -3));
        memcpy(&h, frame, sizeof h);
        EXPECT((h.usFlags & 3) != 2);
        decrypted += encrypted;

        printf("frame %d: %u bytes, attr %d, param %d%s\n", (int)h.iFrameNo,
               (unsigned)h.uiFrameLen, (int)info.iFrameAttr, (int)info.iFrameParam,
               encrypted ? ", decrypted" : "");
        off += (long)h.uiFrameLen;
        count++;
    }
    EXPECT(count > 0 && off == len && decrypted > 0);
    printf("%d frames, %d decrypted\n", count, decrypted);

    /* The I-frame index: sign type 100 + k counts the items that carry sign type k (1 to 5;
     * 0: every item); k itself, with iIndex n, fetches the n-th of them and the number of
     * breaks in the order values up to it. */
    index_len = (int32_t)read_file(argc > 2 ? argv[2] : "samples/demo.index", index_file,
                                   sizeof index_file);
    fi_len = sizeof fi;
    EXPECT(SA_GetIFrameInfo(SA_IFRAME_COUNT_MODE + 3, index_file, index_len, &fi, &fi_len) == 0);
    EXPECT(fi.iCount == 3);
    fi.iIndex = 2;
    EXPECT(SA_GetIFrameInfo(3, index_file, index_len, &fi, &fi_len) == 0);
    EXPECT(fi.stItem.iItemData == 102 && fi.iBreakCount == 1);
    printf("index: %d items carry sign 3; the 2nd: data %d, order %d, %d break(s) up to it\n",
           (int)fi.iCount, (int)fi.stItem.iItemData, (int)fi.stItem.iOrderValue,
           (int)fi.iBreakCount);
    return 0;
}
