// The automation tables of the device's topology filter and the handlers behind them: the
// standard audio properties of its nodes (mute, volume, tone, automatic gain, loudness,
// multiplexer, device-specific), the private property sets (topology_property_sets.h) and the
// control-change event. Handlers answer through the node objects, found by node number.
//
// The port-class driver has checked the request's buffers against the property's size before a
// handler runs; handlers check node numbers, channels, pins and value sizes again where they read
// them, and every value goes to the node, which keeps it inside the device's range.
#pragma once

#include "driver/device/topology_element.h"
#include "platform/portcls/portcls.h"

// The filter's own properties.
extern const PCAUTOMATION_TABLE TopologyFilterAutomation;

// The node descriptor of a node by its type code (type, automation table, name);
// STATUS_INVALID_PARAMETER for a code the filter cannot show.
NTSTATUS DescribeTopologyNode(ITopologyElement* Node, PCNODE_DESCRIPTOR* Descriptor);
