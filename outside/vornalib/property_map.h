// The configuration library's map from the panel's property names to the driver: every name the
// panel sends, what its value is, which endpoints offer it, and where the driver keeps it (a node
// of the device's topology, a field of one of the wave filter's private records, the audio
// stack's default endpoint) with the law that turns the panel's value into the driver's. The
// table itself is in property_map.cpp; it is the only place that knows a name.
//
// Values arrive from the panel as raw bytes by the name's type (a 32-bit integer, a float, a
// 16-bit integer) and go back to it as text ("%d" for integers, a decimal for floats). A value
// outside its range is refused before the driver sees anything.
#pragma once

#include <cstdint>
#include <string>

#include "outside/vornalib/endpoint_list.h"
#include "outside/vornalib/ks_link.h"
#include "outside/vornalib/node_level_cache.h"
#include "outside/vornalib/node_range_cache.h"

namespace vorna {

// The audio stack's default endpoints, which the gateway keeps.
struct DefaultEndpoints {
    virtual std::u16string Get(uint32_t dataFlow) = 0;
    virtual bool Set(uint32_t dataFlow, const std::u16string& waveLink) = 0;

protected:
    ~DefaultEndpoints() = default;
};

struct PropertyContext {
    KsLink& ks;
    DefaultEndpoints& defaults;
    // Where the nodes' ranges are kept between calls; null: asked of the driver at each use.
    NodeRangeCache* ranges = nullptr;
    // Where the volume and mute nodes' values are kept; null: asked of the driver at each use.
    NodeLevelCache* levels = nullptr;
};

// A read: the answer as zero-terminated text in `answer` (answerChars long). `parameter` may be
// null. Results are VornaResult codes.
int ReadProperty(PropertyContext& context, const Endpoint& endpoint, const std::u16string& name,
                 const uint8_t* parameter, size_t parameterBytes, char16_t* answer,
                 size_t answerChars);
// A write of `value` (raw bytes by the name's type; null refused).
int WriteProperty(PropertyContext& context, const Endpoint& endpoint, const std::u16string& name,
                  const uint8_t* value, size_t valueBytes, const uint8_t* parameter,
                  size_t parameterBytes);

// How the library reads a name's value from a write (1 integer, 2 float, 3 text, 5 short), and -1
// for a name it does not know; for tests and for the panel's doubles to agree with.
int PropertyValueTypeOf(const std::u16string& name);
// Every name the library knows.
size_t PropertyCount();
std::u16string PropertyName(size_t index);

}  // namespace vorna
