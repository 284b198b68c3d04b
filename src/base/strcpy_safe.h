#pragma once

namespace nbx {

// Copies at most size - 1 characters of src into dest and always terminates dest; reads no
// more of src than it copies. Returns 0, or -1 (reported) for a null pointer or a size
// below 1, writing nothing.
int strcpy_safe(char* dest, const char* src, int size);

}  // namespace nbx
