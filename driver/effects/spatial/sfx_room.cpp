/*
 * Keeps separate room choices for speakers and headphones and passes them to one room engine. A
 * room, size or bank setter stores its value in either mode but selects a new room only when the
 * mode it belongs to is current. Without an engine the choices are still stored, and audio takes
 * the stereo down-mix.
 */
#include "driver/effects/spatial/sfx_room.h"

#include <new>

#include "driver/effects/spatial/room_virtualizer.h"
#include "driver/engine/blocks/channel_mix.h"
#include "driver/engine/core/dsp_alloc.h"

namespace {
constexpr ULONG kLevels[5] = {5, 10, 15, 20, 30};
}  // namespace

CSfxRoom::CSfxRoom() {
    void* block = DspAlloc(sizeof(CRoomVirtualizer));
    if (block == nullptr)
        return;
    // Built in place in memory from DspAlloc, so it must go by an explicit destructor call and
    // DspFree; delete would not match the allocation.
    m_engine = new (block) CRoomVirtualizer;
    if (!m_engine->IsUsable()) {
        // Without its transform plan the room cannot run: the front end down-mixes.
        m_engine->~CRoomVirtualizer();
        DspFree(m_engine);
        m_engine = nullptr;
    }
}

CSfxRoom::~CSfxRoom() {
    if (m_engine != nullptr) {
        m_engine->~CRoomVirtualizer();
        DspFree(m_engine);
    }
}

// A size is an index 0 to 3 or a code. Bank 1 gives the size's own code and other banks one less,
// so size 2 is 35 in bank 1 and 34 in bank 0. Size 31 ignores the bank, and -1 marks an unknown
// size.
LONG CSfxRoom::MapRoomPreset(ULONG bank, ULONG size) {
    switch (size) {
        case 0:
        case 25:
            return bank == 1 ? 25 : 24;
        case 1:
        case 30:
            return bank == 1 ? 30 : 29;
        case 2:
        case 35:
            return bank == 1 ? 35 : 34;
        case 3:
        case 40:
            return bank == 1 ? 40 : 39;
        case 31:
            return 31;
        default:
            return -1;
    }
}

LONG CSfxRoom::SetFormat(const WAVEFORMATEX* format) {
    if (m_engine == nullptr || format == nullptr)
        return -1;
    m_engine->Format(format->nSamplesPerSec, format->nChannels);
    return 1;
}

void CSfxRoom::Process(float* const* channels, ULONG frames) {
    if (m_enabled != 0 && m_engine != nullptr) {
        m_engine->ProcessChannels(channels, static_cast<LONG>(frames));
        return;
    }
    DownmixToStereo(channels, 2, channels, 8, static_cast<LONG>(frames), 2.0f);
}

void CSfxRoom::ApplySpeakerRoom() {
    if (m_engine != nullptr)
        m_engine->ApplyRoom(static_cast<LONG>(m_speakerRoom),
                            MapRoomPreset(m_speakerBank, m_speakerRoomSize));
}

void CSfxRoom::ApplyHeadphoneRoom() {
    if (m_engine != nullptr)
        m_engine->ApplyRoom(static_cast<LONG>(m_headphoneRoom),
                            MapRoomPreset(m_headphoneBank, m_headphoneRoomSize));
}

// Headphones run at level 0; m_level keeps the chosen value, so switching back to speakers
// restores it.
void CSfxRoom::SetSpeakerMode(ULONG on) {
    m_speakerMode = on;
    if (m_engine != nullptr)
        m_engine->SetLevel(on != 0 ? static_cast<LONG>(m_level) : 0);
}

void CSfxRoom::SetSpeakerRoom(ULONG room) {
    m_speakerRoom = room;
    if (m_speakerMode != 0)
        ApplySpeakerRoom();
}

void CSfxRoom::SetHeadphoneRoom(ULONG room) {
    m_headphoneRoom = room;
    if (m_speakerMode == 0)
        ApplyHeadphoneRoom();
}

void CSfxRoom::SetSpeakerRoomSize(ULONG size) {
    m_speakerRoomSize = size;
    if (m_speakerMode != 0)
        ApplySpeakerRoom();
}

ULONG CSfxRoom::LevelOf(ULONG index) {
    // Small values are taken as indexes: 3 gives 20, while 20 itself passes through.
    return index < 5 ? kLevels[index] : index;
}

WAVEFORMATEX CSfxRoom::EngineFormat(ULONG rate) {
    WAVEFORMATEX format{};
    format.wFormatTag = 0xFFFE;  // extensible; channel mask 0x63F
    format.nChannels = 8;
    format.nSamplesPerSec = rate;
    format.wBitsPerSample = 16;
    // 8 channels of 2 bytes; at 48000 Hz that makes 768000 bytes per second.
    format.nBlockAlign = 16;
    format.nAvgBytesPerSec = rate * 16;
    format.cbSize = 22;
    return format;
}

void CSfxRoom::SetLevel(ULONG index) {
    m_level = LevelOf(index);
    if (m_engine != nullptr)
        m_engine->SetLevel(m_speakerMode != 0 ? static_cast<LONG>(m_level) : 0);
}

void CSfxRoom::SetSpeakerPresetBank(ULONG bank) {
    m_speakerBank = bank;
    if (m_speakerMode != 0)
        ApplySpeakerRoom();
}

void CSfxRoom::SetHeadphonePresetBank(ULONG bank) {
    m_headphoneBank = bank;
    if (m_speakerMode == 0)
        ApplyHeadphoneRoom();
}
