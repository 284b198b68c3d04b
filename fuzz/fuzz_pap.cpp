// Runs arbitrary bytes as a command and as a package against a tree with special words, and
// checks every dispatch against a reference model of the tree: which callback is called, with
// which path words, parameters and values, in which order (nested runs included), and what
// each registration and run answers.
// The first byte chooses whether the text up to the first NUL is registered as a path first
// (and through which registration), so registration is fuzzed too.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "nebrix/pap.h"

namespace {

using Fields = std::vector<std::string>;

// One call of an analyse callback, as the callback saw it or as the model predicts it.
struct Call {
    int callback;
    Fields words;
    int word_num;
    int param_num;
    uint64_t deal;
    uint64_t get_param;
    uint64_t user_arg;
    bool operator==(const Call&) const = default;
};

pap_ctx* g_ctx = nullptr;
int g_depth = 0;
std::vector<Call> g_seen;

void fail(const char* what) {
    std::fprintf(stderr, "fuzz_pap: %s differs from the reference model\n", what);
    __builtin_trap();
}

// Touches every byte of every field the argument record offers, so a field that is not
// a terminated string inside the context shows up under the sanitizers.
void check(const pap_cmd_arg* arg) {
    if (arg->reserved != 0 || arg->word_num < 1 || arg->word_num > PAP_PATH_MAX ||
        arg->param_num < 0 || arg->word_num + arg->param_num > PAP_CMD_FIELD_MAX)
        __builtin_trap();
    for (int i = 0; i < arg->word_num + arg->param_num; ++i) {
        if (!arg->words[i] || std::strlen(arg->words[i]) > PAP_FIELD_MAX) __builtin_trap();
    }
    if (arg->word_num + arg->param_num < PAP_CMD_FIELD_MAX &&
        arg->words[arg->word_num + arg->param_num])
        __builtin_trap();
}

void record(int callback, const pap_cmd_arg* arg) {
    check(arg);
    Call c{callback, {}, arg->word_num, arg->param_num, arg->cbk_deal, arg->cbk_get_param,
           arg->user_arg};
    for (int i = 0; i < arg->word_num + arg->param_num; ++i) c.words.emplace_back(arg->words[i]);
    g_seen.push_back(std::move(c));
}

enum : int { kNone = 0, kAnalyze = 1, kNested = 2, kSpecial = 3 };

int32_t analyze(pap_cmd_arg* arg) {
    record(kAnalyze, arg);
    return static_cast<int32_t>(arg->param_num);
}

int32_t analyze_special(pap_cmd_arg* arg) {
    record(kSpecial, arg);
    return 1000 + static_cast<int32_t>(arg->word_num);
}

// Runs its first parameter as a command on the same context, which replaces the fields.
int32_t nested(pap_cmd_arg* arg) {
    record(kNested, arg);
    if (arg->param_num < 1 || g_depth >= 2) return 0;
    std::string inner = arg->words[arg->word_num];
    ++g_depth;
    int rc = pap_run_cmd(g_ctx, inner.c_str(), 0, arg->user_arg);
    --g_depth;
    return rc;
}

// The tree as paths: every node is the path from the top to it. The deepest match of a list
// of fields is its longest prefix that is a node.
struct Model {
    struct Node {
        int callback = kNone;
        uint64_t deal = 0;
    };
    std::map<Fields, Node> nodes;
    std::vector<std::string> special;
    uint64_t get_param = 0;
    int depth = 0;
    std::vector<Call> expected;

    static bool space(char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
    }

    // Tab-separated fields after leading white space; a text that does not fit whole (too
    // many fields, a field over 256 characters) is refused.
    static bool split(std::string_view text, std::size_t max, Fields& out) {
        out.clear();
        std::size_t pos = 0;
        while (pos < text.size() && space(text[pos])) ++pos;
        for (;;) {
            std::size_t tab = text.find('\t', pos);
            std::string_view field = text.substr(pos, tab == std::string_view::npos
                                                          ? std::string_view::npos
                                                          : tab - pos);
            if (out.size() == max || field.size() > PAP_FIELD_MAX) return false;
            out.emplace_back(field);
            if (tab == std::string_view::npos) return true;
            pos = tab + 1;
        }
    }

    bool is_special(const std::string& w) const {
        for (const auto& s : special)
            if (s == w) return true;
        return false;
    }

    static bool command_word(const std::string& w) {
        if (w.empty() || w[0] < 'A' || w[0] > 'Z') return false;
        for (char c : w)
            if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
        return true;
    }

    // Length of the longest prefix of f[0..n) that is a node, 0 for none.
    std::size_t deepest(const Fields& f, std::size_t n) const {
        std::size_t best = 0;
        Fields prefix;
        for (std::size_t i = 0; i < n; ++i) {
            prefix.push_back(f[i]);
            if (!nodes.count(prefix)) break;
            best = i + 1;
        }
        return best;
    }

    int regist(std::string_view path, int callback, uint64_t deal, bool spe) {
        for (char c : path)
            if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '\t' ||
                  c == '\n'))
                return -1;
        Fields f;
        if (!split(path, PAP_PATH_MAX, f)) return -1;
        if (spe && f.back().size() >= 32) return -1;
        const std::size_t matched = deepest(f, f.size());
        if (matched == f.size()) {
            Node& node = nodes[f];
            if (callback != kNone) node.callback = callback;
            if (deal) node.deal = deal;
            return 0;
        }
        if (spe && special.size() < PAP_SPECIAL_MAX && !is_special(f.back()))
            special.push_back(f.back());
        Fields prefix(f.begin(), f.begin() + static_cast<long>(matched));
        for (std::size_t i = matched; i < f.size(); ++i) {
            prefix.push_back(f[i]);
            nodes[prefix] = Node{callback, deal};
        }
        return 0;
    }

    int run(std::string_view text, uint64_t user_arg) {
        Fields f;
        if (!split(text, PAP_CMD_FIELD_MAX, f)) return -1;
        std::size_t path = 0;
        for (const auto& w : f) {
            if (path > PAP_PATH_MAX) break;
            if (is_special(w)) {
                ++path;
                break;
            }
            if (!command_word(w)) break;
            ++path;
        }
        if (path < 1 || path > PAP_PATH_MAX || f.size() - path > PAP_PARAM_MAX) return -1;
        const std::size_t matched = deepest(f, path);
        if (matched == 0) return -1;
        const Node& node = nodes.at(Fields(f.begin(), f.begin() + static_cast<long>(matched)));
        if (node.callback == kNone) return -1;
        const int word_num = static_cast<int>(matched);
        const int param_num = static_cast<int>(f.size() - matched);
        expected.push_back(Call{node.callback, f, word_num, param_num, node.deal, get_param,
                                user_arg});
        switch (node.callback) {
        case kAnalyze: return param_num;
        case kSpecial: return 1000 + word_num;
        default:
            if (param_num < 1 || depth >= 2) return 0;
            ++depth;
            std::string inner = f[matched];
            int rc = run(std::string_view(inner.c_str()), user_arg);
            --depth;
            return rc;
        }
    }

    int run_package(std::string_view data, int len, uint64_t user_arg) {
        if (len < 0 || len > PAP_PACKAGE_MAX) return -1;
        std::string text(data.substr(0, static_cast<std::size_t>(len)));
        text = text.c_str();  // the package is text up to its first NUL
        int result = -1;
        std::size_t pos = 0;
        for (;;) {
            std::size_t start = std::string::npos;
            for (const char* marker : {"INNER", "USER", "CMD", "PARASET"})
                if ((start = text.find(marker, pos)) != std::string::npos) break;
            if (start == std::string::npos) start = pos;
            std::size_t end = text.find("\n\n\n", start);
            if (end == std::string::npos) return result;
            result = run(std::string_view(text).substr(start, end - start), user_arg);
            pos = end + 3;
        }
    }
};

Model g_model;

int callback_id(pap_cbk_analyze cb) {
    if (cb == analyze) return kAnalyze;
    if (cb == nested) return kNested;
    if (cb == analyze_special) return kSpecial;
    return kNone;
}

void both_analyze(const char* path, pap_cbk_analyze cb, bool spe) {
    int got = spe ? pap_regist_cbk_cmd_analyze_spe(g_ctx, path, cb)
                  : pap_regist_cbk_cmd_analyze(g_ctx, path, cb);
    if (got != g_model.regist(path, callback_id(cb), 0, spe)) fail("a registration's answer");
}

void both_deal(const char* path, uint64_t value, bool spe) {
    int got = spe ? pap_regist_cbk_cmd_deal_spe(g_ctx, path, value)
                  : pap_regist_cbk_cmd_deal(g_ctx, path, value);
    if (got != g_model.regist(path, kNone, value, spe)) fail("a registration's answer");
}

void build_tree() {
    static const char* const analyzed[] = {
        "USER\tGET\tNAME", "USER\tSET", "CMD\tPLAY\tSTART", "CMD\tSTOP", "A\tB\tC\tD\tE\tF\tG\tH",
        "A\tB\tC\tD\tE\tF\tG\tH\tI\tJ\tK\tL\tM\tN\tO\tP",
    };
    for (const char* p : analyzed) both_analyze(p, analyze, false);
    both_analyze("PARASET", analyze_special, true);
    both_analyze("PARASET\tMODE", analyze, false);
    both_analyze("USER\tSPE", analyze_special, true);
    both_deal("CMD\tX_1", 7, true);
    both_deal("INNER", 9, false);
    both_analyze("INNER\tRUN", nested, false);
    both_deal("USER\tGET", 11, false);
    pap_regist_cbk_get_param(g_ctx, 3);
    g_model.get_param = 3;
}

// Runs one command or package through both and compares answers and calls.
template <class Library, class Reference>
void compare(Library library, Reference reference) {
    g_seen.clear();
    g_model.expected.clear();
    const int got = library();
    const int want = reference();
    if (got != want) fail("a run's answer");
    if (g_seen != g_model.expected) fail("the calls of a run");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t flags = data[0];
    const char* text = reinterpret_cast<const char*>(data + 1);
    size_t len = size - 1;

    g_ctx = pap_init();
    if (!g_ctx) return 0;
    g_model = Model{};
    build_tree();

    if (flags & 1) {
        const void* nul = std::memchr(text, '\0', len);
        size_t path_len = nul ? static_cast<const char*>(nul) - text : len;
        std::string path(text, path_len);
        switch ((flags >> 1) & 3) {
        case 0: both_analyze(path.c_str(), analyze, false); break;
        case 1: both_analyze(path.c_str(), analyze_special, true); break;
        case 2: both_deal(path.c_str(), 5, false); break;
        default: both_deal(path.c_str(), 5, true); break;
        }
        if (nul) {
            text += path_len + 1;
            len -= path_len + 1;
        }
    }

    const std::string command(text, len);
    const std::string_view view(text, len);
    compare([&] { return pap_run_cmd(g_ctx, command.c_str(), static_cast<int>(len), flags); },
            [&] { return g_model.run(std::string_view(command.c_str()), flags); });
    // The package is handed over unterminated, exactly len bytes long.
    const int n = static_cast<int>(len);
    compare([&] { return pap_run_cmd_package(g_ctx, text, n, flags); },
            [&] { return g_model.run_package(view, n, flags); });
    if (len > PAP_PACKAGE_MAX)
        compare([&] { return pap_run_cmd_package(g_ctx, text, PAP_PACKAGE_MAX, flags); },
                [&] { return g_model.run_package(view, PAP_PACKAGE_MAX, flags); });
    if (flags & 8)
        compare([&] { return pap_run_cmd_package(g_ctx, text, -n - 1, flags); },
                [&] { return g_model.run_package(view, -n - 1, flags); });

    pap_uninit(g_ctx);
    g_ctx = nullptr;
    return 0;
}
