#ifndef NEBRIX_FUNCTION_MAP_H
#define NEBRIX_FUNCTION_MAP_H

/**
 * @file nebrix/function_map.h
 * @brief Functions bound to text keys or to table slots.
 *
 * Binds functions (or any pointer-sized values) to short text keys (a key map, searched in
 * binding order) or to the slots of a fixed table (an index map, slots 0 to max_index - 1).
 * No operation locks; serialise calls on one map yourself. Failures are written as error
 * reports.
 *
 * Example, handlers found by slot number or by text key (examples/function_map.c):
 * @include function_map.c
 */

#include "nebrix/export.h"

NBX_BEGIN_DECLS

/** function_map_create(): a map of text keys. */
#define MAP_TYPE_KEY 0
/** The type of an index map (made by function_map_create_index()). */
#define MAP_TYPE_INDEX 1
#define FUNCTION_MAP_KEY_SIZE 32 /**< a key of at most 31 characters and its terminator */

/** A key map or an index map. */
typedef struct function_map function_map;

/** One binding of a key map, as function_map_get_key_map returns it. */
typedef struct function_map_item {
    char key[FUNCTION_MAP_KEY_SIZE]; /**< the key, cut to 31 characters, terminated */
    void* func;                      /**< the value bound to it */
} function_map_item;

/** MAP_TYPE_KEY makes a key map; index maps come from function_map_create_index (type
 * MAP_TYPE_INDEX is refused here, since it carries no slot count). Null on failure.
 * @param type MAP_TYPE_KEY
 * @return the map, or null (reported) */
NBX_API function_map* function_map_create(int type);
/** Always null.
 * @return null */
NBX_API function_map* function_map_create_key(void);
/** Makes an index map whose slots all hold null.
 * @param max_index the number of slots, 1 or more (the table at most INT_MAX bytes)
 * @return the map, or null for a count out of range or without memory (reported) */
NBX_API function_map* function_map_create_index(int max_index);
/** Frees the map and its bindings. Returns 0 for an index map; for a key map it returns -1,
 * as it always has, although the map is freed all the same. -1 (reported) for a null map.
 * @param map the map
 * @return 0 (index map), -1 (key map, or a null map) */
NBX_API int function_map_destroy(function_map* map);

/** Adds a binding (key cut to 31 characters) at the end; an earlier binding of the same key
 * keeps answering lookups. Keys that share their first 31 characters are the same key.
 * 0 or -1.
 * @param map a key map
 * @param key the key text
 * @param func the value, not null
 * @return 0, or -1 for a null argument, an index map or no memory (reported) */
NBX_API int function_map_bind_key(function_map* map, const char* key, void* func);
/** Stores func in slot index, replacing what was there. 0 or -1.
 * @param map an index map
 * @param index the slot, 0 to max_index - 1
 * @param func the value, not null
 * @return 0, or -1 for a null argument, a key map or a slot out of range (reported) */
NBX_API int function_map_bind_index(function_map* map, int index, void* func);
/** The first binding whose key equals key, both cut to 31 characters (case-sensitive), or
 * null.
 * @param map a key map
 * @param key the key text
 * @return the binding (owned by the map), or null when none matches or for a null map or
 *         key (reported) */
NBX_API function_map_item* function_map_get_key_map(function_map* map, const char* key);
/** The address of slot index (holding null when nothing is bound), or null.
 * @param map an index map
 * @param index the slot, 0 to max_index - 1
 * @return the slot's address, or null for a null or key map or a slot out of range
 *         (reported) */
NBX_API void** function_map_get_index_map(function_map* map, int index);

NBX_END_DECLS

#endif
