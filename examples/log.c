/* Logging: thresholds, plain lines, an errno line, an error report and the day's log file. */
#define _POSIX_C_SOURCE 200112L /* getpid */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <nebrix/log.h>

/* Ends the program with 1 when a result is not the one expected. */
#define EXPECT(c) \
    do { if (!(c)) { fprintf(stderr, "failed: %s\n", #c); return 1; } } while (0)

int main(void) {
    int terminal = 0, file = 0, messages = 0, debug = 0, errors = 0, reports = 0;
    char name[64], line[4096];
    time_t now = time(NULL);
    FILE* f;

    /* Standard error takes every level (300), the file errors and messages (200). From now
     * on the thresholds are the program's: sdk_log_config.ini and an entry named "sdk" in
     * the working directory no longer change them. */
    sdk_log_set_level(LOG_LEVEL_DBG, LOG_LEVEL_MSG, 1);
    sdk_log_get_level(&terminal, &file);
    EXPECT(terminal == LOG_LEVEL_DBG && file == LOG_LEVEL_MSG);

    sdk_log_msg("connected to %s", "127.0.0.1"); /* "[MSG] ": both destinations */
    sdk_log_debug("%d bytes waiting", 42);       /* "[DBG] ": standard error only */
    errno = ENOENT;
    log_err(0, "open %s", "camera.cfg"); /* level 100, ends with ": " and the text of errno */

    /* The error report: four calls in this order, on one thread. */
    sdk_log_buf_lock();
    sdk_log_buf_date();
    sdk_log_buf_msg("file: %s, func:%s, line: %d ", __FILE__, __func__, __LINE__);
    sdk_err_buf_msg_unlock("no answer from %s", "camera 7");

    /* The file, log_sdk_YYYY-MM-DD_PID in the working directory, is flushed line by line. */
    strftime(name, sizeof name, "log_sdk_%Y-%m-%d", localtime(&now));
    sprintf(name + strlen(name), "_%d", (int)getpid());
    EXPECT((f = fopen(name, "r")) != NULL);
    while (fgets(line, sizeof line, f)) {
        messages += strstr(line, "[MSG] connected to 127.0.0.1") != NULL;
        debug += strstr(line, "[DBG]") != NULL;
        errors += strstr(line, "open camera.cfg: ") != NULL;
        reports += strstr(line, "[ERR] file: ") && strstr(line, "no answer from camera 7");
    }
    fclose(f);
    printf("%s: %d message, %d debug, %d errno and %d report line(s)\n", name, messages, debug,
           errors, reports);
    EXPECT(messages == 1 && debug == 0 && errors == 1 && reports == 1);
    return 0;
}
