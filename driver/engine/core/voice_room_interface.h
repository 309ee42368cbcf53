// The room of a microphone voice: an environment reverb of its own, beside the engine's, that a
// voice effect keeps for the voice's echo and reverb. The reverb's objects belong to the engine,
// so the engine builds the room (CEngineContext::CreateVoiceRoom) and the voice effects drive it
// through this interface: the voice is sent into the room once per block and the room's four
// returns come back. Everything is allocated when the room is made; the operations allocate
// nothing. The property path changes the room while the capture path renders it, so every
// operation takes the room's spin lock for the short time it touches the reverb.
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

    // The two send levels of the voice into the room, Q14 words as the voice echo keeps its gain
    // (16384 = unity; the send reads them against a full scale of 65535).
    virtual void SetMixLevels(ULONG first, ULONG second) = 0;

    // One block of `frames` (the room's block, 128 frames at 44.1 kHz): the mono voice goes into
    // the room (the send's direct path is applied to it in place) and the room's returns come
    // out as 32-bit integers, front left, front right, rear left, rear right, each `frames`
    // long. The room lags its input by half a block; pending environment and send changes are
    // applied first.
    static constexpr ULONG kReturnCount = 4;
    virtual void Render(float* voice, LONG* const (&returns)[kReturnCount], ULONG frames) = 0;

    // What the room holds now.
    virtual const Eax2ListenerRecord& GetListenerRecord() const = 0;
    virtual const ReverbEnvironment& GetEnvironment() const = 0;

protected:
    ~IVoiceRoom() = default;
};
