// The tool's JSON line writer gives what nlohmann's dump gives for the same values: the
// listings' lines are compared byte for byte by the tool's tests and by the tools that
// read them.
#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "json_line.h"

namespace {

using Json = nlohmann::ordered_json;
using nebrix_tool::JsonLine;

std::string dumped(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The writer's text for j, taken from what it writes to stdout.
std::string written(const Json& j) {
    std::fflush(stdout);
    char* text = nullptr;
    std::size_t len = 0;
    FILE* mem = open_memstream(&text, &len);
    FILE* saved = stdout;
    stdout = mem;
    JsonLine line;
    line.value(j);
    line.write_line();
    std::fflush(stdout);
    stdout = saved;
    std::fclose(mem);
    std::string s(text, len);
    std::free(text);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

TEST(ToolJsonLine, WritesWhatTheDocumentDumps) {
    const struct {
        const char* name;
        Json value;
    } cases[] = {
        {"plain text", "2024-05-01T12:00:00Z"},
        {"empty text", ""},
        {"quote and backslash", "a \"b\" \\ c"},
        {"control bytes", std::string("\x01\t\n\r\x1f", 5)},
        {"DEL", "\x7f"},
        {"UTF-8", "Stra\xc3\x9f" "e \xe2\x82\xac"},
        {"invalid UTF-8 replaced", "NB-\xff\xfe" "12"},
        {"cut UTF-8 replaced", "ab\xe2\x82"},
        {"NUL inside", std::string("a\0b", 3)},
        {"smallest int64", std::numeric_limits<int64_t>::min()},
        {"largest uint64", std::numeric_limits<uint64_t>::max()},
        {"negative", -1},
        {"zero", 0},
        {"float", 0.1},
        {"true and false", Json::array({true, false})},
        {"null", nullptr},
        {"empty array and object", Json::array({Json::array(), Json::object()})},
        {"nested regions", Json::array({Json::array({14, 40, 76, 104}), Json::array({-1, 0, 65535, 7})})},
        {"object in insertion order", Json{{"z", 1}, {"a", "x"}, {"m", Json::array({"p\"q"})}}},
        {"keys that need escaping", Json{{"a\"b", 1}, {"\xc3\xa9", 2}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(written(c.value), dumped(c.value));
    }
}

TEST(ToolJsonLine, MembersAndElementsAreSeparatedAsInTheDocument) {
    Json doc;
    doc["type"] = "frame";
    doc["offset"] = uint64_t{3015};
    doc["records"] = Json::array({Json{{"kind", "time"}, {"seconds", 1714564800u}}, Json::object()});
    doc["last"] = Json::array();

    std::fflush(stdout);
    char* text = nullptr;
    std::size_t len = 0;
    FILE* mem = open_memstream(&text, &len);
    FILE* saved = stdout;
    stdout = mem;
    JsonLine j;
    j.begin_object();
    j.key("type");
    j.value("frame");
    j.key("offset");
    j.value(uint64_t{3015});
    j.key("records");
    j.begin_array();
    j.element();
    j.begin_object();
    j.key("kind");
    j.value("time");
    j.key("seconds");
    j.value(1714564800u);
    j.end_object();
    j.element();
    j.begin_object();
    j.end_object();
    j.end_array();
    j.key("last");
    j.begin_array();
    j.end_array();
    j.end_object();
    j.write_line();
    j.begin_object();  // the next line starts afresh
    j.end_object();
    j.write_line();
    std::fflush(stdout);
    stdout = saved;
    std::fclose(mem);
    const std::string out(text, len);
    std::free(text);
    EXPECT_EQ(out, dumped(doc) + "\n{}\n");
}

}  // namespace
