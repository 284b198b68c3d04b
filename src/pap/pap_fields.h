// Cutting command and path texts into tab-separated fields.
#pragma once

#include <span>
#include <string_view>

namespace nbx::pap {

// Splits text into owned, terminated copies (free them with std::free) and returns their
// number, at least 1. Leading white space is skipped; tabs alone separate fields, so spaces
// stay inside them and two adjacent tabs give an empty field. The whole text is refused with
// -1 (copies made are freed, their slots nulled) when it has more fields than out holds,
// when a field is longer than PAP_FIELD_MAX characters, or when a copy cannot be allocated.
int split_fields(std::string_view text, std::span<char*> out);

// Frees the fields and nulls their slots.
void free_fields(std::span<char*> fields);

// An upper-case letter followed by any number of upper-case letters, digits and '_'.
bool is_command_word(std::string_view field);

// Only characters that may appear in a registration path: A-Z, 0-9, '_', tab, line feed.
bool is_path_text(std::string_view path);

}  // namespace nbx::pap
