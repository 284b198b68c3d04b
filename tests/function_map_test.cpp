/*
 * Tests function maps of two kinds, one addressed by slot number and one by string key, and the
 * bounded string copy. Each kind has a fixture that destroys its map at the end and checks the
 * answer, 0 for an index map and -1 for a key map. Refusals are checked in tables, each with a
 * fresh log capture that reported() compares with one expected message. Some tests change the
 * map's fields directly to reach states that the calls they make would not produce.
 */
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/function_map_internal.h"
#include "base/strcpy_safe.h"
#include "nebrix/function_map.h"
#include "support/test_support.h"

namespace {

// Their addresses serve as three distinct non-null values to bind. They are compared but not
// called.
int g_a, g_b, g_c;
void* const A = &g_a;
void* const B = &g_b;
void* const C = &g_c;

// The report names the function and ends with the message.
::testing::AssertionResult reported(const nbx::test::LogCapture& log, const std::string& func,
                                    const std::string& message) {
    auto reports = log.reports();
    // Requiring exactly one report also catches a refusal that is logged twice or is followed by
    // another one.
    if (reports.size() != 1)
        return ::testing::AssertionFailure() << reports.size() << " reports, expected one";
    const std::string& line = reports[0];
    // The size test must come before the compare: without it, a line shorter than the message
    // would make the unsigned subtraction wrap. The message has to stand right before the final
    // newline, so extra text after it fails too.
    if (line.find("func:" + func + ", line: ") == std::string::npos ||
        line.size() < message.size() + 1 ||
        line.compare(line.size() - message.size() - 1, std::string::npos, message + "\n") != 0)
        return ::testing::AssertionFailure() << line;
    return ::testing::AssertionSuccess();
}

// Destroying a key map frees it and still answers -1; the leak checker of the sanitised
// build sees whatever it would leave behind.
class KeyMap : public ::testing::Test {
protected:
    void SetUp() override {
        map = function_map_create(MAP_TYPE_KEY);
        ASSERT_NE(map, nullptr);
    }
    void TearDown() override {
        // TearDown also runs after a failed assertion in SetUp, when map is still null.
        if (map) {
            EXPECT_EQ(function_map_destroy(map), -1);
        }
    }
    function_map* map = nullptr;
};

class IndexMap : public ::testing::Test {
protected:
    void SetUp() override {
        // Four slots make 0 to 3 the valid indexes and 4 the first one refused, which the tables
        // below rely on.
        map = function_map_create_index(4);
        ASSERT_NE(map, nullptr);
    }
    void TearDown() override {
        if (map) {
            EXPECT_EQ(function_map_destroy(map), 0);
        }
    }
    function_map* map = nullptr;
};

TEST(FunctionMap, CreateByType) {
    // An index map is refused here because this call takes no slot count, so it has no array to
    // offer. function_map_create_index is the way to get one.
    struct {
        int type;
        const char* message;
    } refused[] = {
        {MAP_TYPE_INDEX, "map->index_map == NULL"},
        {2, "error type"},
        {-1, "error type"},
    };
    for (const auto& c : refused) {
        nbx::test::LogCapture log;
        EXPECT_EQ(function_map_create(c.type), nullptr) << c.type;
        EXPECT_TRUE(reported(log, "function_map_create", c.message)) << c.type;
    }
    nbx::test::LogCapture log;
    function_map* map = function_map_create(MAP_TYPE_KEY);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->type, MAP_TYPE_KEY);
    EXPECT_EQ(map->max_index, 0);
    EXPECT_NE(map->key_map, nullptr);
    EXPECT_EQ(map->index_map, nullptr);
    // Answers null without a report, so it yields no map. Key maps come from function_map_create
    // with MAP_TYPE_KEY.
    EXPECT_EQ(function_map_create_key(), nullptr);
    EXPECT_TRUE(log.reports().empty());
    EXPECT_EQ(function_map_destroy(map), -1);
}

TEST(FunctionMap, CreateIndexRefusesCountsOutOfRange) {
    // The largest count accepted is INT_MAX / 8 = 268435455. One more, at 8 bytes for each slot,
    // would take 2147483648 bytes, just above INT_MAX.
    struct {
        int max_index;
        const char* message;
    } refused[] = {
        {0, "illegal max_index <= 0"},
        {-3, "illegal max_index <= 0"},
        {INT_MIN, "illegal max_index <= 0"},
        {INT_MAX / 8 + 1, "illegal max_index (268435456) too large"},
        {INT_MAX, "illegal max_index (2147483647) too large"},
    };
    for (const auto& c : refused) {
        nbx::test::LogCapture log;
        EXPECT_EQ(function_map_create_index(c.max_index), nullptr) << c.max_index;
        EXPECT_TRUE(reported(log, "function_map_create_index", c.message)) << c.max_index;
    }
}

TEST(FunctionMap, DestroyByType) {
    {
        nbx::test::LogCapture log;
        EXPECT_EQ(function_map_destroy(nullptr), -1);
        EXPECT_TRUE(reported(log, "function_map_destroy", "map == NULL"));
    }
    for (int bindings : {0, 1, 3}) {
        // A key map is freed with its entries (the sanitised build's leak checker would see
        // what stays) and answers -1 without a report.
        function_map* keys = function_map_create(MAP_TYPE_KEY);
        ASSERT_NE(keys, nullptr);
        for (int i = 0; i < bindings; ++i)
            ASSERT_EQ(function_map_bind_key(keys, ("K" + std::to_string(i)).c_str(), A), 0);
        // The capture starts after the bindings, so just the reports of the destroy call are
        // counted.
        nbx::test::LogCapture log;
        EXPECT_EQ(function_map_destroy(keys), -1) << bindings;
        EXPECT_TRUE(log.reports().empty()) << bindings;
    }
    {
        nbx::test::LogCapture log;
        function_map* odd = function_map_create_index(2);
        ASSERT_NE(odd, nullptr);
        // Type 7 is neither kind of map, so the slot array is freed by hand first and its pointer
        // cleared. Destroy then has to report the type, yet it answers 0, unlike the -1 for a null
        // map.
        std::free(odd->index_map);
        odd->index_map = nullptr;
        odd->type = 7;
        EXPECT_EQ(function_map_destroy(odd), 0);
        EXPECT_TRUE(reported(log, "function_map_destroy", "illegal map type (7)"));
    }
}

TEST_F(IndexMap, SlotsStartEmptyAndBindReplaces) {
    nbx::test::LogCapture log;
    for (int i = 0; i < 4; ++i) {
        // The lookup answers the address of the slot, not its content. An empty slot is therefore
        // a valid pointer to null, which callers can tell from the null of a refused lookup.
        void** slot = function_map_get_index_map(map, i);
        ASSERT_NE(slot, nullptr) << i;
        EXPECT_EQ(*slot, nullptr) << i;
    }
    EXPECT_EQ(function_map_bind_index(map, 0, A), 0);
    EXPECT_EQ(function_map_bind_index(map, 3, B), 0);
    // A second bind to the same index overwrites the first, so slot 3 ends with C. Key maps do the
    // opposite and keep the first.
    EXPECT_EQ(function_map_bind_index(map, 3, C), 0);
    EXPECT_EQ(*function_map_get_index_map(map, 0), A);
    EXPECT_EQ(*function_map_get_index_map(map, 1), nullptr);
    EXPECT_EQ(*function_map_get_index_map(map, 3), C);
    EXPECT_EQ(function_map_get_index_map(map, 3), function_map_get_index_map(map, 3));
    EXPECT_TRUE(log.reports().empty());
}

TEST_F(IndexMap, BindRefusals) {
    function_map* keys = function_map_create(MAP_TYPE_KEY);
    ASSERT_NE(keys, nullptr);
    // A key map has no slot array, so it is refused by the same test, and with the same message,
    // as a null argument.
    const char* null_args = "NULL == map || NULL == func || NULL == map->index_map";
    struct {
        const char* name;
        function_map* map;
        int index;
        void* func;
        const char* message;
    } cases[] = {
        {"null map", nullptr, 0, A, null_args},
        {"null func", map, 0, nullptr, null_args},
        {"key map", keys, 0, A, null_args},
        {"index at the count", map, 4, A, "index >= map->max_index"},
        {"index past the count", map, INT_MAX, A, "index >= map->max_index"},
        {"negative index", map, -1, A, "index < 0"},
        {"most negative index", map, INT_MIN, A, "index < 0"},
    };
    for (const auto& c : cases) {
        nbx::test::LogCapture log;
        EXPECT_EQ(function_map_bind_index(c.map, c.index, c.func), -1) << c.name;
        EXPECT_TRUE(reported(log, "function_map_bind_index", c.message)) << c.name;
    }
    // None of the refused calls may have written to a slot of the valid map.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(*function_map_get_index_map(map, i), nullptr);
    EXPECT_EQ(function_map_destroy(keys), -1);
}

TEST_F(IndexMap, LookupRefusals) {
    function_map* keys = function_map_create(MAP_TYPE_KEY);
    ASSERT_NE(keys, nullptr);
    // Here a negative index shares the message for a null map, while bind has one of its own for
    // it. Only an index at or above the count is reported separately.
    const char* bad = "NULL == map|| NULL == map->index_map || index < 0";
    struct {
        const char* name;
        function_map* map;
        int index;
        const char* message;
    } cases[] = {
        {"null map", nullptr, 0, bad},
        {"key map", keys, 0, bad},
        {"negative index", map, -1, bad},
        {"index at the count", map, 4, "index >= map->max_index"},
    };
    for (const auto& c : cases) {
        nbx::test::LogCapture log;
        EXPECT_EQ(function_map_get_index_map(c.map, c.index), nullptr) << c.name;
        EXPECT_TRUE(reported(log, "function_map_get_index_map", c.message)) << c.name;
    }
    EXPECT_EQ(function_map_destroy(keys), -1);
}

TEST_F(KeyMap, FirstBindingOfAKeyWins) {
    nbx::test::LogCapture log;
    EXPECT_EQ(function_map_bind_key(map, "PLAY", A), 0);
    EXPECT_EQ(function_map_bind_key(map, "STOP", B), 0);
    EXPECT_EQ(function_map_bind_key(map, "PLAY", C), 0);
    // The repeated key is accepted with 0 and adds a third element. The lookup stops at the first
    // match, so C stays in the list but is not found by its key.
    EXPECT_EQ(adt_dlist_size(map->key_map), 3);
    function_map_item* play = function_map_get_key_map(map, "PLAY");
    ASSERT_NE(play, nullptr);
    EXPECT_STREQ(play->key, "PLAY");
    EXPECT_EQ(play->func, A);
    ASSERT_NE(function_map_get_key_map(map, "STOP"), nullptr);
    EXPECT_EQ(function_map_get_key_map(map, "STOP")->func, B);
    // Matching takes the whole key and its case into account: other case, a prefix, a longer key
    // and the empty string all miss.
    for (const char* missing : {"play", "PLA", "PLAYX", ""})
        EXPECT_EQ(function_map_get_key_map(map, missing), nullptr) << missing;
    EXPECT_TRUE(log.reports().empty()) << "a missing key is not logged";
}

TEST_F(KeyMap, KeysAreCutTo31CharactersAtBothEnds) {
    const std::string key40 = std::string(30, 'K') + "0123456789";  // 31st character '0'
    const std::string key31 = key40.substr(0, 31);
    const std::string other40 = std::string(30, 'K') + "1123456789";  // differs at the 31st
    ASSERT_EQ(function_map_bind_key(map, key40.c_str(), A), 0);
    ASSERT_EQ(function_map_bind_key(map, other40.c_str(), B), 0);
    // The 30-character key is below the limit, so it is kept whole and stays apart from the two
    // that continue with '0' or '1'.
    ASSERT_EQ(function_map_bind_key(map, key31.substr(0, 30).c_str(), C), 0);
    function_map_item* item = function_map_get_key_map(map, key40.c_str());
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(std::string(item->key), key31);
    // Both the bound key and the one looked up are cut, so key40, its first 31 characters and
    // longer strings that begin with them all find A. If only the stored key were cut, looking up
    // key40 itself would miss.
    struct {
        std::string key;
        void* found;
    } cases[] = {
        {key40, A},
        {key31, A},
        {key31 + "X", A},  // the same 31 characters: the same key
        {key40 + std::string(300, 'Z'), A},
        {other40, B},
        {other40.substr(0, 31), B},
        {key31.substr(0, 30), C},
        {key31.substr(0, 29), nullptr},
        {std::string(31, 'K'), nullptr},
        {std::string(30, 'K') + "2", nullptr},
    };
    nbx::test::LogCapture log;
    for (const auto& c : cases) {
        function_map_item* hit = function_map_get_key_map(map, c.key.c_str());
        // Bind refuses a null func, so null can stand for a miss in the table.
        EXPECT_EQ(hit ? hit->func : nullptr, c.found) << c.key;
    }
    EXPECT_TRUE(log.reports().empty());
}

TEST_F(KeyMap, BindAndLookupRefusals) {
    function_map* index = function_map_create_index(2);
    ASSERT_NE(index, nullptr);
    function_map* listless = function_map_create(MAP_TYPE_KEY);
    ASSERT_NE(listless, nullptr);
    // Makes a key map without its list, to reach the check for a null key_map. The pointer must be
    // cleared as well, or later calls would use the destroyed list.
    adt_dlist_destroy(listless->key_map);
    listless->key_map = nullptr;

    const char* null_args = "map == NULL || key == NULL || func == NULL";
    struct {
        const char* name;
        function_map* map;
        const char* key;
        void* func;
        const char* message;
    } cases[] = {
        {"null map", nullptr, "K", A, null_args},
        {"null key", map, nullptr, A, null_args},
        {"null func", map, "K", nullptr, null_args},
        {"index map", index, "K", A, "map->type != MAP_TYPE_KEY"},
        {"no key list", listless, "K", A, "map->key_map == NULL"},
    };
    for (const auto& c : cases) {
        nbx::test::LogCapture log;
        EXPECT_EQ(function_map_bind_key(c.map, c.key, c.func), -1) << c.name;
        EXPECT_TRUE(reported(log, "function_map_bind_key", c.message)) << c.name;
    }
    // A refused bind must not leave a half-made element behind in the valid map.
    EXPECT_EQ(adt_dlist_size(map->key_map), 0);
    for (auto [m, key] : {std::pair<function_map*, const char*>{nullptr, "K"}, {map, nullptr}}) {
        nbx::test::LogCapture log;
        EXPECT_EQ(function_map_get_key_map(m, key), nullptr);
        EXPECT_TRUE(reported(log, "function_map_get_key_map", "map == NULL || key == NULL"));
    }
    EXPECT_EQ(function_map_destroy(index), 0);
    EXPECT_EQ(function_map_destroy(listless), -1) << "a key map without its list is freed too";
}

TEST_F(KeyMap, EmptyElementsAreReportedAndSkipped) {
    // The list stores pointers to items, so the address of a null pointer is passed to add an
    // element that holds null. It goes in before "PLAY", which makes the lookup pass over it
    // first. The element stays in the list, so TearDown also checks that a map holding one can be
    // destroyed.
    function_map_item* none = nullptr;
    ASSERT_NE(adt_dlist_add(map->key_map, nullptr, &none), nullptr);
    ASSERT_EQ(function_map_bind_key(map, "PLAY", A), 0);
    nbx::test::LogCapture log;
    function_map_item* play = function_map_get_key_map(map, "PLAY");
    ASSERT_NE(play, nullptr);
    EXPECT_EQ(play->func, A);
    EXPECT_TRUE(reported(log, "function_map_get_key_map", "data error"));
}

TEST(StrcpySafe, CopiesAtMostSizeMinusOneAndTerminates) {
    // The size counts the terminator, so 8 leaves room for seven characters: "abcdefgh" loses its
    // last letter and size 1 gives an empty string. A cut copy still answers 0, so the result
    // doesn't tell the caller that text was lost.
    struct {
        const char* src;
        int size;
        const char* expected;
    } cases[] = {
        {"abc", 8, "abc"},  {"abcdefg", 8, "abcdefg"}, {"abcdefgh", 8, "abcdefg"},
        {"abcdefghijk", 8, "abcdefg"}, {"abc", 1, ""}, {"", 8, ""},
    };
    for (const auto& c : cases) {
        char dest[16];
        std::memset(dest, '#', sizeof dest);
        EXPECT_EQ(nbx::strcpy_safe(dest, c.src, c.size), 0) << c.src;
        EXPECT_STREQ(dest, c.expected) << c.src;
        // The byte after the terminator must still be '#'. A copy that fills the rest of the space
        // with zeros, as strncpy does, would fail here even when it stays within size.
        EXPECT_EQ(dest[std::strlen(c.expected) + 1], '#') << "wrote past the copy: " << c.src;
    }
    // An unterminated source is read no further than the copy needs.
    const char unterminated[4] = {'w', 'x', 'y', 'z'};
    char dest[5];
    // Size 5 allows four characters, exactly what the source holds. Measuring the source with
    // strlen first would run past its end, since it has no terminator.
    EXPECT_EQ(nbx::strcpy_safe(dest, unterminated, 5), 0);
    EXPECT_STREQ(dest, "wxyz");
}

TEST(StrcpySafe, Refusals) {
    char dest[4] = {'#', '#', '#', '#'};
    {
        nbx::test::LogCapture log;
        EXPECT_EQ(nbx::strcpy_safe(nullptr, "a", 4), -1);
        EXPECT_TRUE(reported(log, "strcpy_safe", "[strcpy_safe] NULL == _cDest || NULL == _cSrc"));
    }
    {
        nbx::test::LogCapture log;
        EXPECT_EQ(nbx::strcpy_safe(dest, nullptr, 4), -1);
        EXPECT_TRUE(reported(log, "strcpy_safe", "[strcpy_safe] NULL == _cDest || NULL == _cSrc"));
    }
    // Below 1 there is no room even for the terminator, so nothing may be written.
    for (int size : {0, -1}) {
        nbx::test::LogCapture log;
        EXPECT_EQ(nbx::strcpy_safe(dest, "a", size), -1);
        EXPECT_TRUE(reported(log, "strcpy_safe", "[strcpy_safe] size < 1"));
    }
    // dest has no terminator, so its length is given explicitly. All four bytes must have survived
    // the refusals.
    EXPECT_EQ(std::string(dest, 4), "####");
}

}  // namespace
