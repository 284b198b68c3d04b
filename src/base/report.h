// One-line error reports: NBX_REPORT("cond") writes the four-call report naming the source
// file, function and line. NBX_REPORT_IN names another function than the enclosing one: a
// helper reports under the name of the entry point it works for, as integrators know it.
#pragma once

#include "nebrix/log.h"

#define NBX_REPORT_IN(function, ...)                                                     \
    do {                                                                                 \
        sdk_log_buf_lock();                                                              \
        sdk_log_buf_date();                                                              \
        sdk_log_buf_msg("file: %s, func:%s, line: %d ", __FILE__, function, __LINE__);   \
        sdk_err_buf_msg_unlock(__VA_ARGS__);                                             \
    } while (0)

#define NBX_REPORT(...) NBX_REPORT_IN(__func__, __VA_ARGS__)

// As NBX_REPORT, with ": " and the text of errno (as it was before the report) after the
// message: the report of a failed system call.
#define NBX_REPORT_ERRNO_IN(function, ...)                                               \
    do {                                                                                 \
        int nbx_saved_errno_ = errno;                                                    \
        sdk_log_buf_lock();                                                              \
        sdk_log_buf_date();                                                              \
        sdk_log_buf_msg("file: %s, func:%s, line: %d ", __FILE__, function, __LINE__);   \
        errno = nbx_saved_errno_;                                                        \
        sdk_err_buf_quit_unlock(__VA_ARGS__);                                            \
    } while (0)

#define NBX_REPORT_ERRNO(...) NBX_REPORT_ERRNO_IN(__func__, __VA_ARGS__)
