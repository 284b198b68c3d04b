/*
 * Keeps registered command paths as a tree of sibling chains, one path word per level. Lookup
 * follows exact word matches downwards, and growth adds at the tail of a chain, so siblings stay
 * in registration order. Each node owns its word, which is released together with it.
 */
#include "pap/pap_tree.h"

#include <cstdlib>
#include <cstring>

namespace nbx::pap {

namespace {

pap_node* find_in_chain(pap_node* first, const char* word) {
    for (pap_node* n = first; n; n = n->next)
        if (std::strcmp(n->word, word) == 0) return n;
    return nullptr;
}

}  // namespace

PathMatch find_deepest(pap_node* root, std::span<char* const> fields) {
    PathMatch match;
    pap_node* chain = root;
    // With only A and its child B registered, the fields A, B, C stop at B with depth 1.
    for (std::size_t i = 0; i < fields.size() && chain; ++i) {
        pap_node* hit = find_in_chain(chain, fields[i]);
        if (!hit) break;
        match.node = hit;
        match.depth = static_cast<int>(i);
        chain = hit->child;
    }
    return match;
}

pap_node* append_node(pap_ctx& ctx, pap_node* parent, char* word, pap_cbk_analyze cbk_analyze,
                      uint64_t cbk_deal) {
    auto* node = static_cast<pap_node*>(std::calloc(1, sizeof(pap_node)));
    if (!node) return nullptr;
    node->parent = parent;
    node->word = word;
    node->cbk_analyze = cbk_analyze;
    node->cbk_deal = cbk_deal;
    // Pointing at the link itself lets an empty chain and a filled one be extended the same way.
    pap_node** slot = parent ? &parent->child : &ctx.root;
    while (*slot) slot = &(*slot)->next;
    *slot = node;
    return node;
}

// Depth is bounded by the path limit, so recursing on children is safe; siblings, which
// have no bound, are walked in a loop.
void free_tree(pap_node* first) {
    while (first) {
        pap_node* next = first->next;
        free_tree(first->child);
        std::free(first->word);
        std::free(first);
        first = next;
    }
}

}  // namespace nbx::pap
