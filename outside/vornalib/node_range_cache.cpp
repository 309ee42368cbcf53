/*
 * Answers repeat range queries from memory. Query notes generation_ under the lock, asks the
 * driver unlocked, and stores a successful answer only if Forget has not run meanwhile. The caller
 * gets the driver's answer either way.
 */
#include "outside/vornalib/node_range_cache.h"

namespace vorna {

NTSTATUS NodeRangeCache::Query(KsLink& ks, uint64_t topology, ULONG node, ULONG property,
                               NodeRange* range) {
    const Key key{topology, node, property};
    uint64_t generation;
    {
        std::lock_guard<std::mutex> guard(lock_);
        const auto kept = ranges_.find(key);
        if (kept != ranges_.end()) {
            *range = kept->second;
            return STATUS_SUCCESS;
        }
        generation = generation_;
    }
    // The driver is asked without the lock held: Forget must never wait for a round trip.
    const NTSTATUS status = ks.QueryNodeRange(topology, node, property, range);
    if (NT_SUCCESS(status)) {
        std::lock_guard<std::mutex> guard(lock_);
        if (generation == generation_)
            ranges_[key] = *range;
    }
    return status;
}

void NodeRangeCache::Forget() {
    std::lock_guard<std::mutex> guard(lock_);
    ranges_.clear();
    // Clearing alone is not enough: a query begun at generation 4 would put its old range back,
    // but now finds 5 and skips it.
    ++generation_;
}

size_t NodeRangeCache::Kept() const {
    std::lock_guard<std::mutex> guard(lock_);
    return ranges_.size();
}

}  // namespace vorna
