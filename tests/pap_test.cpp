#include <cstring>
#include <string>
#include <vector>

#include "nebrix/pap.h"
#include "pap/pap_ctx.h"
#include "pap/pap_fields.h"
#include "support/test_support.h"

namespace {

using Words = std::vector<std::string>;

// What one analyse call saw, copied out while the argument record was valid.
struct Call {
    int callback;
    Words path;
    Words params;
    int reserved;
    uint64_t cbk_deal;
    uint64_t cbk_get_param;
    uint64_t user_arg;
};

std::vector<Call> g_calls;

// Callback N records its call and returns N, so a result tells which callback ran.
template <int N>
int32_t record(pap_cmd_arg* arg) {
    Call c{N, {}, {}, arg->reserved, arg->cbk_deal, arg->cbk_get_param, arg->user_arg};
    for (int i = 0; i < arg->word_num; ++i) c.path.emplace_back(arg->words[i]);
    for (int i = 0; i < arg->param_num; ++i) c.params.emplace_back(arg->words[arg->word_num + i]);
    g_calls.push_back(c);
    return N;
}

std::string join(const Words& fields) {
    std::string s;
    for (std::size_t i = 0; i < fields.size(); ++i) s += (i ? "\t" : "") + fields[i];
    return s;
}

Words repeat(const std::string& word, int n) { return Words(static_cast<std::size_t>(n), word); }

Words concat(Words a, const Words& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class Pap : public ::testing::Test {
protected:
    void SetUp() override {
        g_calls.clear();
        ctx = pap_init();
        ASSERT_NE(ctx, nullptr);
    }
    void TearDown() override {
        if (ctx) {
            EXPECT_EQ(pap_uninit(ctx), -1);
        }
    }

    int run(const Words& fields, uint64_t user_arg = 0) {
        return pap_run_cmd(ctx, join(fields).c_str(), 0, user_arg);
    }
    int package(const std::string& data, uint64_t user_arg = 0) {
        return pap_run_cmd_package(ctx, data.data(), static_cast<int>(data.size()), user_arg);
    }
    const Call& only_call() {
        EXPECT_EQ(g_calls.size(), 1u);
        return last();
    }
    static const Call& last() {
        static const Call none{};
        if (g_calls.empty()) ADD_FAILURE() << "no callback was called";
        return g_calls.empty() ? none : g_calls.back();
    }

    pap_ctx* ctx = nullptr;
};

struct SplitCase {
    const char* name;
    std::string text;
    Words fields;
};

TEST(PapFields, SplitsOnTabsOnly) {
    const std::string f256(256, 'A');
    const std::string f257(257, 'A');
    const SplitCase cases[] = {
        {"empty text is one empty field", "", {""}},
        {"single field", "USER", {"USER"}},
        {"spaces stay inside fields", "A B\tC D", {"A B", "C D"}},
        {"adjacent tabs give an empty field", "A\t\tB", {"A", "", "B"}},
        {"trailing tab gives an empty last field", "A\t", {"A", ""}},
        {"leading white space skipped", " \t\n\v\f\rA\tB", {"A", "B"}},
        {"only white space", " \t\n", {""}},
        {"line feeds inside fields are kept", "A\nB\tC\n", {"A\nB", "C\n"}},
        {"field of 256 characters kept", "A\t" + f256, {"A", f256}},
        {"field of 257 characters dropped with the rest", "A\t" + f257 + "\tB", {"A"}},
        {"first field too long gives no field", f257, {}},
        {"limit keeps the first fields", "A\tB\tC\tD\tE", {"A", "B", "C"}},
    };
    for (const auto& c : cases) {
        char* out[3] = {};
        int n = nbx::pap::split_fields(c.text, out);
        Words got(out, out + n);
        EXPECT_EQ(got, c.fields) << c.name;
        for (int i = n; i < 3; ++i) EXPECT_EQ(out[i], nullptr) << c.name;
        nbx::pap::free_fields(out);
    }
}

TEST(PapFields, CommandWordsAndPathCharacters) {
    struct {
        const char* text;
        bool command_word;
        bool path_text;
    } cases[] = {
        {"USER", true, true},      {"A", true, true},        {"SET_2", true, true},
        {"A_", true, true},        {"2A", false, true},      {"_A", false, true},
        {"", false, true},         {"User", false, false},   {"USER ", false, false},
        {"US-ER", false, false},   {"A\tB", false, true},    {"A\nB", false, true},
        {"A\rB", false, false},    {"\xc3\x9c", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(nbx::pap::is_command_word(c.text), c.command_word) << '"' << c.text << '"';
        EXPECT_EQ(nbx::pap::is_path_text(c.text), c.path_text) << '"' << c.text << '"';
    }
}

TEST_F(Pap, DeepestRegisteredPathAnswersAndLeftoverWordsBecomeParameters) {
    ASSERT_EQ(pap_regist_cbk_cmd_analyze(ctx, "USER\tGET\tNAME", record<7>), 0);
    struct {
        Words command;
        Words path;
        Words params;
    } cases[] = {
        {{"USER", "GET", "NAME", "x"}, {"USER", "GET", "NAME"}, {"x"}},
        {{"USER", "GET"}, {"USER", "GET"}, {}},  // intermediate nodes carry the callback
        {{"USER"}, {"USER"}, {}},
        {{"USER", "GET", "AGE", "5"}, {"USER", "GET"}, {"AGE", "5"}},
        {{"USER", "GET", "NAME", "NAME"}, {"USER", "GET", "NAME"}, {"NAME"}},
        {{"USER", "GET", "NAME", "", "a b", "X"}, {"USER", "GET", "NAME"}, {"", "a b", "X"}},
        {{"USER", "get", "NAME"}, {"USER"}, {"get", "NAME"}},
    };
    for (const auto& c : cases) {
        g_calls.clear();
        EXPECT_EQ(run(c.command), 7) << join(c.command);
        const Call& call = only_call();
        EXPECT_EQ(call.path, c.path) << join(c.command);
        EXPECT_EQ(call.params, c.params) << join(c.command);
    }
}

TEST_F(Pap, ArgumentCarriesDealGetParamAndUserValues) {
    ASSERT_EQ(pap_regist_cbk_cmd_analyze(ctx, "CMD\tPLAY", record<0>), 0);
    ASSERT_EQ(pap_regist_cbk_cmd_deal(ctx, "CMD\tPLAY", 0x1122334455667788ull), 0);
    EXPECT_EQ(pap_regist_cbk_get_param(ctx, 0xfeedull), 0);
    EXPECT_EQ(pap_regist_cbk_get_param(nullptr, 1), 0);
    EXPECT_EQ(run({"CMD", "PLAY", "1"}, 0xabcdef0123456789ull), 0);
    const Call& call = only_call();
    EXPECT_EQ(call.reserved, 0);
    EXPECT_EQ(call.cbk_deal, 0x1122334455667788ull);
    EXPECT_EQ(call.cbk_get_param, 0xfeedull);
    EXPECT_EQ(call.user_arg, 0xabcdef0123456789ull);
    g_calls.clear();
    // The intermediate node was created by the analyse registration and has no deal value.
    EXPECT_EQ(run({"CMD"}), 0);
    EXPECT_EQ(only_call().cbk_deal, 0u);
}

TEST_F(Pap, LaterRegistrationsUpdateOnlyWhatTheyCarry) {
    ASSERT_EQ(pap_regist_cbk_cmd_deal(ctx, "A\tB", 5), 0);
    EXPECT_EQ(run({"A", "B"}), -1) << "a node without an analyse callback fails the run";
    EXPECT_TRUE(g_calls.empty());
    ASSERT_EQ(pap_regist_cbk_cmd_analyze(ctx, "A\tB", record<1>), 0);
    ASSERT_EQ(pap_regist_cbk_cmd_analyze(ctx, "A\tB", nullptr), 0);  // null keeps the callback
    ASSERT_EQ(pap_regist_cbk_cmd_deal(ctx, "A\tB", 0), 0);           // zero keeps the value
    EXPECT_EQ(run({"A", "B"}), 1);
    EXPECT_EQ(only_call().cbk_deal, 5u);
    ASSERT_EQ(pap_regist_cbk_cmd_analyze(ctx, "A\tB", record<2>), 0);
    ASSERT_EQ(pap_regist_cbk_cmd_deal(ctx, "A\tB", 6), 0);
    g_calls.clear();
    EXPECT_EQ(run({"A", "B"}), 2);
    EXPECT_EQ(only_call().cbk_deal, 6u);
    EXPECT_EQ(run({"A"}), -1) << "A was created by the deal registration, without callback";
    // Extending a path gives the new nodes the new callback, the old ones keep theirs.
    ASSERT_EQ(pap_regist_cbk_cmd_analyze(ctx, "A\tB\tC\tD", record<3>), 0);
    EXPECT_EQ(run({"A", "B", "C"}), 3);
    EXPECT_EQ(run({"A", "B"}), 2);
}

TEST_F(Pap, SiblingsAreSearchedAtEveryLevel) {
    ASSERT_EQ(pap_regist_cbk_cmd_analyze(ctx, "USER\tGET", record<1>), 0);
    ASSERT_EQ(pap_regist_cbk_cmd_analyze(ctx, "USER\tSET", record<2>), 0);
    ASSERT_EQ(pap_regist_cbk_cmd_analyze(ctx, "CMD\tSET", record<3>), 0);
    ASSERT_EQ(pap_regist_cbk_cmd_analyze(ctx, "USER\tSET\tMODE", record<4>), 0);
    EXPECT_EQ(run({"USER", "GET"}), 1);
    EXPECT_EQ(run({"USER", "SET"}), 2);
    EXPECT_EQ(run({"CMD", "SET"}), 3);
    EXPECT_EQ(run({"USER", "SET", "MODE"}), 4);
    EXPECT_EQ(run({"CMD", "GET"}), 3);
    EXPECT_EQ(run({"USERX"}), -1);

    // The tree: siblings in registration order, parents linked.
    pap_node* user = ctx->root;
    ASSERT_NE(user, nullptr);
    EXPECT_STREQ(user->word, "USER");
    ASSERT_NE(user->next, nullptr);
    EXPECT_STREQ(user->next->word, "CMD");
    EXPECT_EQ(user->next->next, nullptr);
    ASSERT_NE(user->child, nullptr);
    EXPECT_STREQ(user->child->word, "GET");
    ASSERT_NE(user->child->next, nullptr);
    EXPECT_STREQ(user->child->next->word, "SET");
    EXPECT_EQ(user->child->next->parent, user);
    EXPECT_EQ(user->parent, nullptr);
}

TEST_F(Pap, RegistrationRefusals) {
    struct {
        const char* name;
        pap_ctx* ctx;
        const char* path;
    } cases[] = {
        {"null context", nullptr, "USER"},
        {"null path", ctx, nullptr},
        {"lower-case letter", ctx, "USER\tget"},
        {"space", ctx, "USER GET"},
        {"carriage return", ctx, "USER\r"},
        {"hyphen", ctx, "SET-MODE"},
        {"path whose only field is too long", ctx, nullptr},
    };
    const std::string too_long(257, 'A');
    cases[6].path = too_long.c_str();
    for (const auto& c : cases) {
        EXPECT_EQ(pap_regist_cbk_cmd_analyze(c.ctx, c.path, record<1>), -1) << c.name;
        EXPECT_EQ(pap_regist_cbk_cmd_analyze_spe(c.ctx, c.path, record<1>), -1) << c.name;
        EXPECT_EQ(pap_regist_cbk_cmd_deal(c.ctx, c.path, 1), -1) << c.name;
        EXPECT_EQ(pap_regist_cbk_cmd_deal_spe(c.ctx, c.path, 1), -1) << c.name;
    }
    EXPECT_EQ(ctx->root, nullptr);
    EXPECT_EQ(ctx->special_num, 0);
}

TEST_F(Pap, RegistrationPathsKeepTheirFirstSixteenFields) {
    Words path;
    for (char c = 'A'; c <= 'R'; ++c) path.emplace_back(1, c);  // 18 fields
    ASSERT_EQ(pap_regist_cbk_cmd_analyze(ctx, join(path).c_str(), record<1>), 0);
    Words first16(path.begin(), path.begin() + 16);
    EXPECT_EQ(run(concat(first16, {"p"})), 1);
    const Call& call = only_call();
    EXPECT_EQ(call.path, first16);
    EXPECT_EQ(call.params, (Words{"p"}));
    int depth = 0;
    const pap_node* last = nullptr;
    for (const pap_node* n = ctx->root; n; n = n->child, ++depth) last = n;
    EXPECT_EQ(depth, 16);
    ASSERT_NE(last, nullptr);
    EXPECT_STREQ(last->word, "P");
}

TEST_F(Pap, RunFailures) {
    ASSERT_EQ(pap_regist_cbk_cmd_analyze(ctx, "USER", record<1>), 0);
    ASSERT_EQ(pap_regist_cbk_cmd_deal(ctx, "INNER", 3), 0);
    struct {
        const char* name;
        Words command;
    } cases[] = {
        {"lower-case first field", {"user"}},
        {"first field not a command word", {"1USER"}},
        {"empty text", {""}},
        {"17 command words in a row", repeat("USER", 17)},
        {"unknown first word", {"CMD", "USER"}},
        {"node without analyse callback", {"INNER"}},
        {"361 parameters", concat({"USER"}, repeat("p", 361))},
        {"first field longer than 256 characters", {std::string(257, 'U')}},
    };
    for (const auto& c : cases) EXPECT_EQ(run(c.command), -1) << c.name;
    EXPECT_EQ(pap_run_cmd(ctx, nullptr, 0, 0), -1);
    EXPECT_EQ(pap_run_cmd(nullptr, "USER", 4, 0), -1);
    EXPECT_TRUE(g_calls.empty());
}

TEST_F(Pap, CommandLimits) {
    Words path16;
    for (char c = 'A'; c <= 'P'; ++c) path16.emplace_back(1, c);
    ASSERT_EQ(pap_regist_cbk_cmd_analyze(ctx, join(path16).c_str(), record<1>), 0);
    ASSERT_EQ(pap_regist_cbk_cmd_analyze(ctx, "USER", record<2>), 0);

    EXPECT_EQ(run(concat(path16, repeat("p", 360))), 1) << "376 fields, 16 path words";
    EXPECT_EQ(last().path.size(), 16u);
    EXPECT_EQ(last().params.size(), 360u);
    // Past 376 fields the rest of the text is ignored.
    EXPECT_EQ(run(concat(path16, repeat("p", 400))), 1);
    EXPECT_EQ(last().params.size(), 360u);
    EXPECT_EQ(run(concat({"USER"}, repeat("p", 360))), 2);
    EXPECT_EQ(last().params.size(), 360u);
    // Path words past the match are parameters, even past 360 of them.
    Words shallow = concat({"A", "X"}, repeat("Q", 14));
    EXPECT_EQ(run(concat(shallow, repeat("p", 360))), 1);
    EXPECT_EQ(last().path, (Words{"A"}));
    EXPECT_EQ(last().params.size(), 375u);
    // A field longer than 256 characters ends the command before it.
    EXPECT_EQ(run({"USER", "a", std::string(257, 'b'), "c"}), 2);
    EXPECT_EQ(last().params, (Words{"a"}));
    EXPECT_EQ(run({"USER", std::string(256, 'b')}), 2);
    EXPECT_EQ(last().params, (Words{std::string(256, 'b')}));
}

TEST_F(Pap, SpecialWordEndsThePath) {
    ASSERT_EQ(pap_regist_cbk_cmd_analyze_spe(ctx, "PARASET", record<1>), 0);
    ASSERT_EQ(pap_regist_cbk_cmd_analyze(ctx, "PARASET\tMODE", record<2>), 0);
    EXPECT_EQ(run({"PARASET", "MODE", "ON"}), 1);
    const Call& call = only_call();
    EXPECT_EQ(call.path, (Words{"PARASET"}));
    EXPECT_EQ(call.params, (Words{"MODE", "ON"}));
    // A special word also ends a run of 17 command words.
    ASSERT_EQ(pap_regist_cbk_cmd_deal_spe(ctx, "CMD\tSET\tSPE", 9), 0);
    Words long_cmd = concat({"CMD", "SET", "SPE"}, repeat("X", 20));
    EXPECT_EQ(run(long_cmd), -1) << "the deal registration gave SPE no callback";
    ASSERT_EQ(pap_regist_cbk_cmd_analyze(ctx, "CMD\tSET\tSPE", record<3>), 0);
    EXPECT_EQ(run(long_cmd), 3);
    EXPECT_EQ(last().path, (Words{"CMD", "SET", "SPE"}));
    EXPECT_EQ(last().params.size(), 20u);
    EXPECT_EQ(last().cbk_deal, 9u);
    // The special word counts wherever it stands, and ends the path there.
    EXPECT_EQ(run({"PARASET", "SPE", "MODE"}), 1);
    EXPECT_EQ(last().params, (Words{"SPE", "MODE"}));
    EXPECT_EQ(run({"SPE"}), -1) << "special but not registered at the top";
}

TEST_F(Pap, WordBecomesSpecialOnlyWhenItsNodeIsCreated) {
    ASSERT_EQ(pap_regist_cbk_cmd_analyze(ctx, "USER\tSET", record<1>), 0);
    ASSERT_EQ(pap_regist_cbk_cmd_analyze_spe(ctx, "USER\tSET", record<2>), 0);  // exists
    ASSERT_EQ(pap_regist_cbk_cmd_deal_spe(ctx, "USER", 4), 0);                  // exists
    EXPECT_EQ(ctx->special_num, 0);
    ASSERT_EQ(pap_regist_cbk_cmd_analyze(ctx, "USER\tSET\tMODE", record<3>), 0);
    const Words long_cmd = concat({"USER", "SET", "MODE"}, repeat("X", 20));
    EXPECT_EQ(run(long_cmd), -1) << "23 command words";

    ASSERT_EQ(pap_regist_cbk_cmd_analyze_spe(ctx, "CMD\tMODE", record<5>), 0);
    ASSERT_EQ(pap_regist_cbk_cmd_analyze_spe(ctx, "INNER\tMODE", record<6>), 0);
    EXPECT_EQ(ctx->special_num, 1) << "a special word is kept once";
    EXPECT_STREQ(ctx->special[0], "MODE");
    // MODE now ends every path it appears in.
    EXPECT_EQ(run(long_cmd), 3);
    EXPECT_EQ(last().path, (Words{"USER", "SET", "MODE"}));
    EXPECT_EQ(last().params.size(), 20u);
}

TEST_F(Pap, SpecialWordsAreCutAndCapped) {
    const std::string w40 = "W" + std::string(39, 'X');
    ASSERT_EQ(pap_regist_cbk_cmd_analyze_spe(ctx, ("LONG\t" + w40).c_str(), record<1>), 0);
    EXPECT_EQ(std::string(ctx->special[0]), w40.substr(0, 31));
    // The cut form matches a field of those 31 characters only.
    ASSERT_EQ(pap_regist_cbk_cmd_analyze(ctx, "LONG", record<2>), 0);
    EXPECT_EQ(run({"LONG", w40.substr(0, 31), "A", "B"}), 2);
    EXPECT_EQ(last().params, (Words{w40.substr(0, 31), "A", "B"}));
    // The full word is an ordinary command word that reaches its node.
    EXPECT_EQ(run({"LONG", w40, "A"}), 1);
    EXPECT_EQ(last().path, (Words{"LONG", w40}));

    for (int i = 1; i < 40; ++i) {
        std::string word = "S" + std::to_string(i);
        ASSERT_EQ(pap_regist_cbk_cmd_analyze_spe(ctx, ("TOP\t" + word).c_str(), record<4>), 0)
            << word;
    }
    EXPECT_EQ(ctx->special_num, 32);
    EXPECT_STREQ(ctx->special[31], "S31");
    EXPECT_EQ(run(concat({"TOP", "S31"}, repeat("X", 20))), 4);
    EXPECT_EQ(last().path, (Words{"TOP", "S31"}));
    EXPECT_EQ(run(concat({"TOP", "S32"}, repeat("X", 20))), -1) << "S32 did not become special";
}

TEST_F(Pap, PackageRunsEachCommandFromItsMarker) {
    ASSERT_EQ(pap_regist_cbk_cmd_analyze(ctx, "USER\tGET", record<1>), 0);
    ASSERT_EQ(pap_regist_cbk_cmd_analyze(ctx, "INNER\tGET", record<2>), 0);
    ASSERT_EQ(pap_regist_cbk_cmd_analyze(ctx, "CMD", record<3>), 0);
    ASSERT_EQ(pap_regist_cbk_cmd_analyze(ctx, "PARASET", record<4>), 0);
    ASSERT_EQ(pap_regist_cbk_cmd_analyze(ctx, "OTHER", record<5>), 0);
    struct {
        const char* name;
        std::string data;
        int result;
        std::vector<int> callbacks;
    } cases[] = {
        {"INNER preferred over an earlier USER", "USER\tGET\n\n\nINNER\tGET\n\n\n", 2, {2}},
        {"no separator runs nothing", "USER\tGET\n\n", -1, {}},
        {"empty package", "", -1, {}},
        {"text before the marker skipped", "junk USER\tGET\tx\n\n\n", 1, {1}},
        {"commands run in turn", "USER\tGET\n\n\nUSER\tGET\ta\n\n\n", 1, {1, 1}},
        {"an earlier CMD is skipped for USER", "CMD\n\n\nUSER\tGET\n\n\n", 1, {1}},
        {"last result wins", "USER\tGET\n\n\nCMD\n\n\n", 3, {1, 3}},
        {"failed last command", "USER\tGET\n\n\nlower\n\n\n", -1, {1}},
        {"marker inside a longer word", "XCMDX\tCMD\n\n\n", -1, {}},
        {"no marker: from the current position", "OTHER\tp\n\n\n", 5, {5}},
        {"PARASET when no other marker", "PARASET\n\n\n", 4, {4}},
        {"four newlines: the fourth leads the next", "CMD\n\n\n\nCMD\n\n\n", 3, {3, 3}},
        {"trailing text without separator ignored", "CMD\n\n\nCMD", 3, {3}},
        {"embedded terminator ends the text", std::string("CMD\n\n\n\0CMD\n\n\n", 13), 3, {3}},
    };
    for (const auto& c : cases) {
        g_calls.clear();
        EXPECT_EQ(package(c.data, 42), c.result) << c.name;
        std::vector<int> seen;
        for (const auto& call : g_calls) {
            seen.push_back(call.callback);
            EXPECT_EQ(call.user_arg, 42u) << c.name;
        }
        EXPECT_EQ(seen, c.callbacks) << c.name;
    }
}

TEST_F(Pap, PackageOrderAndParameters) {
    ASSERT_EQ(pap_regist_cbk_cmd_analyze(ctx, "USER\tGET", record<1>), 0);
    EXPECT_EQ(package("USER\tGET\ta\n\n\nxx USER\tGET\tb\tc\n\n\n"), 1);
    ASSERT_EQ(g_calls.size(), 2u);
    EXPECT_EQ(g_calls[0].params, (Words{"a"}));
    EXPECT_EQ(g_calls[1].params, (Words{"b", "c"}));
}

TEST_F(Pap, PackageLengthLimits) {
    ASSERT_EQ(pap_regist_cbk_cmd_analyze(ctx, "USER", record<1>), 0);
    std::string body = "USER\t";
    std::string at_limit = body + std::string(1999 - body.size() - 3, 'p') + "\n\n\n";
    ASSERT_EQ(at_limit.size(), 1999u);
    // The parameter is longer than a field may be, so only the path is left.
    EXPECT_EQ(package(at_limit), 1);
    EXPECT_EQ(last().params, (Words{}));
    std::string fits = "USER\tp\n\n\n" + std::string(1999 - 9, ' ');
    EXPECT_EQ(package(fits), 1);
    EXPECT_EQ(package(fits + " "), -1) << "2000 bytes";
    const char* data = "USER\n\n\n";
    EXPECT_EQ(pap_run_cmd_package(ctx, data, -1, 0), -1);
    EXPECT_EQ(pap_run_cmd_package(ctx, data, INT32_MIN, 0), -1);
    EXPECT_EQ(pap_run_cmd_package(ctx, nullptr, 0, 0), -1);
    EXPECT_EQ(pap_run_cmd_package(nullptr, data, 7, 0), -1);
    // Only len bytes are read: the separator past them does not count.
    EXPECT_EQ(pap_run_cmd_package(ctx, data, 6, 0), -1);
    EXPECT_EQ(pap_run_cmd_package(ctx, data, 7, 0), 1);
}

TEST_F(Pap, UninitReleasesADeepTree) {
    for (const char* path : {"A\tB\tC\tD\tE\tF\tG\tH", "A\tB\tX\tY", "A\tZ", "Q\tR\tS",
                             "A\tB\tC\tD\tE\tF\tG\tH\tI\tJ\tK\tL\tM\tN\tO\tP"})
        ASSERT_EQ(pap_regist_cbk_cmd_analyze_spe(ctx, path, record<1>), 0) << path;
    EXPECT_EQ(run({"A", "B", "X", "Y", "p"}), 1);
    EXPECT_EQ(pap_uninit(ctx), -1);  // the leak checker of the sanitised build sees the rest
    ctx = nullptr;
    EXPECT_EQ(pap_uninit(nullptr), -1);
}

pap_ctx* g_ctx = nullptr;
Words g_inner_seen;

int32_t outer(pap_cmd_arg* arg) {
    int inner = pap_run_cmd(g_ctx, "INNER\tGET\tz", 0, 0);
    // The inner run replaced the fields this record points to.
    for (int i = 0; i < arg->word_num + arg->param_num; ++i) g_inner_seen.emplace_back(arg->words[i]);
    return inner + 100;
}

TEST_F(Pap, CallbackMayRunACommandOnTheSameContext) {
    g_ctx = ctx;
    ASSERT_EQ(pap_regist_cbk_cmd_analyze(ctx, "USER", outer), 0);
    ASSERT_EQ(pap_regist_cbk_cmd_analyze(ctx, "INNER\tGET", record<1>), 0);
    EXPECT_EQ(run({"USER", "a", "b"}), 101);
    EXPECT_EQ(g_inner_seen, (Words{"INNER", "GET", "z"}));
    EXPECT_EQ(package("USER\n\n\n"), 101);
}

}  // namespace
