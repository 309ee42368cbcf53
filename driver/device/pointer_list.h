// The driver's general container: a doubly linked list of untyped pointers. The list never owns
// what its payloads point to; whoever stores a payload decides whether it holds a reference and
// gives it back when the payload leaves the list.
//
// Nodes come from non-paged pool (tag "Lis"), so every operation may run at DISPATCH_LEVEL. The
// count changes by interlocked operations; the links are not protected: owners serialise writers
// (and writers against walkers) themselves. There is no destructor: owners drain the list
// (RemoveHead until IsEmpty) before they drop it.
#pragma once

#include "platform/kernel/ntdef.h"

struct PointerListNode {
    PointerListNode* next;  // null at the tail
    PointerListNode* prev;  // null at the head
    PVOID payload;
};

// The pool tag of the nodes: "Lis" and a zero byte.
#define POINTER_LIST_TAG ((ULONG)0x0073694C)

class CPointerList {
public:
    // Zeroes head, tail and count; returns the list.
    CPointerList* Init();

    // Each returns the new node (a position), or null when no node could be allocated; the
    // list is then unchanged.
    PointerListNode* AddTail(PVOID payload);
    PointerListNode* AddHead(PVOID payload);
    // Links before `position` when it has a predecessor; a null position or the head inserts at
    // the front, as AddHead.
    PointerListNode* InsertBefore(PointerListNode* position, PVOID payload);

    // Unlinks and frees the node; the payload is not touched. A null position does nothing.
    VOID RemoveAt(PointerListNode* position);
    // False when `payload` is null or the list is empty; else hands out the first payload and
    // removes its node.
    bool RemoveHead(PVOID* payload);

    // False without writing when `payload` is null; false with a null payload when empty.
    bool GetHead(PVOID* payload) const;
    bool GetTail(PVOID* payload) const;
    // False (nothing written) when the index is not below the count or `payload` is null; else
    // the payload `index` steps from the head.
    bool GetAt(ULONG index, PVOID* payload) const;

    PointerListNode* GetHeadPosition() const { return head; }
    // False when the position is null; else stores the node's payload (when `payload` is not
    // null) and moves the position to the next node.
    bool GetNext(PointerListNode** position, PVOID* payload) const;

    ULONG GetCount() const;
    bool IsEmpty() const { return GetCount() == 0; }

    PointerListNode* head = nullptr;
    PointerListNode* tail = nullptr;
    ULONG count = 0;

private:
    static PointerListNode* NewNode(PVOID payload);
};
