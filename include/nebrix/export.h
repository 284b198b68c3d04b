#ifndef NEBRIX_EXPORT_H
#define NEBRIX_EXPORT_H

#if defined(__GNUC__) || defined(__clang__)
#define NBX_API __attribute__((visibility("default")))
#define NBX_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define NBX_API
#define NBX_PRINTF(fmt, args)
#endif

/* For calls whose normal use includes an empty format (the message that ends an error
 * report is often ""). gcc has no form of the printf check that accepts "" without a
 * -Wformat-zero-length warning, which -Wall turns on; clang has no such warning. So the
 * check is kept with clang and left out with gcc. */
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
