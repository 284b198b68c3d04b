#include <cstdlib>
#include <cstring>

#include "base/report.h"
#include "nebrix/dlist.h"
#include "nebrix/mutex.h"

// A node holds no reference to its list, so functions that take both rely on the caller to pair
// them correctly. Its address stays the same until it is deleted, whatever is added or removed
// around it.
struct adt_dlist_node {
    adt_dlist_node* next;
    adt_dlist_node* prev;
    // elem_size bytes of element data follow the two links in the same block.
    unsigned char* data() { return reinterpret_cast<unsigned char*>(this + 1); }
};

// Rules kept between calls: head and tail are both null or both set, head->prev and tail->next are
// null, and count equals the number of linked nodes.
struct adt_dlist {
    adt_dlist_node* head;
    adt_dlist_node* tail;
    unsigned elem_size;
    int count;
    sdk_mutex lock;
};

namespace {

adt_dlist* adt_os_dlist_create(unsigned elem_size) {
    // Zeroed memory already forms a valid empty list, with null ends and a count of 0.
    auto* list = static_cast<adt_dlist*>(std::calloc(1, sizeof(adt_dlist)));
    if (!list) {
        NBX_REPORT("");
        return nullptr;
    }
    list->elem_size = elem_size;
    sdk_mutex_init(&list->lock, 1);
    return list;
}

// Frees the nodes with their inline bytes only. If the elements are pointers, the caller must
// first release what they point to. The mutex goes too, so no thread may still hold it or wait for
// it.
int adt_os_dlist_destroy(adt_dlist* list) {
    if (!list) {
        NBX_REPORT("");
        return 0;
    }
    adt_dlist_node* node = list->head;
    while (node) {
        // The link is read first because it lies inside the block about to be freed.
        adt_dlist_node* next = node->next;
        std::free(node);
        node = next;
    }
    sdk_mutex_destroy(&list->lock);
    std::free(list);
    return 1;
}

// Builds a detached node; linking and counting are left to the caller. Null data gives a
// zero-filled element, and an element size of 0 gives a bare node.
adt_dlist_node* new_node(const adt_dlist* list, const void* data) {
    auto* node = static_cast<adt_dlist_node*>(
        std::malloc(sizeof(adt_dlist_node) + list->elem_size));
    if (!node) return nullptr;
    node->next = nullptr;
    node->prev = nullptr;
    if (list->elem_size) {
        if (data)
            std::memcpy(node->data(), data, list->elem_size);
        else
            std::memset(node->data(), 0, list->elem_size);
    }
    return node;
}

// The new node an insert or an add links in, or null after a report under its name.
adt_dlist_node* node_to_link(adt_dlist* list, const void* data, const char* function) {
    if (!list) {
        NBX_REPORT_IN(function, "");
        return nullptr;
    }
    adt_dlist_node* node = new_node(list, data);
    if (!node) NBX_REPORT_IN(function, "");
    return node;
}

void link_only(adt_dlist* list, adt_dlist_node* node) {
    list->head = node;
    list->tail = node;
}

adt_dlist_node* adt_os_dlist_insert(adt_dlist* list, adt_dlist_node* pos, const void* data) {
    adt_dlist_node* node = node_to_link(list, data, __func__);
    if (!node) return nullptr;
    if (!list->head) {
        link_only(list, node);
    } else if (!pos || pos == list->head) {
        list->head->prev = node;
        node->next = list->head;
        list->head = node;
    } else {
        node->prev = pos->prev;
        pos->prev->next = node;
        node->next = pos;
        pos->prev = node;
    }
    list->count++;
    return node;
}

adt_dlist_node* adt_os_dlist_add(adt_dlist* list, adt_dlist_node* pos, const void* data) {
    adt_dlist_node* node = node_to_link(list, data, __func__);
    if (!node) return nullptr;
    if (!list->head) {
        link_only(list, node);
    } else if (!pos || pos == list->tail) {
        list->tail->next = node;
        node->prev = list->tail;
        list->tail = node;
    } else {
        node->prev = pos;
        if (pos->next) pos->next->prev = node;
        node->next = pos->next;
        pos->next = node;
    }
    list->count++;
    return node;
}

adt_dlist_node* adt_os_dlist_end(adt_dlist* list) {
    if (!list) {
        NBX_REPORT("");
        return nullptr;
    }
    return list->tail;
}

int adt_os_dlist_size(adt_dlist* list) {
    if (!list) {
        NBX_REPORT("");
        return 0;
    }
    return list->count;
}

// Takes a linked node out and frees it. The head is tested first, so a sole node empties both ends
// there, and the tail branch can count on having a predecessor.
void unlink_node(adt_dlist* list, adt_dlist_node* x) {
    if (x == list->head) {
        list->head = x->next;
        if (list->head)
            list->head->prev = nullptr;
        else
            list->tail = nullptr;
    } else if (x == list->tail) {
        list->tail = x->prev;
        list->tail->next = nullptr;
    } else {
        x->prev->next = x->next;
        if (x->next) x->next->prev = x->prev;
    }
    std::free(x);
    list->count--;
}

int adt_os_dlist_delete(adt_dlist* list, adt_dlist_node* node) {
    if (!list || !node) {
        NBX_REPORT("");
        return 0;
    }
    unlink_node(list, node);
    return 1;
}

// Deletes a node and returns the one after it, which lets a loop delete while walking. Null comes
// back both after the last node and on a bad argument.
adt_dlist_node* adt_os_dlist_delete_ex(adt_dlist* list, adt_dlist_node* node) {
    if (!list) {
        NBX_REPORT("dlist == NULL");
        return nullptr;
    }
    if (!node) {
        NBX_REPORT("node == NULL");
        return nullptr;
    }
    // Saved now because unlink_node frees the node.
    adt_dlist_node* next = node->next;
    unlink_node(list, node);
    return next;
}

int adt_os_dlist_lock(adt_dlist* list) {
    if (!list) {
        NBX_REPORT("");
        return 0;
    }
    return sdk_mutex_lock(&list->lock);
}

int adt_os_dlist_unlock(adt_dlist* list) {
    if (!list) {
        NBX_REPORT("");
        return 0;
    }
    return sdk_mutex_unlock(&list->lock);
}

}  // namespace

extern "C" {

NBX_API adt_dlist* adt_dlist_create(unsigned elem_size) { return adt_os_dlist_create(elem_size); }
NBX_API int adt_dlist_destroy(adt_dlist* list) { return adt_os_dlist_destroy(list); }
NBX_API adt_dlist_node* adt_dlist_insert(adt_dlist* list, adt_dlist_node* pos, const void* data) {
    return adt_os_dlist_insert(list, pos, data);
}
NBX_API adt_dlist_node* adt_dlist_add(adt_dlist* list, adt_dlist_node* pos, const void* data) {
    return adt_os_dlist_add(list, pos, data);
}
NBX_API adt_dlist_node* adt_dlist_head(adt_dlist* list) { return list ? list->head : nullptr; }
NBX_API adt_dlist_node* adt_dlist_end(adt_dlist* list) { return adt_os_dlist_end(list); }
NBX_API adt_dlist_node* adt_dlist_next(adt_dlist_node* node) { return node ? node->next : nullptr; }
NBX_API adt_dlist_node* adt_dlist_prev(adt_dlist_node* node) { return node ? node->prev : nullptr; }
NBX_API int adt_dlist_size(adt_dlist* list) { return adt_os_dlist_size(list); }
// Outside the contract for a null list; answered as empty rather than crashing.
NBX_API int adt_dlist_empty(adt_dlist* list) { return !list || list->count == 0 ? 1 : 0; }
// The pointer leads into the node itself, so writing through it changes the stored element, and it
// dies with the node.
NBX_API void* adt_dlist_getdata(adt_dlist_node* node) { return node ? node->data() : nullptr; }
NBX_API int adt_dlist_delete(adt_dlist* list, adt_dlist_node* node) {
    return adt_os_dlist_delete(list, node);
}
NBX_API adt_dlist_node* adt_dlist_delete_ex(adt_dlist* list, adt_dlist_node* node) {
    return adt_os_dlist_delete_ex(list, node);
}
NBX_API int adt_dlist_lock(adt_dlist* list) { return adt_os_dlist_lock(list); }
NBX_API int adt_dlist_unlock(adt_dlist* list) { return adt_os_dlist_unlock(list); }

}  // extern "C"
