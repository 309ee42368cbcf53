// The ranges of the topology nodes the library writes: a level written to a node is placed inside
// its bounds and on its steps, and a write of every channel needs the node's channel count, so
// each write would otherwise ask the driver for the range again. A device's ranges do not change
// while it is plugged in, so the first answer is kept, by the topology filter's handle, the node
// and the property.
//
// Kept ranges are forgotten whenever the devices may have changed (a device arrived or was
// removed, the endpoint list was made anew, the connection to the driver was made again): a
// headset plugged in place of another has ranges of its own. Forget may run on another thread
// (the one that hears of device changes) while a query asks the driver; a range asked before the
// devices changed is then not kept. A failed query keeps nothing.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <tuple>

#include "outside/vornalib/ks_link.h"

namespace vorna {

class NodeRangeCache {
public:
    // The node's range: the kept one, or else the driver's answer (kept when it succeeds).
    NTSTATUS Query(KsLink& ks, uint64_t topology, ULONG node, ULONG property, NodeRange* range);
    void Forget();
    size_t Kept() const;

private:
    using Key = std::tuple<uint64_t, ULONG, ULONG>;
    mutable std::mutex lock_;
    uint64_t generation_ = 0;  // counts the times the ranges were forgotten
    std::map<Key, NodeRange> ranges_;
};

}  // namespace vorna
