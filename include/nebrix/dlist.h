#ifndef NEBRIX_DLIST_H
#define NEBRIX_DLIST_H

#include "nebrix/export.h"

NBX_BEGIN_DECLS

/* A doubly linked list of fixed-size elements, each copied into its node. The list carries
 * a recursive lock for its users; no list operation takes it by itself. */
typedef struct adt_dlist adt_dlist;
typedef struct adt_dlist_node adt_dlist_node;

NBX_API adt_dlist* adt_dlist_create(unsigned elem_size);
NBX_API int adt_dlist_destroy(adt_dlist* list);
/* New node before pos (at the head when pos is null or the head). */
NBX_API adt_dlist_node* adt_dlist_insert(adt_dlist* list, adt_dlist_node* pos, const void* data);
/* New node after pos (at the tail when pos is null or the tail). */
NBX_API adt_dlist_node* adt_dlist_add(adt_dlist* list, adt_dlist_node* pos, const void* data);
NBX_API adt_dlist_node* adt_dlist_head(adt_dlist* list);
NBX_API adt_dlist_node* adt_dlist_end(adt_dlist* list);
NBX_API adt_dlist_node* adt_dlist_next(adt_dlist_node* node);
NBX_API adt_dlist_node* adt_dlist_prev(adt_dlist_node* node);
NBX_API int adt_dlist_size(adt_dlist* list);
NBX_API int adt_dlist_empty(adt_dlist* list);
NBX_API void* adt_dlist_getdata(adt_dlist_node* node);
NBX_API int adt_dlist_delete(adt_dlist* list, adt_dlist_node* node);
/* Deletes node and returns the node that followed it, so a list can be emptied while
 * walking it: for (n = adt_dlist_head(l); n; n = adt_dlist_delete_ex(l, n)) ... */
NBX_API adt_dlist_node* adt_dlist_delete_ex(adt_dlist* list, adt_dlist_node* node);
NBX_API int adt_dlist_lock(adt_dlist* list);
NBX_API int adt_dlist_unlock(adt_dlist* list);

NBX_END_DECLS

#endif
