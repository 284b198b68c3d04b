// Cutting command and path texts into tab-separated fields.
#pragma once

#include <span>
#include <string_view>

namespace nbx::pap {

// Splits text into owned, terminated copies (free them with std::free), at most out.size().
// Leading white space is skipped; tabs alone separate fields, so spaces stay inside them and
// two adjacent tabs give an empty field. Stops early, keeping the fields made so far, at the
// limit, at a field longer than PAP_FIELD_MAX characters (dropped with the rest), or when a
// copy cannot be allocated. Returns the number of fields made.
int split_fields(std::string_view text, std::span<char*> out);

// Frees the fields and nulls their slots.
void free_fields(std::span<char*> fields);

// An upper-case letter followed by any number of upper-case letters, digits and '_'.
bool is_command_word(std::string_view field);

// Only characters that may appear in a registration path: A-Z, 0-9, '_', tab, line feed.
bool is_path_text(std::string_view path);

}  // namespace nbx::pap
