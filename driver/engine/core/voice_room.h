// The room of a microphone voice: an environment reverb of its own, beside the engine's, that a
// voice effect keeps for the voice's echo and reverb. The reverb's objects belong to the engine,
// so the engine builds the room (CEngineContext::CreateVoiceRoom) and the voice effects drive it
// through this interface. Everything is allocated when the room is made; the operations allocate
// nothing and take no lock (the owner calls them between its blocks or as plain stores).
#pragma once

#include "driver/engine/core/reverb_records.h"
#include "platform/kernel/ntdef.h"

struct IVoiceRoom {
    // Releases everything the room holds, then the room itself.
    virtual void Destroy() = 0;

    // The room's I3DL2 environment, in force from the next update.
    virtual void SetEnvironment(const ReverbEnvironment& record) = 0;

    // The EAX 2.0 listener side. Every setter stores its field and marks it pending; nothing
    // reaches the reverb before CommitPending and Commit.
    virtual void SetListenerRecord(const Eax2ListenerRecord& record) = 0;
    // One field, named by its change bit (kEax2Room .. kEax2Flags), value pointing at the
    // field's four bytes. kEax2Environment loads that preset row (an index past the table takes
    // the last). Any other bit changes nothing.
    virtual void SetListenerField(ULONG field, const void* value) = 0;
    // Forgets the environment changes not yet applied.
    virtual void ClearPending() = 0;
    // Moves the pending listener changes into the committed set.
    virtual void CommitPending() = 0;
    // Applies the committed changes and updates the reverb.
    virtual void Commit() = 0;

    // What the room holds now.
    virtual const Eax2ListenerRecord& GetListenerRecord() const = 0;
    virtual const ReverbEnvironment& GetEnvironment() const = 0;

protected:
    ~IVoiceRoom() = default;
};
