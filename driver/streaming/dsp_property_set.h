// The driver's private kernel-streaming property set on every wave filter. Configuration clients
// find the filters under the driver's enumeration interface class and, with filter-level get and
// set requests, read the endpoint's feature record, read and set its output format and
// environment bytes, set the global reverb, and read and write the effect items' values. The set,
// its ids and its records are the clients' contract (contract/private_property_set.h).
#pragma once

#include "contract/private_property_set.h"
#include "platform/portcls/portcls.h"

// The wave filter's own automation table: the component id and the private set, in the order
// configuration clients see them.
extern const PCAUTOMATION_TABLE gWaveFilterAutomation;

// The new-mode byte of the global reverb: one for the whole driver.
UCHAR GlobalReverbNewMode();
