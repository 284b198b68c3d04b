// Text and binary forms of socket addresses.
#pragma once

#include <cstddef>

// 0 once the conversions are available (always, here), -1 otherwise.
int load_socket_lib();
// 1 converted, 0 not a valid text, -1 error. Family 23 is taken as IPv6.
int api_socket_inet_pton(int family, const char* text, void* addr_out);
// The text in text_out, or null.
const char* api_socket_inet_ntop(int family, const void* addr, char* text_out, std::size_t size);
