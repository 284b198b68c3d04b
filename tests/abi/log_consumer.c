/* Uses every log call the way C applications write them (the error report ends with an
 * empty message more often than not), built with -Wall -Wextra -Werror. Standard error is
 * sent to a file and the lines are checked.
 *
 * With NBX_FORMAT_PROBE defined the program must NOT compile: the printf check still
 * catches a wrong argument where the header keeps it. */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "nebrix/log.h"

#ifdef NBX_FORMAT_PROBE
void probe(void);
void probe(void) {
    sdk_log_msg("%d", "not a number");
#if defined(__clang__)
    sdk_err_buf_msg_unlock("%d", "not a number");
#endif
}
#endif

#define REPORT(end_call, ...)                                                       \
    do {                                                                            \
        sdk_log_buf_lock();                                                         \
        sdk_log_buf_date();                                                         \
        sdk_log_buf_msg("file: %s, func:%s, line: %d ", __FILE__, __func__, __LINE__); \
        end_call(__VA_ARGS__);                                                      \
    } while (0)

static int failures = 0;

static void expect(int ok, const char* what) {
    if (!ok) {
        fprintf(stdout, "FAILED: %s\n", what);
        ++failures;
    }
}

static int ends_with(const char* text, const char* tail) {
    size_t a = strlen(text), b = strlen(tail);
    return a >= b && strcmp(text + a - b, tail) == 0;
}

/* "..., func:main, line: <digits> \n": the report of an empty message. */
static int ends_with_line_number(const char* text) {
    const char* p = strstr(text, ", func:main, line: ");
    if (!p) return 0;
    p += strlen(", func:main, line: ");
    if (*p < '0' || *p > '9') return 0;
    while (*p >= '0' && *p <= '9') ++p;
    return strcmp(p, " \n") == 0;
}

int main(void) {
    char path[] = "/tmp/nebrix-log-consumer-XXXXXX";
    int fd = mkstemp(path);
    int saved, t = -1, f = -1;
    FILE* in;
    char line[4200];
    char expected[256];
    int n = 0;
    if (fd < 0) return 2;
    saved = dup(STDERR_FILENO);
    dup2(fd, STDERR_FILENO);

    sdk_log_get_level(&t, &f);
    expect(t == 100 && f == 100, "default thresholds");
    sdk_log_set_level(300, 0, 0); /* everything to standard error, nothing to a file */

    errno = ENOENT;
    REPORT(sdk_err_buf_msg_unlock, "");
    expect(errno == ENOENT, "errno kept");
    REPORT(sdk_err_buf_quit_unlock, "");
    REPORT(sdk_log_buf_msg_unlock, "");
    REPORT(sdk_log_buf_quit_unlock, "");
    REPORT(sdk_err_buf_msg_unlock, "open %s: %d", "x", 3);
    sdk_log_msg("msg %d", 1);
    sdk_log_debug("debug %s", "two");
    log_msg(0, "log_msg %u", 3u);
    log_debug(0, "log_debug %ld", 4L);
    errno = ENOENT;
    log_err(0, "log_err %c", '5');

    fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    in = fdopen(fd, "r");
    if (!in) return 2;
    rewind(in);
    while (fgets(line, sizeof line, in)) {
        ++n;
        switch (n) {
        case 1:
        case 3:
        case 4:
            expect(strstr(line, " [ERR] file: ") != NULL, "report tag");
            expect(ends_with_line_number(line),
                   "empty message ends with the line number and a blank");
            break;
        case 2:
            snprintf(expected, sizeof expected, " : %s\n", strerror(ENOENT));
            expect(ends_with(line, expected), "quit adds the errno text");
            break;
        case 5: expect(ends_with(line, " open x: 3\n"), "formatted message"); break;
        case 6: expect(ends_with(line, " [MSG] msg 1\n"), "sdk_log_msg"); break;
        case 7: expect(ends_with(line, " [DBG] debug two\n"), "sdk_log_debug"); break;
        case 8: expect(ends_with(line, " [MSG] log_msg 3\n"), "log_msg"); break;
        case 9: expect(ends_with(line, " [DBG] log_debug 4\n"), "log_debug"); break;
        case 10:
            snprintf(expected, sizeof expected, " log_err 5: %s\n", strerror(ENOENT));
            expect(ends_with(line, expected), "log_err");
            break;
        default: expect(0, "no more lines"); break;
        }
    }
    expect(n == 10, "ten lines");
    fclose(in);
    unlink(path);
    sdk_log_get_level(&t, &f);
    expect(t == 300 && f == 0, "thresholds as set");
    return failures == 0 ? 0 : 1;
}
