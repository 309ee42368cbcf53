// What reaches the device's callback object as control changes: a callback that records the
// element ids of the notifications, for tests of the status interrupts.
#pragma once

#include <mutex>
#include <utility>
#include <vector>

#include "driver/device/nodes/node_interfaces.h"

namespace mtest {

struct Notifications {
    std::mutex lock;
    std::vector<ULONG> elements;

    static VOID Record(PVOID context, PVOID argument1, PVOID) {
        auto* self = static_cast<Notifications*>(context);
        const auto* n = static_cast<const AudioHalNotification*>(argument1);
        if (n->kind != kAudioHalControlChanged || n->one != 1 || n->reserved != 0)
            return;
        std::lock_guard<std::mutex> guard(self->lock);
        self->elements.push_back(n->elementId);
    }
    std::vector<ULONG> Take() {
        std::lock_guard<std::mutex> guard(lock);
        return std::exchange(elements, {});
    }
};

}  // namespace mtest
