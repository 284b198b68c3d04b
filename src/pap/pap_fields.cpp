/*
 * Turns command and path text into heap-owned C strings and checks characters against fixed ASCII
 * ranges, whatever the locale. Splitting fills the caller's slots from the front, and the same
 * release routine serves both its failure path and later owners. The two text checks only read and
 * allocate nothing.
 */
#include "pap/pap_fields.h"

#include <cstdlib>
#include <cstring>

#include "nebrix/pap.h"

namespace nbx::pap {

namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

char* copy_field(std::string_view field) {
    auto* s = static_cast<char*>(std::malloc(field.size() + 1));
    if (!s) return nullptr;
    std::memcpy(s, field.data(), field.size());
    s[field.size()] = '\0';
    return s;
}

}  // namespace

int split_fields(std::string_view text, std::span<char*> out) {
    std::size_t pos = 0;
    while (pos < text.size() && is_space(text[pos])) ++pos;
    std::size_t made = 0;
    for (;;) {
        // "A\t\tB" yields "A", "" and "B", and a trailing tab yields a last empty field. Empty
        // text therefore still makes one field.
        std::size_t end = text.find('\t', pos);
        const bool last = end == std::string_view::npos;
        if (last) end = text.size();
        std::string_view field = text.substr(pos, end - pos);
        // The slot count and length are tested before allocating, so out is never written past its
        // end.
        char* copy = made < out.size() && field.size() <= PAP_FIELD_MAX ? copy_field(field)
                                                                         : nullptr;
        if (!copy) {
            // A text cut short would run or register as something it does not say.
            free_fields(out.first(made));
            return -1;
        }
        out[made++] = copy;
        if (last) return static_cast<int>(made);
        pos = end + 1;
    }
}

void free_fields(std::span<char*> fields) {
    for (char*& f : fields) {
        std::free(f);
        // Nulling makes a second release harmless, since std::free ignores null.
        f = nullptr;
    }
}

bool is_command_word(std::string_view field) {
    if (field.empty() || !is_upper(field[0])) return false;
    for (char c : field.substr(1))
        if (!is_upper(c) && !is_digit(c) && c != '_') return false;
    return true;
}

bool is_path_text(std::string_view path) {
    for (char c : path)
        if (!is_upper(c) && !is_digit(c) && c != '_' && c != '\t' && c != '\n') return false;
    return true;
}

}  // namespace nbx::pap
