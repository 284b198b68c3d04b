/* A first look: the library's version, then every frame of a frame file, decrypted.
 * Usage: first_look [FRAMES]   (default: the bundled samples/demo.frames) */
#include <stdio.h>
#include <string.h>

#include <nebrix/stream.h>
#include <nebrix/version.h>

static unsigned char frames[1 << 16];

int main(int argc, char** argv) {
    const unsigned char descriptor[SA_STREAM_DESCRIPTOR_MIN] = {0};
    const unsigned char key[] = "nebrix-demo"; /* the sample's key */
    FILE* f = fopen(argc > 1 ? argv[1] : "samples/demo.frames", "rb");
    long len = f ? (long)fread(frames, 1, sizeof frames, f) : -1, off = 0;
    int count = 0;

    if (f) fclose(f);
    printf("libnebrix %s\n", nebrix_version_string());
    /* Frames lie back to back; a header whose lengths add up gives the frame's length. */
    while (off + SA_FRAME_HEADER_LEN <= len) {
        StreamInfo info = {0};
        FrameHeader h;
        if (SA_GetStreamInfo(descriptor, sizeof descriptor, frames + off, 0, &info, sizeof info) != 0)
            break;
        memcpy(&h, frames + off, sizeof h);
        if (h.uiFrameLen > (uint32_t)(len - off)) break;
        /* 0: decrypted in place; -3: the frame was not encrypted. */
        int rc = SA_DecryptOneFrame(frames + off, (int32_t)h.uiFrameLen, key, sizeof key - 1);
        printf("frame %d: %u bytes%s\n", (int)h.iFrameNo, (unsigned)h.uiFrameLen,
               rc == 0 ? ", decrypted" : "");
        if (rc != 0 && rc != -3) return 1;
        off += (long)h.uiFrameLen;
        count++;
    }
    return count > 0 && off == len ? 0 : 1;
}
