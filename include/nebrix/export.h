#ifndef NEBRIX_EXPORT_H
#define NEBRIX_EXPORT_H

/**
 * @file nebrix/export.h
 * @brief The macros every public header uses: export, printf checks, C linkage.
 *
 * Included by each family's header; programs do not need it themselves.
 *
 * @def NBX_API
 * Marks a function the library exports (everything else stays hidden).
 * @def NBX_PRINTF
 * Has gcc and clang check a printf-style call: fmt is the format's parameter number, args
 * that of the first argument.
 * @def NBX_PRINTF_EMPTY_OK
 * For calls whose normal use includes an empty format (the message that ends an error
 * report is often ""). gcc has no form of the printf check that accepts "" without a
 * -Wformat-zero-length warning, which -Wall turns on; clang has no such warning. So the
 * check is kept with clang and left out with gcc.
 * @def NBX_BEGIN_DECLS
 * Opens C linkage for the declarations that follow, in C++ only.
 * @def NBX_END_DECLS
 * Closes what NBX_BEGIN_DECLS opened.
 */

#if defined(__GNUC__) || defined(__clang__)
#define NBX_API __attribute__((visibility("default")))
#define NBX_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define NBX_API
#define NBX_PRINTF(fmt, args)
#endif

#if defined(__clang__)
#define NBX_PRINTF_EMPTY_OK(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define NBX_PRINTF_EMPTY_OK(fmt, args)
#endif

#ifdef __cplusplus
#define NBX_BEGIN_DECLS extern "C" {
#define NBX_END_DECLS }
#else
#define NBX_BEGIN_DECLS
#define NBX_END_DECLS
#endif

#endif
