#ifndef NEBRIX_PAP_H
#define NEBRIX_PAP_H

/**
 * @file nebrix/pap.h
 * @brief The text command dispatcher.
 *
 * The command dispatcher. A command is one line of tab-separated fields: a path of upper-case
 * command words (A-Z, then A-Z, 0-9 or '_'), then parameters. Paths are registered with an
 * analyse callback and an opaque deal value; a run finds the deepest registered path the
 * command starts with and calls that node's analyse callback. A package holds several
 * commands, each ended by three line feeds. The dispatcher never logs; every failure is -1.
 *
 * Example, tab-separated commands, each run by the deepest registered path (examples/pap.c):
 * @include pap.c
 */

#include <stdint.h>

#include "nebrix/export.h"

NBX_BEGIN_DECLS


#define PAP_FIELD_MAX 256       /**< characters in one field */
#define PAP_PATH_MAX 16         /**< fields of a registration path, path words of a command */
#define PAP_CMD_FIELD_MAX 376   /**< fields of a command */
#define PAP_PARAM_MAX 360       /**< parameters of a command */
#define PAP_PACKAGE_MAX 1999    /**< bytes of a package */
#define PAP_SPECIAL_MAX 32      /**< special words of a context */

/** A dispatcher context: the tree of registered paths and the runs on it. */
typedef struct pap_ctx pap_ctx;

/** Handed to an analyse callback; valid only during the call. words[0..word_num-1] are the
 * matched path, words[word_num..word_num+param_num-1] the parameters. A callback may run
 * another command on the same context: its own words stay as they are until it returns. */
typedef struct pap_cmd_arg {
    int32_t reserved; /**< always 0 */
    char** words;     /**< the path words, then the parameters, each terminated */
    int32_t word_num;  /**< path words the matched node's path has */
    int32_t param_num; /**< parameters after them */
    uint64_t cbk_deal;      /**< the deal value registered with the matched node */
    uint64_t cbk_get_param; /**< the value given to pap_regist_cbk_get_param() */
    uint64_t user_arg;      /**< the value given to the run */
} pap_cmd_arg;

/** Returns the run's result; 0 means success.
 * @param arg the matched command; valid only during the call
 * @return the run's result */
typedef int32_t (*pap_cbk_analyze)(pap_cmd_arg* arg);

/** Makes an empty context.
 * @return the context, or null when no memory was left */
NBX_API pap_ctx* pap_init(void);
/** Frees the tree, the current command and the context. Returns -1 in every case.
 * @param ctx the context, or null
 * @return -1 */
NBX_API int pap_uninit(pap_ctx* ctx);

/** path: command words separated by tabs (only A-Z, 0-9, '_', tab and line feed), at most
 * PAP_PATH_MAX of them, each at most PAP_FIELD_MAX characters; a longer path is refused
 * whole. Missing nodes are created, each carrying the callback and value, so an intermediate
 * node answers like the full path; on an existing path a non-null callback or non-zero value
 * replaces the node's own. The _spe forms also make the last word special when they create
 * its node: a special word ends a command's path, so the fields after it are parameters.
 * They refuse a last word longer than 31 characters. 0, or -1 with nothing registered.
 *
 * This one registers the analyse callback of a path.
 * @param ctx the context
 * @param path the command words, tab-separated
 * @param callback the analyse callback
 * @return 0, or -1 with nothing registered */
NBX_API int pap_regist_cbk_cmd_analyze(pap_ctx* ctx, const char* path, pap_cbk_analyze callback);
/** As pap_regist_cbk_cmd_analyze(), making the last word special.
 * @param ctx the context
 * @param path the command words, tab-separated
 * @param callback the analyse callback
 * @return 0, or -1 with nothing registered */
NBX_API int pap_regist_cbk_cmd_analyze_spe(pap_ctx* ctx, const char* path,
                                           pap_cbk_analyze callback);
/** As pap_regist_cbk_cmd_analyze(), for the deal value handed to the callback as cbk_deal.
 * @param ctx the context
 * @param path the command words, tab-separated
 * @param value the deal value
 * @return 0, or -1 with nothing registered */
NBX_API int pap_regist_cbk_cmd_deal(pap_ctx* ctx, const char* path, uint64_t value);
/** As pap_regist_cbk_cmd_deal(), making the last word special.
 * @param ctx the context
 * @param path the command words, tab-separated
 * @param value the deal value
 * @return 0, or -1 with nothing registered */
NBX_API int pap_regist_cbk_cmd_deal_spe(pap_ctx* ctx, const char* path, uint64_t value);
/** Handed to every analyse callback as cbk_get_param. Returns 0, also for a null context.
 * @param ctx the context
 * @param value the value
 * @return 0 */
NBX_API int pap_regist_cbk_get_param(pap_ctx* ctx, uint64_t value);

/** Runs one command (a terminated string; len is not used). Returns the callback's result,
 * or -1 when no callback was called. A command of more than PAP_CMD_FIELD_MAX fields, or
 * with a field longer than PAP_FIELD_MAX characters, is refused whole (-1, nothing called).
 * Runs on one context are serialised. Registration takes no lock: register before running,
 * or serialise both yourself.
 * @param ctx the context
 * @param text the command, terminated
 * @param len not used
 * @param user_arg handed to the callback as user_arg
 * @return the callback's result, or -1 when none was called */
NBX_API int pap_run_cmd(pap_ctx* ctx, const char* text, int len, uint64_t user_arg);
/** Runs every command of a package of len bytes (0 to 1999). A command starts at the first
 * "INNER" of the text left, else "USER", else "CMD", else "PARASET", else where the text left
 * starts, and ends at the next "\n\n\n". Returns the last command's result, or -1 when none
 * ran.
 * @param ctx the context
 * @param data the package
 * @param len its length in bytes, 0 to PAP_PACKAGE_MAX
 * @param user_arg handed to each callback as user_arg
 * @return the last command's result, or -1 when none ran */
NBX_API int pap_run_cmd_package(pap_ctx* ctx, const char* data, int len, uint64_t user_arg);

NBX_END_DECLS

#endif
