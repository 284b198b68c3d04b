#ifndef NEBRIX_VERSION_H
#define NEBRIX_VERSION_H

#include "nebrix/export.h"

NBX_BEGIN_DECLS

/* The version of the library that is running (not of the headers a program was built
 * with). Both come from the build's project version, so they always agree. */

/* "major.minor.patch", e.g. "1.0.0"; a static string, never to be freed. */
NBX_API const char* nebrix_version_string(void);
/* major * 10000 + minor * 100 + patch, e.g. 10000 for 1.0.0: compare with >=. */
NBX_API int nebrix_version(void);

NBX_END_DECLS

#endif
