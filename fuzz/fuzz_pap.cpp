// Runs arbitrary bytes as a command and as a package against a tree with special words.
// The first byte chooses whether the text up to the first NUL is registered as a path first
// (and through which registration), so registration is fuzzed too.
#include <cstdint>
#include <cstring>
#include <string>

#include "nebrix/pap.h"

namespace {

pap_ctx* g_ctx = nullptr;
int g_depth = 0;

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

int32_t analyze(pap_cmd_arg* arg) {
    check(arg);
    return static_cast<int32_t>(arg->param_num);
}

// Runs its first parameter as a command on the same context, which replaces the fields.
int32_t nested(pap_cmd_arg* arg) {
    check(arg);
    if (arg->param_num < 1 || g_depth >= 2) return 0;
    std::string inner = arg->words[arg->word_num];
    ++g_depth;
    int rc = pap_run_cmd(g_ctx, inner.c_str(), 0, arg->user_arg);
    --g_depth;
    return rc;
}

void build_tree(pap_ctx* ctx) {
    static const char* const analyzed[] = {
        "USER\tGET\tNAME", "USER\tSET", "CMD\tPLAY\tSTART", "CMD\tSTOP", "A\tB\tC\tD\tE\tF\tG\tH",
        "A\tB\tC\tD\tE\tF\tG\tH\tI\tJ\tK\tL\tM\tN\tO\tP",
    };
    for (const char* p : analyzed) pap_regist_cbk_cmd_analyze(ctx, p, analyze);
    pap_regist_cbk_cmd_analyze_spe(ctx, "PARASET", analyze);
    pap_regist_cbk_cmd_analyze(ctx, "PARASET\tMODE", analyze);
    pap_regist_cbk_cmd_analyze_spe(ctx, "USER\tSPE", analyze);
    pap_regist_cbk_cmd_deal_spe(ctx, "CMD\tX_1", 7);
    pap_regist_cbk_cmd_deal(ctx, "INNER", 9);
    pap_regist_cbk_cmd_analyze(ctx, "INNER\tRUN", nested);
    pap_regist_cbk_get_param(ctx, 3);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t flags = data[0];
    const char* text = reinterpret_cast<const char*>(data + 1);
    size_t len = size - 1;

    g_ctx = pap_init();
    if (!g_ctx) return 0;
    build_tree(g_ctx);

    if (flags & 1) {
        const void* nul = std::memchr(text, '\0', len);
        size_t path_len = nul ? static_cast<const char*>(nul) - text : len;
        std::string path(text, path_len);
        switch ((flags >> 1) & 3) {
        case 0: pap_regist_cbk_cmd_analyze(g_ctx, path.c_str(), analyze); break;
        case 1: pap_regist_cbk_cmd_analyze_spe(g_ctx, path.c_str(), analyze); break;
        case 2: pap_regist_cbk_cmd_deal(g_ctx, path.c_str(), 5); break;
        default: pap_regist_cbk_cmd_deal_spe(g_ctx, path.c_str(), 5); break;
        }
        if (nul) {
            text += path_len + 1;
            len -= path_len + 1;
        }
    }

    std::string command(text, len);
    pap_run_cmd(g_ctx, command.c_str(), static_cast<int>(len), flags);
    // The package is handed over unterminated, exactly len bytes long.
    pap_run_cmd_package(g_ctx, text, static_cast<int>(len), flags);
    if (len > PAP_PACKAGE_MAX) pap_run_cmd_package(g_ctx, text, PAP_PACKAGE_MAX, flags);
    if (flags & 8) pap_run_cmd_package(g_ctx, text, -static_cast<int>(len) - 1, flags);

    pap_uninit(g_ctx);
    g_ctx = nullptr;
    return 0;
}
