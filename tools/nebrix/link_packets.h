// How `nebrix link` names addresses and shows the packets that reach it: a head line and
// hexdump -C lines, or one JSON object per packet.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "messages.h"

namespace nebrix_tool::link_tool {

inline constexpr int kHead = 20;  // LINK_CMD_HEAD and LINK_DATA_HEAD

enum class Family { v4, v6 };

// The family of an IPv4 or IPv6 address text; false for anything else.
bool family_of(const std::string& text, Family* f);

const char* kind_name(int32_t kind);
std::string packet_text(int conn, int32_t kind, const uint8_t* p, int32_t len);
std::string packet_json(int conn, int32_t kind, const uint8_t* p, int32_t len);
// Writes to standard output at once.
void emit(const std::string& text);

}  // namespace nebrix_tool::link_tool
