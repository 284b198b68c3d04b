/*
 * Exercises the doubly linked list through its C functions: placement, deletion, stored data, null
 * arguments and locking. The fixture gives each of its tests a fresh list of ints and expects the
 * final destroy to answer 1. Tests change the list through add and insert, then call values(),
 * which compares a forward walk with a backward one and with the reported size. Tests outside the
 * fixture create and destroy their own lists.
 */
#include <cstdint>
#include <vector>

#include "nebrix/dlist.h"
#include "support/test_support.h"

namespace {

class DList : public ::testing::Test {
protected:
    void SetUp() override { list = adt_dlist_create(sizeof(int)); ASSERT_NE(list, nullptr); }
    void TearDown() override { EXPECT_EQ(adt_dlist_destroy(list), 1); }

    // The parameter v is gone once the helper returns, so both helpers depend on the list copying
    // sizeof(int) bytes from &v into the node.
    adt_dlist_node* add(int v, adt_dlist_node* pos = nullptr) { return adt_dlist_add(list, pos, &v); }
    adt_dlist_node* insert(int v, adt_dlist_node* pos = nullptr) {
        return adt_dlist_insert(list, pos, &v);
    }
    static int value(adt_dlist_node* n) { return *static_cast<int*>(adt_dlist_getdata(n)); }

    // Walks both ways and checks the links agree with the count.
    std::vector<int> values() {
        // The backward walk puts each value at the front, so both vectors end up in head-to-tail
        // order. A node whose next and prev links disagree with its neighbours then shows up as a
        // difference.
        std::vector<int> forward, backward;
        for (adt_dlist_node* n = adt_dlist_head(list); n; n = adt_dlist_next(n)) forward.push_back(value(n));
        for (adt_dlist_node* n = adt_dlist_end(list); n; n = adt_dlist_prev(n))
            backward.insert(backward.begin(), value(n));
        EXPECT_EQ(forward, backward);
        EXPECT_EQ(adt_dlist_size(list), static_cast<int>(forward.size()));
        EXPECT_EQ(adt_dlist_empty(list), forward.empty() ? 1 : 0);
        return forward;
    }

    adt_dlist* list = nullptr;
};

TEST_F(DList, InsertAndAddPlaceNodesAroundThePosition) {
    adt_dlist_node* two = add(2);                  // only node
    add(4);                                        // null position: tail
    insert(1);                                     // null position: head
    add(3, two);                                   // after a middle node
    adt_dlist_node* five = add(5, adt_dlist_end(list));  // after the tail: moves the tail
    insert(0, adt_dlist_head(list));               // before the head: moves the head
    insert(45, five);                              // before a middle node
    // The list grows as 2; 2 4; 1 2 4; 1 2 3 4; 1 2 3 4 5; 0 1 2 3 4 5; and last 45 goes in before
    // the 5.
    EXPECT_EQ(values(), (std::vector<int>{0, 1, 2, 3, 4, 45, 5}));
    EXPECT_EQ(adt_dlist_end(list), five);
    EXPECT_EQ(adt_dlist_prev(adt_dlist_head(list)), nullptr);
    EXPECT_EQ(adt_dlist_next(five), nullptr);
}

TEST_F(DList, InsertIntoAnEmptyListIgnoresAForeignPosition) {
    adt_dlist* other = adt_dlist_create(sizeof(int));
    int v = 9;
    adt_dlist_node* foreign = adt_dlist_add(other, nullptr, &v);
    // The position belongs to another list. As this list is empty, the new node simply becomes
    // both head and end, and the other list must keep its single element.
    adt_dlist_node* n = insert(1, foreign);
    EXPECT_EQ(adt_dlist_head(list), n);
    EXPECT_EQ(adt_dlist_end(list), n);
    EXPECT_EQ(adt_dlist_size(other), 1);
    adt_dlist_destroy(other);
}

TEST_F(DList, DeleteKeepsTheLinksConsistent) {
    adt_dlist_node* a = add(1);
    adt_dlist_node* b = add(2);
    adt_dlist_node* c = add(3);
    adt_dlist_node* d = add(4);
    // The four deletions cover each position a node can have: middle, tail, head and sole node.
    // The _ex form answers the node that followed the deleted one, so null for the tail and c for
    // the head, while the plain form answers 1.
    EXPECT_EQ(adt_dlist_delete(list, b), 1);  // middle
    EXPECT_EQ(values(), (std::vector<int>{1, 3, 4}));
    EXPECT_EQ(adt_dlist_delete_ex(list, d), nullptr);  // tail
    EXPECT_EQ(values(), (std::vector<int>{1, 3}));
    EXPECT_EQ(adt_dlist_delete_ex(list, a), c);  // head: returns the new head
    EXPECT_EQ(adt_dlist_head(list), c);
    EXPECT_EQ(adt_dlist_prev(c), nullptr);
    EXPECT_EQ(adt_dlist_delete(list, c), 1);  // only node
    EXPECT_EQ(adt_dlist_head(list), nullptr);
    EXPECT_EQ(adt_dlist_end(list), nullptr);
    EXPECT_EQ(values(), std::vector<int>{});
}

TEST_F(DList, WalkingWithDeleteExEmptiesTheList) {
    for (int i = 0; i < 100; ++i) add(i);
    int seen = 0;
    // The loop step deletes n and takes its successor from the same call. Calling adt_dlist_next
    // after the delete would read a node that is no longer in the list. Since add appends, the
    // values come out as 0 to 99.
    for (adt_dlist_node* n = adt_dlist_head(list); n; n = adt_dlist_delete_ex(list, n)) {
        EXPECT_EQ(value(n), seen);
        ++seen;
    }
    EXPECT_EQ(seen, 100);
    EXPECT_EQ(adt_dlist_empty(list), 1);
}

TEST(DListPointers, StoresACopyOfThePointer) {
    adt_dlist* list = adt_dlist_create(8);
    int target = 5;
    int* p = &target;
    // The element is the pointer itself, so its address is passed and the 8 bytes of p are copied.
    // Passing p would copy from target instead.
    adt_dlist_node* n = adt_dlist_add(list, nullptr, &p);
    void* stored = adt_dlist_getdata(n);
    EXPECT_NE(stored, static_cast<void*>(&p));
    EXPECT_EQ(*static_cast<int**>(stored), &target);
    // The data area must suit every standard type, because callers cast it to whatever they
    // stored, as value() does.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(stored) % alignof(std::max_align_t), 0u);
    adt_dlist_destroy(list);
}

TEST(DListNull, NullHandlesAreReportedUnderTheInnerNames) {
    nbx::test::LogCapture log;
    int v = 1;
    EXPECT_EQ(adt_dlist_destroy(nullptr), 0);
    EXPECT_EQ(adt_dlist_insert(nullptr, nullptr, &v), nullptr);
    EXPECT_EQ(adt_dlist_add(nullptr, nullptr, &v), nullptr);
    EXPECT_EQ(adt_dlist_end(nullptr), nullptr);
    EXPECT_EQ(adt_dlist_size(nullptr), 0);
    EXPECT_EQ(adt_dlist_delete(nullptr, nullptr), 0);
    EXPECT_EQ(adt_dlist_delete_ex(nullptr, nullptr), nullptr);
    EXPECT_EQ(adt_dlist_lock(nullptr), 0);
    EXPECT_EQ(adt_dlist_unlock(nullptr), 0);
    const char* funcs[] = {"adt_os_dlist_destroy", "adt_os_dlist_insert", "adt_os_dlist_add",
                           "adt_os_dlist_end",     "adt_os_dlist_size",   "adt_os_dlist_delete",
                           "adt_os_dlist_delete_ex", "adt_os_dlist_lock", "adt_os_dlist_unlock"};
    // Each of the nine calls logs one report, and they are matched by position, so funcs must list
    // the names in the order of the calls above. Index 6 below is the delete_ex call.
    auto reports = log.reports();
    ASSERT_EQ(reports.size(), std::size(funcs));
    for (size_t i = 0; i < reports.size(); ++i)
        EXPECT_NE(reports[i].find(std::string("func:") + funcs[i] + ","), std::string::npos)
            << reports[i];
    EXPECT_TRUE(reports[6].ends_with(" dlist == NULL\n")) << reports[6];

    log.clear();
    EXPECT_EQ(adt_dlist_head(nullptr), nullptr);
    EXPECT_EQ(adt_dlist_next(nullptr), nullptr);
    EXPECT_EQ(adt_dlist_prev(nullptr), nullptr);
    EXPECT_TRUE(log.lines().empty()) << "these answer null silently";

    adt_dlist* list = adt_dlist_create(4);
    EXPECT_EQ(adt_dlist_delete(list, nullptr), 0);
    EXPECT_EQ(adt_dlist_delete_ex(list, nullptr), nullptr);
    // back() picks the report of the latest call, the delete_ex with a valid list and a null node.
    EXPECT_TRUE(log.reports().back().ends_with(" node == NULL\n"));
    adt_dlist_destroy(list);
}

TEST(DListLock, IsRecursive) {
    adt_dlist* list = adt_dlist_create(8);
    // The same thread takes the lock twice, which could block for good on a plain mutex. Each lock
    // is paired with its own unlock.
    EXPECT_EQ(adt_dlist_lock(list), 1);
    EXPECT_EQ(adt_dlist_lock(list), 1);
    EXPECT_EQ(adt_dlist_unlock(list), 1);
    EXPECT_EQ(adt_dlist_unlock(list), 1);
    adt_dlist_destroy(list);
}

}  // namespace
