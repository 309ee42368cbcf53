// Nodes bound to a feature unit's control that refuses writes to some channels: the fixture that
// binds them to one control double, shared by the level and the switch nodes' tests. The
// settings are the device's, so the nodes work on a device as the driver adds it.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "driver/device/testing/feature_control_doubles.h"
#include "driver/device/tests/device_fixture.h"

namespace dtest {

inline constexpr ULONG kRefusingTag = 0x74736554;  // "Test"

// One `Control` (a control double made with no arguments) for the test, and the nodes of type
// `Node` the test binds to it, released at the end.
template <class Control, class Node>
class RefusingControlTest : public DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        control_ = new (NonPagedPool, kRefusingTag) Control();
        control_->AddRef();
    }
    void TearDown() override {
        for (Node* node : nodes_)
            node->Release();
        control_->Release();
        DeviceTest::TearDown();
    }
    // Binds a node the test made to the control's selector `selector`; the writes of the binding
    // are forgotten, so that a test sees only its own.
    template <class T>
    T* Bound(T* node, ULONG selector) {
        node->AddRef();
        nodes_.push_back(node);
        EXPECT_EQ(
            node->Bind(static_cast<typename Control::ControlInterface*>(control_), selector, fdo_),
            STATUS_SUCCESS);
        control_->writes.clear();
        return node;
    }
    // What a node reports for each of the control's channels, read one channel at a time by
    // `read(channel, &value)`; every read is expected to succeed, and one that leaves the value
    // alone gives `unread`.
    template <class Value, class Read>
    std::vector<Value> ChannelReads(Read read, Value unread) const {
        std::vector<Value> values;
        for (ULONG c = 0; c < control_->device.size(); ++c) {
            Value value = unread;
            EXPECT_EQ(read(c, &value), STATUS_SUCCESS);
            values.push_back(value);
        }
        return values;
    }

    Control* control_ = nullptr;
    std::vector<Node*> nodes_;
};

}  // namespace dtest
