/*
 * Chains untyped pointers through nodes that link both ways, with separate head, tail and count
 * fields. Insertions allocate first, so a failed allocation leaves the list as it was, then relink
 * and raise the count last. Removals relink, free the node and then lower the count. Links and
 * count can therefore disagree for a moment, and only the count is atomic.
 */
#include "driver/device/pointer_list.h"

#include "platform/kernel/pool.h"

PointerListNode* CPointerList::NewNode(PVOID payload) {
    auto* node = static_cast<PointerListNode*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(PointerListNode), POINTER_LIST_TAG));
    if (!node)
        return nullptr;
    // Callers set only the links that are not null: AddTail relies on next, and AddHead on prev,
    // being null already.
    RtlZeroMemory(node, sizeof(*node));
    node->payload = payload;
    return node;
}

CPointerList* CPointerList::Init() {
    // Needed for a list placed in raw pool memory, where no constructor has set these fields.
    head = nullptr;
    tail = nullptr;
    count = 0;
    return this;
}

ULONG CPointerList::GetCount() const {
    return __atomic_load_n(&count, __ATOMIC_SEQ_CST);
}

PointerListNode* CPointerList::AddTail(PVOID payload) {
    PointerListNode* node = NewNode(payload);
    if (!node)
        return nullptr;
    node->prev = tail;
    // In an empty list the new node becomes both head and tail.
    if (tail) {
        tail->next = node;
    } else {
        head = node;
    }
    tail = node;
    __atomic_add_fetch(&count, 1, __ATOMIC_SEQ_CST);
    return node;
}

PointerListNode* CPointerList::AddHead(PVOID payload) {
    PointerListNode* node = NewNode(payload);
    if (!node)
        return nullptr;
    node->next = head;
    if (head) {
        head->prev = node;
    } else {
        tail = node;
    }
    head = node;
    __atomic_add_fetch(&count, 1, __ATOMIC_SEQ_CST);
    return node;
}

PointerListNode* CPointerList::InsertBefore(PointerListNode* position, PVOID payload) {
    // A node without a predecessor is the head, and the code below would dereference its null
    // prev.
    if (!position || !position->prev)
        return AddHead(payload);
    PointerListNode* node = NewNode(payload);
    if (!node)
        return nullptr;
    node->prev = position->prev;
    node->next = position;
    // Must run before position->prev is overwritten. Inserting X before B in A, B sets A's next to
    // X, then B's prev to X.
    position->prev->next = node;
    position->prev = node;
    __atomic_add_fetch(&count, 1, __ATOMIC_SEQ_CST);
    return node;
}

// The position must belong to this list, which is not checked. It dangles afterwards, so a walker
// has to step past it with GetNext first.
VOID CPointerList::RemoveAt(PointerListNode* position) {
    if (!position)
        return;
    // Removing the sole node takes both else branches and leaves head and tail null.
    if (position->prev) {
        position->prev->next = position->next;
    } else {
        head = position->next;
    }
    if (position->next) {
        position->next->prev = position->prev;
    } else {
        tail = position->prev;
    }
    ExFreePoolWithTag(position, POINTER_LIST_TAG);
    __atomic_sub_fetch(&count, 1, __ATOMIC_SEQ_CST);
}

bool CPointerList::RemoveHead(PVOID* payload) {
    if (!payload || !head)
        return false;
    *payload = head->payload;
    // The payload is read out first because this call frees the node.
    RemoveAt(head);
    return true;
}

bool CPointerList::GetHead(PVOID* payload) const {
    if (!payload)
        return false;
    *payload = head ? head->payload : nullptr;
    return head != nullptr;
}

bool CPointerList::GetTail(PVOID* payload) const {
    if (!payload)
        return false;
    *payload = tail ? tail->payload : nullptr;
    return tail != nullptr;
}

bool CPointerList::GetAt(ULONG index, PVOID* payload) const {
    if (!payload || index >= GetCount() || !head)
        return false;
    PointerListNode* node = head;
    // Index 0 takes no step and yields the head; index 2 follows next twice.
    for (ULONG i = 0; i < index && node; ++i)
        node = node->next;
    if (!node)
        return false;  // the count ran ahead of the links (a writer on another processor)
    *payload = node->payload;
    return true;
}

// After the last node the position becomes null, so the following call returns false and ends the
// walk.
bool CPointerList::GetNext(PointerListNode** position, PVOID* payload) const {
    if (!position || !*position)
        return false;
    if (payload)
        *payload = (*position)->payload;
    *position = (*position)->next;
    return true;
}
