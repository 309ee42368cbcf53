/*
 * Tests the reference-counted topology element: its id, type and list of source ids, its state
 * calls and the interfaces it answers. Elements are created from the pool with one reference, used
 * directly or through an interface obtained from them, and released; the last release destroys the
 * object and its list. The fixture compares pool use before and after each test, so a missed
 * release fails the test that caused it. Elements and source lists carry different pool tags,
 * which lets a test count or fail one kind of allocation alone.
 */
#include "driver/device/topology_element.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

constexpr ULONG kTestTag = 0x74736554;  // "Test"

// A derived element, as nodes and units are: answers an interface of its own first and falls
// back to the base, and overrides the state operations.
// {0E2F4C1A-6B1D-4C55-9A61-3F0B8D9C2E11}
constexpr GUID IID_ITestFace = {
    0x0E2F4C1A, 0x6B1D, 0x4C55, {0x9A, 0x61, 0x3F, 0x0B, 0x8D, 0x9C, 0x2E, 0x11}};
class CTestNode : public CTopologyElement {
public:
    // The type is fixed at 3. The counter is borrowed and must outlive the node, since the
    // destructor writes to it.
    CTestNode(ULONG id, int* destroyed) : CTopologyElement(id, 3), m_destroyed(destroyed) {}
    ~CTestNode() override { ++*m_destroyed; }
    NTSTATUS NonDelegatingQueryInterface(REFIID iid, PVOID* out) override {
        // A null out skips this branch and is left to the base. The pointer stored is the
        // ITopologyElement one, so callers must treat the result as that type.
        if (out && IsEqualGUID(iid, IID_ITestFace)) {
            *out = static_cast<ITopologyElement*>(this);
            AddRef();
            return STATUS_SUCCESS;
        }
        return CTopologyElement::NonDelegatingQueryInterface(iid, out);
    }
    NTSTATUS SaveState() override {
        ++saves;
        return STATUS_SUCCESS;
    }
    int saves = 0;

private:
    int* m_destroyed;
};

class TopologyElement : public ::testing::Test {
protected:
    void SetUp() override { snapshot_ = plat::TakePoolSnapshot(); }
    void TearDown() override { EXPECT_EQ(plat::PoolLeakReport(snapshot_), ""); }

    // Creates an element the way the parser does: with one reference of its own.
    static CTopologyElement* Create(ULONG id, ULONG type) {
        // This new can yield null instead of throwing, so the reference is added after a check;
        // the pool exhaustion test depends on that path.
        auto* element = new (PagedPool, kTestTag) CTopologyElement(id, type);
        if (element)
            element->AddRef();
        return element;
    }

    plat::PoolSnapshot snapshot_;
};

TEST_F(TopologyElement, ConstructionSetsIdAndTypeWithAnEmptySourceList) {
    CTopologyElement* element = Create(12, 5);
    ASSERT_NE(element, nullptr);
    EXPECT_EQ(element->GetId(), 12u);
    EXPECT_EQ(element->GetType(), 5u);
    EXPECT_EQ(element->GetSourceCount(), 0u);
    // Filled with 99 so that a stray write would show: with no sources, the count drops from 2 to
    // 0 and the first entry stays as it was.
    ULONG ids[2] = {99, 99};
    ULONG count = 2;
    EXPECT_EQ(element->GetSourceIds(&count, ids), STATUS_SUCCESS);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(ids[0], 99u);
    EXPECT_EQ(element->RestoreState(), STATUS_SUCCESS);
    EXPECT_EQ(element->SaveState(), STATUS_SUCCESS);
    EXPECT_EQ(element->Release(), 0u);
}

TEST_F(TopologyElement, GetSourceIdsCopiesUpToTheCallersCapacity) {
    CTopologyElement* element = Create(4, 2);
    const ULONG sources[2] = {7, 9};
    ASSERT_EQ(element->SetSourceIds(2, sources), STATUS_SUCCESS);
    EXPECT_EQ(element->GetSourceCount(), 2u);
    struct Case {
        ULONG capacity;
        ULONG count;
        std::vector<ULONG> ids;
    };
    // The count goes in as capacity and comes back as the number copied. With sources 7 and 9,
    // capacity 5 gives 2, and capacity 1 gives 1 with just the 7. A short array is not an error,
    // so callers need GetSourceCount for the full size.
    const Case cases[] = {
        {5, 2, {7, 9, 0, 0, 0}},
        {2, 2, {7, 9, 0, 0, 0}},
        {1, 1, {7, 0, 0, 0, 0}},
        {0, 0, {0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        std::vector<ULONG> ids(5, 0);
        ULONG count = c.capacity;
        EXPECT_EQ(element->GetSourceIds(&count, ids.data()), STATUS_SUCCESS);
        EXPECT_EQ(count, c.count) << c.capacity;
        EXPECT_EQ(ids, c.ids) << c.capacity;
    }
    ULONG count = 2, ids[2];
    EXPECT_EQ(element->GetSourceIds(nullptr, ids), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(element->GetSourceIds(&count, nullptr), STATUS_INVALID_PARAMETER);
    element->Release();
}

TEST_F(TopologyElement, SetSourceIdsReplacesWithoutLeaking) {
    CTopologyElement* element = Create(4, 2);
    const ULONG first[3] = {1, 2, 3};
    const ULONG second[1] = {8};
    ASSERT_EQ(element->SetSourceIds(3, first), STATUS_SUCCESS);
    EXPECT_EQ(plat::QueryPoolTag(TOPOLOGY_ELEMENT_TAG).blocks -
                  snapshot_.tags[TOPOLOGY_ELEMENT_TAG].blocks,
              1u);
    // Still one block above the snapshot afterwards: the three-entry array was freed when the
    // one-entry array took its place.
    ASSERT_EQ(element->SetSourceIds(1, second), STATUS_SUCCESS);
    EXPECT_EQ(plat::QueryPoolTag(TOPOLOGY_ELEMENT_TAG).blocks -
                  snapshot_.tags[TOPOLOGY_ELEMENT_TAG].blocks,
              1u);
    ULONG ids[3] = {}, count = 3;
    element->GetSourceIds(&count, ids);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(ids[0], 8u);

    // Count 0 with a null array stores an empty list; a count with a null array is refused.
    EXPECT_EQ(element->SetSourceIds(0, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(element->GetSourceCount(), 0u);
    EXPECT_EQ(element->SetSourceIds(2, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(element->GetSourceCount(), 0u);
    element->Release();
}

TEST_F(TopologyElement, FailedAllocationKeepsTheEarlierList) {
    CTopologyElement* element = Create(4, 2);
    const ULONG first[2] = {1, 2};
    ASSERT_EQ(element->SetSourceIds(2, first), STATUS_SUCCESS);
    {
        plat::ScopedPoolFailures clear;
        // SetSourceIds must have the new array before it lets go of the old one; freeing first
        // would lose the list {1, 2} here.
        plat::FailNthPoolAllocation(TOPOLOGY_ELEMENT_TAG, 1);
        const ULONG other[3] = {5, 6, 7};
        EXPECT_EQ(element->SetSourceIds(3, other), STATUS_INSUFFICIENT_RESOURCES);
    }
    ULONG ids[2] = {}, count = 2;
    element->GetSourceIds(&count, ids);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(ids[1], 2u);
    element->Release();
}

TEST_F(TopologyElement, QueryInterfaceAnswersItsFacesAndRefusesOthers) {
    CTopologyElement* element = Create(1, 0);
    struct Case {
        const GUID* iid;
        NTSTATUS status;
    };
    const GUID unknownIid = {0x12345678, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
    const Case cases[] = {
        {&IID_IUnknown, STATUS_SUCCESS},
        {&IID_ITopologyElement, STATUS_SUCCESS},
        {&unknownIid, STATUS_INVALID_PARAMETER},
        {&IID_ITestFace, STATUS_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        // Starts as a non-null value so that the null after a refusal proves that QueryInterface
        // cleared it.
        PVOID face = reinterpret_cast<PVOID>(1);
        EXPECT_EQ(element->QueryInterface(*c.iid, &face), c.status);
        if (NT_SUCCESS(c.status)) {
            EXPECT_EQ(face, static_cast<ITopologyElement*>(element));
            // The creation reference plus the one handed out with the interface; a refusal must
            // leave the count at 1.
            EXPECT_EQ(element->GetReferenceCount(), 2);
            static_cast<ITopologyElement*>(face)->Release();
        } else {
            EXPECT_EQ(face, nullptr);
            EXPECT_EQ(element->GetReferenceCount(), 1);
        }
    }
    EXPECT_EQ(element->QueryInterface(IID_IUnknown, nullptr), STATUS_INVALID_PARAMETER);
    element->Release();
}

TEST_F(TopologyElement, DerivedElementsExtendQueryInterfaceAndDieOnLastRelease) {
    int destroyed = 0;
    auto* node = new (NonPagedPool, kTestTag) CTestNode(30, &destroyed);
    ASSERT_NE(node, nullptr);
    node->AddRef();
    ITopologyElement* face = nullptr;
    ASSERT_EQ(node->QueryInterface(IID_ITestFace, reinterpret_cast<PVOID*>(&face)), STATUS_SUCCESS);
    ITopologyElement* base = nullptr;
    // Asked through the first interface, this request reaches the derived override, misses there
    // and is answered by the base. It adds the third reference, one from creation and two from
    // queries, so the releases below return 2, 1 and 0.
    ASSERT_EQ(face->QueryInterface(IID_ITopologyElement, reinterpret_cast<PVOID*>(&base)),
              STATUS_SUCCESS);
    EXPECT_EQ(base->GetId(), 30u);
    EXPECT_EQ(base->GetType(), 3u);
    EXPECT_EQ(base->SaveState(), STATUS_SUCCESS);
    EXPECT_EQ(node->saves, 1);
    const ULONG sources[2] = {1, 2};
    ASSERT_EQ(base->SetSourceIds(2, sources), STATUS_SUCCESS);
    EXPECT_EQ(base->Release(), 2u);
    EXPECT_EQ(face->Release(), 1u);
    EXPECT_EQ(destroyed, 0);
    EXPECT_EQ(node->Release(), 0u);
    EXPECT_EQ(destroyed, 1);  // and its source array went with it (checked by the leak report)
}

TEST_F(TopologyElement, CreationFailsCleanlyWhenThePoolIsExhausted) {
    plat::ScopedPoolFailures clear;
    plat::FailNthPoolAllocation(kTestTag, 1);
    EXPECT_EQ(Create(1, 1), nullptr);
}

}  // namespace
