/*
 * Checks the support layer under the engine: pool allocation, the reference-counted unknown with
 * and without an outer object, the default answers and table order of the node interfaces, the
 * event set and the busy counter. Several tests take a pool snapshot first and compare it at the
 * end, so a block left behind fails the test even when each call looked right. Allocation failures
 * are injected by tag inside a ScopedPoolFailures scope. CTestNode is the shared specimen; it
 * reports its destruction through an int that the test owns, because the object can't be read
 * after its last release.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "driver/engine/core/dsp_alloc.h"
#include "driver/engine/core/dsp_node_interfaces.h"
#include "driver/engine/core/dsp_unknown.h"
#include "platform/dsp/ipp_core.h"

namespace {

TEST(DspAlloc, BlocksAreAlignedTaggedAndReleasedWhole) {
    const plat::PoolSnapshot before = plat::TakePoolSnapshot();
    // Zero is in the list because an empty request must still give a real block that can be freed;
    // 1, 7 and 100 are not multiples of 16, so the alignment can't come from the size.
    for (SIZE_T size : {SIZE_T{0}, SIZE_T{1}, SIZE_T{7}, SIZE_T{16}, SIZE_T{100}, SIZE_T{4096}}) {
        const SIZE_T bytesBefore = plat::QueryPoolTag(kDspPoolTag).bytes;
        PVOID block = DspAlloc(size);
        ASSERT_NE(block, nullptr) << size;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 16, 0u) << size;
        // The overhead is a flat 40 bytes: a request for 100 raises the tag's total by 140, a
        // request for 0 by 40.
        EXPECT_EQ(plat::QueryPoolTag(kDspPoolTag).bytes - bytesBefore, size + 40) << size;
        DspFree(block);
    }
    // The tagged variant ignores its tag.
    PVOID tagged = DspAlloc(32, plat::PoolTag("Xyz "));
    // Asked while the block is still allocated; after DspFree the count would be 0 even if the tag
    // had been used.
    EXPECT_EQ(plat::QueryPoolTag(plat::PoolTag("Xyz ")).blocks, 0u);
    DspFree(tagged);
    EXPECT_EQ(plat::PoolLeakReport(before), "");
}

TEST(DspAlloc, ExhaustedPoolGivesNull) {
    plat::ScopedPoolFailures failures;
    // Only the first allocation under the tag fails, so the second DspAlloc shows that a failure
    // leaves the allocator usable.
    plat::FailNthPoolAllocation(kDspPoolTag, 1);
    EXPECT_EQ(DspAlloc(64), nullptr);
    PVOID block = DspAlloc(64);
    EXPECT_NE(block, nullptr);
    DspFree(block);
}

TEST(DspAlloc, PrimitivesAllocateUnderTheirOwnTag) {
    const plat::PoolSnapshot before = plat::TakePoolSnapshot();
    // From here ippsMalloc draws on the pool under kIppPoolTag. The hooks belong to no object, so
    // the test has to take them out again itself with nullptr.
    ippSetMemoryHooks(&kIppMemoryHooks);
    Ipp32f* buffer = ippsMalloc_32f(256);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer) % 16, 0u);
    EXPECT_EQ(plat::QueryPoolTag(kIppPoolTag).blocks, 1u);
    ippsFree(buffer);
    // The product doesn't fit in SIZE_T: on 64 bits it wraps to 2^64 - 4, and adding a block
    // header to that would wrap again to a tiny size. The answer must be null instead.
    EXPECT_EQ(IppAllocArray(SIZE_MAX / 2, 4), nullptr);
    // Unlike the C realloc, this hook does not allocate when the old block is null.
    EXPECT_EQ(kIppMemoryHooks.realloc(nullptr, 16), nullptr);
    ippSetMemoryHooks(nullptr);
    EXPECT_EQ(plat::PoolLeakReport(before), "");
}

TEST(DspAlloc, GuidEqualsComparesAllSixteenBytes) {
    GUID a = IID_IDspNode;
    EXPECT_EQ(GuidEquals(a, IID_IDspNode), 1u);
    // Flips one bit of the last byte, so a comparison that stopped early would still call the two
    // equal.
    a.Data4[7] ^= 1;
    EXPECT_EQ(GuidEquals(a, IID_IDspNode), 0u);
    EXPECT_EQ(GuidEquals(IID_IDspNode, IID_IDspNodeControl), 0u);
}

// A node on the default tables, with the delegating unknown.
class CTestNode : public CDspUnknown, public IDspNode, public IDspNodeControl {
public:
    explicit CTestNode(IUnknown* outer, int* destroyed)
        : CDspUnknown(outer), m_destroyed(destroyed) {}
    // Both interfaces inherit the IUnknown methods; one set of overrides serves both and sends the
    // calls to the outer object, or to the node itself when there is none.
    DSP_DELEGATING_UNKNOWN
    HRESULT NonDelegatingQueryInterface(REFIID iid, PVOID* out) override {
        // The cast matters: with several bases, the IDspNode part can lie at another address than
        // the object's start.
        if (IsEqualGUID(iid, IID_IDspNode)) {
            *out = static_cast<IDspNode*>(this);
            // This is the delegating AddRef, so in an aggregate the outer object counts the
            // reference and the node's own count stays as it was.
            AddRef();
            return S_OK;
        }
        return CDspUnknown::NonDelegatingQueryInterface(iid, out);
    }

protected:
    // Protected, so a test can't delete a node or put one on the stack; it has to end through its
    // last release.
    ~CTestNode() override { ++*m_destroyed; }

private:
    // Must outlive the node, since the destructor writes through it.
    int* m_destroyed;
};

TEST(DspUnknown, CountsAndDestroysOnLastRelease) {
    const plat::PoolSnapshot before = plat::TakePoolSnapshot();
    int destroyed = 0;
    auto* node = new CTestNode(nullptr, &destroyed);
    ASSERT_NE(node, nullptr);
    // Creation hands out no reference: the count starts at 0 and the creator takes the first one
    // itself.
    EXPECT_EQ(node->GetReferenceCount(), 0u);
    // Without an outer object the node is its own outer, so delegated calls end in its
    // non-delegating methods.
    EXPECT_EQ(node->GetOuter(), node->GetNonDelegatingUnknown());
    EXPECT_EQ(node->NonDelegatingAddRef(), 1u);

    IDspNode* asNode = nullptr;
    // Enters through the control interface and asks for the node interface, so the query has to
    // cross from one base to the other.
    EXPECT_EQ(static_cast<IDspNodeControl*>(node)->QueryInterface(
                  IID_IDspNode, reinterpret_cast<PVOID*>(&asNode)),
              S_OK);
    EXPECT_EQ(asNode, static_cast<IDspNode*>(node));
    EXPECT_EQ(node->GetReferenceCount(), 2u);
    // Starts non-null, so the null below must have been written by the refused query.
    PVOID none = reinterpret_cast<PVOID>(1);
    EXPECT_EQ(asNode->QueryInterface(IID_IDspMixBus, &none), E_NOINTERFACE);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(asNode->Release(), 1u);
    EXPECT_EQ(destroyed, 0);
    // Drops the creator's reference, the last one; node must not be used after this.
    EXPECT_EQ(node->NonDelegatingRelease(), 0u);
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(plat::PoolLeakReport(before), "");
}

// An outer object that refuses each query and only counts, so the numbers show which calls reached
// it. It lives on the stack, and its Release deletes nothing.
struct CountingOuter final : IUnknown {
    HRESULT QueryInterface(REFIID, PVOID* out) override {
        *out = nullptr;
        ++queries;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override { return --refs; }
    int queries = 0;
    ULONG refs = 0;
};

TEST(DspUnknown, InterfacesOfAnAggregatedObjectGoToTheOuter) {
    CountingOuter outer;
    int destroyed = 0;
    auto* node = new CTestNode(&outer, &destroyed);
    node->NonDelegatingAddRef();
    IDspNode* asNode = node;
    asNode->AddRef();
    EXPECT_EQ(outer.refs, 1u);
    PVOID out = nullptr;
    // The node could answer this id itself, so a query count of 1 proves that the call went to the
    // outer object.
    asNode->QueryInterface(IID_IDspNode, &out);
    EXPECT_EQ(outer.queries, 1);
    asNode->Release();
    // AddRef and Release through the interface moved outer.refs only; this is still the 1 taken at
    // the start.
    EXPECT_EQ(node->GetReferenceCount(), 1u);
    node->NonDelegatingRelease();
    EXPECT_EQ(destroyed, 1);
}

TEST(DspNodeDefaults, EveryEntryAfterTheUnknownIsNotImplemented) {
    int destroyed = 0;
    auto* node = new CTestNode(nullptr, &destroyed);
    node->NonDelegatingAddRef();
    IDspNode* n = node;
    IDspNodeControl* c = node;
    DspBufferTriple t{nullptr, nullptr, nullptr};
    ULONG position = 0;
    UCHAR buffer[4];
    // Listed in table order, so a failing index leads to its slot: for IDspNode add 3 (index 6,
    // Process1, is slot 9), and from index 21, Start, subtract 18.
    const NTSTATUS results[] = {n->NodeReserved3(),
                                n->ConnectOutput(nullptr),
                                n->NodeReserved5(),
                                n->ReadStereo(nullptr, nullptr, 0),
                                n->NodeReserved7(),
                                n->NodeReserved8(),
                                n->Process1(t, 0, 0),
                                n->Process2(t, t, 0, 0),
                                n->NodeReserved11(),
                                n->NodeReserved12(),
                                n->Read(buffer, 4, &position),
                                n->NodeReserved14(),
                                n->NodeReserved15(),
                                n->NodeReserved16(buffer, 4, &position),
                                n->NodeReserved17(buffer, 4, &position),
                                n->NodeReserved18(),
                                n->NodeReserved19(),
                                n->Process3(t, t, t, 0, 0),
                                n->Process4(t, t, t, t, 0, 0),
                                n->NodeReserved22(buffer, 4, &position),
                                n->NodeReserved23(),
                                c->Start(),
                                c->Stop(),
                                c->Service(),
                                c->SetFrequency(1),
                                c->SetParameterPair(nullptr),
                                c->GetPosition(&position),
                                c->SetPosition(0),
                                c->ControlReserved10(),
                                c->ControlReserved11(),
                                c->IsSpaceAvailable(1)};
    for (size_t i = 0; i < std::size(results); ++i)
        EXPECT_EQ(results[i], STATUS_NOT_IMPLEMENTED) << i;
    EXPECT_EQ(DspReturnZero(), 0);
    // Not the same code as the STATUS_NOT_IMPLEMENTED that the interface entries return.
    EXPECT_EQ(DspNotImplemented(), E_NOTIMPL);
    node->NonDelegatingRelease();
}

}  // namespace

#include "driver/engine/tests/slot_order.h"

namespace {

// A compiled caller reaches a method by its slot and not by its name, so adding, removing or
// moving a virtual method breaks such callers. Slots 0 to 2 belong to the unknown.
TEST(DspNodeTables, EntriesSitAtTheirFixedPositions) {
    EXPECT_EQ(SlotOf(&IDspNode::QueryInterface), 0);
    EXPECT_EQ(SlotOf(&IDspNode::Release), 2);
    EXPECT_EQ(SlotOf(&IDspNode::ConnectOutput), 4);
    EXPECT_EQ(SlotOf(&IDspNode::ReadStereo), 6);
    EXPECT_EQ(SlotOf(&IDspNode::Process1), 9);
    EXPECT_EQ(SlotOf(&IDspNode::Process2), 10);
    EXPECT_EQ(SlotOf(&IDspNode::Read), 13);
    EXPECT_EQ(SlotOf(&IDspNode::Process3), 20);
    EXPECT_EQ(SlotOf(&IDspNode::Process4), 21);
    EXPECT_EQ(SlotOf(&IDspNode::NodeReserved23), 23);
    // The mix bus continues the table of IDspNode, whose last entry is 23.
    EXPECT_EQ(SlotOf(&IDspMixBus::Read6), 24);
    EXPECT_EQ(SlotOf(&IDspMixBus::Read8), 25);
    EXPECT_EQ(SlotOf(&IDspNodeControl::Start), 3);
    EXPECT_EQ(SlotOf(&IDspNodeControl::Service), 5);
    EXPECT_EQ(SlotOf(&IDspNodeControl::GetPosition), 8);
    EXPECT_EQ(SlotOf(&IDspNodeControl::IsSpaceAvailable), 12);
}

}  // namespace

#include "driver/engine/core/engine_event_set.h"

namespace {

TEST(EngineEventSet, EventsStartSignalledAndFailuresKeepWhatWasMade) {
    const plat::PoolSnapshot before = plat::TakePoolSnapshot();
    {
        EngineEventSet events;
        ASSERT_EQ(events.Create(), 1u);
        // No tick runs: a graph change passes event 0 at once.
        events.Wait(EngineEventSet::kNoTickRunning);
        // After the Clear, only the Set lets the Wait return; without it this thread would block
        // with nobody to wake it.
        events.Clear(EngineEventSet::kKaraokeKey);
        events.Set(EngineEventSet::kKaraokeKey);
        events.Wait(EngineEventSet::kKaraokeKey);
    }
    // Fails the first, second and third allocation in turn, so Create also stops with part of its
    // work done.
    for (ULONG nth = 1; nth <= 3; ++nth) {
        plat::ScopedPoolFailures failures;
        plat::FailNthPoolAllocation(kDspPoolTag, nth);
        EngineEventSet events;
        EXPECT_EQ(events.Create(), 0u) << nth;
        // Free has to cope with a partly made set, and the second call with one already emptied.
        events.Free();
        events.Free();
    }
    EXPECT_EQ(plat::PoolLeakReport(before), "");
}

TEST(EngineBusyCount, EnterAndLeaveBalance) {
    EngineBusyCount busy;
    busy.Reset();
    EXPECT_EQ(busy.IsIdle(), 1u);
    busy.Enter();
    busy.Enter();
    EXPECT_EQ(busy.IsIdle(), 0u);
    // Two entries must read as 2, which a plain busy flag could not show.
    EXPECT_EQ(busy.Value(), 2);
    busy.Leave();
    busy.Leave();
    EXPECT_EQ(busy.IsIdle(), 1u);
}

TEST(DspPoolHelpers, ZeroedBlocksAndSafeFree) {
    const plat::PoolSnapshot before = plat::TakePoolSnapshot();
    auto* block = static_cast<UCHAR*>(AllocateZeroedPool(64, NonPagedPool, plat::PoolTag("Test")));
    ASSERT_NE(block, nullptr);
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(block[i], 0) << i;
    SafeFreePool(block);
    SafeFreePool(nullptr);
    {
        plat::ScopedPoolFailures failures;
        plat::FailAllPoolAllocations(plat::PoolTag("Test"));
        // The helper has to test for null before it clears the block, or this call would write
        // through a null pointer.
        EXPECT_EQ(AllocateZeroedPool(64, NonPagedPool, plat::PoolTag("Test")), nullptr);
    }
    PVOID raw = DspPoolAlloc(10);
    ASSERT_NE(raw, nullptr);
    DspPoolFree(raw);
    EXPECT_EQ(DbgPrintNull("%d", 1), 0u);
    EXPECT_EQ(plat::PoolLeakReport(before), "");
}

}  // namespace
