#include "nebrix/version.h"

#include "nebrix_version.h"

// The packed number keeps two decimal digits for the minor and patch parts.
static_assert(NBX_VERSION_MINOR >= 0 && NBX_VERSION_MINOR < 100);
static_assert(NBX_VERSION_PATCH >= 0 && NBX_VERSION_PATCH < 100);

extern "C" {

NBX_API const char* nebrix_version_string(void) { return NBX_VERSION_STRING; }

NBX_API int nebrix_version(void) {
    return NBX_VERSION_MAJOR * 10000 + NBX_VERSION_MINOR * 100 + NBX_VERSION_PATCH;
}

}  // extern "C"
