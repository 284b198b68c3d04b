// The dispatcher's message set and the socket event codes it carries. These are the codes
// the Win32 socket layer used, kept so that event numbers in logs and callbacks stay the
// ones integrators know.
#pragma once

#include <cstdint>

namespace nbx::net {

inline constexpr unsigned FD_READ = 1;
inline constexpr unsigned FD_WRITE = 2;
inline constexpr unsigned FD_ACCEPT = 8;
inline constexpr unsigned FD_CONNECT = 16;
inline constexpr unsigned FD_CLOSE = 32;
// Not a Win32 code: a deadline set with os_set_deadline passed.
inline constexpr unsigned FD_TIMEOUT = 0x4000;

// Registration masks of the socket kinds.
inline constexpr unsigned kListenMask = FD_READ | FD_WRITE | FD_ACCEPT | FD_CLOSE;    // 43
inline constexpr unsigned kClientMask = FD_READ | FD_WRITE | FD_CONNECT | FD_CLOSE;   // 51
inline constexpr unsigned kUdpMask = FD_READ | FD_WRITE;                              // 3

enum class MsgKind : std::uint8_t { tick, socket, close_socket, quit };

struct Message {
    MsgKind kind;
    int fd;
    // Socket events: low 16 bits the event code, high 16 bits the socket error (0 for none).
    std::uint32_t lparam;
};

inline constexpr std::uint32_t make_lparam(unsigned event, unsigned error) {
    return (error << 16) | (event & 0xFFFFu);
}
inline constexpr unsigned lparam_event(std::uint32_t lparam) { return lparam & 0xFFFFu; }
inline constexpr unsigned lparam_error(std::uint32_t lparam) { return lparam >> 16; }

}  // namespace nbx::net
