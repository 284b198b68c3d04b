// Text and binary forms of socket addresses.
#pragma once

#include <netinet/in.h>

#include <cstddef>

// 0 once the conversions are available (always, here), -1 otherwise.
int load_socket_lib();
// 1 converted, 0 not a valid text, -1 error. Family 23 is taken as IPv6.
int api_socket_inet_pton(int family, const char* text, void* addr_out);
// The text in text_out, or null.
const char* api_socket_inet_ntop(int family, const void* addr, char* text_out, std::size_t size);

namespace nbx::net {

// Strict parsers of address texts: an IPv4 text is a dotted quad and nothing else ("0",
// "1.2.3" and "127.0.0.1 x" are refused, unlike inet_addr), an IPv6 text is what
// inet_pton takes. A null text is refused. out is written only on success.
bool parse_ipv4(const char* text, in_addr* out);
bool parse_ipv6(const char* text, in6_addr* out);

}  // namespace nbx::net
