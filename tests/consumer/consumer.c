/*
 * Exercises an installed nebrix package from outside, using only its public header and the linked
 * library. Each stage has its own exit code: 1 for the mutex, 2 for the version, 3 for the key
 * map, 0 when all pass.
 */
#include <nebrix/nebrix.h>
#include <stdio.h>
#include <string.h>

/* The version the package was found with (CMake config or pkg-config); the library that
 * runs must say the same. */
#ifndef NEBRIX_EXPECTED_VERSION
#error "NEBRIX_EXPECTED_VERSION must name the version of the installed package"
#endif

static int version_matches(const char* expected) {
    int major = 0, minor = 0, patch = 0;
    if (strcmp(nebrix_version_string(), expected) != 0) return 0;
    if (sscanf(expected, "%d.%d.%d", &major, &minor, &patch) != 3) return 0;
    /* The numeric form packs the three parts into one int: "1.2.3" must give 10203. */
    return nebrix_version() == major * 10000 + minor * 100 + patch;
}

int main(void) {
    sdk_mutex m;
    function_map* keys;
    if (sdk_mutex_init(&m, 0) != 1 || sdk_mutex_lock(&m) != 1 || sdk_mutex_unlock(&m) != 1)
        return 1;
    sdk_mutex_destroy(&m);
    if (!version_matches(NEBRIX_EXPECTED_VERSION)) {
        fprintf(stderr, "library %s (%d), package %s\n", nebrix_version_string(),
                nebrix_version(), NEBRIX_EXPECTED_VERSION);
        return 2;
    }
    keys = function_map_create(MAP_TYPE_KEY);
    /* Destroying a key map answers -1 even when it succeeds, so -1 is the pass here. The address
       of m is just a non-null value to bind. */
    if (!keys || function_map_bind_key(keys, "PLAY", (void*)&m) != 0 ||
        !function_map_get_key_map(keys, "PLAY") || function_map_destroy(keys) != -1)
        return 3;
    printf("consumer ok (nebrix %s)\n", nebrix_version_string());
    return 0;
}
