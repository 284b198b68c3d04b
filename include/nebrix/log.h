#ifndef NEBRIX_LOG_H
#define NEBRIX_LOG_H

/**
 * @file nebrix/log.h
 * @brief Log lines and error reports.
 *
 * Lines go to standard error and, when file output is on, to "log_sdk_YYYY-MM-DD_PID" in
 * the working directory. Each destination has a threshold, LOG_LEVEL_ERR by default: a line
 * passes when its level is not above it. An entry named "sdk" in the working directory
 * switches file output on, and "sdk_log_config.ini" there sets the thresholds and the file
 * limits, until sdk_log_set_level() takes the thresholds and the file switch over for
 * good. The library writes its own failures as error reports; every call keeps the
 * caller's errno.
 *
 * Example, thresholds, plain lines, an errno line, an error report and the day's log file
 * (examples/log.c):
 * @include log.c
 */

#include "nebrix/export.h"

NBX_BEGIN_DECLS

#define LOG_LEVEL_ERR 100 /**< errors: error reports and log_err() */
#define LOG_LEVEL_MSG 200 /**< messages: sdk_log_msg() and log_msg() */
#define LOG_LEVEL_DBG 300 /**< debug lines: sdk_log_debug() and log_debug() */

/** Plain lines: "YYYY-MM-DD hh:mm:ss [MSG] text" (level 200) and "[DBG]" (level 300).
 * log_err writes a level-100 line ending in ": " and the text of errno.
 *
 * This one writes a level-200 line ("[MSG] ").
 * @param format a printf format
 * @param ... its arguments */
NBX_API void sdk_log_msg(const char* format, ...) NBX_PRINTF(1, 2);
/** A level-300 line ("[DBG] "), as sdk_log_msg() writes them.
 * @param format a printf format
 * @param ... its arguments */
NBX_API void sdk_log_debug(const char* format, ...) NBX_PRINTF(1, 2);
/** A level-200 line ("[MSG] "), as sdk_log_msg().
 * @param unused not used
 * @param format a printf format
 * @param ... its arguments */
NBX_API void log_msg(int unused, const char* format, ...) NBX_PRINTF(2, 3);
/** A level-300 line ("[DBG] "), as sdk_log_debug().
 * @param unused not used
 * @param format a printf format
 * @param ... its arguments */
NBX_API void log_debug(int unused, const char* format, ...) NBX_PRINTF(2, 3);
/** A level-100 line ending in ": " and the text of errno.
 * @param unused not used
 * @param format a printf format
 * @param ... its arguments */
NBX_API void log_err(int unused, const char* format, ...) NBX_PRINTF(2, 3);

/** The error report, four calls in this order on one thread:
 *
 *     sdk_log_buf_lock();
 *     sdk_log_buf_date();
 *     sdk_log_buf_msg("file: %s, func:%s, line: %d ", __FILE__, __func__, __LINE__);
 *     sdk_err_buf_msg_unlock("what failed");
 *
 * sdk_err_buf_quit_unlock appends ": " and the text of errno to the message. The message
 * may be empty (sdk_err_buf_msg_unlock("")); the line still ends with the line number and
 * a blank, and gcc's -Wall -Werror accepts the empty format there.
 *
 * This call takes the report buffer's lock, which one of the four ending calls
 * (sdk_log_buf_msg_unlock(), sdk_log_buf_quit_unlock(), sdk_err_buf_msg_unlock(),
 * sdk_err_buf_quit_unlock()) releases. */
NBX_API void sdk_log_buf_lock(void);
/** Puts the date, the time and "[ERR] " into the report buffer; the report's file is the
 * one of this date.
 * @return the bytes in the report buffer now */
NBX_API int sdk_log_buf_date(void);
/** Appends text to the report buffer (cut at its end).
 * @param format a printf format
 * @param ... its arguments
 * @return the bytes in the report buffer now */
NBX_API int sdk_log_buf_msg(const char* format, ...) NBX_PRINTF(1, 2);
/** Ends the report with the message, writes it as a level-100 line and releases the lock.
 * @param format a printf format; "" for no message
 * @param ... its arguments */
NBX_API void sdk_log_buf_msg_unlock(const char* format, ...) NBX_PRINTF_EMPTY_OK(1, 2);
/** The same as sdk_log_buf_msg_unlock().
 * @param format a printf format; "" for no message
 * @param ... its arguments */
NBX_API void sdk_log_buf_quit_unlock(const char* format, ...) NBX_PRINTF_EMPTY_OK(1, 2);
/** The same as sdk_log_buf_msg_unlock().
 * @param format a printf format; "" for no message
 * @param ... its arguments */
NBX_API void sdk_err_buf_msg_unlock(const char* format, ...) NBX_PRINTF_EMPTY_OK(1, 2);
/** As sdk_err_buf_msg_unlock(), with ": " and the text of errno after the message.
 * @param format a printf format; "" for no message
 * @param ... its arguments */
NBX_API void sdk_err_buf_quit_unlock(const char* format, ...) NBX_PRINTF_EMPTY_OK(1, 2);

/** Thresholds of the terminal (standard error) and of the log file. A null pointer is
 * skipped. sdk_log_set_level takes the thresholds and the file switch over for good.
 * @param terminal receives the terminal's threshold, or null
 * @param file receives the log file's threshold, or null */
NBX_API void sdk_log_get_level(int* terminal, int* file);
/** Sets both thresholds and the file switch; from then on "sdk_log_config.ini" and an
 * entry named "sdk" no longer change them. A threshold below LOG_LEVEL_ERR lets no line
 * through.
 * @param terminal the terminal's threshold
 * @param file the log file's threshold
 * @param file_on nonzero writes the log file */
NBX_API void sdk_log_set_level(int terminal, int file, int file_on);

NBX_END_DECLS

#endif
