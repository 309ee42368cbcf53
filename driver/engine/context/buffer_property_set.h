// The property-set interface of a 3D sound source, in the manner of DirectSound's: the
// DirectSound 3D listener, speaker-configuration and buffer sets, the EAX 1.0 and 2.0 listener
// and buffer sets, the voice manager and the engine's private set. The wave miniport turns the
// kernel-streaming property requests on a 3D pin into these calls.
//
// The requests come from applications, so every length is checked against the table of its
// property before anything is read or written, and values that would break the computation
// (not-a-number coordinates, out-of-range levels) are refused with E_INVALIDARG. The listener
// layer answers first; what it does not know goes to the buffer layer; a set neither knows
// gives E_NOTIMPL.
#pragma once

#include "platform/kernel/ntdef.h"

class CSoundBuffer;
class CWdmDriverContext;

// {F6F2E8E0-D842-11D0-8F75-00C04FC28ACA}
inline constexpr GUID IID_IDspPropertySet = {
    0xF6F2E8E0, 0xD842, 0x11D0, {0x8F, 0x75, 0x00, 0xC0, 0x4F, 0xC2, 0x8A, 0xCA}};
// {6D047B40-7AF9-11D0-9294-444553540000}
inline constexpr GUID DSPROPSETID_DirectSound3DListener = {
    0x6D047B40, 0x7AF9, 0x11D0, {0x92, 0x94, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
// {6D047B41-7AF9-11D0-9294-444553540000}
inline constexpr GUID DSPROPSETID_DirectSound3DBuffer = {
    0x6D047B41, 0x7AF9, 0x11D0, {0x92, 0x94, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
// {6D047B42-7AF9-11D0-9294-444553540000}
inline constexpr GUID DSPROPSETID_DirectSoundSpeakerConfig = {
    0x6D047B42, 0x7AF9, 0x11D0, {0x92, 0x94, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};

// The request record the wave miniport passes (its layout is shared with the miniport).
struct PropertyRequest {
    GUID set;
    ULONG id;  // EAX 2.0: the low 16 bits are the id, bit 31 the deferred flag
    ULONG flags;
    ULONG instance;  // the listener id
};

inline constexpr ULONG kEax2Deferred = 0x80000000u;

struct IDspPropertySet : IUnknown {
    virtual HRESULT Get(const PropertyRequest* request, PVOID instanceData, ULONG instanceLength,
                        PVOID data, ULONG dataLength, PULONG bytesReturned) = 0;
    virtual HRESULT Set(const PropertyRequest* request, PVOID instanceData, ULONG instanceLength,
                        PVOID data, ULONG dataLength) = 0;
    // support: 0 none, 1 get, 2 set, 3 both; always S_OK.
    virtual HRESULT QuerySupport(REFGUID set, ULONG id, PULONG support) = 0;
};

// The handlers behind a sound buffer's IDspPropertySet.
class CBufferPropertySet {
public:
    explicit CBufferPropertySet(CSoundBuffer* buffer) : m_buffer(buffer) {}

    HRESULT Get(const PropertyRequest* request, PVOID data, ULONG dataLength, PULONG bytesReturned);
    HRESULT Set(const PropertyRequest* request, PVOID data, ULONG dataLength);
    HRESULT QuerySupport(REFGUID set, ULONG id, PULONG support);

private:
    CWdmDriverContext* Engine() const;
    // The listener layer: S_OK, E_INVALIDARG for a bad length or value, E_FAIL otherwise.
    HRESULT GetListener(const PropertyRequest& r, PVOID data, ULONG length, PULONG returned);
    HRESULT SetListener(const PropertyRequest& r, const void* data, ULONG length);
    HRESULT GetBuffer3D(const PropertyRequest& r, PVOID data, ULONG length, PULONG returned);
    HRESULT SetBuffer3D(const PropertyRequest& r, const void* data, ULONG length);
    HRESULT GetEax(const PropertyRequest& r, PVOID data, ULONG length, PULONG returned);
    HRESULT SetEax(const PropertyRequest& r, const void* data, ULONG length);
    HRESULT GetVoiceManager(const PropertyRequest& r, PVOID data, ULONG length, PULONG returned);
    HRESULT SetVoiceManager(const PropertyRequest& r, const void* data, ULONG length);
    HRESULT GetPrivate(const PropertyRequest& r, PVOID data, ULONG length, PULONG returned);
    HRESULT SetPrivate(const PropertyRequest& r, const void* data, ULONG length);
    // The EAX set of a request switches the engine to its reverb mode; false when it cannot.
    bool ActivateEax(const GUID& set);
    // After a buffer property changed: the buffer binds to the request's listener and updates.
    void UpdateBuffer(ULONG instance);

    CSoundBuffer* m_buffer;
};
