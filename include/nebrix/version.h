#ifndef NEBRIX_VERSION_H
#define NEBRIX_VERSION_H

/**
 * @file nebrix/version.h
 * @brief The version of the running library.
 *
 * The version of the library that is running (not of the headers a program was built
 * with). Both come from the build's project version, so they always agree. Functions added
 * since 1.0 carry the symbol version of the release that added them: NEBRIX_1.1 (this
 * version query, TLS, the net link), NEBRIX_1.2 (the link's queue accounts, the report list,
 * the TLS handshake deadline, TCP liveness and reasons).
 *
 * Example, a program that needs at least 1.1:
 * @code
 * #include <stdio.h>
 * #include <nebrix/version.h>
 *
 * int main(void) {
 *     if (nebrix_version() < 10100) {
 *         fprintf(stderr, "libnebrix %s is too old\n", nebrix_version_string());
 *         return 1;
 *     }
 *     printf("libnebrix %s\n", nebrix_version_string());
 *     return 0;
 * }
 * @endcode
 */

#include "nebrix/export.h"

NBX_BEGIN_DECLS

/** "major.minor.patch", e.g. "1.2.0"; a static string, never to be freed.
 * @return the running library's version text */
NBX_API const char* nebrix_version_string(void);
/** major * 10000 + minor * 100 + patch, e.g. 10200 for 1.2.0: compare with >=.
 * @return the running library's version number */
NBX_API int nebrix_version(void);

NBX_END_DECLS

#endif
