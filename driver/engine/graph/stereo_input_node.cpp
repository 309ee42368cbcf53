/*
 * Pulls interleaved stereo from a stream into one block buffer and delivers it in one of two ways,
 * fixed at Init. In float mode Process1 to Process4 go through MixFloat, which adds the samples to
 * one to four channel pairs. In integer mode only Process1 works: WriteIntegers overwrites the two
 * buffers with scaled samples. Both read through Pull, which limits a call to one block, so frames
 * beyond that are left as the caller had them.
 */
#include "driver/engine/graph/stereo_input_node.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "driver/engine/core/db_to_gain.h"
#include "driver/engine/core/dsp_alloc.h"
#include "driver/engine/core/engine_context.h"
#include "driver/engine/core/parameter_block.h"
#include "driver/engine/core/speaker_layouts.h"

namespace {

// The copies into the surrounds when a back pair exists.
constexpr float kSurroundLevel = static_cast<float>(kSurroundCopyLevel);

// The product taken to the nearest integer and held inside the output's range.
template <typename T>
T Saturate(double value) {
    const double lo = static_cast<double>(std::numeric_limits<T>::min());
    const double hi = static_cast<double>(std::numeric_limits<T>::max());
    // Rounding and clamping are done in double, which represents both limits of a LONG exactly, so
    // the final cast stays in range. A SHORT product of 40000 becomes 32767.
    return static_cast<T>(std::clamp(std::round(value), lo, hi));
}

LONG Sample24(const UCHAR* p) {
    // The three little-endian bytes go to the top of the word so that the arithmetic shift back
    // extends the sign: FF FF FF becomes 0xFFFFFF00 and then -1.
    const ULONG raw = static_cast<ULONG>(p[0]) << 8 | static_cast<ULONG>(p[1]) << 16 |
                      static_cast<ULONG>(p[2]) << 24;
    return static_cast<LONG>(raw) >> 8;
}

}  // namespace

CStereoInputNode::CStereoInputNode() : CDspUnknown(nullptr) {}

CStereoInputNode::~CStereoInputNode() {
    if (m_engine != nullptr) {
        // The node leaves the engine's inputs while its own reference still keeps the engine
        // alive; releasing first could destroy the engine before this call.
        m_engine->RemoveDirectInput(this);
        m_engine->ReleaseEngine();
    }
    DspFree(m_buffer);
}

NTSTATUS CStereoInputNode::Init(IDspNode** result, IVoiceDataSource* source, CEngineContext* engine,
                                ULONG floatMode, const WAVEFORMATEX* format) {
    if (source == nullptr || engine == nullptr || format == nullptr || m_buffer != nullptr)
        return E_INVALIDARG;
    const ULONG bits = format->wBitsPerSample;
    const ULONG rate = format->nSamplesPerSec;
    // Float mode takes 16 bits only, because MixFloat reads the buffer as SHORT.
    const bool bitsFit = floatMode != 0 ? bits == 16 : (bits == 16 || bits == 24 || bits == 32);
    if (format->nChannels != 2 || !bitsFit || rate == 0 || rate > 192000)
        return E_INVALIDARG;
    m_source = source;
    // The node reaches the engine when it goes: it keeps the engine alive until then.
    m_engine = engine;
    m_engine->AddRefEngine();
    m_parameters = engine->GetParameterBlock();
    m_floatMode = floatMode != 0 ? 1 : 0;
    m_bits = bits;
    m_bytesPerFrame = 2 * bits / 8;
    // 44100 and 48000 Hz get 128 frames and 96000 Hz gets 256; other rates above 48000, 88200
    // included, get 512.
    m_block = rate <= 48000 ? 128 : rate == 96000 ? 256 : 512;
    // A frame takes 4 bytes for 16-bit stereo and 8 for 32-bit. 24-bit data needs just 6 but
    // shares the larger size.
    const SIZE_T size = SIZE_T{m_block} * (m_floatMode != 0 || bits == 16 ? 4 : 8);
    m_buffer = static_cast<PUCHAR>(DspAlloc(size));
    if (m_buffer == nullptr)
        return E_OUTOFMEMORY;
    std::memset(m_buffer, 0, size);
    if (result != nullptr)
        *result = Node();
    // The result pointer is already written if the stream refuses the node, so a caller has to
    // judge by the status.
    return source->SetSink(Node());
}

HRESULT CStereoInputNode::NonDelegatingQueryInterface(REFIID iid, PVOID* out) {
    if (out == nullptr)
        return E_POINTER;
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IDspNode)) {
        *out = Node();
    } else if (IsEqualGUID(iid, IID_IDspSoundBuffer)) {
        *out = Control();
    } else {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    NonDelegatingAddRef();
    return S_OK;
}

// A second consumer is ignored and still gets 0; replacing one means disconnecting with null
// first.
NTSTATUS CStereoInputNode::ConnectOutput(IDspNodeControl* consumer) {
    if (consumer == nullptr)
        m_consumer = nullptr;
    else if (m_consumer == nullptr)
        m_consumer = consumer;
    return 0;
}

NTSTATUS CStereoInputNode::SetChannelVolume(LONG channel, ULONG volume) {
    if (channel != 0 && channel != 1)
        return E_INVALIDARG;
    // 65535 gives exactly 1.0, and larger values amplify, as nothing limits them here. Only
    // WriteIntegers applies these gains; the float mix does not.
    m_gains[channel] = volume / 65535.0;
    return 0;
}

ULONG CStereoInputNode::Pull(ULONG frames) {
    frames = std::min(frames, m_block);
    // An empty request does not reach the stream.
    if (frames != 0)
        m_source->ReadData(m_buffer, frames);
    return frames;
}

NTSTATUS CStereoInputNode::Process1(const DspBufferTriple& a, ULONG frames, LONG mode) {
    if (m_buffer == nullptr)
        return E_FAIL;
    // The integer path reinterprets the float pointers of the triple as SHORT or LONG buffers and
    // replaces their contents, whereas the float path accumulates.
    if (m_floatMode == 0) {
        WriteIntegers(a, frames);
        return 0;
    }
    const DspBufferTriple* pairs[] = {&a};
    return MixFloat(pairs, 1, frames);
}

NTSTATUS CStereoInputNode::Process2(const DspBufferTriple& a, const DspBufferTriple& b,
                                    ULONG frames, LONG mode) {
    const DspBufferTriple* pairs[] = {&a, &b};
    return MixFloat(pairs, 2, frames);
}

NTSTATUS CStereoInputNode::Process3(const DspBufferTriple& a, const DspBufferTriple& b,
                                    const DspBufferTriple& c, ULONG frames, LONG mode) {
    const DspBufferTriple* pairs[] = {&a, &b, &c};
    return MixFloat(pairs, 3, frames);
}

NTSTATUS CStereoInputNode::Process4(const DspBufferTriple& a, const DspBufferTriple& b,
                                    const DspBufferTriple& c, const DspBufferTriple& d,
                                    ULONG frames, LONG mode) {
    const DspBufferTriple* pairs[] = {&a, &b, &c, &d};
    return MixFloat(pairs, 4, frames);
}

NTSTATUS CStereoInputNode::MixFloat(const DspBufferTriple* const* pairs, ULONG count,
                                    ULONG frames) {
    // The integer mode's samples are not 16-bit; only the float mode fills several pairs.
    if (m_buffer == nullptr || m_floatMode == 0)
        return STATUS_NOT_IMPLEMENTED;
    frames = Pull(frames);
    const auto* s = reinterpret_cast<const SHORT*>(m_buffer);
    // The copies are lowered only when all four pairs are present; with two or three pairs the
    // surrounds get the samples at full level.
    const float copy = count == 4 ? kSurroundLevel : 1.0f;
    for (ULONG i = 0; i < frames; ++i) {
        const SHORT l = s[2 * i];
        const SHORT r = s[2 * i + 1];
        pairs[0]->left[i] += l;
        pairs[0]->right[i] += r;
        if (count >= 2) {
            pairs[1]->left[i] += copy * l;
            pairs[1]->right[i] += copy * r;
        }
        if (count >= 3)
            pairs[2]->left[i] += static_cast<float>((l + r) / 2);
        if (count >= 4) {
            pairs[3]->left[i] += copy * l;
            pairs[3]->right[i] += copy * r;
        }
    }
    return 0;
}

void CStereoInputNode::WriteIntegers(const DspBufferTriple& a, ULONG frames) {
    frames = Pull(frames);
    // A DbToGain result of 1024 counts as unity. The factors are worked out once per call, so a
    // level change takes effect with the next block.
    const double left =
        m_gains[0] * DbToGain(m_parameters->GetLong(DspParameterBlock::kChannelLevel0)) / 1024.0;
    const double right = m_gains[1] *
                         DbToGain(m_parameters->GetLong(DspParameterBlock::kChannelLevel0 + 1)) /
                         1024.0;
    // Samples pass through bit for bit only if both factors are exactly 1; otherwise both channels
    // take the rounding path.
    const bool copy = left == 1.0 && right == 1.0;
    if (m_bits == 16) {
        const auto* s = reinterpret_cast<const SHORT*>(m_buffer);
        auto* l = reinterpret_cast<SHORT*>(a.left);
        auto* r = reinterpret_cast<SHORT*>(a.right);
        for (ULONG i = 0; i < frames; ++i) {
            l[i] = copy ? s[2 * i] : Saturate<SHORT>(s[2 * i] * left);
            r[i] = copy ? s[2 * i + 1] : Saturate<SHORT>(s[2 * i + 1] * right);
        }
    } else if (m_bits == 32) {
        const auto* s = reinterpret_cast<const LONG*>(m_buffer);
        auto* l = reinterpret_cast<LONG*>(a.left);
        auto* r = reinterpret_cast<LONG*>(a.right);
        for (ULONG i = 0; i < frames; ++i) {
            l[i] = copy ? s[2 * i] : Saturate<LONG>(s[2 * i] * left);
            r[i] = copy ? s[2 * i + 1] : Saturate<LONG>(s[2 * i + 1] * right);
        }
    } else {
        // 24-bit samples are held in the 24-bit range, then placed in the top of 32 bits.
        auto* l = reinterpret_cast<LONG*>(a.left);
        auto* r = reinterpret_cast<LONG*>(a.right);
        auto place = [](double value) {
            // The clamp comes before the shift: a value above 8388607 would otherwise spill into
            // the sign bit. Shifting as ULONG keeps negative values well defined, so -1 becomes
            // -256.
            const double held = std::clamp(std::round(value), -8388608.0, 8388607.0);
            return static_cast<LONG>(static_cast<ULONG>(static_cast<LONG>(held)) << 8);
        };
        for (ULONG i = 0; i < frames; ++i) {
            // A frame is 6 bytes, the left sample at offset 0 and the right at 3.
            const LONG x = Sample24(m_buffer + 6 * i);
            const LONG y = Sample24(m_buffer + 6 * i + 3);
            l[i] = copy ? static_cast<LONG>(static_cast<ULONG>(x) << 8) : place(x * left);
            r[i] = copy ? static_cast<LONG>(static_cast<ULONG>(y) << 8) : place(y * right);
        }
    }
}
