// The device-level object: its lists and lent lookups, initialisation and its failures, the
// callback object and its name, selector linking, node restoration on the way back to full
// power, and the adapter's IAudioHal.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "driver/adapter/usb_adapter.h"
#include "driver/device/audio_hal.h"
#include "driver/device/nodes/mux_node.h"
#include "driver/device/nodes/unit_level_node.h"
#include "driver/device/stream_engine.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/object.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/rtl_string.h"

namespace {

constexpr ULONG kTag = 0x74736554;  // "Test"

// A node that records when it is restored and can be told to fail.
struct RestoreLog {
    std::vector<ULONG> order;
    // No element id in these tests equals ULONG(-1), so no node fails until a test writes an id
    // here.
    ULONG failing = ULONG(-1);
};

// Stands in for a topology node in two kinds of test. The power tests give it a shared log, which
// RestoreState fills; the selector tests pass a null log and set `listens`, then read back what
// the model delivered through SetSelectedInput and SetInputIndex. Both bases are reachable by
// QueryInterface, but the listener one only when `listens` was set.
class CTestDoubleNode : public ISelectorListener, public CTopologyElement {
public:
    CTestDoubleNode(ULONG id, ULONG type, RestoreLog* log, bool listens = false)
        : CTopologyElement(id, type), log_(log), listens_(listens) {}
    DECLARE_STD_UNKNOWN()
    NTSTATUS RestoreState() override {
        // The id is logged before the status is chosen, so the node that fails also appears in the
        // order: with `failing` 8, the log of nodes 5, 3, 8, 1 ends with 8 and not with 3.
        if (log_)
            log_->order.push_back(m_ElementId);
        return log_ && log_->failing == m_ElementId ? STATUS_DEVICE_NOT_CONNECTED : STATUS_SUCCESS;
    }
    NTSTATUS Reserved() override { return STATUS_SUCCESS; }
    NTSTATUS SetSelectedInput(ULONG input) override {
        selected = input;
        return STATUS_SUCCESS;
    }
    NTSTATUS SetInputIndex(ULONG input) override {
        index = input;
        return STATUS_SUCCESS;
    }
    // Selector inputs count from 1, so a 0 left in either field means that no selector was linked
    // to this node.
    ULONG selected = 0;
    ULONG index = 0;

private:
    RestoreLog* log_;
    bool listens_;
};
NTSTATUS CTestDoubleNode::NonDelegatingQueryInterface(REFIID id, PVOID* out) {
    // A node that does not listen falls through to the base class and is queried like a plain
    // topology element. The cast matters: the listener base is a separate subobject, and its
    // pointer must be handed out, not the node's own.
    if (out && listens_ && IsEqualGUID(id, IID_ISelectorListener)) {
        *out = static_cast<ISelectorListener*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    return CTopologyElement::NonDelegatingQueryInterface(id, out);
}

// A device model whose topology the test builds.
class CTestDoubleModel : public CAudioHal {
public:
    explicit CTestDoubleModel(std::function<NTSTATUS(CTestDoubleModel*)> build)
        : CAudioHal(nullptr), build_(std::move(build)) {}
    NTSTATUS CreateTopology() override {
        // With an empty builder the base class's own version runs, which the failure test uses to
        // see Init pass on STATUS_NOT_IMPLEMENTED.
        return build_ ? build_(this) : CAudioHal::CreateTopology();
    }
    // Adds a node the model then holds alone.
    template <class T>
    T* Add(T* node) {
        // A CUnknown starts with a count of zero. The temporary reference keeps the node alive
        // across AddNode, and dropping it leaves the list's reference as the last one. The
        // returned pointer is therefore only lent: it is good for as long as the model keeps its
        // node list.
        node->AddRef();
        AddNode(node);
        node->Release();
        return node;
    }

private:
    std::function<NTSTATUS(CTestDoubleModel*)> build_;
};

// Holds one reference to the model under test and checks each test for pool leaks. A test that
// releases the model itself must set model_ to null, or TearDown would release it a second time.
class AudioHalTest : public ::testing::Test {
protected:
    void SetUp() override { pool_ = plat::TakePoolSnapshot(); }
    void TearDown() override {
        // The release has to come before the leak report, since a model still alive would have its
        // own pool blocks and those of its lists counted as leaked.
        if (model_)
            model_->Release();
        EXPECT_EQ(plat::PoolLeakReport(pool_), "");
        plat::ResetKernel();
    }
    CTestDoubleModel* Make(std::function<NTSTATUS(CTestDoubleModel*)> build) {
        // Overwrites model_ without releasing what it held, so a test that makes several models in
        // a loop releases each one and clears the pointer before the next call.
        model_ = new (NonPagedPool, kTag) CTestDoubleModel(std::move(build));
        model_->AddRef();
        return model_;
    }
    static std::u16string CallbackName(CAudioHal* hal) {
        WCHAR name[64];
        // The name carries the address of the object's IAudioHal subobject, so the cast decides
        // which address is printed; another base of the same object could give a different one.
        // The Cb function takes its size in bytes, hence sizeof and not the character count of 64.
        RtlStringCbPrintfW(name, sizeof(name), u"\\Callback\\AudioHalAddr%p",
                           static_cast<IAudioHal*>(hal));
        return name;
    }
    static NTSTATUS OpenCallback(const std::u16string& name, PCALLBACK_OBJECT* object) {
        UNICODE_STRING text;
        RtlInitUnicodeString(&text, name.c_str());
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
        // The first FALSE asks to open an existing object and not to create one, so a name that is
        // gone gives STATUS_OBJECT_NAME_NOT_FOUND. On success the caller owns a reference and
        // drops it with ObDereferenceObject.
        return ExCreateCallback(object, &attributes, FALSE, FALSE);
    }

    CTestDoubleModel* model_ = nullptr;
    plat::PoolSnapshot pool_;
};

TEST_F(AudioHalTest, LookupsLendTheirEntriesAndRefuseIndexesPastTheEnd) {
    CTestDoubleModel* model = Make([](CTestDoubleModel* m) {
        m->Add(new (NonPagedPool, kTag) CTopologyElement(4, kNodeMute));
        m->Add(new (NonPagedPool, kTag) CTopologyElement(7, kNodeVolume));
        return STATUS_SUCCESS;
    });
    // Both pointers start at a value that is neither null nor valid, so a null afterwards proves
    // that the refused lookup cleared its output.
    ITopologyElement* node = reinterpret_cast<ITopologyElement*>(1);
    IStreamEngine* endpoint = reinterpret_cast<IStreamEngine*>(1);
    // Before Init there are no lists.
    EXPECT_EQ(model->GetNode(0, &node), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(node, nullptr);
    EXPECT_EQ(model->GetEndpointCount(), 0u);

    ASSERT_EQ(model->Init(nullptr, nullptr, nullptr, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(model->GetPowerState(), ULONG(PowerDeviceD0));
    ASSERT_EQ(model->GetNodeCount(), 2u);
    ASSERT_EQ(model->GetNode(1, &node), STATUS_SUCCESS);
    // The node is used without a Release afterwards: lookups lend the list's entry and add no
    // reference.
    EXPECT_EQ(node->GetId(), 7u);
    node = reinterpret_cast<ITopologyElement*>(1);
    EXPECT_EQ(model->GetNode(2, &node), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(node, nullptr);
    EXPECT_EQ(model->GetEndpoint(0, &endpoint), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(endpoint, nullptr);
    EXPECT_EQ(model->FindNode(5, &node), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(model->AddNode(nullptr), STATUS_INVALID_PARAMETER);
    DeviceFeatureInfo info{};
    EXPECT_EQ(model->GetDeviceInfo(0, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(model->GetDeviceInfo(3, &info), STATUS_SUCCESS);
    EXPECT_EQ(model->GetComponentId(nullptr), STATUS_INVALID_DEVICE_REQUEST);
}

TEST_F(AudioHalTest, FindNodeGivesTheLastNodeWithTheId) {
    CTopologyElement* second = nullptr;
    CTestDoubleModel* model = Make([&](CTestDoubleModel* m) {
        m->Add(new (NonPagedPool, kTag) CTopologyElement(3, kNodeMute));
        // Both nodes stay in the list under id 3; AddNode does not refuse a duplicate id, so the
        // lookup has to choose between them.
        second = m->Add(new (NonPagedPool, kTag) CTopologyElement(3, kNodeVolume));
        return STATUS_SUCCESS;
    });
    ASSERT_EQ(model->Init(nullptr, nullptr, nullptr, nullptr), STATUS_SUCCESS);
    ITopologyElement* found = nullptr;
    ASSERT_EQ(model->FindNode(3, &found), STATUS_SUCCESS);
    EXPECT_EQ(found, static_cast<ITopologyElement*>(second));
}

TEST_F(AudioHalTest, AFailedBuildLeavesNoListsAndTheNameGoesWithTheObject) {
    struct Case {
        const char* what;
        std::function<NTSTATUS(CTestDoubleModel*)> build;
        NTSTATUS status;
    };
    const Case kCases[] = {
        {"no topology of its own", nullptr, STATUS_NOT_IMPLEMENTED},
        {"a build that fails halfway",
         [](CTestDoubleModel* m) {
             // This node is already in the list when the build fails. Init must let go of it, or
             // TearDown's leak report would show it.
             m->Add(new (NonPagedPool, kTag) CTopologyElement(1, kNodeMute));
             return STATUS_INSUFFICIENT_RESOURCES;
         },
         STATUS_INSUFFICIENT_RESOURCES},
    };
    for (const Case& c : kCases) {
        CTestDoubleModel* model = Make(c.build);
        EXPECT_EQ(model->Init(nullptr, nullptr, nullptr, nullptr), c.status) << c.what;
        EXPECT_EQ(model->GetNodeCount(), 0u) << c.what;
        ITopologyElement* node = nullptr;
        EXPECT_EQ(model->GetNode(0, &node), STATUS_UNSUCCESSFUL) << c.what;
        // The callback object stays until the object goes, and its name with it.
        const std::u16string name = CallbackName(model);
        // The name is worked out while the model is alive, because it is built from the model's
        // address and is needed again after the release.
        PCALLBACK_OBJECT object = nullptr;
        ASSERT_EQ(OpenCallback(name, &object), STATUS_SUCCESS) << c.what;
        // The reference gained by opening has to go first; while it is held, the callback object
        // and its name would outlive the model and the last check of the loop would fail.
        ObDereferenceObject(object);
        model->Release();
        model_ = nullptr;
        EXPECT_EQ(OpenCallback(name, &object), STATUS_OBJECT_NAME_NOT_FOUND) << c.what;
    }
    // Every allocation of Init itself failing in turn.
    for (ULONG nth = 1; nth <= 4; ++nth) {
        CTestDoubleModel* model = Make([](CTestDoubleModel*) { return STATUS_SUCCESS; });
        plat::ScopedPoolFailures failures;
        // Armed only after Make, so the count starts with Init's own allocations and not with the
        // model's. The status is not fixed for each `nth`: a failed Init must leave no nodes,
        // while a successful one is accepted too.
        plat::FailNthPoolAllocation(plat::kAnyPoolTag, nth);
        const NTSTATUS status = model->Init(nullptr, nullptr, nullptr, nullptr);
        plat::ClearPoolFailures();
        if (!NT_SUCCESS(status)) {
            EXPECT_EQ(model->GetNodeCount(), 0u);
        }
        model->Release();
        model_ = nullptr;
    }
}

void RecordNotification(PVOID context, PVOID argument1, PVOID argument2) {
    auto* seen = static_cast<std::vector<AudioHalNotification>*>(context);
    EXPECT_EQ(argument2, nullptr);
    // The notification is copied by value, so the test can look at it after the callback has
    // returned.
    seen->push_back(*static_cast<AudioHalNotification*>(argument1));
}

TEST_F(AudioHalTest, ControlChangesArriveOnTheCallbackObject) {
    CTestDoubleModel* model = Make([](CTestDoubleModel*) { return STATUS_SUCCESS; });
    std::vector<AudioHalNotification> seen;
    PVOID registration = nullptr;
    // Before Init there is no callback object to register with, so this must fail; the same call
    // succeeds once Init has run.
    EXPECT_EQ(model->RegisterCallback(RecordNotification, &seen, &registration),
              STATUS_UNSUCCESSFUL);
    ASSERT_EQ(model->Init(nullptr, nullptr, nullptr, nullptr), STATUS_SUCCESS);
    ASSERT_EQ(model->RegisterCallback(RecordNotification, &seen, &registration), STATUS_SUCCESS);
    NotifyControlChange(model->GetCallbackObject(), 12);
    EXPECT_EQ(model->UnregisterCallback(registration), STATUS_SUCCESS);
    // Sent after the registration is gone. The single entry, for element 12, shows that 13 was not
    // delivered. Nothing waits between the calls, so the test also relies on 12 having arrived by
    // the time its notify call returned.
    NotifyControlChange(model->GetCallbackObject(), 13);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].kind, 1u);
    EXPECT_EQ(seen[0].one, 1u);
    EXPECT_EQ(seen[0].elementId, 12u);
    EXPECT_EQ(seen[0].reserved, 0u);
}

TEST_F(AudioHalTest, SelectorInputsTellTheSingleSourceChainsAboveThem) {
    // Input 1 of selector 10 comes through listeners 2 <- 1 <- terminal 0; input 2 through
    // listener 4, which has two sources and so ends its chain unregistered; input 3 names no node.
    std::vector<CTestDoubleNode*> nodes;
    CMuxNode* selector = nullptr;
    CTestDoubleModel* model = Make([&](CTestDoubleModel* m) {
        // The listed sources are what the walk follows. From input 1 it goes to node 2, then 1,
        // then 0; node 0 has no source, so it is the terminal and is not registered. Node 4 has
        // two sources, so the walk stops there and its index stays 0.
        const struct {
            ULONG id;
            std::vector<ULONG> sources;
        } kChain[] = {{0, {}}, {1, {0}}, {2, {1}}, {4, {0, 1}}};
        for (const auto& n : kChain) {
            auto* node =
                m->Add(new (NonPagedPool, kTag) CTestDoubleNode(n.id, kNodeVolume, nullptr, true));
            node->SetSourceIds(ULONG(n.sources.size()), n.sources.data());
            nodes.push_back(node);
        }
        selector = m->Add(new (NonPagedPool, kTag) CMuxNode(10));
        const ULONG inputs[] = {2, 4, 99};
        selector->SetSourceIds(3, inputs);
        // The choice is made before Init links the listeners, so nodes 1 and 2 can show a
        // selection of 3 only if linking hands them the selector's current input.
        selector->SetSource(3);
        return STATUS_SUCCESS;
    });
    ASSERT_EQ(model->Init(nullptr, nullptr, nullptr, nullptr), STATUS_SUCCESS);
    const ULONG kIndex[] = {0, 1, 1, 0};  // nodes 0, 1, 2, 4
    for (size_t i = 0; i < nodes.size(); ++i) {
        EXPECT_EQ(nodes[i]->index, kIndex[i]) << nodes[i]->GetId();
        EXPECT_EQ(nodes[i]->selected, kIndex[i] ? 3u : 0u) << nodes[i]->GetId();
    }
    // Later choices reach the listeners.
    ASSERT_EQ(selector->SetSource(1), STATUS_SUCCESS);
    EXPECT_EQ(nodes[2]->selected, 1u);
    // The selector has three inputs, so 4 is just past the end. The refusal must also leave the
    // listeners alone, which is why node 2 still shows 1.
    EXPECT_EQ(selector->SetSource(4), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(nodes[2]->selected, 1u);
}

TEST_F(AudioHalTest, SelectorLinkingEndsOnALoopAndSkipsWideSelectors) {
    std::vector<CTestDoubleNode*> nodes;
    CTestDoubleModel* model = Make([&](CTestDoubleModel* m) {
        // 1 and 2 feed each other: the walk must end.
        auto* a = m->Add(new (NonPagedPool, kTag) CTestDoubleNode(1, kNodeVolume, nullptr, true));
        auto* b = m->Add(new (NonPagedPool, kTag) CTestDoubleNode(2, kNodeVolume, nullptr, true));
        const ULONG one = 1, two = 2;
        a->SetSourceIds(1, &two);
        b->SetSourceIds(1, &one);
        nodes = {a, b};
        auto* looped = m->Add(new (NonPagedPool, kTag) CMuxNode(10));
        // The walk enters the loop at node 1, goes on to 2 and would come back to 1 for ever. Both
        // nodes must still be registered with index 1 before it gives up.
        looped->SetSourceIds(1, &one);
        // A selector of 11 inputs is not linked at all.
        auto* c = m->Add(new (NonPagedPool, kTag) CTestDoubleNode(3, kNodeVolume, nullptr, true));
        nodes.push_back(c);
        auto* wide = m->Add(new (NonPagedPool, kTag) CMuxNode(11));
        // The limit is exclusive: a selector with exactly this many inputs is already skipped.
        // Every input names node 3, so linking even one of them would change that node's index
        // from 0.
        std::vector<ULONG> inputs(CAudioHal::kMaxLinkedSelectorSources, 3);
        wide->SetSourceIds(ULONG(inputs.size()), inputs.data());
        return STATUS_SUCCESS;
    });
    ASSERT_EQ(model->Init(nullptr, nullptr, nullptr, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(nodes[0]->index, 1u);
    EXPECT_EQ(nodes[1]->index, 1u);
    EXPECT_EQ(nodes[2]->index, 0u);
}

TEST_F(AudioHalTest, BackAtFullPowerTheNodesAreRestoredInOrderUpToTheFirstFailure) {
    RestoreLog log;
    CTestDoubleModel* model = Make([&](CTestDoubleModel* m) {
        // The ids are deliberately out of numeric order, so the log tells list order from id
        // order.
        for (ULONG id : {5u, 3u, 8u, 1u})
            m->Add(new (NonPagedPool, kTag) CTestDoubleNode(id, kNodeMute, &log));
        return STATUS_SUCCESS;
    });
    ASSERT_EQ(model->Init(nullptr, nullptr, nullptr, nullptr), STATUS_SUCCESS);
    POWER_STATE state;
    state.DeviceState = PowerDeviceD0;
    model->PowerChangeState(state);  // already there: nothing happens
    EXPECT_TRUE(log.order.empty());
    state.DeviceState = PowerDeviceD3;
    model->PowerChangeState(state);
    EXPECT_EQ(model->GetPowerState(), ULONG(PowerDeviceD3));
    EXPECT_TRUE(log.order.empty());
    // Node 8 is third in the list, so 5 and 3 are restored before it and 1 is never reached. The
    // failure does not hold back the power state, which is D0 afterwards.
    log.failing = 8;
    state.DeviceState = PowerDeviceD0;
    model->PowerChangeState(state);
    EXPECT_EQ(log.order, (std::vector<ULONG>{5, 3, 8}));
    EXPECT_EQ(model->GetPowerState(), ULONG(PowerDeviceD0));
    // PowerDeviceMaximum is the enumeration's end marker and not a state a device can be in; the
    // model must ignore it and stay at D0.
    state.DeviceState = PowerDeviceMaximum;
    model->PowerChangeState(state);
    EXPECT_EQ(model->GetPowerState(), ULONG(PowerDeviceD0));

    DEVICE_CAPABILITIES capabilities{};
    EXPECT_EQ(model->QueryDeviceCapabilities(&capabilities), STATUS_SUCCESS);
    EXPECT_EQ(capabilities.SurpriseRemovalOK, 1u);
    EXPECT_EQ(model->QueryPowerChangeState(state), STATUS_SUCCESS);
}

TEST_F(AudioHalTest, TheAdapterIsTheDeviceLevelObject) {
    // The adapter is kept in a local and not in model_, so this test has to drop the last
    // reference itself.
    auto* adapter = new (NonPagedPool, kTag) CUSBAdapter(nullptr);
    adapter->AddRef();
    struct Case {
        GUID id;
        bool answered;
    };
    const Case kCases[] = {
        {IID_IUnknown, true},          {IID_IAudioHal, true},
        {IID_IUSBDevice, true},        {IID_IAdapterPowerManagement, true},
        {IID_ITopologyElement, false},
    };
    PVOID hal = nullptr;
    ASSERT_EQ(adapter->QueryInterface(IID_IAudioHal, &hal), STATUS_SUCCESS);
    for (const Case& c : kCases) {
        PVOID face = reinterpret_cast<PVOID>(1);
        const NTSTATUS status = adapter->QueryInterface(c.id, &face);
        EXPECT_EQ(NT_SUCCESS(status), c.answered);
        if (c.answered) {
            if (IsEqualGUID(c.id, IID_IUnknown)) {
                // COM identity: the IUnknown answer has to be one fixed pointer for the object,
                // and here it is the same address as its IAudioHal interface.
                EXPECT_EQ(face, hal);
            }
            static_cast<PUNKNOWN>(face)->Release();
        } else {
            EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
            EXPECT_EQ(face, nullptr);
        }
    }
    static_cast<IAudioHal*>(hal)->Release();
    // A count of zero shows that every successful query added exactly one reference and that the
    // refused one added none.
    EXPECT_EQ(adapter->Release(), 0u);
}

}  // namespace
