/*
 * Wraps the system's address conversions: calls that take a family number have it translated
 * first, while the two strict parsers fix the family themselves and convert into a local before
 * touching the caller's result.
 */
#include "net/address.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include "base/report.h"
#include "nebrix/os.h"

namespace {

// The IPv6 family number of callers built against the Windows headers.
constexpr int kWindowsInet6 = 23;

// On Linux 23 becomes 10, while 2 (AF_INET) passes through unchanged.
int native_family(int family) { return family == kWindowsInet6 ? AF_INET6 : family; }

}  // namespace

int load_socket_lib() { return 0; }

int api_socket_inet_pton(int family, const char* text, void* addr_out) {
    if (!text || !addr_out) return -1;
    return ::inet_pton(native_family(family), text, addr_out);
}

const char* api_socket_inet_ntop(int family, const void* addr, char* text_out, std::size_t size) {
    if (!addr || !text_out) return nullptr;
    // A buffer too small for the text and its terminator yields null with errno ENOSPC; 46 bytes
    // hold either family.
    return ::inet_ntop(native_family(family), addr, text_out, static_cast<socklen_t>(size));
}

namespace nbx::net {

bool parse_ipv4(const char* text, in_addr* out) {
    in_addr a{};
    if (!text || ::inet_pton(AF_INET, text, &a) != 1) return false;
    *out = a;
    return true;
}

bool parse_ipv6(const char* text, in6_addr* out) {
    in6_addr a{};
    if (!text || ::inet_pton(AF_INET6, text, &a) != 1) return false;
    *out = a;
    return true;
}

}  // namespace nbx::net

extern "C" {

NBX_API int net_os_inet_pton(int family, const char* text, void* addr) {
    if (load_socket_lib() != 0) {
        NBX_REPORT("net_os_inet_pton:load_socket_lib fail, current os not support ipv6!");
        return -1;
    }
    // Null arguments come back from here as -1, without a report.
    return api_socket_inet_pton(family, text, addr);
}

}  // extern "C"
