// The room feature's front end: holds the user's choices (speaker or headphone mode, rooms,
// room size, preset banks, cross-filter level), turns them into table selections of its
// CRoomVirtualizer, and runs either the room or a plain stereo down-mix. Made once by the room
// feature's switch and kept in the parameter block; the render mixer's room stage keeps it in
// step with the parameter block and runs it. Calls never overlap on one object.
#pragma once

#include "platform/common/wintypes.h"
#include "platform/kernel/ntdef.h"

class CRoomVirtualizer;

class CSfxRoom {
public:
    CSfxRoom();
    virtual ~CSfxRoom();
    CSfxRoom(const CSfxRoom&) = delete;
    CSfxRoom& operator=(const CSfxRoom&) = delete;

    // -1 without an engine; else formats the engine for the format's rate and channel count
    // and returns 1.
    LONG SetFormat(const WAVEFORMATEX* format);
    // Eight channels in the room order (front left, front right, centre, LFE, back left, back
    // right, side left, side right) at a full scale of 1.0; the pair lands in the first two.
    void Process(float* const* channels, ULONG frames);

    void SetEnable(ULONG on) { m_enabled = on; }
    ULONG IsSpeakerMode() const { return m_speakerMode; }
    void SetSpeakerMode(ULONG on);
    ULONG GetSpeakerRoom() const { return m_speakerRoom; }
    void SetSpeakerRoom(ULONG room);
    ULONG GetHeadphoneRoom() const { return m_headphoneRoom; }
    void SetHeadphoneRoom(ULONG room);
    ULONG GetSpeakerRoomSize() const { return m_speakerRoomSize; }
    void SetSpeakerRoomSize(ULONG size);
    ULONG GetLevel() const { return m_level; }
    void SetLevel(ULONG index);
    ULONG GetSpeakerPresetBank() const { return m_speakerBank; }
    void SetSpeakerPresetBank(ULONG bank);
    ULONG GetHeadphonePresetBank() const { return m_headphoneBank; }
    void SetHeadphonePresetBank(ULONG bank);

    CRoomVirtualizer* GetEngine() const { return m_engine; }
    static LONG MapRoomPreset(ULONG bank, ULONG size);
    // The level a level index stands for (indexes 0 to 4; any other value stands for itself).
    static ULONG LevelOf(ULONG index);
    // The format the engine formats the front end with: eight 16-bit channels at its rate.
    static WAVEFORMATEX EngineFormat(ULONG rate);

private:
    void ApplySpeakerRoom();
    void ApplyHeadphoneRoom();

    CRoomVirtualizer* m_engine = nullptr;
    ULONG m_speakerMode = 0;
    ULONG m_enabled = 0;
    ULONG m_speakerRoom = 1;
    ULONG m_headphoneRoom = 1;
    ULONG m_speakerRoomSize = 30;
    ULONG m_headphoneRoomSize = 30;
    ULONG m_level = 20;
    ULONG m_speakerBank = 0;
    ULONG m_headphoneBank = 0;
};
