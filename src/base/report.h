// One-line error reports: NBX_REPORT("cond") writes the four-call report naming the source
// file, function and line; NBX_REPORT_ERRNO adds ": " and the text of errno.
#pragma once

#include "nebrix/log.h"

#define NBX_REPORT(...)                                                                  \
    do {                                                                                 \
        sdk_log_buf_lock();                                                              \
        sdk_log_buf_date();                                                              \
        sdk_log_buf_msg("file: %s, func:%s, line: %d ", __FILE__, __func__, __LINE__);   \
        sdk_err_buf_msg_unlock(__VA_ARGS__);                                             \
    } while (0)

#define NBX_REPORT_ERRNO(...)                                                            \
    do {                                                                                 \
        int nbx_saved_errno_ = errno;                                                    \
        sdk_log_buf_lock();                                                              \
        sdk_log_buf_date();                                                              \
        sdk_log_buf_msg("file: %s, func:%s, line: %d ", __FILE__, __func__, __LINE__);   \
        errno = nbx_saved_errno_;                                                        \
        sdk_err_buf_quit_unlock(__VA_ARGS__);                                            \
    } while (0)
