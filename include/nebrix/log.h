#ifndef NEBRIX_LOG_H
#define NEBRIX_LOG_H

#include "nebrix/export.h"

NBX_BEGIN_DECLS

#define LOG_LEVEL_ERR 100
#define LOG_LEVEL_MSG 200
#define LOG_LEVEL_DBG 300

/* Plain lines: "YYYY-MM-DD hh:mm:ss [MSG] text" (level 200) and "[DBG]" (level 300).
 * log_err writes a level-100 line ending in ": " and the text of errno. */
NBX_API void sdk_log_msg(const char* format, ...) NBX_PRINTF(1, 2);
NBX_API void sdk_log_debug(const char* format, ...) NBX_PRINTF(1, 2);
NBX_API void log_msg(int unused, const char* format, ...) NBX_PRINTF(2, 3);
NBX_API void log_debug(int unused, const char* format, ...) NBX_PRINTF(2, 3);
NBX_API void log_err(int unused, const char* format, ...) NBX_PRINTF(2, 3);

/* The error report, four calls in this order on one thread:
 *   sdk_log_buf_lock();
 *   sdk_log_buf_date();
 *   sdk_log_buf_msg("file: %s, func:%s, line: %d ", __FILE__, __func__, __LINE__);
 *   sdk_err_buf_msg_unlock("what failed");
 * sdk_err_buf_quit_unlock appends ": " and the text of errno to the message. The message
 * may be empty (sdk_err_buf_msg_unlock("")); the line still ends with the line number and
 * a blank, and gcc's -Wall -Werror accepts the empty format there. */
NBX_API void sdk_log_buf_lock(void);
NBX_API int sdk_log_buf_date(void);
NBX_API int sdk_log_buf_msg(const char* format, ...) NBX_PRINTF(1, 2);
NBX_API void sdk_log_buf_msg_unlock(const char* format, ...) NBX_PRINTF_EMPTY_OK(1, 2);
NBX_API void sdk_log_buf_quit_unlock(const char* format, ...) NBX_PRINTF_EMPTY_OK(1, 2);
NBX_API void sdk_err_buf_msg_unlock(const char* format, ...) NBX_PRINTF_EMPTY_OK(1, 2);
NBX_API void sdk_err_buf_quit_unlock(const char* format, ...) NBX_PRINTF_EMPTY_OK(1, 2);

/* Thresholds of the terminal (standard error) and of the log file. A null pointer is
 * skipped. sdk_log_set_level takes the thresholds and the file switch over for good. */
NBX_API void sdk_log_get_level(int* terminal, int* file);
NBX_API void sdk_log_set_level(int terminal, int file, int file_on);

NBX_END_DECLS

#endif
