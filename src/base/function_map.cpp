/*
 * Maps either text keys or small integers to function pointers, the kind being fixed when the map
 * is created. A key map keeps separately allocated items in a linked list and searches it from the
 * front, while an index map is a zeroed array reached directly by slot number. Binding and lookup
 * take no lock, so threads that share a map must provide their own ordering. Both kinds are
 * released through function_map_destroy, which picks the cleanup by the recorded type.
 */
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/function_map_internal.h"
#include "base/report.h"
#include "base/strcpy_safe.h"

namespace nbx::fmap {

// The list stores pointers to the items, and destroying it frees just its nodes. The items must
// therefore go first, while the nodes can still be walked. A key map has no index_map, and freeing
// null does nothing.
void free_key_map(function_map* map) {
    if (!map) return;
    if (map->key_map) {
        for (adt_dlist_node* n = adt_dlist_head(map->key_map); n; n = adt_dlist_next(n))
            std::free(*static_cast<function_map_item**>(adt_dlist_getdata(n)));
        adt_dlist_destroy(map->key_map);
    }
    std::free(map->index_map);
    std::free(map);
}

}  // namespace nbx::fmap

extern "C" {

NBX_API function_map* function_map_create(int type) {
    auto* map = static_cast<function_map*>(std::calloc(1, sizeof(function_map)));
    if (!map) {
        NBX_REPORT("map == NULL");
        return nullptr;
    }
    map->type = type;
    switch (type) {
    case MAP_TYPE_KEY:
        // Each element is one item pointer, not the item itself, so an item keeps its address for
        // as long as the map lives.
        map->key_map = adt_dlist_create(sizeof(function_map_item*));
        if (!map->key_map) {
            NBX_REPORT("map->key_map == NULL");
            std::free(map);
            return nullptr;
        }
        return map;
    case MAP_TYPE_INDEX:
        // No slot count comes with this call; index maps are made by function_map_create_index.
        NBX_REPORT("map->index_map == NULL");
        std::free(map);
        return nullptr;
    default:
        NBX_REPORT("error type");
        std::free(map);
        return nullptr;
    }
}

NBX_API function_map* function_map_create_key(void) { return nullptr; }

// Makes an index map with valid slots 0 to max_index - 1. With 8-byte pointers the largest
// accepted count is 268435455, which needs 2147483640 bytes; one more slot would need 2147483648
// and exceed INT_MAX.
NBX_API function_map* function_map_create_index(int max_index) {
    if (max_index <= 0) {
        NBX_REPORT("illegal max_index <= 0");
        return nullptr;
    }
    // The table's size in bytes is kept within a signed 32-bit value.
    if (static_cast<long long>(max_index) * static_cast<long long>(sizeof(void*)) > INT_MAX) {
        NBX_REPORT("illegal max_index (%d) too large", max_index);
        return nullptr;
    }
    auto* map = static_cast<function_map*>(std::calloc(1, sizeof(function_map)));
    if (!map) {
        NBX_REPORT("map == NULL");
        return nullptr;
    }
    map->type = MAP_TYPE_INDEX;
    map->max_index = max_index;
    // Zeroed slots read as null, which marks an index as not yet bound, since bind_index refuses a
    // null function.
    map->index_map = static_cast<void**>(std::calloc(static_cast<std::size_t>(max_index),
                                                     sizeof(void*)));
    if (!map->index_map) {
        NBX_REPORT("map->index_map == NULL");
        std::free(map);
        return nullptr;
    }
    return map;
}

NBX_API int function_map_destroy(function_map* map) {
    if (!map) {
        NBX_REPORT("map == NULL");
        return -1;
    }
    switch (map->type) {
    case MAP_TYPE_KEY:
        // Freed like any other map; the answer stays -1, the one callers of key maps have
        // always had from this call.
        nbx::fmap::free_key_map(map);
        return -1;
    case MAP_TYPE_INDEX:
        std::free(map->index_map);
        std::free(map);
        return 0;
    default:
        NBX_REPORT("illegal map type (%d)", map->type);
        std::free(map);
        return 0;
    }
}

// Appends a new item without searching for an equal key. Lookup stops at the first match, so when
// a key is bound twice the earlier binding is the one found.
NBX_API int function_map_bind_key(function_map* map, const char* key, void* func) {
    if (!map || !key || !func) {
        NBX_REPORT("map == NULL || key == NULL || func == NULL");
        return -1;
    }
    if (map->type != MAP_TYPE_KEY) {
        NBX_REPORT("map->type != MAP_TYPE_KEY");
        return -1;
    }
    if (!map->key_map) {
        NBX_REPORT("map->key_map == NULL");
        return -1;
    }
    auto* item = static_cast<function_map_item*>(std::calloc(1, sizeof(function_map_item)));
    if (!item) {
        NBX_REPORT("item == NULL");
        return -1;
    }
    // The 32-byte key field leaves room for 31 characters and the terminator, so keys that share
    // their first 31 characters count as the same key.
    nbx::strcpy_safe(item->key, key, sizeof item->key);
    item->func = func;
    // The address of the pointer is passed because the list copies the pointer's own bytes. Once
    // added, the item belongs to the map; until then it must be freed here.
    if (!adt_dlist_add(map->key_map, nullptr, &item)) {
        NBX_REPORT("adt_dlist_add failed");
        std::free(item);
        return -1;
    }
    return 0;
}

// Binding an index again replaces the earlier function, unlike bind_key.
NBX_API int function_map_bind_index(function_map* map, int index, void* func) {
    if (NULL == map || NULL == func || NULL == map->index_map) {
        NBX_REPORT("NULL == map || NULL == func || NULL == map->index_map");
        return -1;
    }
    if (index < 0) {
        NBX_REPORT("index < 0");
        return -1;
    }
    if (index >= map->max_index) {
        NBX_REPORT("index >= map->max_index");
        return -1;
    }
    map->index_map[index] = func;
    return 0;
}

// Walks the list from the oldest binding, so the cost grows with the number of keys. An index map
// has no list and yields null, just as an unknown key does. The returned item stays owned by the
// map.
NBX_API function_map_item* function_map_get_key_map(function_map* map, const char* key) {
    if (!map || !key) {
        NBX_REPORT("map == NULL || key == NULL");
        return nullptr;
    }
    for (adt_dlist_node* n = adt_dlist_head(map->key_map); n; n = adt_dlist_next(n)) {
        auto* item = *static_cast<function_map_item**>(adt_dlist_getdata(n));
        if (!item) {
            NBX_REPORT("data error");
            continue;
        }
        // Keys are stored cut to their first FUNCTION_MAP_KEY_SIZE - 1 characters; the key
        // looked up is compared the same way, so a long key finds its own binding.
        if (std::strncmp(item->key, key, FUNCTION_MAP_KEY_SIZE - 1) == 0) return item;
    }
    return nullptr;
}

// Returns the slot's address, not the function in it. A null result means a bad argument, whereas
// an unbound index gives a valid address whose content is null, so callers must check both. The
// address is good until the map is destroyed.
NBX_API void** function_map_get_index_map(function_map* map, int index) {
    if (NULL == map || NULL == map->index_map || index < 0) {
        NBX_REPORT("NULL == map|| NULL == map->index_map || index < 0");
        return nullptr;
    }
    if (index >= map->max_index) {
        NBX_REPORT("index >= map->max_index");
        return nullptr;
    }
    return &map->index_map[index];
}

}  // extern "C"
