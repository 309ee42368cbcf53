/*
 * Finds a stream's element by id, scanning through the engine's indexed getters.
 */
#include "driver/device/endpoint_stream.h"

#include "driver/device/topology_element.h"

NTSTATUS CEndpointStream::FindElementById(ULONG ElementId, ITopologyElement** Element) {
    if (!Element)
        return STATUS_INVALID_PARAMETER;
    *Element = nullptr;
    const ULONG count = GetElementCount();
    // No early exit: a later element with the same id must replace an earlier one.
    for (ULONG i = 0; i < count; ++i) {
        ITopologyElement* element = nullptr;
        if (NT_SUCCESS(GetElement(i, &element)) && element && element->GetId() == ElementId)
            *Element = element;
    }
    return *Element ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}
