/* Doubly linked list: fixed-size elements, each copied into its node. */
#include <stdio.h>

#include <nebrix/dlist.h>

/* Ends the program with 1 when a result is not the one expected. */
#define EXPECT(c) \
    do { if (!(c)) { fprintf(stderr, "failed: %s\n", #c); return 1; } } while (0)

static int sum(adt_dlist* l) {
    int total = 0;
    adt_dlist_node* n;
    for (n = adt_dlist_head(l); n; n = adt_dlist_next(n)) total += *(int*)adt_dlist_getdata(n);
    return total;
}

int main(void) {
    adt_dlist* l = adt_dlist_create(sizeof(int));
    adt_dlist_node* n;
    int v;

    for (v = 1; v <= 4; v++) adt_dlist_add(l, NULL, &v); /* after the tail: 1 2 3 4 */
    v = 0;
    adt_dlist_insert(l, NULL, &v); /* before the head: 0 1 2 3 4 */
    EXPECT(adt_dlist_size(l) == 5 && sum(l) == 10);

    printf("backwards:");
    for (n = adt_dlist_end(l); n; n = adt_dlist_prev(n)) printf(" %d", *(int*)adt_dlist_getdata(n));
    printf("\n");

    /* The list carries a lock that no list call takes by itself: threads that share a list
     * hold it around each walk or change. */
    adt_dlist_lock(l);
    for (n = adt_dlist_head(l); n;) /* drop the odd values while walking */
        n = *(int*)adt_dlist_getdata(n) % 2 ? adt_dlist_delete_ex(l, n) : adt_dlist_next(n);
    adt_dlist_unlock(l);
    printf("even values: %d left, sum %d\n", adt_dlist_size(l), sum(l));
    EXPECT(adt_dlist_size(l) == 3 && sum(l) == 6);

    adt_dlist_destroy(l); /* frees the nodes left too */
    return 0;
}
