/*
 * Bounded string copy; truncation is silent and still returns 0.
 */
#include "base/strcpy_safe.h"

#include <cstring>

#include "base/report.h"

namespace nbx {

int strcpy_safe(char* dest, const char* src, int size) {
    if (nullptr == dest || nullptr == src) {
        NBX_REPORT("[strcpy_safe] NULL == _cDest || NULL == _cSrc");
        return -1;
    }
    if (size < 1) {
        NBX_REPORT("[strcpy_safe] size < 1");
        return -1;
    }
    // Room for the terminator is set aside first: size 4 turns "abcdef" into "abc", size 1 into
    // "".
    const std::size_t n = strnlen(src, static_cast<std::size_t>(size) - 1);
    std::memcpy(dest, src, n);
    dest[n] = '\0';
    return 0;
}

}  // namespace nbx
