/* Decrypts a recording in place: every encrypted frame of a frame file, with the device's
 * text key. Frames lie back to back, each starting with its 32-byte FrameHeader; only the
 * bytes that decryption changes (the header, whose encryption state is cleared, and the 64
 * bytes after it) are written back, one frame at a time.
 *
 * Usage: decrypt_recording FILE KEY
 * Exit status: 0 every frame is clear now; 1 some frames were left encrypted (the key does
 * not decrypt them, or they are damaged), or the file holds bytes that are no frame, which
 * end the walk; 2 a usage or I/O error. A frame that is not decrypted is left as it was. */
#define _XOPEN_SOURCE 700 /* pread, pwrite */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nebrix/log.h>
#include <nebrix/stream.h>

#define SPAN 64 /* the encrypted bytes behind the header */

/* len bytes at off, or fewer at the end of the file; -1 on error. */
static long read_at(int fd, unsigned char* buf, size_t len, off_t off) {
    size_t got = 0;
    while (got < len) {
        ssize_t n = pread(fd, buf + got, len - got, off + (off_t)got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        got += (size_t)n;
    }
    return (long)got;
}

static int write_at(int fd, const unsigned char* buf, size_t len, off_t off) {
    size_t put = 0;
    while (put < len) {
        ssize_t n = pwrite(fd, buf + put, len - put, off + (off_t)put);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        put += (size_t)n;
    }
    return 0;
}

int main(int argc, char** argv) {
    const char* path;
    const unsigned char* key;
    size_t key_len;
    struct stat st;
    off_t off = 0;
    int fd, rc = 0, frames = 0, decrypted = 0, left = 0;

    if (argc != 3) {
        fprintf(stderr, "usage: %s FILE KEY\n", argv[0]);
        return 2;
    }
    path = argv[1];
    key = (const unsigned char*)argv[2];
    key_len = strlen(argv[2]);
    if (key_len < 1 || key_len > 16) {
        fprintf(stderr, "a key is 1 to 16 bytes of text\n");
        return 2;
    }
    /* The library reports each refusal on standard error; this program says what the
     * results mean itself, so the library's terminal and file output are switched off. */
    sdk_log_set_level(0, 0, 0);

    fd = open(path, O_RDWR);
    if (fd < 0 || fstat(fd, &st) != 0) {
        fprintf(stderr, "%s: %s\n", path, strerror(errno));
        return 2;
    }
    while (off < st.st_size) {
        unsigned char head[SA_FRAME_HEADER_LEN + SPAN];
        long n = read_at(fd, head, sizeof head, off);
        FrameHeader h;
        int32_t result;

        if (n < 0) {
            fprintf(stderr, "%s: %s\n", path, strerror(errno));
            rc = 2;
            break;
        }
        memcpy(&h, head, n >= SA_FRAME_HEADER_LEN ? sizeof h : 0);
        if (n < SA_FRAME_HEADER_LEN || h.uiFrameLen < SA_FRAME_HEADER_LEN ||
            h.uiFrameLen > (uint64_t)(st.st_size - off)) {
            fprintf(stderr, "%s: offset %lld: no frame header; the rest is left as it is\n",
                    path, (long long)off);
            rc = 1;
            break;
        }
        frames++;
        if ((h.usFlags & 3) == 2) { /* encrypted */
            /* Only the header and the span are handed over: the library reads no more. */
            int32_t len = h.uiFrameLen < sizeof head ? (int32_t)h.uiFrameLen : (int32_t)sizeof head;
            result = SA_DecryptOneFrame(head, len, key, (int32_t)key_len);
            if (result == 0) {
                if (write_at(fd, head, (size_t)len, off) != 0) {
                    fprintf(stderr, "%s: offset %lld: %s\n", path, (long long)off,
                            strerror(errno));
                    rc = 2;
                    break;
                }
                printf("frame %d at offset %lld: decrypted\n", (int)h.iFrameNo, (long long)off);
                decrypted++;
            } else {
                /* -4: the span does not decrypt to a start code (wrong key, or damaged);
                 * -104: a frame too short for its span; -102: a header that does not add
                 * up. The library changed nothing. */
                printf("frame %d at offset %lld: left encrypted (%s)\n", (int)h.iFrameNo,
                       (long long)off, result == -4 ? "the key does not decrypt it"
                                                    : "not a frame that can be decrypted");
                left++;
                rc = 1;
            }
        }
        off += (off_t)h.uiFrameLen;
    }
    /* Written through to the disk before the result is told. */
    if (fsync(fd) != 0 || close(fd) != 0) {
        fprintf(stderr, "%s: %s\n", path, strerror(errno));
        return 2;
    }
    printf("%s: %d frames, %d decrypted, %d left encrypted\n", path, frames, decrypted, left);
    return rc;
}
