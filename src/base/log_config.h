// "sdk_log_config.ini" and the periodic log housekeeping (reload, rotation, free space).
#pragma once

namespace nbx::log {

inline constexpr const char* kConfigFile = "sdk_log_config.ini";
inline constexpr int kIniValueSize = 256;

// Copies the value of key in the first [section] of path into out (kIniValueSize bytes,
// zeroed by the caller). -1 for a null argument, else 0, found or not.
int ini_read_string(const char* section, const char* key, char* out, const char* path);
// The value read as strtol base 10, or def when the key is missing or empty.
int ini_read_int(const char* section, const char* key, int def, const char* path);

void log_load_config();
// As log_load_config, from another file than the one in the working directory.
void log_load_config_from(const char* path);
void log_check_size();
void log_check_disk();
void log_check_proc(void* unused);

// Largest age limit the seconds setting holds; larger "SavaTime" values are capped to it.
inline constexpr int kMaxSaveDays = 24855;

}  // namespace nbx::log
