/*
 * Keeps one driver-wide table of endpoint factories, replaced whole and handed out by reference.
 */
#include "driver/adapter/functions/endpoint_classes.h"

namespace {
EndpointClasses g_EndpointClasses;
}  // namespace

const EndpointClasses& GetEndpointClasses() {
    return g_EndpointClasses;
}

void SetEndpointClasses(const EndpointClasses& Classes) {
    g_EndpointClasses = Classes;
}
