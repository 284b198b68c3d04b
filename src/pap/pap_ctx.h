// The dispatcher's records: the context, the tree of command words, the argument record.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nebrix/mutex.h"
#include "nebrix/pap.h"

struct pap_node {
    pap_node* next;    // next sibling, registered later
    pap_node* child;   // first child
    pap_node* parent;  // null at the top level
    char* word;        // owned; compared exactly
    pap_cbk_analyze cbk_analyze;
    uint64_t cbk_deal;
};

inline constexpr int kPapSpecialSize = 32;  // a special word and its terminator

struct pap_ctx {
    pap_node* root;                   // first top-level node
    char* words[PAP_CMD_FIELD_MAX];   // owned fields of the command that finished last, then nulls
    int32_t word_num;
    int32_t param_num;
    char special[PAP_SPECIAL_MAX][kPapSpecialSize];
    int32_t special_num;
    sdk_mutex lock;  // held for each whole run
    uint64_t cbk_get_param;
};

static_assert(offsetof(pap_cmd_arg, reserved) == 0);
static_assert(offsetof(pap_cmd_arg, words) == 8);
static_assert(offsetof(pap_cmd_arg, word_num) == 16);
static_assert(offsetof(pap_cmd_arg, param_num) == 20);
static_assert(offsetof(pap_cmd_arg, cbk_deal) == 24);
static_assert(offsetof(pap_cmd_arg, cbk_get_param) == 32);
static_assert(offsetof(pap_cmd_arg, user_arg) == 40);
static_assert(sizeof(pap_cmd_arg) == 48);

static_assert(offsetof(pap_node, next) == 0);
static_assert(offsetof(pap_node, child) == 8);
static_assert(offsetof(pap_node, parent) == 16);
static_assert(offsetof(pap_node, word) == 24);
static_assert(offsetof(pap_node, cbk_analyze) == 32);
static_assert(offsetof(pap_node, cbk_deal) == 40);
static_assert(sizeof(pap_node) == 48);

static_assert(offsetof(pap_ctx, root) == 0);
static_assert(offsetof(pap_ctx, words) == 8);
static_assert(sizeof(pap_ctx::words) == PAP_CMD_FIELD_MAX * sizeof(char*));
static_assert(offsetof(pap_ctx, word_num) == 8 + PAP_CMD_FIELD_MAX * 8);
static_assert(offsetof(pap_ctx, param_num) == offsetof(pap_ctx, word_num) + 4);
static_assert(offsetof(pap_ctx, special) == offsetof(pap_ctx, param_num) + 4);
static_assert(sizeof(pap_ctx::special) == PAP_SPECIAL_MAX * kPapSpecialSize);
static_assert(offsetof(pap_ctx, special_num) == offsetof(pap_ctx, special) + 32 * 32);
static_assert(offsetof(pap_ctx, lock) > offsetof(pap_ctx, special_num));
static_assert(offsetof(pap_ctx, cbk_get_param) ==
              offsetof(pap_ctx, lock) + sizeof(sdk_mutex));
