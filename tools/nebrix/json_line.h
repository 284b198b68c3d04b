// One JSON line written as it is produced, without a document in between: the listings
// that write a line per frame spend most of their time building and freeing documents.
// The text is byte for byte what nlohmann's dump(-1, ' ', false, replace) gives for the
// same values: strings of plain printable ASCII are written as they are, any other string
// (escapes, UTF-8, invalid bytes) and every floating-point number go through nlohmann.
#pragma once

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

namespace nebrix_tool {

class JsonLine {
public:
    void begin_object() {
        s_ += '{';
        first_ = true;
    }
    void end_object() {
        s_ += '}';
        first_ = false;
    }
    void begin_array() {
        s_ += '[';
        first_ = true;
    }
    void end_array() {
        s_ += ']';
        first_ = false;
    }
    // A member's name; its value follows.
    void key(std::string_view name) {
        if (!first_) s_ += ',';
        put_string(name);
        s_ += ':';
    }
    // An array element follows.
    void element() {
        if (!first_) s_ += ',';
    }

    void value(std::string_view v) {
        put_string(v);
        first_ = false;
    }
    void value(const char* v) { value(std::string_view(v)); }
    void value(const std::string& v) { value(std::string_view(v)); }
    template <typename T>
        requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
    void value(T v) {
        char buf[24];
        auto res = std::to_chars(buf, buf + sizeof buf, v);
        s_.append(buf, res.ptr);
        first_ = false;
    }
    void value(const nlohmann::ordered_json& v) {
        using T = nlohmann::ordered_json::value_t;
        switch (v.type()) {
            case T::number_integer: value(v.get<int64_t>()); return;
            case T::number_unsigned: value(v.get<uint64_t>()); return;
            case T::string: value(v.get_ref<const std::string&>()); return;
            case T::boolean: raw(v.get<bool>() ? "true" : "false"); return;
            case T::null: raw("null"); return;
            case T::array:
                begin_array();
                for (const auto& e : v) {
                    element();
                    value(e);
                }
                end_array();
                return;
            case T::object:
                begin_object();
                for (const auto& [k, e] : v.items()) {
                    key(k);
                    value(e);
                }
                end_object();
                return;
            default: break;
        }
        raw(v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    }
    // A member with its value.
    template <typename T>
    void member(std::string_view name, const T& v) {
        key(name);
        value(v);
    }
    // Text that is already JSON.
    void raw(std::string_view json) {
        s_.append(json);
        first_ = false;
    }

    // Writes the line to stdout and starts the next.
    void write_line() {
        s_ += '\n';
        std::fwrite(s_.data(), 1, s_.size(), stdout);
        s_.clear();
        first_ = true;
    }

private:
    void put_string(std::string_view v) {
        for (char c : v) {
            const auto b = static_cast<unsigned char>(c);
            if (b < 0x20 || b >= 0x7F || c == '"' || c == '\\') {
                s_ += nlohmann::ordered_json(std::string(v))
                          .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
                return;
            }
        }
        s_ += '"';
        s_.append(v);
        s_ += '"';
    }

    std::string s_;
    bool first_ = true;
};

}  // namespace nebrix_tool
