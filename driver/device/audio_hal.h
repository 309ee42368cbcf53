// IAudioHal: the device-level interface through which the driver reaches the device model (its
// nodes and endpoints, the device objects, the per-endpoint feature records and the control-
// change callback object), and DeviceFeatureInfo, an endpoint's 32-byte feature record.
#pragma once

#include "platform/kernel/ntddk.h"
#include "platform/ks/ks.h"
#include "platform/portcls/unknown.h"

struct ITopologyElement;
struct IStreamEngine;

// {7284B608-74F9-4B95-A5BB-EC6DDD0B6F58}
inline constexpr GUID IID_IAudioHal = {
    0x7284B608, 0x74F9, 0x4B95, {0xA5, 0xBB, 0xEC, 0x6D, 0xDD, 0x0B, 0x6F, 0x58}};

// An endpoint's feature record: feature mask at 0, decoder mask at 16 (honoured only while
// feature-mask bits 5 and 6 are clear), flags at 24 (bit 1: the endpoint is ASIO-capable); the
// other bytes are zero.
struct DeviceFeatureInfo {
    ULONG featureMask;
    ULONG reserved1[3];
    ULONG decoderMask;
    ULONG reserved2;
    ULONG flags;
    ULONG reserved3;
};
static_assert(sizeof(DeviceFeatureInfo) == 32);
inline constexpr ULONG kDeviceFeatureAsio = 0x2;

struct IAudioHal : public IUnknown {
    virtual NTSTATUS GetDeviceInfo(ULONG EndpointIndex, DeviceFeatureInfo* Info) = 0;
    virtual NTSTATUS GetComponentId(PKSCOMPONENTID ComponentId) = 0;
    virtual ULONG GetEndpointCount() = 0;
    // The pointer is lent, not referenced.
    virtual NTSTATUS GetEndpoint(ULONG Index, IStreamEngine** Endpoint) = 0;
    virtual ULONG GetNodeCount() = 0;
    virtual NTSTATUS GetNode(ULONG Index, ITopologyElement** Node) = 0;
    virtual PDEVICE_OBJECT GetDeviceObject() = 0;
    virtual NTSTATUS Init(PVOID ResourceList, PDEVICE_OBJECT FunctionalDeviceObject,
                          PDEVICE_OBJECT LowerDeviceObject,
                          PDEVICE_OBJECT PhysicalDeviceObject) = 0;
    virtual NTSTATUS StartInterruptThread() = 0;
    virtual NTSTATUS StopInterruptThread() = 0;
    virtual NTSTATUS RegisterCallback(PCALLBACK_FUNCTION Callback, PVOID Context,
                                      PVOID* Registration) = 0;
    virtual NTSTATUS UnregisterCallback(PVOID Registration) = 0;
    // Returns once the device is back at full power or its wait limits have passed.
    virtual NTSTATUS WakeDevice() = 0;
    virtual NTSTATUS CreateTopology() = 0;
    virtual NTSTATUS GetDeviceInfoEx(ULONG Direction, ULONG EndpointKind,
                                     DeviceFeatureInfo* Info) = 0;
};
using PAUDIOHAL = IAudioHal*;
