/*
 * Checks a doubly linked list of untyped payloads whose nodes come from the kernel pool. The tests
 * build a list of small numbers, change it at the front, in the middle or at the end, and let one
 * helper walk it to verify the links, the ends and the count before its contents are compared. The
 * list has to be initialised before use and emptied afterwards, because its nodes are pool blocks
 * that the fixture counts when a test ends.
 */
#include "driver/device/pointer_list.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/kernel/pool.h"

namespace {

// Makes a payload out of a plain number. The list only stores and returns payloads, so the address
// is never followed.
PVOID P(uintptr_t value) {
    return reinterpret_cast<PVOID>(value);
}

// Checks the list's invariants and returns its payloads from head to tail.
std::vector<uintptr_t> Contents(const CPointerList& list) {
    std::vector<uintptr_t> values;
    // Head and tail are null together, and exactly when the count is zero.
    EXPECT_EQ(list.head == nullptr, list.tail == nullptr);
    EXPECT_EQ(list.head == nullptr, list.count == 0);
    if (list.head) {
        EXPECT_EQ(list.head->prev, nullptr);
        EXPECT_EQ(list.tail->next, nullptr);
    }
    const PointerListNode* previous = nullptr;
    for (const PointerListNode* node = list.head; node; node = node->next) {
        EXPECT_EQ(node->prev, previous);
        values.push_back(reinterpret_cast<uintptr_t>(node->payload));
        previous = node;
        // Ends the walk one node past the count, so links that form a ring fail the checks below
        // instead of looping forever. With a count of 3 it stops after 4 values.
        if (values.size() > list.count)
            break;
    }
    // On an empty list the loop does not run, and the null it leaves here matches the null tail.
    EXPECT_EQ(previous, list.tail);
    EXPECT_EQ(values.size(), list.count);
    return values;
}

// A failed assertion returns from this function, so a list that refuses to give up its head cannot
// keep the loop running.
void Drain(CPointerList& list) {
    PVOID payload;
    while (!list.IsEmpty())
        ASSERT_TRUE(list.RemoveHead(&payload));
}

class PointerList : public ::testing::Test {
protected:
    void SetUp() override {
        snapshot_ = plat::TakePoolSnapshot();
        list_.Init();
    }
    void TearDown() override {
        // Nodes still in the list would count as leaks, so they are removed before the pool is
        // compared.
        Drain(list_);
        EXPECT_EQ(plat::PoolLeakReport(snapshot_), "");
    }
    CPointerList list_;
    plat::PoolSnapshot snapshot_;
};

TEST_F(PointerList, AddingKeepsTheOrderAndTheNodesInTheirPool) {
    EXPECT_EQ(POINTER_LIST_TAG, plat::PoolTag("Lis"));
    EXPECT_NE(list_.AddTail(P(2)), nullptr);
    EXPECT_NE(list_.AddHead(P(1)), nullptr);
    EXPECT_NE(list_.AddTail(P(3)), nullptr);
    EXPECT_NE(list_.AddTail(nullptr), nullptr);  // a null payload is a payload
    // The null payload reads back as 0 at the tail and counts as a fourth entry.
    EXPECT_EQ(Contents(list_), (std::vector<uintptr_t>{1, 2, 3, 0}));
    EXPECT_EQ(list_.GetCount(), 4u);
    EXPECT_FALSE(list_.IsEmpty());
    const auto usage = plat::QueryPoolTag(POINTER_LIST_TAG);
    EXPECT_GE(usage.blocks, 4u);
}

TEST_F(PointerList, InsertBefore) {
    struct Case {
        const char* what;
        int positionIndex;  // -1: null position
        std::vector<uintptr_t> expected;
    };
    const Case cases[] = {
        {"null position inserts at the front", -1, {9, 1, 2, 3}},
        {"the head behaves as AddHead", 0, {9, 1, 2, 3}},
        {"a middle node", 1, {1, 9, 2, 3}},
        {"the tail", 2, {1, 2, 9, 3}},
    };
    for (const Case& c : cases) {
        CPointerList list;
        list.Init();
        // Braced initialisers run from left to right, so the nodes are in list order: nodes[1]
        // carries 2, and inserting 9 before it gives 1, 9, 2, 3.
        PointerListNode* nodes[3] = {list.AddTail(P(1)), list.AddTail(P(2)), list.AddTail(P(3))};
        PointerListNode* position = c.positionIndex < 0 ? nullptr : nodes[c.positionIndex];
        PointerListNode* inserted = list.InsertBefore(position, P(9));
        ASSERT_NE(inserted, nullptr) << c.what;
        EXPECT_EQ(inserted->payload, P(9));
        EXPECT_EQ(Contents(list), c.expected) << c.what;
        Drain(list);
    }
    // On an empty list a null position makes the only node.
    ASSERT_NE(list_.InsertBefore(nullptr, P(5)), nullptr);
    EXPECT_EQ(Contents(list_), (std::vector<uintptr_t>{5}));
}

TEST_F(PointerList, RemoveAtRepairsHeadAndTail) {
    struct Case {
        const char* what;
        std::vector<int> removeOrder;  // indexes into the original nodes
        std::vector<uintptr_t> expected;
    };
    // The last case passes through each kind of removal: taking out 2 leaves 1, 3, taking out the
    // head leaves 3, and then the only node goes.
    const Case cases[] = {
        {"the tail", {2}, {1, 2}},
        {"the head", {0}, {2, 3}},
        {"the middle", {1}, {1, 3}},
        {"all of them", {1, 0, 2}, {}},
    };
    for (const Case& c : cases) {
        CPointerList list;
        list.Init();
        PointerListNode* nodes[3] = {list.AddTail(P(1)), list.AddTail(P(2)), list.AddTail(P(3))};
        for (int index : c.removeOrder)
            list.RemoveAt(nodes[index]);
        EXPECT_EQ(Contents(list), c.expected) << c.what;
        Drain(list);
    }
    PointerListNode* only = list_.AddTail(P(7));
    list_.RemoveAt(only);
    EXPECT_EQ(list_.head, nullptr);
    EXPECT_EQ(list_.tail, nullptr);
    EXPECT_EQ(list_.count, 0u);
    // Removing a null node does nothing, even on an empty list.
    list_.RemoveAt(nullptr);
    EXPECT_EQ(list_.count, 0u);
}

TEST_F(PointerList, ReadingOperationsOnEmptyAndFilledLists) {
    // A marker value that shows whether a failed call wrote to the output.
    PVOID out = P(0xAA);
    EXPECT_FALSE(list_.GetHead(&out));
    // GetHead and GetTail clear the output when there is nothing to return, whereas GetAt leaves
    // it alone.
    EXPECT_EQ(out, nullptr);
    out = P(0xAA);
    EXPECT_FALSE(list_.GetTail(&out));
    EXPECT_EQ(out, nullptr);
    EXPECT_FALSE(list_.GetHead(nullptr));
    EXPECT_FALSE(list_.GetTail(nullptr));
    out = P(0xAA);
    EXPECT_FALSE(list_.GetAt(0, &out));
    EXPECT_EQ(out, P(0xAA));
    EXPECT_FALSE(list_.RemoveHead(&out));
    EXPECT_EQ(list_.GetHeadPosition(), nullptr);

    list_.AddTail(P(1));
    list_.AddTail(P(2));
    list_.AddTail(P(3));
    EXPECT_TRUE(list_.GetHead(&out));
    EXPECT_EQ(out, P(1));
    EXPECT_TRUE(list_.GetTail(&out));
    EXPECT_EQ(out, P(3));
    for (ULONG i = 0; i < 3; ++i) {
        ASSERT_TRUE(list_.GetAt(i, &out));
        EXPECT_EQ(out, P(i + 1));
    }
    out = P(0xAA);
    EXPECT_FALSE(list_.GetAt(3, &out));  // index equal to the count
    EXPECT_EQ(out, P(0xAA));
    EXPECT_FALSE(list_.GetAt(0, nullptr));
    // Without a place for the payload nothing is removed, as the count of 3 below confirms.
    EXPECT_FALSE(list_.RemoveHead(nullptr));
    EXPECT_EQ(list_.GetCount(), 3u);

    std::vector<uintptr_t> walked;
    PointerListNode* position = list_.GetHeadPosition();
    // GetNext returns the payload at the position and moves the position on, so the third call
    // leaves it null and the fourth ends the loop.
    while (list_.GetNext(&position, &out))
        walked.push_back(reinterpret_cast<uintptr_t>(out));
    EXPECT_EQ(walked, (std::vector<uintptr_t>{1, 2, 3}));
    EXPECT_EQ(position, nullptr);
    EXPECT_FALSE(list_.GetNext(nullptr, &out));

    ASSERT_TRUE(list_.RemoveHead(&out));
    EXPECT_EQ(out, P(1));
    EXPECT_EQ(Contents(list_), (std::vector<uintptr_t>{2, 3}));
}

TEST_F(PointerList, FailedAllocationsLeaveTheListAsItWas) {
    list_.AddTail(P(1));
    // The node is kept so that a failing insertion is tried both before a real node and at the
    // front.
    PointerListNode* second = list_.AddTail(P(2));
    plat::ScopedPoolFailures clear;
    plat::FailAllPoolAllocations(POINTER_LIST_TAG);
    EXPECT_EQ(list_.AddTail(P(3)), nullptr);
    EXPECT_EQ(list_.AddHead(P(3)), nullptr);
    EXPECT_EQ(list_.InsertBefore(second, P(3)), nullptr);
    EXPECT_EQ(list_.InsertBefore(nullptr, P(3)), nullptr);
    // A null return is the only effect of a failed insertion: order, links and count are
    // unchanged.
    EXPECT_EQ(Contents(list_), (std::vector<uintptr_t>{1, 2}));
}

TEST_F(PointerList, WorksAtDispatchLevel) {
    plat::ScopedIrql dpc(DISPATCH_LEVEL);
    list_.AddTail(P(1));
    // Inserting before the head puts 0 in front of 1, so two removals empty the list.
    list_.InsertBefore(list_.GetHeadPosition(), P(0));
    PVOID out;
    EXPECT_TRUE(list_.RemoveHead(&out));
    EXPECT_TRUE(list_.RemoveHead(&out));
    EXPECT_TRUE(list_.IsEmpty());
}

TEST_F(PointerList, InitForgetsAnEmbeddedListsOldState) {
    CPointerList embedded;
    // This address cannot be read, so Init has to overwrite the fields without following or
    // freeing what they held.
    embedded.head = reinterpret_cast<PointerListNode*>(0x1);
    embedded.count = 7;
    EXPECT_EQ(embedded.Init(), &embedded);
    EXPECT_EQ(embedded.head, nullptr);
    EXPECT_EQ(embedded.tail, nullptr);
    EXPECT_EQ(embedded.GetCount(), 0u);
}

}  // namespace
