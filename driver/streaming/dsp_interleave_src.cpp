/*
 * Converts interleaved PCM by pumping it through a short chain of stages that each keep their own
 * queue per channel. Init builds every stage once, SetFormat checks a pair of formats and links
 * the stages that pair needs into m_Chain, and Process then moves samples along the chain in
 * passes. A stage reads what its predecessor has pending and tells it how much was consumed, so a
 * full stage simply holds back the one before it. The scratch buffer serves both ends of a pass,
 * first the splitter and later the interleaving, so nothing in it may be expected to survive
 * between the two.
 */
#include "driver/streaming/dsp_interleave_src.h"

#include <algorithm>

#include "driver/device/software_processing_interface.h"
#include "platform/dsp/ipp_convert.h"
#include "platform/dsp/ipp_vector.h"
#include "platform/kernel/debug.h"

namespace {

// The position in this list is both the row and the column of kChains, so the two must change
// together.
constexpr ULONG kRates[] = {44100, 48000, 88200, 96000, 176400, 192000};
constexpr int kRateCount = int(sizeof kRates / sizeof kRates[0]);

int RateIndex(ULONG rate) {
    for (int i = 0; i < kRateCount; ++i)
        if (kRates[i] == rate)
            return i;
    // SetFormat refuses a rate that gives -1 before it indexes kChains with the result.
    return -1;
}

// The resampling stages between two rates: up to two of 'H' (x2 / /2), 'Q' (x4 / /4) and 'P'
// (147:160), upper case interpolating, lower case decimating. The 147:160 stage always runs on
// the lower of the rates it meets.
const char* const kChains[kRateCount][kRateCount] = {
    // to 44.1   48      88.2    96      176.4   192
    {"", "P", "H", "PH", "Q", "PQ"},  // from 44.1 kHz
    {"p", "", "pH", "H", "pQ", "Q"},  // from 48 kHz
    {"h", "hP", "", "P", "H", "PH"},  // from 88.2 kHz
    {"hp", "h", "p", "", "pH", "H"},  // from 96 kHz
    {"q", "qP", "h", "hP", "", "P"},  // from 176.4 kHz
    {"qp", "q", "hp", "h", "p", ""},  // from 192 kHz
};

bool BitsValid(WORD bits) {
    return bits == 32 || bits == 24 || bits == 16;
}

bool TypeValid(USHORT type) {
    return type == WAVE_FORMAT_PCM || type == WAVE_FORMAT_IEEE_FLOAT;
}

// Float samples are 32-bit, and a frame is exactly its samples: the converter walks the buffers
// by the block alignment and converts by the sample size, which must agree.
bool LayoutValid(const WAVEFORMATEXTENSIBLE& f) {
    const WAVEFORMATEX& w = f.Format;
    if (SampleTypeOf(&f) == WAVE_FORMAT_IEEE_FLOAT && w.wBitsPerSample != 32)
        return false;
    // Only packed samples pass: 24-bit stereo needs a block alignment of 2 * 3 = 6, and 8 is
    // refused.
    return w.nBlockAlign == w.nChannels * (w.wBitsPerSample / 8);
}

}  // namespace

// Also cleans up after an Init that stopped halfway: members not reached are still null, which
// delete accepts and the check on the scratch buffer covers.
CDspInterleaveSrc::~CDspInterleaveSrc() {
    delete m_pSplit;
    delete m_pHalfBand;
    delete m_pQuarterBand;
    delete m_pPolyphase;
    if (m_Scratch)
        ExFreePoolWithTag(m_Scratch, DSP_INTERLEAVE_SRC_SCRATCH_TAG);
}

bool CDspInterleaveSrc::Init() {
    if (m_Initialized)
        return false;
    m_pSplit = new (NonPagedPool, SRC_STAGE_TAG) CSrcSplit();
    if (!m_pSplit || !m_pSplit->CreateChannelConversion() || !m_pSplit->Init())
        return false;
    m_pHalfBand = new (NonPagedPool, SRC_STAGE_TAG) CSrcHalfBand();
    if (!m_pHalfBand || !m_pHalfBand->Init())
        return false;
    m_pQuarterBand = new (NonPagedPool, SRC_STAGE_TAG) CSrcQuarterBand();
    if (!m_pQuarterBand || !m_pQuarterBand->Init())
        return false;
    m_pPolyphase = new (NonPagedPool, SRC_STAGE_TAG) CSrcPolyphase();
    if (!m_pPolyphase || !m_pPolyphase->Init())
        return false;
    const SIZE_T scratchBytes = kSrcScratchFloats * sizeof(float);
    m_Scratch = static_cast<float*>(
        ExAllocatePoolWithTag(NonPagedPool, scratchBytes, DSP_INTERLEAVE_SRC_SCRATCH_TAG));
    if (!m_Scratch)
        return false;
    RtlZeroMemory(m_Scratch, scratchBytes);
    // Set last, so SetFormat and Process refuse a converter whose Init failed partway.
    m_Initialized = 1;
    return true;
}

bool CDspInterleaveSrc::SetFormat(const WAVEFORMATEXTENSIBLE* InFormat,
                                  const WAVEFORMATEXTENSIBLE* OutFormat) {
    static const char kName[] = "CDspInterleaveSrc::SetFormat";
    if (!m_Initialized || InFormat == nullptr || OutFormat == nullptr)
        return false;
    const WAVEFORMATEX& in = InFormat->Format;
    const WAVEFORMATEX& out = OutFormat->Format;
    if (!TypeValid(SampleTypeOf(InFormat))) {
        DbgPrint("%s Tag not PCM\n", kName);
        return false;
    }
    if (in.nChannels == 0 || in.nChannels > MAX_SOFTWARE_DSP_PROCESS_CHANNELS) {
        DbgPrint("%s InFormat.Format.nChannels > MAX_SOFTWARE_DSP_PROCESS_CHANNELS\n", kName);
        return false;
    }
    if (RateIndex(in.nSamplesPerSec) < 0) {
        DbgPrint("%s InFormat.Format.nSamplesPerSec not in List\n", kName);
        return false;
    }
    if (!BitsValid(in.wBitsPerSample)) {
        DbgPrint("%s InFormat.Format.wBitsPerSample not in List\n", kName);
        return false;
    }
    if (!TypeValid(SampleTypeOf(OutFormat))) {
        DbgPrint("%s Output Tag not PCM\n", kName);
        return false;
    }
    // Comparing the counts is enough here, because the input count is already known to be 1 to 8.
    if (out.nChannels != in.nChannels) {
        DbgPrint("%s Output OutFormat.Format.nChannels > MAX_SOFTWARE_DSP_PROCESS_CHANNELS\n",
                 kName);
        return false;
    }
    if (RateIndex(out.nSamplesPerSec) < 0) {
        DbgPrint("%s OutFormat.Format.nSamplesPerSec not in List\n", kName);
        return false;
    }
    if (!BitsValid(out.wBitsPerSample))
        return false;
    if (!LayoutValid(*InFormat) || !LayoutValid(*OutFormat)) {
        DbgPrint("%s nBlockAlign does not match the samples\n", kName);
        return false;
    }

    m_InFormat = *InFormat;
    m_OutFormat = *OutFormat;
    // With the chain emptied first, a pair the splitter refuses leaves m_Chain[0] null, and
    // Process returns false instead of running the previous chain with the new formats.
    for (CSrcStage*& stage : m_Chain)
        stage = nullptr;
    if (!m_pSplit->SetFormat(&m_InFormat, &m_OutFormat)) {
        DbgPrint("%s m_pSplit->SetFormat False\n", kName);
        return false;
    }
    Reset();
    m_Chain[0] = m_pSplit;
    // From 96 kHz to 44.1 kHz is row 3, column 0, "hp": halve to 48 kHz, then decimate by 160:147
    // to 44.1 kHz. Equal rates give an empty string, and the splitter is the whole chain.
    const char* chain = kChains[RateIndex(in.nSamplesPerSec)][RateIndex(out.nSamplesPerSec)];
    for (int i = 0; chain[i] != 0; ++i) {
        CSrcStage* stage = Stage(chain[i]);
        stage->SetUp(chain[i] >= 'A' && chain[i] <= 'Z');
        stage->Reset();
        // Slot 0 belongs to the splitter, so the letters fill slots 1 and 2; a chain of three
        // letters would overrun m_Chain.
        m_Chain[i + 1] = stage;
    }
    return true;
}

// Both cases of a letter share one object, which works because no chain uses the same kind twice;
// SetUp gives it its direction.
CSrcStage* CDspInterleaveSrc::Stage(char Kind) const {
    switch (Kind) {
        case 'H':
        case 'h':
            return m_pHalfBand;
        case 'Q':
        case 'q':
            return m_pQuarterBand;
        default:
            return m_pPolyphase;
    }
}

bool CDspInterleaveSrc::Reset() {
    if (!m_Initialized)
        return true;
    m_pHalfBand->Reset();
    m_pQuarterBand->Reset();
    m_pPolyphase->Reset();
    m_pSplit->Reset();
    return true;
}

bool CDspInterleaveSrc::Process(const BYTE* Source, PULONG SourceFrames, BYTE* Destination,
                                PULONG DestinationFrames) {
    if (SourceFrames == nullptr || DestinationFrames == nullptr)
        return false;
    if (!m_Initialized || m_Chain[0] == nullptr || Source == nullptr || Destination == nullptr) {
        *SourceFrames = 0;
        *DestinationFrames = 0;
        return false;
    }
    const ULONG channels = m_InFormat.Format.nChannels;
    // The output step interleaves through the scratch buffer, so one pass writes at most what
    // it holds.
    const ULONG passLimit = kSrcScratchFloats / channels;
    ULONG sourceLeft = *SourceFrames;
    ULONG roomLeft = *DestinationFrames;
    ULONG taken = 0;
    ULONG written = 0;
    // The last stage present feeds the output, which is the splitter itself when no resampling is
    // needed.
    CSrcStage* last = m_Chain[2] ? m_Chain[2] : m_Chain[1] ? m_Chain[1] : m_Chain[0];

    while (sourceLeft > 0 && roomLeft > 0) {
        ULONG n = sourceLeft;
        // n goes in as the frames on offer and comes back as the frames taken, which may be fewer
        // and even 0 while the splitter's queue is full.
        m_pSplit->Deinterleave(Source, m_Scratch, &n, &m_InFormat);
        Source += n * m_InFormat.Format.nBlockAlign;
        sourceLeft -= n;
        taken += n;

        // Each channel runs through the whole chain by itself. The count goes in as what the
        // previous stage has pending and comes back as what was used; the rest stays queued for a
        // later pass.
        for (ULONG c = 0; c < channels; ++c)
            for (int s = 1; s < 3 && m_Chain[s]; ++s) {
                ULONG count = m_Chain[s - 1]->Pending(c);
                m_Chain[s]->Process(c, m_Chain[s - 1]->Output(c), &count);
                m_Chain[s - 1]->Consume(c, count);
            }

        for (ULONG c = 0; c < channels; ++c)
            m_FinalChannels[c] = last->Output(c);
        // Channel 0 speaks for all of them, so every channel must have advanced equally. The
        // scratch limit is 30720 / 2 = 15360 frames for stereo and 3840 for eight channels.
        const ULONG m = std::min({last->Pending(0), roomLeft, passLimit});
        if (m > 0) {
            Interleave(Destination, m);
            for (ULONG c = 0; c < channels; ++c)
                last->Consume(c, m);
        }
        Destination += m * m_OutFormat.Format.nBlockAlign;
        roomLeft -= m;
        written += m;
        // Every stage is blocked only when its output is full, which the output step then
        // drains; a pass that moves nothing at either end cannot be followed by one that does.
        if (n == 0 && m == 0)
            break;
    }
    *SourceFrames = taken;
    *DestinationFrames = written;
    return true;
}

void CDspInterleaveSrc::Interleave(BYTE* Destination, ULONG Frames) {
    const int channels = m_OutFormat.Format.nChannels;
    const int samples = int(Frames) * channels;
    ippsInterleave_32f(m_FinalChannels, channels, int(Frames), m_Scratch);
    switch (m_OutFormat.Format.wBitsPerSample) {
        case 16:
            // A scale factor of -15 multiplies by 2^15: 0.5 becomes 16384, while 1.0 would be
            // 32768 and saturates to 32767.
            ippsConvert_32f16s_Sfs(m_Scratch, reinterpret_cast<Ipp16s*>(Destination), samples,
                                   ippRndZero, -15);
            break;
        case 24:
            ippsConvert_32f24s_Sfs(m_Scratch, Destination, samples, ippRndZero, -23);
            break;
        default:
            // Both 32-bit forms arrive here, so the sample type decides: float is copied with
            // neither scaling nor clipping, integer is scaled by 2^31.
            if (SampleTypeOf(&m_OutFormat) == WAVE_FORMAT_IEEE_FLOAT)
                ippsCopy_32f(m_Scratch, reinterpret_cast<Ipp32f*>(Destination), samples);
            else
                ippsConvert_32f32s_Sfs(m_Scratch, reinterpret_cast<Ipp32s*>(Destination), samples,
                                       ippRndZero, -31);
            break;
    }
}
