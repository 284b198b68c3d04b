// The tree of command words: lookup of the deepest registered path, growth, release.
#pragma once

#include <span>

#include "pap/pap_ctx.h"

namespace nbx::pap {

struct PathMatch {
    pap_node* node = nullptr;  // deepest node matched, null when the first field matches nothing
    int depth = -1;            // index of the field that node matched
};

// Walks from the top-level chain down, one field per level, as long as fields match.
PathMatch find_deepest(pap_node* root, std::span<char* const> fields);

// Appends a childless node for word (ownership moves in on success) at the end of parent's
// child chain, or of the top-level chain when parent is null. Null when out of memory.
pap_node* append_node(pap_ctx& ctx, pap_node* parent, char* word, pap_cbk_analyze cbk_analyze,
                      uint64_t cbk_deal);

// Frees every node reachable from first (children before their parent) with its word.
void free_tree(pap_node* first);

}  // namespace nbx::pap
