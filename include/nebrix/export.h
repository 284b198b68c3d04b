#ifndef NEBRIX_EXPORT_H
#define NEBRIX_EXPORT_H

#if defined(__GNUC__) || defined(__clang__)
#define NBX_API __attribute__((visibility("default")))
#define NBX_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define NBX_API
#define NBX_PRINTF(fmt, args)
#endif

#ifdef __cplusplus
#define NBX_BEGIN_DECLS extern "C" {
#define NBX_END_DECLS }
#else
#define NBX_BEGIN_DECLS
#define NBX_END_DECLS
#endif

#endif
