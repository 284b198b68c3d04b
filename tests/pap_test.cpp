/*
 * Exercises the registration, splitting and dispatch of tab-separated commands. Registered paths
 * form a tree of nodes; a run follows the tree as far as its words match, calls the callback of
 * the node it reached and passes the remaining words as parameters. The record<N> callbacks log
 * each call in g_calls and return N, so a test learns from the result which callback ran and from
 * the log what it saw. The Pap fixture starts each test with a fresh context and an empty log. The
 * last test runs commands from inside callbacks, reaching the context through g_ctx.
 */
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
    // Path words and parameters arrive in one array; they are split here at word_num.
    Words path;
    Words params;
    int reserved;
    uint64_t cbk_deal;
    uint64_t cbk_get_param;
    uint64_t user_arg;
};

// Global because the callbacks are plain functions without captured state. A test that checks the
// number of calls must clear it between cases.
std::vector<Call> g_calls;

// Callback N records its call and returns N, so a result tells which callback ran.
template <int N>
int32_t record(pap_cmd_arg* arg) {
    // path and params start empty and are filled by the two loops below, in the order of the
    // array.
    Call c{N, {}, {}, arg->reserved, arg->cbk_deal, arg->cbk_get_param, arg->user_arg};
    for (int i = 0; i < arg->word_num; ++i) c.path.emplace_back(arg->words[i]);
    // Parameters start right after the path. With USER, GET, NAME registered, the command USER,
    // GET, AGE, 5 has word_num 2, so the parameters are words[2] and words[3].
    for (int i = 0; i < arg->param_num; ++i) c.params.emplace_back(arg->words[arg->word_num + i]);
    g_calls.push_back(c);
    return N;
}

// Puts a tab before every field but the first, so empty fields survive: {"A", ""} becomes "A" plus
// one tab, and {""} becomes the empty text.
std::string join(const Words& fields) {
    std::string s;
    for (std::size_t i = 0; i < fields.size(); ++i) s += (i ? "\t" : "") + fields[i];
    return s;
}

Words repeat(const std::string& word, int n) { return Words(static_cast<std::size_t>(n), word); }

// Takes a by value, so the caller's list can be reused for further commands.
Words concat(Words a, const Words& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class Pap : public ::testing::Test {
protected:
    void SetUp() override {
        g_calls.clear();
        // The assertion below is fatal, so a failed init skips the test body; TearDown still runs
        // and finds a null ctx.
        ctx = pap_init();
        ASSERT_NE(ctx, nullptr);
    }
    void TearDown() override {
        if (ctx) {
            // -1 is the ordinary result of pap_uninit here, not a sign of failure. A test that
            // releases the context itself must set ctx to null first, or it would be released
            // twice.
            EXPECT_EQ(pap_uninit(ctx), -1);
        }
    }

    int run(const Words& fields, uint64_t user_arg = 0) {
        // The joined string is a temporary that lives until the call returns, which is long enough
        // because record copies what it needs.
        return pap_run_cmd(ctx, join(fields).c_str(), 0, user_arg);
    }
    int package(const std::string& data, uint64_t user_arg = 0) {
        // The size is passed explicitly, so data may contain a zero byte.
        return pap_run_cmd_package(ctx, data.data(), static_cast<int>(data.size()), user_arg);
    }
    // The count check is not fatal, so with several calls this still returns the latest one. The
    // reference points into g_calls and ends with the next recorded call or clear.
    const Call& only_call() {
        EXPECT_EQ(g_calls.size(), 1u);
        return last();
    }
    static const Call& last() {
        // Stands in when nothing was recorded, so that a failing test reports the failure instead
        // of reading from an empty vector.
        static const Call none{};
        if (g_calls.empty()) ADD_FAILURE() << "no callback was called";
        return g_calls.empty() ? none : g_calls.back();
    }

    pap_ctx* ctx = nullptr;
};

struct SplitCase {
    const char* name;
    std::string text;
    // An empty list means the text is refused with -1. That differs from {""}, which is one field
    // of length zero.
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
        {"as many fields as the limit", "A\tB\tC", {"A", "B", "C"}},
        // Refused whole (no fields): a text is never cut short.
        {"field of 257 characters refuses the text", "A\t" + f257 + "\tB", {}},
        {"last field of 257 characters refuses the text", "A\tB\t" + f257, {}},
        {"first field too long", f257, {}},
        {"one field past the limit", "A\tB\tC\tD", {}},
        {"trailing tab past the limit", "A\tB\tC\t", {}},
        {"many fields past the limit", "A\tB\tC\tD\tE", {}},
    };
    for (const auto& c : cases) {
        // Three slots set the field limit for these cases: a text of three fields fits, while a
        // trailing tab after the third makes a fourth, empty field and refuses the whole text.
        char* out[3] = {};
        int n = nbx::pap::split_fields(c.text, out);
        EXPECT_EQ(n, c.fields.empty() ? -1 : static_cast<int>(c.fields.size())) << c.name;
        const int made = n < 0 ? 0 : n;
        // Built from the filled slots alone; after a refusal made is 0 and the list stays empty.
        Words got(out, out + made);
        EXPECT_EQ(got, c.fields) << c.name;
        // Slots beyond the result must be null, which after a refusal covers all three: no field
        // made before the bad one may be left behind.
        for (int i = made; i < 3; ++i) EXPECT_EQ(out[i], nullptr) << c.name;
        // Called after refusals as well, when every slot is null.
        nbx::pap::free_fields(out);
    }
}

// The two checks differ on purpose: a command word has to start with a capital letter, while path
// text may also be empty, start with a digit or underscore, or contain tabs and line feeds. A
// lower-case letter, a space or a carriage return fails both.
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
    // One registration creates three nodes, and each of them gets record<7>, so shorter commands
    // are answered too.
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
        // only_call expects exactly one entry, so the log of the previous case has to go.
        g_calls.clear();
        EXPECT_EQ(run(c.command), 7) << join(c.command);
        const Call& call = only_call();
        EXPECT_EQ(call.path, c.path) << join(c.command);
        EXPECT_EQ(call.params, c.params) << join(c.command);
    }
}

TEST_F(Pap, ArgumentCarriesDealGetParamAndUserValues) {
    ASSERT_EQ(pap_regist_cbk_cmd_analyze(ctx, "CMD\tPLAY", record<0>), 0);
    // Non-zero in both 32-bit halves, so a value cut to 32 bits anywhere on the way would show.
    ASSERT_EQ(pap_regist_cbk_cmd_deal(ctx, "CMD\tPLAY", 0x1122334455667788ull), 0);
    EXPECT_EQ(pap_regist_cbk_get_param(ctx, 0xfeedull), 0);
    // A null context gives 0 here, whereas the path registrations answer it with -1.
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
    // Creates A and B with no callback on either; B gets the value 5.
    ASSERT_EQ(pap_regist_cbk_cmd_deal(ctx, "A\tB", 5), 0);
    EXPECT_EQ(run({"A", "B"}), -1) << "a node without an analyse callback fails the run";
    EXPECT_TRUE(g_calls.empty());
    ASSERT_EQ(pap_regist_cbk_cmd_analyze(ctx, "A\tB", record<1>), 0);
    ASSERT_EQ(pap_regist_cbk_cmd_analyze(ctx, "A\tB", nullptr), 0);  // null keeps the callback
    ASSERT_EQ(pap_regist_cbk_cmd_deal(ctx, "A\tB", 0), 0);           // zero keeps the value
    // Neither the null callback nor the zero value replaced anything, so callback 1 runs with the
    // value 5.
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
    // C was created on the way to D and took callback 3; B existed before and still answers with
    // 2.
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
    // GET exists under USER but not under CMD, so the match stops at CMD, whose callback is 3, and
    // GET becomes a parameter.
    EXPECT_EQ(run({"CMD", "GET"}), 3);
    // Words are compared whole: USER is not accepted as a prefix of USERX.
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
    // A node further along the sibling list links to the same parent as the first child.
    EXPECT_EQ(user->child->next->parent, user);
    EXPECT_EQ(user->parent, nullptr);
}

// Tries bad contexts and paths on all four path registration functions. The last four entries have
// null paths until the long strings are built below.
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
        {"path with a later field too long", ctx, nullptr},
        {"path of 17 fields", ctx, nullptr},
        {"path of 18 fields", ctx, nullptr},
    };
    const std::string too_long(257, 'A');
    const std::string later_too_long = "USER\tGET\t" + too_long;
    std::string path17, path18;
    // Builds the 17 single-letter fields A to Q, one more than a path may have; path18 then adds
    // R.
    for (char c = 'A'; c < 'A' + 17; ++c) path17 += std::string(c == 'A' ? "" : "\t") + c;
    path18 = path17 + "\tR";
    // The indices follow the order of the table, so a new entry has to go after these four or the
    // numbers must be adjusted. The strings must stay unchanged until the loop is done, because
    // the table keeps only their pointers.
    cases[6].path = too_long.c_str();
    cases[7].path = later_too_long.c_str();
    cases[8].path = path17.c_str();
    cases[9].path = path18.c_str();
    for (const auto& c : cases) {
        EXPECT_EQ(pap_regist_cbk_cmd_analyze(c.ctx, c.path, record<1>), -1) << c.name;
        EXPECT_EQ(pap_regist_cbk_cmd_analyze_spe(c.ctx, c.path, record<1>), -1) << c.name;
        EXPECT_EQ(pap_regist_cbk_cmd_deal(c.ctx, c.path, 1), -1) << c.name;
        EXPECT_EQ(pap_regist_cbk_cmd_deal_spe(c.ctx, c.path, 1), -1) << c.name;
    }
    // A refusal must not leave the good part of a path behind: USER from the lower-case case would
    // show up here as the root.
    EXPECT_EQ(ctx->root, nullptr);
    EXPECT_EQ(ctx->special_num, 0);
}

TEST_F(Pap, RegistrationPathsOfSixteenFieldsAtMost) {
    Words path;
    for (char c = 'A'; c <= 'P'; ++c) path.emplace_back(1, c);  // 16 fields
    ASSERT_EQ(pap_regist_cbk_cmd_analyze(ctx, join(concat(path, {"Q"})).c_str(), record<2>), -1);
    EXPECT_EQ(ctx->root, nullptr) << "a refused path registers none of its words";
    ASSERT_EQ(pap_regist_cbk_cmd_analyze(ctx, join(path).c_str(), record<1>), 0);
    // The added field is lower case, so it is a parameter and does not lengthen the run of 16
    // command words.
    EXPECT_EQ(run(concat(path, {"p"})), 1);
    const Call& call = only_call();
    EXPECT_EQ(call.path, path);
    EXPECT_EQ(call.params, (Words{"p"}));
    int depth = 0;
    const pap_node* last = nullptr;
    // With a single path each node has one child, so following child counts the depth and leaves
    // last on the deepest node.
    for (const pap_node* n = ctx->root; n; n = n->child, ++depth) last = n;
    EXPECT_EQ(depth, 16);
    ASSERT_NE(last, nullptr);
    EXPECT_STREQ(last->word, "P");
    // Extending a full-depth path is refused too, and leaves the tree as it was.
    EXPECT_EQ(pap_regist_cbk_cmd_deal(ctx, join(concat(path, {"Q"})).c_str(), 5), -1);
    EXPECT_EQ(last->child, nullptr);
    // The refused deal value was not attached to P, the last word that would have matched.
    EXPECT_EQ(last->cbk_deal, 0u);
}

TEST_F(Pap, RunFailures) {
    // USER can be run, while INNER has just a deal value; this separates an unknown word from a
    // known one without a callback.
    ASSERT_EQ(pap_regist_cbk_cmd_analyze(ctx, "USER", record<1>), 0);
    ASSERT_EQ(pap_regist_cbk_cmd_deal(ctx, "INNER", 3), 0);
    // Each command breaks a rule of its own where possible. USER with 361 parameters has 362
    // fields, which is below the limit of 376 fields, so it is the parameter count that refuses
    // it.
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
        {"parameter longer than 256 characters", {"USER", "a", std::string(257, 'b'), "c"}},
        {"last parameter longer than 256 characters", {"USER", std::string(257, 'b')}},
        {"377 fields", concat({"USER"}, repeat("p", 376))},
    };
    for (const auto& c : cases) EXPECT_EQ(run(c.command), -1) << c.name;
    EXPECT_EQ(pap_run_cmd(ctx, nullptr, 0, 0), -1);
    EXPECT_EQ(pap_run_cmd(nullptr, "USER", 4, 0), -1);
    // A refused command must fail before any callback sees part of it.
    EXPECT_TRUE(g_calls.empty());
}

TEST_F(Pap, CommandLimits) {
    Words path16;
    // The 16 letters A to P, the deepest path that can be registered.
    for (char c = 'A'; c <= 'P'; ++c) path16.emplace_back(1, c);
    ASSERT_EQ(pap_regist_cbk_cmd_analyze(ctx, join(path16).c_str(), record<1>), 0);
    ASSERT_EQ(pap_regist_cbk_cmd_analyze(ctx, "USER", record<2>), 0);

    // 16 path words plus 360 parameters reach both limits at once.
    EXPECT_EQ(run(concat(path16, repeat("p", 360))), 1) << "376 fields, 16 path words";
    EXPECT_EQ(last().path.size(), 16u);
    EXPECT_EQ(last().params.size(), 360u);
    // Past 376 fields the command is refused, not cut.
    g_calls.clear();
    // One more parameter makes 377 fields.
    EXPECT_EQ(run(concat(path16, repeat("p", 361))), -1);
    EXPECT_EQ(run(concat(path16, repeat("p", 400))), -1);
    EXPECT_TRUE(g_calls.empty());
    EXPECT_EQ(run(concat({"USER"}, repeat("p", 360))), 2);
    EXPECT_EQ(last().params.size(), 360u);
    // Path words past the match are parameters, even past 360 of them.
    Words shallow = concat({"A", "X"}, repeat("Q", 14));
    // A, X and 14 times Q are 16 command words in a row, and 360 further fields follow. Only A
    // matches, so the other 15 words join the parameters, giving 375. The limit of 360 therefore
    // counts the fields after the run of command words, not what the callback receives.
    EXPECT_EQ(run(concat(shallow, repeat("p", 360))), 1);
    EXPECT_EQ(last().path, (Words{"A"}));
    EXPECT_EQ(last().params.size(), 375u);
    // A field longer than 256 characters refuses the command; 256 is still a field.
    g_calls.clear();
    EXPECT_EQ(run({"USER", "a", std::string(257, 'b'), "c"}), -1);
    EXPECT_TRUE(g_calls.empty());
    // One character less than the refused field, so the boundary is exact.
    EXPECT_EQ(run({"USER", std::string(256, 'b')}), 2);
    EXPECT_EQ(last().params, (Words{std::string(256, 'b')}));
}

TEST_F(Pap, SpecialWordEndsThePath) {
    ASSERT_EQ(pap_regist_cbk_cmd_analyze_spe(ctx, "PARASET", record<1>), 0);
    // This node is created but the command below does not get to it, because the path already ends
    // at the special word PARASET.
    ASSERT_EQ(pap_regist_cbk_cmd_analyze(ctx, "PARASET\tMODE", record<2>), 0);
    EXPECT_EQ(run({"PARASET", "MODE", "ON"}), 1);
    const Call& call = only_call();
    EXPECT_EQ(call.path, (Words{"PARASET"}));
    EXPECT_EQ(call.params, (Words{"MODE", "ON"}));
    // A special word also ends a run of 17 command words.
    ASSERT_EQ(pap_regist_cbk_cmd_deal_spe(ctx, "CMD\tSET\tSPE", 9), 0);
    // 23 command words in a row, more than a path may have. SPE ends the path at the third, so the
    // 20 that follow are parameters.
    Words long_cmd = concat({"CMD", "SET", "SPE"}, repeat("X", 20));
    EXPECT_EQ(run(long_cmd), -1) << "the deal registration gave SPE no callback";
    ASSERT_EQ(pap_regist_cbk_cmd_analyze(ctx, "CMD\tSET\tSPE", record<3>), 0);
    EXPECT_EQ(run(long_cmd), 3);
    EXPECT_EQ(last().path, (Words{"CMD", "SET", "SPE"}));
    EXPECT_EQ(last().params.size(), 20u);
    EXPECT_EQ(last().cbk_deal, 9u);
    // The special word counts wherever it stands, and ends the path there.
    EXPECT_EQ(run({"PARASET", "SPE", "MODE"}), 1);
    // The path ended at PARASET, the first special word, so SPE is handed over as an ordinary
    // parameter.
    EXPECT_EQ(last().params, (Words{"SPE", "MODE"}));
    // Being special does not make a word findable everywhere: SPE has a node under CMD, SET and
    // none at the top level.
    EXPECT_EQ(run({"SPE"}), -1) << "special but not registered at the top";
}

TEST_F(Pap, WordBecomesSpecialOnlyWhenItsNodeIsCreated) {
    ASSERT_EQ(pap_regist_cbk_cmd_analyze(ctx, "USER\tSET", record<1>), 0);
    // The node exists, so the word SET is not added to the special list although the call
    // succeeds.
    ASSERT_EQ(pap_regist_cbk_cmd_analyze_spe(ctx, "USER\tSET", record<2>), 0);  // exists
    ASSERT_EQ(pap_regist_cbk_cmd_deal_spe(ctx, "USER", 4), 0);                  // exists
    EXPECT_EQ(ctx->special_num, 0);
    ASSERT_EQ(pap_regist_cbk_cmd_analyze(ctx, "USER\tSET\tMODE", record<3>), 0);
    // 3 path words plus 20 make 23 in a row; without a special word among them the run is refused.
    const Words long_cmd = concat({"USER", "SET", "MODE"}, repeat("X", 20));
    EXPECT_EQ(run(long_cmd), -1) << "23 command words";

    // Here MODE gets a new node under CMD and so enters the special list. The list holds words,
    // not nodes, so the older MODE under USER, SET is affected too.
    ASSERT_EQ(pap_regist_cbk_cmd_analyze_spe(ctx, "CMD\tMODE", record<5>), 0);
    ASSERT_EQ(pap_regist_cbk_cmd_analyze_spe(ctx, "INNER\tMODE", record<6>), 0);
    EXPECT_EQ(ctx->special_num, 1) << "a special word is kept once";
    EXPECT_STREQ(ctx->special[0], "MODE");
    // MODE now ends every path it appears in.
    EXPECT_EQ(run(long_cmd), 3);
    EXPECT_EQ(last().path, (Words{"USER", "SET", "MODE"}));
    EXPECT_EQ(last().params.size(), 20u);
}

TEST_F(Pap, SpecialWordsAreKeptWholeAndCapped) {
    // 1 plus 30 characters, the longest word that can be special.
    const std::string w31 = "W" + std::string(30, 'X');
    struct {
        const char* name;
        std::string word;
        int result;
    } cases[] = {
        {"31 characters", w31, 0},
        {"32 characters", w31 + "Y", -1},
        {"40 characters", w31 + "YYYYYYYYY", -1},
        {"256 characters", "W" + std::string(255, 'Z'), -1},
    };
    for (const auto& c : cases) {
        // Only the last word of a path becomes special, so LONG stays an ordinary word.
        const std::string path = "LONG\t" + c.word;
        EXPECT_EQ(pap_regist_cbk_cmd_analyze_spe(ctx, path.c_str(), record<1>), c.result)
            << c.name;
        // In the first case the node already exists and just receives the value 8; in the others
        // this function has to refuse the word as the one above does.
        EXPECT_EQ(pap_regist_cbk_cmd_deal_spe(ctx, path.c_str(), 8), c.result) << c.name;
    }
    ASSERT_EQ(ctx->special_num, 1) << "only the word that fits became special";
    EXPECT_EQ(std::string(ctx->special[0]), w31);
    ASSERT_NE(ctx->root, nullptr);
    ASSERT_NE(ctx->root->child, nullptr);
    EXPECT_EQ(ctx->root->child->next, nullptr) << "refused words got no node";
    // The one node under LONG carries the value from the accepted case.
    EXPECT_EQ(ctx->root->child->cbk_deal, 8u);
    // The kept word ends the path wherever it stands.
    EXPECT_EQ(run(concat({"LONG", w31}, repeat("X", 20))), 1);
    EXPECT_EQ(last().path, (Words{"LONG", w31}));
    EXPECT_EQ(last().params.size(), 20u);
    // A long word may still be an ordinary command word.
    const std::string w40 = w31 + "YYYYYYYYY";
    // An ordinary registration has no such length limit, so the 40 characters are accepted and the
    // special list stays as it was.
    ASSERT_EQ(pap_regist_cbk_cmd_analyze(ctx, ("LONG\t" + w40).c_str(), record<2>), 0);
    EXPECT_EQ(ctx->special_num, 1);
    EXPECT_EQ(run({"LONG", w40, "A"}), 2);
    EXPECT_EQ(last().path, (Words{"LONG", w40}));
    // Even on a path that exists, a special registration of a long word is refused.
    EXPECT_EQ(pap_regist_cbk_cmd_analyze_spe(ctx, ("LONG\t" + w40).c_str(), record<3>), -1);
    // The refused call did not replace callback 2 with 3.
    EXPECT_EQ(run({"LONG", w40, "A"}), 2);

    // The list already holds one word, so S1 to S31 fill it up to 32. S32 to S39 are still
    // registered with result 0 but no longer become special.
    for (int i = 1; i < 40; ++i) {
        std::string word = "S" + std::to_string(i);
        ASSERT_EQ(pap_regist_cbk_cmd_analyze_spe(ctx, ("TOP\t" + word).c_str(), record<4>), 0)
            << word;
    }
    EXPECT_EQ(ctx->special_num, 32);
    EXPECT_STREQ(ctx->special[31], "S31");
    // The 20 further words are parameters, because S31 took the last place and ends the path.
    EXPECT_EQ(run(concat({"TOP", "S31"}, repeat("X", 20))), 4);
    EXPECT_EQ(last().path, (Words{"TOP", "S31"}));
    // TOP, S32 and 20 more are 22 command words in a row with nothing to end the path, so the run
    // is refused.
    EXPECT_EQ(run(concat({"TOP", "S32"}, repeat("X", 20))), -1) << "S32 did not become special";
}

TEST_F(Pap, PackageRunsEachCommandFromItsMarker) {
    ASSERT_EQ(pap_regist_cbk_cmd_analyze(ctx, "USER\tGET", record<1>), 0);
    ASSERT_EQ(pap_regist_cbk_cmd_analyze(ctx, "INNER\tGET", record<2>), 0);
    ASSERT_EQ(pap_regist_cbk_cmd_analyze(ctx, "CMD", record<3>), 0);
    ASSERT_EQ(pap_regist_cbk_cmd_analyze(ctx, "PARASET", record<4>), 0);
    ASSERT_EQ(pap_regist_cbk_cmd_analyze(ctx, "OTHER", record<5>), 0);
    // A command ends with three line feeds. Before each one the remaining text is searched for a
    // marker word in order of preference, not of position: in the first case INNER is chosen
    // although USER comes earlier, so USER GET is jumped over and just callback 2 runs.
    struct {
        const char* name;
        // A std::string because one case contains a zero byte. Its length is given as 13, 6 bytes
        // on either side of the zero; without the length the text would stop after the first 6.
        std::string data;
        // The result of the last command tried, so an earlier success is replaced by a later -1.
        int result;
        // The callbacks expected in order. Refused commands leave no entry, which is how a case
        // shows that the next one still ran.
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
        {"a refused command does not stop the next",
         "CMD\t" + std::string(257, 'p') + "\n\n\nCMD\tq\n\n\n", 3, {3}},
        {"a refused last command gives -1",
         "CMD\tq\n\n\nCMD\t" + std::string(257, 'p') + "\n\n\n", -1, {3}},
    };
    for (const auto& c : cases) {
        g_calls.clear();
        // 42 is checked on every recorded call, because the user value has to reach each command
        // of the package.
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
    // The text xx before the second command lies ahead of its USER marker and is skipped, so it is
    // not seen as a parameter.
    EXPECT_EQ(package("USER\tGET\ta\n\n\nxx USER\tGET\tb\tc\n\n\n"), 1);
    // Fatal, because the next lines index both entries.
    ASSERT_EQ(g_calls.size(), 2u);
    EXPECT_EQ(g_calls[0].params, (Words{"a"}));
    EXPECT_EQ(g_calls[1].params, (Words{"b", "c"}));
}

TEST_F(Pap, PackageLengthLimits) {
    ASSERT_EQ(pap_regist_cbk_cmd_analyze(ctx, "USER", record<1>), 0);
    std::string body = "USER\t";
    // 5 characters of body, 1991 times p and 3 line feeds make 1999 bytes.
    std::string at_limit = body + std::string(1999 - body.size() - 3, 'p') + "\n\n\n";
    ASSERT_EQ(at_limit.size(), 1999u);
    // The parameter is longer than a field may be, so the command is refused.
    EXPECT_EQ(package(at_limit), -1);
    EXPECT_TRUE(g_calls.empty());
    // The command takes 9 bytes and 1990 spaces fill it up to 1999. The padding has no separator
    // and is ignored, so the length is the one thing tested; one more space below makes it too
    // long.
    std::string fits = "USER\tp\n\n\n" + std::string(1999 - 9, ' ');
    EXPECT_EQ(package(fits), 1);
    EXPECT_EQ(package(fits + " "), -1) << "2000 bytes";
    const char* data = "USER\n\n\n";
    EXPECT_EQ(pap_run_cmd_package(ctx, data, -1, 0), -1);
    // The smallest int, which has no positive counterpart, must be refused like any other negative
    // length.
    EXPECT_EQ(pap_run_cmd_package(ctx, data, INT32_MIN, 0), -1);
    EXPECT_EQ(pap_run_cmd_package(ctx, nullptr, 0, 0), -1);
    EXPECT_EQ(pap_run_cmd_package(nullptr, data, 7, 0), -1);
    // Only len bytes are read: the separator past them does not count.
    EXPECT_EQ(pap_run_cmd_package(ctx, data, 6, 0), -1);
    // 4 letters and 3 line feeds are 7 bytes, so the separator is complete; with 6 it had just two
    // line feeds.
    EXPECT_EQ(pap_run_cmd_package(ctx, data, 7, 0), 1);
}

TEST_F(Pap, UninitReleasesADeepTree) {
    // The paths share beginnings and branch at different depths: X beside C, Z beside B and Q
    // beside A. The last one extends the first from 8 to 16 words, so the release has to follow
    // both long child chains and sibling lists.
    for (const char* path : {"A\tB\tC\tD\tE\tF\tG\tH", "A\tB\tX\tY", "A\tZ", "Q\tR\tS",
                             "A\tB\tC\tD\tE\tF\tG\tH\tI\tJ\tK\tL\tM\tN\tO\tP"})
        ASSERT_EQ(pap_regist_cbk_cmd_analyze_spe(ctx, path, record<1>), 0) << path;
    EXPECT_EQ(run({"A", "B", "X", "Y", "p"}), 1);
    EXPECT_EQ(pap_uninit(ctx), -1);  // the leak checker of the sanitised build sees the rest
    // Tells TearDown that the context is already gone.
    ctx = nullptr;
    EXPECT_EQ(pap_uninit(nullptr), -1);
}

// Set by the test before any run, so that outer and nest can start commands on the context that is
// calling them. It does not own the context, which the fixture releases.
pap_ctx* g_ctx = nullptr;
std::vector<std::string> g_nested_inner;  // commands the outer callback runs, in turn
std::vector<int> g_nested_results;
int g_nested_mismatches = 0;

// Copies path words and parameters as one list, so a comparison of two copies covers both their
// number and their text.
Words words_of(const pap_cmd_arg* arg) {
    Words w;
    for (int i = 0; i < arg->word_num + arg->param_num; ++i) w.emplace_back(arg->words[i]);
    return w;
}

// Runs every command of g_nested_inner on the same context, then checks that its own
// fields, and the very strings it was handed, are still there.
int32_t outer(pap_cmd_arg* arg) {
    const Words before = words_of(arg);
    // Keeps the raw pointers next to the copied text, since an inner run could put equal text at a
    // new address while the callback still holds the old one.
    std::vector<const char*> strings(arg->words, arg->words + before.size());
    for (const std::string& inner : g_nested_inner)
        g_nested_results.push_back(pap_run_cmd(g_ctx, inner.c_str(), 0, 0));
    if (words_of(arg) != before) ++g_nested_mismatches;
    // The first comparison is by text and finds strings that were overwritten; the second is by
    // address and finds entries that were replaced.
    for (std::size_t i = 0; i < strings.size(); ++i)
        if (before[i] != strings[i] || arg->words[i] != strings[i]) ++g_nested_mismatches;
    // Unlike the results of the inner commands, so the test can tell that the outer run returned
    // its own result and not that of a nested one.
    return 100;
}

// NEST n runs NEST n-1 from inside its call, down to 0; each level checks its own fields
// after the level below has returned.
int32_t nest(pap_cmd_arg* arg) {
    const Words before = words_of(arg);
    // Reads the first parameter, so NEST has to be run with a number.
    const int n = std::stoi(arg->words[arg->word_num]);
    int below = 0;
    if (n > 0) {
        // The third field has n characters, so the field lengths differ from level to level and a
        // mix-up between levels would be noticed.
        const std::string inner = "NEST\t" + std::to_string(n - 1) + "\t" + std::string(n, 'x');
        below = pap_run_cmd(g_ctx, inner.c_str(), 0, 0);
    }
    if (words_of(arg) != before) ++g_nested_mismatches;
    // Counts the levels: NEST 0 returns 1, and each level above adds one.
    return below + 1;
}

TEST_F(Pap, CallbackMayRunACommandOnTheSameContext) {
    g_ctx = ctx;
    ASSERT_EQ(pap_regist_cbk_cmd_analyze(ctx, "USER", outer), 0);
    ASSERT_EQ(pap_regist_cbk_cmd_analyze(ctx, "INNER\tGET", record<1>), 0);
    ASSERT_EQ(pap_regist_cbk_cmd_analyze(ctx, "NEST", nest), 0);
    // One path word and three parameters, that is the entries words[0] to words[3].
    const Words outer_cmd = {"USER", "a", "b", "c"};
    struct {
        const char* name;
        // The inner commands have fewer or more fields than the outer four, or fail, so the outer
        // fields are put at risk in different ways.
        std::vector<std::string> inner;
        std::vector<int> results;
        Words inner_params;  // what the last successful inner call saw
    } cases[] = {
        {"fewer fields", {"INNER\tGET"}, {1}, {}},
        {"more fields", {"INNER\tGET\t1\t2\t3\t4\t5\t6"}, {1}, {"1", "2", "3", "4", "5", "6"}},
        {"failed inner run", {"lower"}, {-1}, {}},
        {"refused inner run", {"INNER\tGET\t" + std::string(257, 'z')}, {-1}, {}},
        {"several inner runs", {"INNER\tGET\tz", "CMD", "INNER\tGET\ty"}, {1, -1, 1}, {"y"}},
    };
    for (const auto& c : cases) {
        g_calls.clear();
        g_nested_inner = c.inner;
        // The globals carry over from case to case, so they are reset before each outer run.
        g_nested_results.clear();
        g_nested_mismatches = 0;
        EXPECT_EQ(run(outer_cmd), 100) << c.name;
        EXPECT_EQ(g_nested_results, c.results) << c.name;
        EXPECT_EQ(g_nested_mismatches, 0) << c.name;
        // outer does not record itself, so the log contains inner calls alone and is empty when
        // every inner run failed.
        if (!g_calls.empty()) {
            EXPECT_EQ(last().path, (Words{"INNER", "GET"})) << c.name;
            EXPECT_EQ(last().params, c.inner_params) << c.name;
        }
        // The context is left with the command that finished last: the outer one.
        EXPECT_EQ(ctx->word_num, 1) << c.name;
        EXPECT_EQ(ctx->param_num, 3) << c.name;
        ASSERT_NE(ctx->words[3], nullptr) << c.name;
        EXPECT_STREQ(ctx->words[3], "c") << c.name;
        // In the case with more fields the inner command filled eight entries, so nothing of it
        // may remain behind the four of the outer one.
        EXPECT_EQ(ctx->words[4], nullptr) << c.name;
    }
    g_nested_inner = {"INNER\tGET\tz"};
    // The same holds when the outer command comes from a package: the inner run must not disturb
    // it, and the package returns the outer result.
    EXPECT_EQ(package("USER\tq\n\n\n"), 100);
    EXPECT_EQ(g_nested_mismatches, 0);

    g_nested_mismatches = 0;
    // Levels 8 down to 0 are nine nested runs, hence the result 9.
    EXPECT_EQ(run({"NEST", "8"}), 9);
    EXPECT_EQ(g_nested_mismatches, 0);
}

}  // namespace
