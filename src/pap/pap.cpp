#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>
#include <utility>

#include "pap/pap_ctx.h"
#include "pap/pap_fields.h"
#include "pap/pap_tree.h"

namespace nbx::pap {

namespace {

class ContextLock {
public:
    explicit ContextLock(pap_ctx& ctx) : ctx_(ctx) { sdk_mutex_lock(&ctx_.lock); }
    ~ContextLock() { sdk_mutex_unlock(&ctx_.lock); }
    ContextLock(const ContextLock&) = delete;
    ContextLock& operator=(const ContextLock&) = delete;

private:
    pap_ctx& ctx_;
};

// Fields owned by one registration or run, released unless a node or the context took them
// over.
template <int N>
struct OwnedFields {
    char* slots[N] = {};
    OwnedFields() = default;
    OwnedFields(const OwnedFields&) = delete;
    OwnedFields& operator=(const OwnedFields&) = delete;
    ~OwnedFields() { free_fields(slots); }
};

std::string_view special_word(const pap_ctx& ctx, int i) {
    return {ctx.special[i], strnlen(ctx.special[i], kPapSpecialSize)};
}

bool is_special(const pap_ctx& ctx, std::string_view field) {
    for (int i = 0; i < ctx.special_num; ++i)
        if (special_word(ctx, i) == field) return true;
    return false;
}

void add_special(pap_ctx& ctx, std::string_view word) {
    if (ctx.special_num >= PAP_SPECIAL_MAX) return;
    std::string_view cut = word.substr(0, kPapSpecialSize - 1);
    if (is_special(ctx, cut)) return;
    char* slot = ctx.special[ctx.special_num++];
    std::memcpy(slot, cut.data(), cut.size());
    slot[cut.size()] = '\0';
}

int regist(pap_ctx* ctx, const char* path, pap_cbk_analyze cbk_analyze, uint64_t cbk_deal,
           bool special) {
    if (!ctx || !path) return -1;
    std::string_view text(path);
    if (!is_path_text(text)) return -1;
    OwnedFields<PAP_PATH_MAX> fields;
    const int n = split_fields(text, fields.slots);
    if (n <= 0) return -1;
    std::span<char*> f(fields.slots, n);
    // A special word is kept whole or not at all: a cut one would never match a field.
    if (special && std::strlen(f[n - 1]) >= kPapSpecialSize) return -1;

    PathMatch match = find_deepest(ctx->root, f);
    if (match.depth == n - 1) {
        if (cbk_analyze) match.node->cbk_analyze = cbk_analyze;
        if (cbk_deal) match.node->cbk_deal = cbk_deal;
        return 0;
    }
    pap_node* parent = match.node;
    for (int i = match.depth + 1; i < n; ++i) {
        if (special && i == n - 1) add_special(*ctx, f[i]);
        pap_node* node = append_node(*ctx, parent, f[i], cbk_analyze, cbk_deal);
        if (!node) return -1;
        f[i] = nullptr;
        parent = node;
    }
    return 0;
}

// Path words run from the start while fields are command words; a special word is the last
// one. Counting stops once the count is past the limit, which fails the run anyway.
int count_path_words(const pap_ctx& ctx, std::span<char* const> fields) {
    int count = 0;
    for (char* field : fields) {
        if (count > PAP_PATH_MAX) break;
        if (is_special(ctx, field)) return count + 1;
        if (!is_command_word(field)) break;
        ++count;
    }
    return count;
}

struct RunResult {
    int result = -1;
    int32_t word_num = 0;
    int32_t param_num = 0;
};

// Runs the command whose fields the caller owns; the callback reads them through its argument
// record, so they must outlive the call even when the callback runs another command.
RunResult run_fields(const pap_ctx& ctx, std::span<char*> words, const char* text,
                     uint64_t user_arg) {
    RunResult run;
    const int n = split_fields(text, words);
    if (n <= 0) return run;
    std::span<char* const> fields(words.data(), static_cast<std::size_t>(n));

    const int path = count_path_words(ctx, fields);
    run.word_num = path;
    run.param_num = n - path;
    if (path < 1 || path > PAP_PATH_MAX || n - path > PAP_PARAM_MAX) return run;

    PathMatch match = find_deepest(ctx.root, fields.first(static_cast<std::size_t>(path)));
    if (!match.node) return run;
    // Path words below the deepest match are handed over as parameters.
    run.word_num = match.depth + 1;
    run.param_num = n - run.word_num;
    if (!match.node->cbk_analyze) return run;

    pap_cmd_arg arg{};
    arg.reserved = 0;
    arg.words = words.data();
    arg.word_num = run.word_num;
    arg.param_num = run.param_num;
    arg.cbk_deal = match.node->cbk_deal;
    arg.cbk_get_param = ctx.cbk_get_param;
    arg.user_arg = user_arg;
    run.result = match.node->cbk_analyze(&arg);
    return run;
}

// Markers in priority order: the first that occurs anywhere in the text left wins, whatever
// its position.
const char* command_start(const char* pos) {
    for (const char* marker : {"INNER", "USER", "CMD", "PARASET"})
        if (const char* at = std::strstr(pos, marker)) return at;
    return pos;
}

}  // namespace

}  // namespace nbx::pap

using namespace nbx::pap;

extern "C" {

NBX_API pap_ctx* pap_init(void) {
    auto* ctx = static_cast<pap_ctx*>(std::calloc(1, sizeof(pap_ctx)));
    if (!ctx) return nullptr;
    if (sdk_mutex_init(&ctx->lock, 1) != 1) {
        std::free(ctx);
        return nullptr;
    }
    return ctx;
}

NBX_API int pap_uninit(pap_ctx* ctx) {
    if (!ctx) return -1;
    free_fields(ctx->words);
    free_tree(ctx->root);
    sdk_mutex_destroy(&ctx->lock);
    std::free(ctx);
    return -1;
}

NBX_API int pap_regist_cbk_cmd_analyze(pap_ctx* ctx, const char* path, pap_cbk_analyze callback) {
    return regist(ctx, path, callback, 0, false);
}

NBX_API int pap_regist_cbk_cmd_analyze_spe(pap_ctx* ctx, const char* path,
                                           pap_cbk_analyze callback) {
    return regist(ctx, path, callback, 0, true);
}

NBX_API int pap_regist_cbk_cmd_deal(pap_ctx* ctx, const char* path, uint64_t value) {
    return regist(ctx, path, nullptr, value, false);
}

NBX_API int pap_regist_cbk_cmd_deal_spe(pap_ctx* ctx, const char* path, uint64_t value) {
    return regist(ctx, path, nullptr, value, true);
}

NBX_API int pap_regist_cbk_get_param(pap_ctx* ctx, uint64_t value) {
    if (ctx) ctx->cbk_get_param = value;
    return 0;
}

NBX_API int pap_run_cmd(pap_ctx* ctx, const char* text, int /*len*/, uint64_t user_arg) {
    if (!ctx || !text) return -1;
    ContextLock hold(*ctx);
    OwnedFields<PAP_CMD_FIELD_MAX> fields;
    const RunResult run = run_fields(*ctx, fields.slots, text, user_arg);
    // The context keeps the fields of the command that finished last; the ones it held
    // before go with this run's storage.
    std::swap(ctx->words, fields.slots);
    ctx->word_num = run.word_num;
    ctx->param_num = run.param_num;
    return run.result;
}

NBX_API int pap_run_cmd_package(pap_ctx* ctx, const char* data, int len, uint64_t user_arg) {
    if (!ctx || !data || len < 0 || len > PAP_PACKAGE_MAX) return -1;
    char text[PAP_PACKAGE_MAX + 1];
    std::memcpy(text, data, static_cast<std::size_t>(len));
    text[len] = '\0';
    int result = -1;
    char* pos = text;
    for (;;) {
        char* start = const_cast<char*>(command_start(pos));
        char* end = std::strstr(start, "\n\n\n");
        if (!end) return result;
        *end = '\0';
        result = pap_run_cmd(ctx, start, 0, user_arg);
        pos = end + 3;
    }
}

}  // extern "C"
