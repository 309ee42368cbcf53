// The levels and mutes of the topology nodes the library reads and writes, one value per node,
// property and channel. A slider's move reads every channel of its node (a move of all channels
// keeps their balance) and sets each, and the page then shows what the driver holds: without
// these values each of those reads is a round trip to the driver.
//
// A value is kept from the driver's answer to a read, and from a write the driver carried out.
// It is forgotten when it may no longer be what the driver holds:
// - the driver's change event of its node (a change on the headset itself, a jack that changed
//   the endpoint's levels), which the library enables on each volume and mute node and tells by
//   the serial Watch gave it;
// - the audio stack's word that a volume or a mute was set (another program's set, a volume key):
//   it does not say which, so every value goes;
// - a device that arrived or went, the endpoint list made anew, the connection made again or
//   lost, the library uninitialised.
// The changes are heard on the library's reader thread while a call may be asking the driver: an
// answer asked before a change of its node is not kept. The machine tells a volume set to every
// program that watches volumes, the setter included, before it answers the set: one word heard
// while a set of ours is answered is that set's own, and more than one means another change came
// with it, which forgets every value. A write the driver refuses, or whose answer is lost, keeps
// nothing for its channel. Get and Set are called one at a time (the library's calls are
// serialised); the changes may come on any thread.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <tuple>
#include <utility>

#include "outside/vornalib/ks_link.h"

namespace vorna {

class NodeLevelCache {
public:
    // One channel's value: the kept one, or else the driver's answer (kept when no change of its
    // node was heard while it was asked).
    NTSTATUS Get(KsLink& ks, uint64_t topology, ULONG node, ULONG property, LONG channel,
                 LONG* value);
    // Sets one channel's value; kept when the driver carried it out and nothing but the set's own
    // word was heard meanwhile. `value` must be what the driver holds after the set (inside the
    // node's range).
    NTSTATUS Set(KsLink& ks, uint64_t topology, ULONG node, ULONG property, LONG channel,
                 LONG value);

    // A serial (never 0, under 2^31) that names the node in its change event's cookie.
    uint32_t Watch(uint64_t topology, ULONG node);
    // A change event fired: its node's values go. A serial not watched (an event of an endpoint
    // list made before the current one) forgets every value.
    void EventFired(uint32_t serial);
    // The audio stack's word that some volume or mute was set.
    void VolumeSet();
    // Every value goes (devices, connection).
    void Forget();
    // Every value and every watched node go: the endpoint list is made anew. Only between calls
    // that ask the driver.
    void Reset();

    size_t Kept() const;

private:
    using Node = std::pair<uint64_t, ULONG>;
    using Key = std::tuple<uint64_t, ULONG, ULONG, LONG>;
    // How many changes of the node were heard (every value forgotten counts for every node).
    uint64_t ChangesLocked(const Node& node) const;
    void ForgetLocked();

    mutable std::mutex lock_;
    std::map<Key, LONG> values_;
    uint64_t forgotten_ = 0;               // times every value went
    std::map<Node, uint64_t> nodeEvents_;  // change events heard, by node
    std::map<uint32_t, Node> watched_;     // by serial
    uint32_t nextSerial_ = 1;
    // A set is being answered: the audio stack's words are counted, not yet acted on.
    bool setting_ = false;
    unsigned heardWhileSetting_ = 0;
};

}  // namespace vorna
