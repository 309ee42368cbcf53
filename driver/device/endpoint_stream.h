// CEndpointStream: the face of an endpoint's USB stream that the audio functions use while they
// parse the device. The USB stream of an AudioStreaming interface contains the endpoint's stream
// engine as its base part; the function initialises the stream for its direction, hands it the
// formats of the interface with the alternate setting that carries each one, and fills the
// engine's element list from the node graph.
//
// The stream classes themselves (isochronous transfers, clients, recovery) are built above the
// device model; they derive from this class, and the driver makes them through EndpointClasses
// (functions/endpoint_classes.h).
#pragma once

#include "driver/device/stream_engine.h"

struct ITopologyElement;
class IVariantDRegisters;

class CEndpointStream : public CStreamEngine {
public:
    explicit CEndpointStream(PUNKNOWN UnknownOuter) : CStreamEngine(UnknownOuter) {}

    using CStreamEngine::Init;
    // Initialises the embedded engine for the direction and whatever the stream needs to run
    // (its callback object, its worker thread). Function is the audio function's IAudioHal,
    // through which the stream reaches the device (its controlling unknown answers IUSBDevice);
    // it owns the stream and is kept without a reference. After a failure the stream is unusable
    // and the caller releases it.
    virtual NTSTATUS Init(ULONG Capture, PUNKNOWN Function) = 0;
    // Appends a copy of the format to the engine's format list (a two-channel one also to the
    // stereo list) and remembers the alternate setting that carries it. STATUS_INVALID_PARAMETER
    // for null, STATUS_INSUFFICIENT_RESOURCES when a copy cannot be made.
    virtual NTSTATUS AddFormat(const WAVEFORMATEXTENSIBLE* Format, UCHAR AlternateSetting) = 0;
    // Whether the device allows the alternate setting now (a class 2.0 device says so for its
    // clock's rate in force); setting 0 always.
    virtual BOOLEAN IsAlternateSettingValid(ULONG AlternateSetting) { return TRUE; }
    // The element of the engine's list with the id (the last match wins), lent; STATUS_UNSUCCESSFUL
    // when there is none.
    NTSTATUS FindElementById(ULONG ElementId, ITopologyElement** Element);
    // The function that owns the stream is going: the stream stops using the device (its
    // transfers end, its worker thread ends) and forgets the function, so a client that still
    // holds the stream finds it closed rather than reaching a device model that is gone.
    virtual void Detach() {}
    // The chip's HID control registers, for a stream whose device output they switch (the
    // variant D chip's render stream); other streams do not use them.
    virtual void SetHidRegisters(IVariantDRegisters* Registers) {}
};
