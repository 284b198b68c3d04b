// The function map record, for the map's own code and the tests.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nebrix/dlist.h"
#include "nebrix/function_map.h"

struct function_map {
    int32_t type;       // MAP_TYPE_KEY or MAP_TYPE_INDEX
    int32_t max_index;  // index map: number of slots; key map: 0
    adt_dlist* key_map; // key map: function_map_item pointers, oldest first
    void** index_map;   // index map: max_index slots
};

static_assert(offsetof(function_map, type) == 0);
static_assert(offsetof(function_map, max_index) == 4);
static_assert(offsetof(function_map, key_map) == 8);
static_assert(offsetof(function_map, index_map) == 16);
static_assert(sizeof(function_map) == 24);

static_assert(offsetof(function_map_item, key) == 0);
static_assert(sizeof(function_map_item::key) == 32);
static_assert(offsetof(function_map_item, func) == 32);
static_assert(sizeof(function_map_item) == 40);

namespace nbx::fmap {

// Releases a key map whole: its entries, its list and the record.
void free_key_map(function_map* map);

}  // namespace nbx::fmap
