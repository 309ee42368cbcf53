/*
 * Remembers node values so that repeat reads skip the driver, and drops them when a change is
 * heard. Get and Set both note a change count under lock_, ask the driver with the lock released,
 * then lock again and store the value only if the count is the same. EventFired, VolumeSet, Forget
 * and Reset may run in between and mark what was asked as out of date.
 */
#include "outside/vornalib/node_level_cache.h"

namespace vorna {

// The caller holds lock_. With 2 full forgets and 3 events of this node the count is 5; one more
// of either makes it 6, and a waiting call sees the difference.
uint64_t NodeLevelCache::ChangesLocked(const Node& node) const {
    const auto events = nodeEvents_.find(node);
    return forgotten_ + (events == nodeEvents_.end() ? 0 : events->second);
}

void NodeLevelCache::ForgetLocked() {
    values_.clear();
    // Raised even when nothing was kept, so that a call still waiting on the driver does not store
    // its answer.
    ++forgotten_;
}

NTSTATUS NodeLevelCache::Get(KsLink& ks, uint64_t topology, ULONG node, ULONG property,
                             LONG channel, LONG* value) {
    const Key key{topology, node, property, channel};
    uint64_t changes;
    {
        std::lock_guard<std::mutex> guard(lock_);
        const auto kept = values_.find(key);
        if (kept != values_.end()) {
            *value = kept->second;
            return STATUS_SUCCESS;
        }
        changes = ChangesLocked({topology, node});
    }
    // The driver is asked without the lock held: the reader thread must never wait for a round
    // trip, and it is the one that brings the answer.
    const NTSTATUS status = ks.GetNodeChannel(topology, node, property, channel, value);
    if (NT_SUCCESS(status)) {
        std::lock_guard<std::mutex> guard(lock_);
        if (ChangesLocked({topology, node}) == changes)
            values_[key] = *value;
    }
    return status;
}

NTSTATUS NodeLevelCache::Set(KsLink& ks, uint64_t topology, ULONG node, ULONG property,
                             LONG channel, LONG value) {
    const Key key{topology, node, property, channel};
    uint64_t changes;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Whatever the driver answers, the old value is not the channel's any more.
        values_.erase(key);
        changes = ChangesLocked({topology, node});
        setting_ = true;
        heardWhileSetting_ = 0;
    }
    const NTSTATUS status = ks.SetNodeChannel(topology, node, property, channel, value);
    std::lock_guard<std::mutex> guard(lock_);
    setting_ = false;
    // A set that succeeded accounts for one word and a failed one for none, so two words after a
    // success, or one after a failure, forget everything.
    const unsigned own = NT_SUCCESS(status) ? 1 : 0;
    if (heardWhileSetting_ > own)
        ForgetLocked();  // another program's set, or a volume key, came with this one
    else if (NT_SUCCESS(status) && ChangesLocked({topology, node}) == changes)
        values_[key] = value;
    return status;
}

uint32_t NodeLevelCache::Watch(uint64_t topology, ULONG node) {
    std::lock_guard<std::mutex> guard(lock_);
    const uint32_t serial = nextSerial_;
    // After 0x7FFFFFFF the serials start again at 1, and one still in watched_ then names the new
    // node.
    nextSerial_ = nextSerial_ >= 0x7FFFFFFFu ? 1 : nextSerial_ + 1;
    watched_[serial] = {topology, node};
    return serial;
}

void NodeLevelCache::EventFired(uint32_t serial) {
    std::lock_guard<std::mutex> guard(lock_);
    const auto watched = watched_.find(serial);
    if (watched == watched_.end()) {
        ForgetLocked();
        return;
    }
    const Node node = watched->second;
    // Counted even when the node has no kept value, since a Get or Set of it may be waiting.
    ++nodeEvents_[node];
    for (auto value = values_.begin(); value != values_.end();) {
        if (std::get<0>(value->first) == node.first && std::get<1>(value->first) == node.second)
            value = values_.erase(value);
        else
            ++value;
    }
}

void NodeLevelCache::VolumeSet() {
    std::lock_guard<std::mutex> guard(lock_);
    if (setting_)
        ++heardWhileSetting_;
    else
        ForgetLocked();
}

void NodeLevelCache::Forget() {
    std::lock_guard<std::mutex> guard(lock_);
    ForgetLocked();
}

void NodeLevelCache::Reset() {
    std::lock_guard<std::mutex> guard(lock_);
    ForgetLocked();
    watched_.clear();
    nodeEvents_.clear();
}

size_t NodeLevelCache::Kept() const {
    std::lock_guard<std::mutex> guard(lock_);
    return values_.size();
}

}  // namespace vorna
