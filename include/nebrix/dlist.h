#ifndef NEBRIX_DLIST_H
#define NEBRIX_DLIST_H

/**
 * @file nebrix/dlist.h
 * @brief A doubly linked list of fixed-size elements.
 *
 * A list copies each element into its own node, so callers keep no storage alive for it.
 * Nodes are walked with adt_dlist_head() / adt_dlist_next() (or adt_dlist_end() /
 * adt_dlist_prev()) and read with adt_dlist_getdata(). The list carries a recursive lock
 * for its users; no list operation takes it by itself. Failures (a null list, no memory)
 * are written to the log as error reports.
 *
 * Example (examples/dlist.c):
 * @include dlist.c
 */

#include "nebrix/export.h"

NBX_BEGIN_DECLS

/** A doubly linked list of fixed-size elements, each copied into its node. The list carries
 * a recursive lock for its users; no list operation takes it by itself. */
typedef struct adt_dlist adt_dlist;
/** One node of an adt_dlist, holding a copy of one element. */
typedef struct adt_dlist_node adt_dlist_node;

/** Makes an empty list.
 * @param elem_size bytes of each element, copied into every node
 * @return the list, or null when no memory was left (reported) */
NBX_API adt_dlist* adt_dlist_create(unsigned elem_size);
/** Frees the list and every node.
 * @param list the list, or null
 * @return 1, or 0 for a null list (reported) */
NBX_API int adt_dlist_destroy(adt_dlist* list);
/** New node before pos (at the head when pos is null or the head).
 * @param list the list
 * @param pos a node of this list, or null
 * @param data elem_size bytes copied into the node; null fills it with zeros
 * @return the new node, or null for a null list or without memory (reported) */
NBX_API adt_dlist_node* adt_dlist_insert(adt_dlist* list, adt_dlist_node* pos, const void* data);
/** New node after pos (at the tail when pos is null or the tail).
 * @param list the list
 * @param pos a node of this list, or null
 * @param data elem_size bytes copied into the node; null fills it with zeros
 * @return the new node, or null for a null list or without memory (reported) */
NBX_API adt_dlist_node* adt_dlist_add(adt_dlist* list, adt_dlist_node* pos, const void* data);
/** The first node.
 * @param list the list
 * @return the head, or null for an empty or null list */
NBX_API adt_dlist_node* adt_dlist_head(adt_dlist* list);
/** The last node.
 * @param list the list
 * @return the tail, or null for an empty list or a null one (reported) */
NBX_API adt_dlist_node* adt_dlist_end(adt_dlist* list);
/** The node after node.
 * @param node a node
 * @return the next node, or null at the tail or for a null node */
NBX_API adt_dlist_node* adt_dlist_next(adt_dlist_node* node);
/** The node before node.
 * @param node a node
 * @return the previous node, or null at the head or for a null node */
NBX_API adt_dlist_node* adt_dlist_prev(adt_dlist_node* node);
/** The number of nodes.
 * @param list the list
 * @return the count, 0 for a null list (reported) */
NBX_API int adt_dlist_size(adt_dlist* list);
/** Whether the list has no node.
 * @param list the list
 * @return 1 for an empty or null list, else 0 */
NBX_API int adt_dlist_empty(adt_dlist* list);
/** The element a node holds, elem_size bytes owned by the node.
 * @param node a node
 * @return the element's address, or null for a null node */
NBX_API void* adt_dlist_getdata(adt_dlist_node* node);
/** Removes and frees node.
 * @param list the list the node belongs to
 * @param node the node
 * @return 1, or 0 for a null list or node (reported) */
NBX_API int adt_dlist_delete(adt_dlist* list, adt_dlist_node* node);
/** Deletes node and returns the node that followed it, so a list can be emptied while
 * walking it: for (n = adt_dlist_head(l); n; n = adt_dlist_delete_ex(l, n)) ...
 * @param list the list the node belongs to
 * @param node the node
 * @return the node after the deleted one, or null at the tail or for a null list or node
 *         (reported) */
NBX_API adt_dlist_node* adt_dlist_delete_ex(adt_dlist* list, adt_dlist_node* node);
/** Takes the list's recursive lock (the owning thread may take it again).
 * @param list the list
 * @return 1, or 0 for a null list (reported) */
NBX_API int adt_dlist_lock(adt_dlist* list);
/** Releases the list's lock once.
 * @param list the list
 * @return 1, or 0 for a null list (reported) */
NBX_API int adt_dlist_unlock(adt_dlist* list);

NBX_END_DECLS

#endif
