/*
 * Mixes one voice into up to four output pairs. Parameter calls write pending values;
 * ApplyChangeTest takes them over while the voice plays, Start does so for a stopped one, and both
 * leave a mark in m_updateState. The next Render pulls a block from the source, turns the volumes
 * into gains and clears the mark, cross-fading when the mark is 2 and jumping straight to the new
 * gains when it is 1. A 3D voice feeds one delayed mono line to each ear, a plain voice scales its
 * channels separately. The filled flag of a pair decides whether samples are written or added, so
 * it is read before the pair is touched and raised after.
 */
#include "driver/engine/graph/mix_voice.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>

#include "driver/engine/core/dsp_alloc.h"
#include "driver/engine/core/engine_context.h"
#include "driver/engine/graph/connection_module.h"
#include "driver/engine/graph/mix_bus.h"
#include "driver/engine/graph/mix_store.h"
#include "driver/engine/graph/rate_group_module.h"

namespace {

// 16.16 centre and rear-reduction tables over 0 .. 44 degrees in steps of 2 degrees:
// C[i] = 65536 x 2^(-1/4) x cos(2i), R[i] = 65536 x cos^2(2i) / sqrt(2), to the nearest integer.
struct PanTables {
    // Both tables are indexed by the absolute angle given to Set3DPan, which must be 0 .. 44.
    // Entry 0 of centre is 55109 and entry 0 of reduction is 46341.
    LONG centre[45];
    LONG reduction[45];
    PanTables() {
        const double pi = 3.14159265358979323846;
        for (int i = 0; i < 45; ++i) {
            const double c = std::cos(2.0 * i * pi / 180.0);
            centre[i] = static_cast<LONG>(std::lround(65536.0 * std::pow(2.0, -0.25) * c));
            reduction[i] = static_cast<LONG>(std::lround(65536.0 * c * c / std::sqrt(2.0)));
        }
    }
};

// The tables are built on the first call and shared by all voices; the language makes that first
// construction safe against concurrent callers.
const PanTables& Tables() {
    static const PanTables tables;
    return tables;
}

// value x factor in 16.16, held at the top of the 32-bit range.
ULONG Scale16(ULONGLONG value, ULONGLONG factor) {
    // The product is formed in 64 bits, which two 32-bit inputs cannot overflow. A factor of 65536
    // returns the value unchanged, 32768 halves it, and a result above 32 bits is clipped instead
    // of wrapping to a small volume.
    return static_cast<ULONG>(std::min<ULONGLONG>((value * factor) >> 16, 0xFFFFFFFFull));
}

// Single-sample form used inside the cross-fade loops, where the gain changes with every sample;
// the steady remainder of a line goes through StoreScaled.
void Store(float* out, ULONG i, float value, bool add) {
    out[i] = add ? out[i] + value : value;
}

// A gain that would be exactly 0 keeps a tiny value, so the mix never falls into denormals.
float Guard(float gain) {
    return gain == 0.0f ? 1e-10f : gain;
}

// Looks at the four ear gains only. It must see the gains before Guard is applied, since Guard
// turns every zero into a non-zero value.
bool IsSilent(const CMixVoice::Record3D& r) {
    return r.gains[0] == 0.0f && r.gains[1] == 0.0f && r.gains[2] == 0.0f && r.gains[3] == 0.0f;
}

}  // namespace

// ---- CMixVoiceBase ----

CMixVoiceBase::CMixVoiceBase(IUnknown* outer) : CDspUnknown(outer) {
    std::fill(std::begin(m_volumes), std::end(m_volumes), kUnity);
    m_pendingVolumes[kFrontLeft] = m_pendingVolumes[kFrontRight] = kUnity;
}

CMixVoiceBase::~CMixVoiceBase() {
    // The member is cleared before the release, so code that runs during Release and comes back
    // here finds no link.
    if (m_outputLink != nullptr) {
        IDspNodeControl* link = m_outputLink;
        m_outputLink = nullptr;
        link->Release();
    }
}

// Hands out one of the two interfaces and takes a reference for the caller. On an unknown id the
// output is set to null and no reference is taken.
HRESULT CMixVoiceBase::NonDelegatingQueryInterface(REFIID iid, PVOID* out) {
    if (out == nullptr)
        return E_POINTER;
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IDspNodeControl) ||
        IsEqualGUID(iid, IID_IDspSoundBuffer)) {
        *out = Control();
    } else if (IsEqualGUID(iid, IID_IMixVoice3D)) {
        *out = Voice3D();
    } else {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    NonDelegatingAddRef();
    return S_OK;
}

NTSTATUS CMixVoiceBase::InitBase(CMixBus* bus, IDspBufferDataSource* source,
                                 const WAVEFORMATEX* format, ULONG is3D, ULONG panMode,
                                 ULONG outputCount) {
    if (bus == nullptr || source == nullptr || format == nullptr)
        return E_INVALIDARG;
    const ULONG rate = format->nSamplesPerSec;
    if (format->nChannels < 1 || format->nChannels > 8 || rate == 0 || rate > 192000 ||
        outputCount == 0 || outputCount > 8) {
        return E_INVALIDARG;
    }
    m_source = source;
    m_bus = bus;
    m_format = *format;
    m_is3D = is3D != 0;
    // Splitting by azimuth applies only to a 3D voice with a pan mode. It needs rear outputs, so
    // the count is raised to at least 4: a split voice asked for 2 outputs runs with 4.
    m_split = (is3D != 0 && panMode != 0) ? 1 : 0;
    m_outputCount = m_split != 0 ? std::max<ULONG>(outputCount, 4) : outputCount;
    m_rearOutputs = (m_outputCount >= 4 || m_split != 0) ? 1 : 0;
    // The host's voice option says whether 65536 or 98304 is unity.
    m_gainScale = bus->GetEngine()->GetVoiceOption() != 0 ? 1 : 0;
    m_channels = format->nChannels;
    m_rate = rate;
    // The nominal block is 128 frames at 44100 and scales down with the rate, so 22050 gives 64.
    // Above 44100 it scales from 256 at 48000, so 96000 gives 512. Init sizes the sample memory
    // from this value.
    m_block = rate <= 44100 ? rate * 128 / 44100 : rate * 256 / 48000;
    m_halfBlock = m_block / 2;
    m_playing = m_held = m_updateState = 0;
    std::fill(std::begin(m_volumes), std::end(m_volumes), kUnity);
    // Pending slots other than the front two start at zero, so a voice started without further
    // volume calls sounds only in front.
    std::fill(std::begin(m_pendingVolumes), std::end(m_pendingVolumes), 0u);
    m_pendingVolumes[kFrontLeft] = m_pendingVolumes[kFrontRight] = kUnity;
    m_delays[0] = m_delays[1] = m_pendingDelays[0] = m_pendingDelays[1] = 0;
    return 0;
}

// Turns an integer volume into a linear gain. With 65536 as unity a volume of 49152 gives 0.75;
// with 98304 as unity it gives 0.5.
float CMixVoiceBase::GainOf(ULONG volume) const {
    return m_gainScale != 0 ? static_cast<float>(volume) / 65536.0f
                            : static_cast<float>(volume) / 98304.0f;
}

// Changes made while stopped stay pending, because ApplyChangeTest returns early then; they are
// taken over here without a threshold. State 1 makes the first block use them at once, as there is
// no earlier sound to fade from. Starting a playing voice changes nothing.
NTSTATUS CMixVoiceBase::Start() {
    if (m_playing != 0)
        return 0;
    std::copy(std::begin(m_pendingVolumes), std::end(m_pendingVolumes), m_volumes);
    if (m_is3D != 0) {
        m_delays[0] = m_pendingDelays[0];
        m_delays[1] = m_pendingDelays[1];
    }
    m_updateState = 1;
    m_playing = 1;
    if (m_outputLink != nullptr)
        m_outputLink->Start();
    return 0;
}

NTSTATUS CMixVoiceBase::Stop() {
    // Clearing the history keeps the tail of the old sound from being heard through the ear delays
    // after the next Start.
    ClearSamples();
    if (m_outputLink != nullptr)
        m_outputLink->Stop();
    m_playing = 0;
    return 0;
}

// Sets the front two slots only; the other pending slots keep their values.
NTSTATUS CMixVoiceBase::SetParameterPair(const ULONG* pair) {
    if (pair == nullptr)
        return E_POINTER;
    m_pendingVolumes[kFrontLeft] = pair[0];
    m_pendingVolumes[kFrontRight] = pair[1];
    ApplyChangeTest();
    return 0;
}

NTSTATUS CMixVoiceBase::GetPosition(PULONG position) {
    if (position == nullptr)
        return E_POINTER;
    if (m_bus == nullptr)
        return E_FAIL;
    return m_bus->GetPosition(position);
}

NTSTATUS CMixVoiceBase::ControlReserved10() {
    m_held = 1;
    return 0;
}

NTSTATUS CMixVoiceBase::ControlReserved11() {
    m_held = 0;
    return 0;
}

// Channel -1 sets the slots of the voice's own channels: 0 and 1 for a stereo voice, only 0 for a
// mono one. Other slots are left as they were. A single channel may be any slot, even one beyond
// the source's channels.
NTSTATUS CMixVoiceBase::SetChannelVolume(LONG channel, ULONG volume) {
    if (channel < -1 || channel >= static_cast<LONG>(kSlots))
        return E_INVALIDARG;
    if (channel >= 0) {
        m_pendingVolumes[channel] = volume;
    } else {
        for (ULONG c = 0; c < m_channels && c < kSlots; ++c)
            m_pendingVolumes[c] = volume;
    }
    ApplyChangeTest();
    return 0;
}

NTSTATUS CMixVoiceBase::ConnectOutput(IDspNodeControl* link) {
    DspReplaceReference(m_outputLink, link);
    return 0;
}

void CMixVoiceBase::ApplyChangeTest() {
    if (m_playing == 0)
        return;
    // Changes of less than 2 are not worth a cross-fade; a volume that falls to zero always is.
    // The sixth slot is left out of the comparison.
    bool take = false;
    // The comparison is against the volumes in use, not the last request, so small steps add up:
    // from 1000, a request for 1001 stays pending, and a following 1002 is taken. A step from 1 to
    // 0 is taken although the difference is 1.
    for (ULONG s = 0; s < kSlots && !take; ++s) {
        if (s == kSixth)
            continue;
        const ULONG now = m_volumes[s];
        const ULONG next = m_pendingVolumes[s];
        const ULONG difference = now > next ? now - next : next - now;
        take = difference >= 2 || (now != 0 && next == 0);
    }
    if (m_is3D != 0 && (m_pendingDelays[0] != m_delays[0] || m_pendingDelays[1] != m_delays[1]))
        take = true;
    if (!take)
        return;
    // Once one slot qualifies, all of them are taken over, including the sixth and those that
    // changed by less than 2.
    std::copy(std::begin(m_pendingVolumes), std::end(m_pendingVolumes), m_volumes);
    if (m_is3D != 0) {
        m_delays[0] = m_pendingDelays[0];
        m_delays[1] = m_pendingDelays[1];
    }
    // State 1 must survive: the voice has started but not rendered yet, so the new values replace
    // the starting ones without a fade. Several changes between two blocks merge into one fade
    // towards the latest values.
    if (m_updateState != 1)
        m_updateState = 2;
}

// Turns a direction, ear volumes and ear delays into pending slot volumes, then lets
// ApplyChangeTest decide whether they take effect. Steps are ordered: the split adjusts left and
// right, the front and rear gains spread them over four slots, and the centre or back feed is then
// derived from those slots and partly removed from them.
NTSTATUS CMixVoiceBase::Set3DPan(LONG azimuth, LONG elevation, ULONG leftDelay, ULONG rightDelay,
                                 ULONG leftVolume, ULONG rightVolume, ULONG frontGain,
                                 ULONG rearGain) {
    // Directions outside a turn and delays beyond the history are caller errors; they are
    // brought into range rather than read past the tables.
    const LONG a = static_cast<LONG>(std::clamp<LONGLONG>(azimuth, -180, 180));
    const LONG e = static_cast<LONG>(std::clamp<LONGLONG>(elevation, -180, 180));
    ULONG left = leftVolume;
    ULONG right = rightVolume;
    if (m_split != 0) {
        // Front/rear split by azimuth: the near side keeps its volume, the far side the rest.
        double f;
        if (a < 0) {
            // The share f of the near side is 0.5 straight ahead, rises to 1 at 45 degrees, stays
            // there to 135 and falls back to 0.5 at 180. At -90 the left keeps all its volume and
            // the right gets 0; at 0 both are halved by the other branch.
            f = a > -45 ? (45.0 - a) / 90.0 : a > -135 ? 1.0 : (a + 225.0) / 90.0;
            left = static_cast<ULONG>(leftVolume * f);
            right = static_cast<ULONG>((1.0 - f) * rightVolume);
        } else {
            f = a < 45 ? (a + 45.0) / 90.0 : a < 135 ? 1.0 : (225.0 - a) / 90.0;
            right = static_cast<ULONG>(rightVolume * f);
            left = static_cast<ULONG>((1.0 - f) * leftVolume);
        }
    }
    ULONG* v = m_pendingVolumes;
    v[kFrontLeft] = Scale16(left, frontGain);
    v[kFrontRight] = Scale16(right, frontGain);
    v[kRearLeft] = Scale16(left, rearGain);
    v[kRearRight] = Scale16(right, rearGain);
    // Delays are sample counts that the ear code subtracts from the read position, so the limit
    // must not exceed the kHistory samples kept in front of m_mono.
    m_pendingDelays[0] = static_cast<USHORT>(std::min<ULONG>(leftDelay, kMaxDelay));
    m_pendingDelays[1] = static_cast<USHORT>(std::min<ULONG>(rightDelay, kMaxDelay));

    if (m_outputCount == 6 || m_outputCount == 8) {
        const PanTables& t = Tables();
        const LONG absA = a < 0 ? -a : a;
        const LONG absE = e < 0 ? -e : e;
        ULONG centre = 0;
        ULONG back = 0;
        // Within 45 degrees of straight ahead on both axes, part of the signal moves to the
        // centre. For 0, 0 and a front volume of 65536, centre becomes 46340 and keep is 65536 -
        // 32768 = 32768, so both front slots are halved. Outside this range centre stays 0 and the
        // feed falls silent.
        if (absA < 45 && absE < 45) {
            const ULONG loudest = std::max(v[kFrontLeft], v[kFrontRight]);
            centre = Scale16(Scale16(loudest, t.centre[absA]), t.centre[absE]);
            // The reduction factor is 16.16: multiply, then drop the fraction.
            const ULONGLONG keep = static_cast<ULONGLONG>(
                65536 - ((static_cast<LONGLONG>(t.reduction[absA]) * t.reduction[absE]) >> 16));
            v[kFrontLeft] = Scale16(v[kFrontLeft], keep);
            v[kFrontRight] = Scale16(v[kFrontRight], keep);
        } else if (m_outputCount == 8 && absA >= 136 && absE < 45) {
            // Mirrors the angle so that straight behind is index 0. The test starts at 136 because
            // 135 would give index 45, one past the end of the tables.
            const LONG b = 180 - absA;
            const ULONG loudest = std::max(v[kRearLeft], v[kRearRight]);
            // The shift by 17 rather than 16 halves the result: straight behind with a rear volume
            // of 65536 gives 23170. The later division by 2 brings it to 11585.
            back = static_cast<ULONG>(
                (static_cast<ULONGLONG>(Scale16(loudest, t.centre[b])) * t.centre[absE]) >> 17);
            const ULONGLONG keep = static_cast<ULONGLONG>(
                65536 - ((static_cast<LONGLONG>(t.reduction[b]) * t.reduction[absE]) >> 16));
            v[kRearLeft] = Scale16(v[kRearLeft], keep);
            v[kRearRight] = Scale16(v[kRearRight], keep);
        }
        if (m_outputCount == 8)
            back /= 2;
        // The centre is scaled by 100/128 and capped. The 46340 of the straight-ahead case would
        // become 36203 and is held at 32767.
        v[kCentre] = static_cast<ULONG>(std::min<ULONGLONG>((ULONGLONG{centre} * 100) >> 7, 32767));
        if (m_outputCount == 8)
            v[kBackLeft] = v[kBackRight] = std::min<ULONG>(back, 32767);
    }
    ApplyChangeTest();
    return 0;
}

// ---- CMixVoice ----

CMixVoice::CMixVoice(IUnknown* outer) : CMixVoiceBase(outer) {}

CMixVoice::~CMixVoice() {
    // m_mono and the channel table point into this one allocation, so nothing else is freed for
    // the samples.
    DspFree(m_samples);
}

NTSTATUS CMixVoice::Init(CMixBus* bus, IDspVolumeControl** result, IDspBufferDataSource* source,
                         const WAVEFORMATEX* format, ULONG is3D, ULONG panMode, const float* fadeIn,
                         const float* fadeOut, ULONG outputCount) {
    if (fadeIn == nullptr || fadeOut == nullptr)
        return E_INVALIDARG;
    NTSTATUS status = InitBase(bus, source, format, is3D, panMode, outputCount);
    if (!NT_SUCCESS(status))
        return status;
    // Render overwrites m_block with the size of the current call, so the allocated size is kept
    // separately as the upper bound for later calls.
    m_initBlock = m_block;
    // The fade tables are kept by pointer and not freed here, so they must outlive the voice. The
    // loops index them from 0 up to, but not including, kRampLength.
    m_fadeIn = fadeIn;
    m_fadeOut = fadeOut;
    m_records[0] = m_records[1] = Record3D{};
    m_current = 0;

    // The samples come first, so that a voice that cannot get them was never handed out.
    // Sources of three or more channels also get a spare block for the work channels a wider
    // source (the splitter on an engine with more channels) hands out beyond the voice's own.
    const ULONG blocks = m_channels == 1 ? 1 : m_channels + 1 + (m_channels >= 3 ? 1 : 0);
    const SIZE_T floats = SIZE_T{blocks} * m_block + kHistory;
    m_samples = static_cast<float*>(DspAlloc(floats * sizeof(float)));
    if (m_samples == nullptr)
        return E_OUTOFMEMORY;
    std::memset(m_samples, 0, floats * sizeof(float));
    m_mono = m_samples + kHistory;
    float* spare = m_mono + SIZE_T{blocks - 1} * m_block;
    // Table entries beyond the voice's channels share the last block, so whatever lands there is
    // overwritten and not played. A mono voice does not use the table: Pull and RenderPlain take
    // m_mono instead.
    for (ULONG c = 0; c < 8; ++c)
        m_channelTable[c] = c < m_channels ? m_mono + SIZE_T{c + 1} * m_block : spare;

    if (result != nullptr)
        *result = Control();
    status = source->SetSink(Control());
    if (!NT_SUCCESS(status))
        return status;
    const ULONG wide =
        (format->wBitsPerSample > 16 || bus->GetEngine()->GetVectorFlag() != 0) ? 1 : 0;
    status = bus->ConnectToGroup(Node(), m_rate, CConnectionModule::kVoice, wide);
    if (!NT_SUCCESS(status)) {
        // Undoes SetSink, so the source does not keep pointing at a voice that failed to join its
        // group.
        source->SetSink(nullptr);
        return status;
    }
    return 0;
}

// Clears the history and the mono block, which come first in the allocation; the channel blocks
// are refilled by Pull before use. The size comes from m_initBlock because m_block may have
// shrunk.
void CMixVoice::ClearSamples() {
    if (m_samples != nullptr)
        std::memset(m_samples, 0, (SIZE_T{m_initBlock} + kHistory) * sizeof(float));
}

// Half the nominal block, or the whole call if that is shorter: 64 frames at 44100, but 40 when
// only 40 are requested.
ULONG CMixVoice::FadeLength(ULONG frames) const {
    return std::min(m_halfBlock, frames);
}

NTSTATUS CMixVoice::Process1(const DspBufferTriple& a, ULONG frames, LONG pass) {
    return Render({&a, nullptr, nullptr, nullptr}, frames, pass);
}

// With two pairs the second is the rear, not the centre, which is second in Outputs.
NTSTATUS CMixVoice::Process2(const DspBufferTriple& a, const DspBufferTriple& b, ULONG frames,
                             LONG pass) {
    return Render({&a, nullptr, &b, nullptr}, frames, pass);
}

// With three pairs the order is front, centre, rear.
NTSTATUS CMixVoice::Process3(const DspBufferTriple& a, const DspBufferTriple& b,
                             const DspBufferTriple& c, ULONG frames, LONG pass) {
    return Render({&a, &b, &c, nullptr}, frames, pass);
}

NTSTATUS CMixVoice::Process4(const DspBufferTriple& a, const DspBufferTriple& b,
                             const DspBufferTriple& c, const DspBufferTriple& d, ULONG frames,
                             LONG pass) {
    return Render({&a, &b, &c, &d}, frames, pass);
}

// Common path of the Process calls. A stopped voice, or one called in the other pass, returns
// before reading, so it neither consumes source data nor touches the filled flags. Pass 1 belongs
// to 3D voices, every other pass to plain ones.
NTSTATUS CMixVoice::Render(const Outputs& requested, ULONG frames, LONG pass) {
    if (m_playing == 0 || m_samples == nullptr)
        return 0;
    if ((m_is3D != 0) != (pass == 1))
        return 0;
    // Pairs the voice's output count does not reach are absent.
    const Outputs outputs{requested.front, m_outputCount >= 6 ? requested.centre : nullptr,
                          m_outputCount >= 4 ? requested.rear : nullptr,
                          m_outputCount >= 8 ? requested.back : nullptr};
    // A call never reaches past the buffer sized at Init.
    frames = std::min(frames, m_initBlock);
    m_block = frames;
    if (frames == 0)
        return 0;
    Pull(frames);
    if (m_is3D != 0)
        Render3D(outputs, frames);
    else
        RenderPlain(outputs, frames);
    return 0;
}

void CMixVoice::Pull(ULONG frames) {
    if (m_channels == 1) {
        m_source->ReadData(m_mono, frames);
    } else if (m_channels == 2) {
        // A stereo source gets the mono line as well as both channels, since 3D rendering reads
        // only m_mono.
        m_source->ReadStereo(m_mono, m_channelTable[0], m_channelTable[1], frames);
    } else {
        m_source->ReadData(m_channelTable, frames);
    }
}

void CMixVoice::Render3D(const Outputs& out, ULONG frames) {
    const ULONG state = m_updateState;
    if (state != 0) {
        // On state 1 the record in use is overwritten. On state 2 the other record is filled,
        // leaving the old one intact as the source of the fade.
        Record3D& r = m_records[state == 1 ? m_current : 1 - m_current];
        r.leftDelay = m_delays[0];
        r.rightDelay = m_delays[1];
        for (ULONG g = 0; g < 4; ++g)
            r.gains[g] = GainOf(m_volumes[g]);
        m_updateState = 0;
    }
    const float* src = m_mono;
    const DspBufferTriple* front = out.front;
    const DspBufferTriple* rear = m_rearOutputs != 0 ? out.rear : nullptr;
    // The flags are sampled once, before either ear is written, so left and right make the same
    // choice. The front pair must be present; the rear may be absent.
    const bool addFront = *front->filled != 0;
    const bool addRear = rear != nullptr && *rear->filled != 0;

    // One ear: the record to (from t = length on, or throughout), faded in over [0, length)
    // against the record from when there is one.
    auto ear = [&](int side, const Record3D* from, const Record3D& to, ULONG length) {
        float* f = side == 0 ? front->left : front->right;
        float* b = rear == nullptr ? nullptr : side == 0 ? rear->left : rear->right;
        const LONG dTo = static_cast<LONG>(side == 0 ? to.leftDelay : to.rightDelay);
        const float fTo = Guard(to.gains[side]);
        const float rTo = Guard(to.gains[2 + side]);
        ULONG t = 0;
        if (from != nullptr) {
            const LONG dFrom = static_cast<LONG>(side == 0 ? from->leftDelay : from->rightDelay);
            const float fFrom = Guard(from->gains[side]);
            const float rFrom = Guard(from->gains[2 + side]);
            for (; t < length; ++t) {
                // Stretches the ramp over the fade whatever its length: halfway through, i is half
                // of kRampLength. As t stays below length, i stays below kRampLength.
                const ULONG i = t * CRateGroupModule::kRampLength / length;
                // For t smaller than the delay the index is negative and reads the history in
                // front of m_mono. Old and new delays are read separately, so a change of delay is
                // faded too rather than causing a jump.
                const float out = src[static_cast<LONG>(t) - dFrom] * m_fadeOut[i];
                const float in = src[static_cast<LONG>(t) - dTo] * m_fadeIn[i];
                Store(f, t, out * fFrom + in * fTo, addFront);
                if (b != nullptr)
                    Store(b, t, out * rFrom + in * rTo, addRear);
            }
        }
        const float* x = src - dTo;
        // The rest of the line has constant gain and delay. Without a fade t is still 0 and this
        // covers the whole line.
        StoreScaled(f + t, x + t, fTo, frames - t, addFront);
        if (b != nullptr)
            StoreScaled(b + t, x + t, rTo, frames - t, addRear);
    };

    const Record3D& current = m_records[m_current];
    const Record3D& next = m_records[1 - m_current];
    bool wrote = false;
    // A fade is rendered if either end is audible. If both are silent only the record is switched,
    // and the pair stays unopened so that the next producer can write instead of add.
    if (state == 2 && !(IsSilent(current) && IsSilent(next))) {
        const ULONG length = FadeLength(frames);
        for (int side = 0; side < 2; ++side)
            ear(side, &current, next, length);
        m_current = 1 - m_current;
        wrote = true;
    } else {
        if (state == 2)
            m_current = 1 - m_current;
        const Record3D& now = m_records[m_current];
        if (!IsSilent(now)) {
            for (int side = 0; side < 2; ++side)
                ear(side, nullptr, now, 0);
            wrote = true;
        }
    }
    if (wrote) {
        *front->filled = 1;
        if (rear != nullptr)
            *rear->filled = 1;
    }

    // Centre and back feeds, delayed by a fixed amount so they sit behind the ear signals.
    const ULONG feedRate = std::min<ULONG>(m_rate, 44100);
    // The delay follows the rate to stay near 0.7 ms: 32 samples at 44100, 16 at 22050, 8 at
    // 11025. It must not exceed kHistory, because the feeds read from src - d.
    const ULONG d = feedRate >= 44100 ? 32 : feedRate >= 22050 ? 16 : 8;
    if (out.centre != nullptr) {
        const bool add = *out.centre->filled != 0;
        // The feed gain comes straight from the volumes in use, so it changes at the block
        // boundary without a cross-fade.
        const float g = GainOf(m_volumes[kCentre]);
        StoreScaled(out.centre->left, src - d, g, frames, add);
        // The LFE half of the pair gets nothing; a pair this voice opens must not keep stale
        // samples.
        if (!add)
            std::fill(out.centre->right, out.centre->right + frames, 0.0f);
        *out.centre->filled = 1;
    }
    if (out.back != nullptr) {
        const bool add = *out.back->filled != 0;
        const float g = GainOf(m_volumes[kBackLeft]);
        StoreScaled(out.back->left, src - d, g, frames, add);
        std::copy(out.back->left, out.back->left + frames, out.back->right);
        *out.back->filled = 1;
    }

    // The last 64 samples become the history of the next call.
    std::memmove(m_mono - kHistory, m_mono + frames - kHistory, kHistory * sizeof(float));
}

// Plain voices have no delays, so they keep no history and fade between gains rather than between
// two delayed signals.
void CMixVoice::RenderPlain(const Outputs& out, ULONG frames) {
    const ULONG state = m_updateState;
    if (state != 0) {
        float* target = state == 1 ? m_gains : m_nextGains;
        for (ULONG s = 0; s < kSlots; ++s)
            target[s] = GainOf(m_volumes[s]);
        m_updateState = 0;
    }
    const bool fade = state == 2;
    if (fade && m_gains[0] == 0.0f && m_gains[1] == 0.0f && m_nextGains[0] == 0.0f &&
        m_nextGains[1] == 0.0f) {
        std::copy(std::begin(m_nextGains), std::end(m_nextGains), m_gains);
        return;
    }
    // A length of 0 skips the fade loop, so one path serves both cases.
    const ULONG length = fade ? FadeLength(frames) : 0;
    // Output c of the pair list: 0, 1 front; 2, 3 rear; 4, 5 centre pair; 6, 7 back.
    const DspBufferTriple* pairs[4] = {out.front, out.rear, out.centre, out.back};
    for (ULONG p = 0; p < 4; ++p) {
        const DspBufferTriple* pair = pairs[p];
        if (pair == nullptr)
            continue;
        const bool add = *pair->filled != 0;
        for (ULONG side = 0; side < 2; ++side) {
            // The rear comes second in this list, unlike in Outputs, so that c matches the channel
            // number: p = 1 and side = 1 give 3, the rear right.
            const ULONG c = 2 * p + side;
            float* o = side == 0 ? pair->left : pair->right;
            // A mono voice plays its one line on both front sides and nothing elsewhere; other
            // voices map channel c to output c as far as their channels go.
            const float* x = m_channels == 1 ? (c < 2 ? m_mono : nullptr)
                                             : (c < m_channels ? m_channelTable[c] : nullptr);
            if (x == nullptr) {
                // A pair the voice covers without a source channel is silent, never stale.
                if (!add)
                    std::fill(o, o + frames, 0.0f);
                continue;
            }
            const float now = m_gains[c];
            const float next = m_nextGains[c];
            ULONG t = 0;
            for (; t < length; ++t) {
                const ULONG i = t * CRateGroupModule::kRampLength / length;
                // Old and new gain apply to the same sample, so they are blended first and
                // multiplied once. Going from 1 to 0.5, the factor is fadeOut + 0.5 x fadeIn.
                Store(o, t, x[t] * (now * m_fadeOut[i] + next * m_fadeIn[i]), add);
            }
            StoreScaled(o + t, x + t, fade ? next : now, frames - t, add);
        }
        *pair->filled = 1;
    }
    // The new gains become current only after all pairs are done, since each pair needs both sets
    // for its fade.
    if (fade)
        std::copy(std::begin(m_nextGains), std::end(m_nextGains), m_gains);
}
