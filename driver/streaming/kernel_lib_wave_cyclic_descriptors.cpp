// The wave filter's tables (data ranges, pins, nodes, connections, the filter descriptor) and its
// format logic: the intersection that proposes a format to a client and the check of the format
// a pin is created with.
#include "contract/device_interface_classes.h"
#include "driver/device/endpoint_kinds.h"
#include "driver/streaming/dsp_property_set.h"
#include "driver/streaming/kernel_lib_wave_cyclic.h"

namespace {

// A playback pin takes any PCM format the engine converts: up to 8 channels, 8 to 24 bits,
// 100 Hz to 192 kHz.
KSDATARANGE_AUDIO gPlaybackRange = {
    {{sizeof(KSDATARANGE_AUDIO), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM,
      KSDATAFORMAT_SPECIFIER_WAVEFORMATEX}},
    kWaveMaxChannels,
    8,
    24,
    kWaveMinRate,
    kWaveMaxRate};
// This range is one static object that every playback filter's stream pin points to, so no
// instance may change or free it. The tables the miniport builds per endpoint come from pool and
// are released by FreeDescriptors and FreeDataRanges.
PKSDATARANGE gPlaybackRanges[] = {&gPlaybackRange.DataRange};

// The bridge pin carries the analog signal to the topology filter.
KSDATARANGE gBridgeRange = {{sizeof(KSDATARANGE), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO,
                             KSDATAFORMAT_SUBTYPE_ANALOG, KSDATAFORMAT_SPECIFIER_NONE}};
PKSDATARANGE gBridgeRanges[] = {&gBridgeRange};

// Both category lists must hold three entries, because BuildFilterDescriptor sets CategoryCount to
// 3 for either direction.
const GUID gPlaybackCategories[] = {KSCATEGORY_AUDIO, KSCATEGORY_RENDER, GUID_EnumPrivateInterface};
const GUID gCaptureCategories[] = {KSCATEGORY_AUDIO, KSCATEGORY_CAPTURE, GUID_EnumPrivateInterface};

// The processing path of a playback filter, node by node.
const GUID* const gPlaybackNodeTypes[] = {
    &KSNODETYPE_VOLUME, &KSNODETYPE_3D_EFFECTS, &KSNODETYPE_SUPERMIX, &KSNODETYPE_VOLUME,
    &KSNODETYPE_SRC,    &KSNODETYPE_SUM,        &KSNODETYPE_DAC,      &KSNODETYPE_SPDIF_INTERFACE,
    &KSNODETYPE_SUM};
constexpr ULONG kPlaybackPathNodes = 7;  // nodes 0 to 6; 7 and 8 join the pass-through pin

// Channel masks of the formats proposed to clients.
DWORD ChannelMaskOf(ULONG channels) {
    const DWORD mask = plat::KsDefaultChannelMask(channels);
    // A zero mask means the helper has no default layout for this channel count, and the format
    // then names the stereo pair rather than no speakers at all.
    return mask ? mask : KSAUDIO_SPEAKER_STEREO;
}

// The sample type of a format as a sub-format: an extensible format's own, else its tag's.
GUID SubFormatOf(const WAVEFORMATEXTENSIBLE& format) {
    // Mapping a plain tag to its GUID lets both forms be compared alike: a plain PCM format and an
    // extensible one with the PCM sub-format give the same result. BuildDataRanges groups by this
    // value and FindMatchingEndpointFormat compares it.
    return format.Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE
               ? format.SubFormat
               : KsSubFormatFromTag(format.Format.wFormatTag);
}

// An extensible format that leaves its valid bits at 0 counts as using the whole container. So 24
// valid bits in a 32-bit container give 24, as does a plain 24-bit format, while a 32-bit
// container with 0 valid bits gives 32.
ULONG ValidBitsOf(const WAVEFORMATEXTENSIBLE& format) {
    if (format.Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE && format.Samples.wValidBitsPerSample)
        return format.Samples.wValidBitsPerSample;
    return format.Format.wBitsPerSample;
}

// The zero fill matters to the builders: every descriptor field they don't set, such as the bridge
// pin's instance counts or the ADC's automation table, is meant to be 0 or null. The memory is
// paged, so the tables must not be touched at DISPATCH_LEVEL or above. Returns null when the pool
// is exhausted.
template <class T>
T* AllocateZeroed(ULONG count) {
    return static_cast<T*>(
        ExAllocatePoolZero(PagedPool, SIZE_T(count) * sizeof(T), WAVE_DESCRIPTOR_TAG));
}

// The pointer is taken by reference and cleared, so freeing twice or freeing a table that was
// never made does nothing. The failure paths rely on this when they release half-built sets.
template <class T>
void FreeBlock(T*& block) {
    if (block)
        ExFreePoolWithTag(block, WAVE_DESCRIPTOR_TAG);
    block = nullptr;
}

// The length check every proposal shares: a zero-length query learns the length, a short buffer
// is refused.
NTSTATUS CheckOutputLength(ULONG needed, ULONG outputLength, PULONG resultLength) {
    *resultLength = needed;
    // The needed length is already stored at this point, so both refusals still tell the caller
    // how much to allocate. Callers go on only with STATUS_SUCCESS, which also means the buffer
    // holds the whole proposal.
    if (outputLength == 0)
        return STATUS_BUFFER_OVERFLOW;
    if (outputLength < needed)
        return STATUS_BUFFER_TOO_SMALL;
    return STATUS_SUCCESS;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Tables.

NTSTATUS CKernelLibWaveCyclic::BuildDataRanges() {
    // Drops an earlier set first, so a second build does not leak. Pin descriptors keep pointers
    // to these ranges, so the filter descriptor has to be rebuilt after the ranges are.
    FreeDataRanges();
    const ULONG count = m_Endpoint->GetFormatCount();
    if (count == 0)
        return STATUS_INSUFFICIENT_RESOURCES;
    // At worst each format has a sub-format of its own, so one scratch slot per format is enough
    // and the append below cannot run past the end.
    auto* scratch = AllocateZeroed<KSDATARANGE_AUDIO>(count);
    if (!scratch)
        return STATUS_INSUFFICIENT_RESOURCES;
    ULONG ranges = 0;
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG i = 0; i < count && NT_SUCCESS(status); ++i) {
        WAVEFORMATEXTENSIBLE format{};
        // One unreadable format fails the whole build, whereas FindMatchingEndpointFormat passes
        // over such an entry.
        status = m_Endpoint->GetFormat(i, &format);
        if (!NT_SUCCESS(status))
            break;
        const GUID sub = SubFormatOf(format);
        const ULONG rate = format.Format.nSamplesPerSec;
        const ULONG bits = ValidBitsOf(format);
        const ULONG channels = format.Format.nChannels;
        KSDATARANGE_AUDIO* range = nullptr;
        for (ULONG r = 0; r < ranges && !range; ++r)
            if (IsEqualGUID(scratch[r].DataRange.SubFormat, sub))
                range = &scratch[r];
        // Formats of one sub-format merge into a single range that spans them all. PCM at 44100 Hz
        // with 16 bits and at 96000 Hz with 24 bits become 44100 to 96000 Hz, 16 to 24 bits. The
        // range then also covers 44100 Hz with 24 bits, which the endpoint may not list, so lying
        // inside a range does not prove that a format exists.
        if (range) {
            range->MaximumSampleFrequency = std::max(range->MaximumSampleFrequency, rate);
            range->MinimumSampleFrequency = std::min(range->MinimumSampleFrequency, rate);
            range->MaximumBitsPerSample = std::max(range->MaximumBitsPerSample, bits);
            range->MinimumBitsPerSample = std::min(range->MinimumBitsPerSample, bits);
            range->MaximumChannels = std::max(range->MaximumChannels, channels);
            continue;
        }
        range = &scratch[ranges++];
        range->DataRange.FormatSize = sizeof(KSDATARANGE_AUDIO);
        range->DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
        range->DataRange.SubFormat = sub;
        range->DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
        range->MaximumChannels = channels;
        range->MinimumBitsPerSample = range->MaximumBitsPerSample = bits;
        range->MinimumSampleFrequency = range->MaximumSampleFrequency = rate;
    }
    // Here the value of ranges stands for "not found"; the loop stops at the first PCM range, and
    // there can be just one because equal sub-formats were merged.
    ULONG pcm = ranges;
    for (ULONG r = 0; r < ranges && pcm == ranges; ++r)
        if (IsEqualGUID(scratch[r].DataRange.SubFormat, KSDATAFORMAT_SUBTYPE_PCM))
            pcm = r;
    if (NT_SUCCESS(status) && pcm == ranges)
        status = STATUS_INSUFFICIENT_RESOURCES;  // an endpoint without PCM has nothing to offer
    if (NT_SUCCESS(status)) {
        m_Ranges = AllocateZeroed<KSDATARANGE_AUDIO>(ranges);
        m_PcmRangePointers = AllocateZeroed<PKSDATARANGE>(1);
        // With PCM alone there are no other ranges, and the pointer table stays null instead of
        // being a zero-length allocation.
        if (ranges > 1)
            m_OtherRangePointers = AllocateZeroed<PKSDATARANGE>(ranges - 1);
        if (!m_Ranges || !m_PcmRangePointers || (ranges > 1 && !m_OtherRangePointers))
            status = STATUS_INSUFFICIENT_RESOURCES;
    }
    if (NT_SUCCESS(status)) {
        RtlCopyMemory(m_Ranges, scratch, SIZE_T(ranges) * sizeof(KSDATARANGE_AUDIO));
        // Moves PCM to slot 0, which the pointer tables and the pass-through pin count on. With
        // PCM at index 2 of three, ranges 0 and 2 trade places, so the non-PCM ranges may end up
        // in a different order from the endpoint's formats.
        if (pcm != 0)
            std::swap(m_Ranges[0], m_Ranges[pcm]);
        m_RangeCount = ranges;
        m_PcmRangePointers[0] = &m_Ranges[0].DataRange;
        for (ULONG r = 1; r < ranges; ++r)
            m_OtherRangePointers[r - 1] = &m_Ranges[r].DataRange;
    } else {
        // Some of the three tables may have been allocated before another failed; releasing all of
        // them leaves the miniport with no ranges, and DataRangeIntersection then refuses on the
        // null m_Ranges.
        FreeDataRanges();
    }
    FreeBlock(scratch);
    return status;
}

void CKernelLibWaveCyclic::FreeDataRanges() {
    FreeBlock(m_Ranges);
    FreeBlock(m_PcmRangePointers);
    FreeBlock(m_OtherRangePointers);
    m_RangeCount = 0;
}

bool CKernelLibWaveCyclic::HasPassThroughPin() const {
    // BuildDataRanges insists on a PCM range and keeps one range per sub-format, so two or more
    // ranges mean at least one is non-PCM. The answer depends on m_RangeCount and is therefore
    // valid only after the ranges are built.
    return !m_Capture && m_Kind == kKindSpdif && m_RangeCount >= 2;
}

// Lays out pin 0 for streams, pin 1 as the bridge and, when offered, pin 2 for pass-through. The
// indexes must stay equal to the kWavePin constants, since the connections and
// DataRangeIntersection refer to pins by them.
NTSTATUS CKernelLibWaveCyclic::BuildPinDescriptors() {
    m_PinCount = HasPassThroughPin() ? 3 : 2;
    m_Pins = AllocateZeroed<PCPIN_DESCRIPTOR>(m_PinCount);
    if (!m_Pins)
        return STATUS_INSUFFICIENT_RESOURCES;
    PCPIN_DESCRIPTOR& stream = m_Pins[kWavePinStream];
    KSPIN_DESCRIPTOR& s = stream.KsPinDescriptor;
    if (m_Capture) {
        stream.MaxGlobalInstanceCount = stream.MaxFilterInstanceCount = 1;
        s.DataRangesCount = 1;
        // A recording pin advertises the endpoint's own PCM range, while playback below offers the
        // wide static range because the engine converts.
        s.DataRanges = m_PcmRangePointers;
        s.DataFlow = KSPIN_DATAFLOW_OUT;
        s.Name = &PINNAME_CAPTURE;
    } else {
        stream.MaxGlobalInstanceCount = stream.MaxFilterInstanceCount = kWavePlaybackInstances;
        s.DataRangesCount = 1;
        s.DataRanges = gPlaybackRanges;
        s.DataFlow = KSPIN_DATAFLOW_IN;
    }
    // Both directions are sinks here: communication says who receives the requests, and the client
    // sends them to the driver for recording too. The direction of the audio is DataFlow alone.
    s.Communication = KSPIN_COMMUNICATION_SINK;
    s.Category = &KSCATEGORY_AUDIO;

    KSPIN_DESCRIPTOR& b = m_Pins[kWavePinBridge].KsPinDescriptor;
    b.DataRangesCount = 1;
    b.DataRanges = gBridgeRanges;
    // The bridge runs opposite to the stream pin: audio entering a playback filter at pin 0 leaves
    // here, and on a recording filter it arrives here. With no communication and zero instance
    // counts, no client can open this pin.
    b.DataFlow = m_Capture ? KSPIN_DATAFLOW_IN : KSPIN_DATAFLOW_OUT;
    b.Communication = KSPIN_COMMUNICATION_NONE;
    b.Category = &KSCATEGORY_AUDIO;

    if (m_PinCount == 3) {
        PCPIN_DESCRIPTOR& pass = m_Pins[kWavePinPassThrough];
        pass.MaxGlobalInstanceCount = pass.MaxFilterInstanceCount = 1;
        KSPIN_DESCRIPTOR& p = pass.KsPinDescriptor;
        // Slot 0 is PCM and belongs to the stream pin, so the count leaves it out: three ranges
        // give this pin two. HasPassThroughPin guarantees at least one.
        p.DataRangesCount = m_RangeCount - 1;
        p.DataRanges = m_OtherRangePointers;
        p.DataFlow = KSPIN_DATAFLOW_IN;
        p.Communication = KSPIN_COMMUNICATION_SINK;
        p.Category = &KSCATEGORY_AUDIO;
        p.Name = &KSNODETYPE_SPDIF_INTERFACE;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CKernelLibWaveCyclic::BuildNodeDescriptors() {
    if (m_Capture) {
        m_NodeCount = 1;
        m_Nodes = AllocateZeroed<PCNODE_DESCRIPTOR>(1);
        if (!m_Nodes)
            return STATUS_INSUFFICIENT_RESOURCES;
        m_Nodes[0].Type = &KSNODETYPE_ADC;
        return STATUS_SUCCESS;
    }
    // Nodes 7 and 8, the S/PDIF interface and the second sum, are the last entries of the type
    // table, so leaving them out shortens the list without renumbering nodes 0 to 6. The total of
    // 9 is also the table's length, which the loop below must not exceed.
    m_NodeCount = HasPassThroughPin() ? kPlaybackPathNodes + 2 : kPlaybackPathNodes;
    m_Nodes = AllocateZeroed<PCNODE_DESCRIPTOR>(m_NodeCount);
    if (!m_Nodes)
        return STATUS_INSUFFICIENT_RESOURCES;
    for (ULONG n = 0; n < m_NodeCount; ++n) {
        m_Nodes[n].Type = gPlaybackNodeTypes[n];
        m_Nodes[n].AutomationTable = PlaybackNodeAutomation(n);
    }
    return STATUS_SUCCESS;
}

NTSTATUS CKernelLibWaveCyclic::BuildConnections() {
    const bool pass = HasPassThroughPin();
    // The count must equal the number of connect calls made below, as the lambda writes without a
    // bounds check. Plain playback has 1 from the pin, 6 between nodes 0 to 6 and 1 to the bridge,
    // which makes 8; with pass-through the last one is replaced by 4, which makes 11.
    m_ConnectionCount = m_Capture ? 2 : (pass ? 11 : 8);
    m_Connections = AllocateZeroed<PCCONNECTION_DESCRIPTOR>(m_ConnectionCount);
    if (!m_Connections)
        return STATUS_INSUFFICIENT_RESOURCES;
    PCCONNECTION_DESCRIPTOR* c = m_Connections;
    auto connect = [&c](ULONG fromNode, ULONG fromPin, ULONG toNode, ULONG toPin) {
        *c++ = {fromNode, fromPin, toNode, toPin};
    };
    if (m_Capture) {
        // On the nodes of this filter, pin 1 is the input and pin 0 the output; the sum that joins
        // the pass-through path takes its second input on pin 2.
        connect(PCFILTER_NODE, kWavePinBridge, 0, 1);
        connect(0, 0, PCFILTER_NODE, kWavePinStream);
        return STATUS_SUCCESS;
    }
    connect(PCFILTER_NODE, kWavePinStream, 0, 1);
    for (ULONG n = 0; n + 1 < kPlaybackPathNodes; ++n)
        connect(n, 0, n + 1, 1);
    if (!pass) {
        connect(kPlaybackPathNodes - 1, 0, PCFILTER_NODE, kWavePinBridge);
        return STATUS_SUCCESS;
    }
    // The DAC and the pass-through pin's S/PDIF interface meet in a sum before the bridge.
    connect(6, 0, 8, 1);
    // The pass-through path reaches the bridge through nodes 7 and 8 only, so its audio meets none
    // of the volume, 3D, mix or rate conversion nodes.
    connect(PCFILTER_NODE, kWavePinPassThrough, 7, 1);
    connect(7, 0, 8, 2);
    connect(8, 0, PCFILTER_NODE, kWavePinBridge);
    return STATUS_SUCCESS;
}

NTSTATUS CKernelLibWaveCyclic::BuildFilterDescriptor() {
    FreeDescriptors();
    m_Filter = AllocateZeroed<PCFILTER_DESCRIPTOR>(1);
    if (!m_Filter)
        return STATUS_INSUFFICIENT_RESOURCES;
    // The three builders each ask HasPassThroughPin on their own, so the ranges, kind and
    // direction must not change between them; otherwise connections could name a pin or node that
    // was not made.
    NTSTATUS status = BuildPinDescriptors();
    if (NT_SUCCESS(status))
        status = BuildNodeDescriptors();
    if (NT_SUCCESS(status))
        status = BuildConnections();
    if (!NT_SUCCESS(status)) {
        // A partial description is never left behind: m_Filter becomes null again together with
        // the tables it would have pointed to.
        FreeDescriptors();
        return status;
    }
    m_Filter->Version = 0;
    m_Filter->AutomationTable = &gWaveFilterAutomation;
    m_Filter->PinSize = sizeof(PCPIN_DESCRIPTOR);
    m_Filter->PinCount = m_PinCount;
    m_Filter->Pins = m_Pins;
    m_Filter->NodeSize = sizeof(PCNODE_DESCRIPTOR);
    m_Filter->NodeCount = m_NodeCount;
    m_Filter->Nodes = m_Nodes;
    m_Filter->ConnectionCount = m_ConnectionCount;
    m_Filter->Connections = m_Connections;
    m_Filter->CategoryCount = 3;
    m_Filter->Categories = m_Capture ? gCaptureCategories : gPlaybackCategories;
    return STATUS_SUCCESS;
}

// Releases what BuildFilterDescriptor allocated but not the data ranges the pins point to, which
// FreeDataRanges owns. It may run on an empty or half-built set.
void CKernelLibWaveCyclic::FreeDescriptors() {
    FreeBlock(m_Connections);
    FreeBlock(m_Nodes);
    FreeBlock(m_Pins);
    FreeBlock(m_Filter);
    m_ConnectionCount = m_NodeCount = m_PinCount = 0;
}

// ---------------------------------------------------------------------------------------------
// Intersection.

NTSTATUS CKernelLibWaveCyclic::DataRangeIntersection(ULONG PinId, PKSDATARANGE DataRange,
                                                     PKSDATARANGE MatchingDataRange,
                                                     ULONG OutputBufferLength,
                                                     PVOID ResultantFormat,
                                                     PULONG ResultantFormatLength) {
    if (!DataRange || !MatchingDataRange || !ResultantFormatLength || !m_Ranges)
        return STATUS_INVALID_PARAMETER;
    // At this stage the client's range needs just the common header. The channel, rate and bit
    // limits of an audio range are read later, after each Intersect method has checked for the
    // longer size.
    if (DataRange->FormatSize < sizeof(KSDATARANGE) ||
        !IsEqualGUID(DataRange->MajorFormat, KSDATAFORMAT_TYPE_AUDIO))
        return STATUS_NO_MATCH;
    // The sub-format is held against the endpoint's own ranges, not the static playback range, so
    // a client asking for a sub-format the endpoint lacks is turned away before any length is
    // reported.
    bool offered = false;
    for (ULONG r = 0; r < m_RangeCount && !offered; ++r)
        offered = IsEqualGUID(m_Ranges[r].DataRange.SubFormat, DataRange->SubFormat);
    if (!offered)
        return STATUS_NO_MATCH;
    // This test comes before the one for a missing specifier because the pass-through method
    // accepts that specifier itself and must keep the client's non-PCM sub-format, whereas
    // IntersectNullSpecifier proposes PCM.
    if (PinId == kWavePinPassThrough && HasPassThroughPin())
        return IntersectPassThrough(DataRange, MatchingDataRange, OutputBufferLength,
                                    ResultantFormat, ResultantFormatLength);
    if (IsEqualGUID(DataRange->Specifier, KSDATAFORMAT_SPECIFIER_NONE))
        return IntersectNullSpecifier(MatchingDataRange, OutputBufferLength, ResultantFormat,
                                      ResultantFormatLength);
    return IntersectWaveFormat(DataRange, MatchingDataRange, OutputBufferLength, ResultantFormat,
                               ResultantFormatLength);
}

NTSTATUS CKernelLibWaveCyclic::IntersectPassThrough(PKSDATARANGE Client, PKSDATARANGE Ours,
                                                    ULONG OutputLength, PVOID Result,
                                                    PULONG ResultLength) {
    if (IsEqualGUID(Client->SubFormat, KSDATAFORMAT_SUBTYPE_PCM))
        return STATUS_NO_MATCH;
    const bool dsound = IsEqualGUID(Client->Specifier, KSDATAFORMAT_SPECIFIER_DSOUND);
    if (!dsound && !IsEqualGUID(Client->Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX) &&
        !IsEqualGUID(Client->Specifier, KSDATAFORMAT_SPECIFIER_NONE))
        return STATUS_NO_MATCH;
    // A length query is answered before the limits are compared, so it can report 104 or 112 bytes
    // for a range that the real call then refuses with STATUS_NO_MATCH.
    NTSTATUS status = CheckOutputLength(dsound ? kProposedDsoundFormatSize : kProposedFormatSize,
                                        OutputLength, ResultLength);
    if (status != STATUS_SUCCESS)
        return status;
    // The proposal reads the client's limits, which only an audio range has.
    if (!Result || Client->FormatSize < sizeof(KSDATARANGE_AUDIO) ||
        Ours->FormatSize < sizeof(KSDATARANGE_AUDIO))
        return STATUS_INVALID_PARAMETER;
    const auto* client = reinterpret_cast<const KSDATARANGE_AUDIO*>(Client);
    const auto* ours = reinterpret_cast<const KSDATARANGE_AUDIO*>(Ours);
    const ULONG channels = std::min(client->MaximumChannels, ours->MaximumChannels);
    if (channels != 2)
        return STATUS_NO_MATCH;  // S/PDIF carries a pair of channels
    const ULONG rate = std::min(client->MaximumSampleFrequency, ours->MaximumSampleFrequency);
    const ULONG bits = std::min(client->MaximumBitsPerSample, ours->MaximumBitsPerSample);

    auto* header = static_cast<PKSDATAFORMAT>(Result);
    WAVEFORMATEXTENSIBLE* wave = nullptr;
    if (dsound) {
        // Clears the 64-byte header and the two DirectSound words behind it, so the client
        // receives no stale buffer contents; the wave format starts after them at 72.
        RtlZeroMemory(header, kDataFormatDsound);
        header->MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
        header->SubFormat = Client->SubFormat;
        header->Specifier = KSDATAFORMAT_SPECIFIER_DSOUND;
        wave = reinterpret_cast<WAVEFORMATEXTENSIBLE*>(static_cast<PUCHAR>(Result) +
                                                       kDataFormatDsound);
    } else {
        // KSDATARANGE and KSDATAFORMAT share one layout, so the client's range can serve as the
        // header. Its size is that of the range and its specifier may be empty, which is why both
        // are overwritten.
        RtlCopyMemory(header, Client, kDataFormatHeader);
        header->Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
        wave = reinterpret_cast<WAVEFORMATEXTENSIBLE*>(static_cast<PUCHAR>(Result) +
                                                       kDataFormatHeader);
    }
    header->FormatSize = *ResultLength;
    header->Flags = 0;
    header->Reserved = 0;
    header->MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    header->SubFormat = Client->SubFormat;
    RtlZeroMemory(wave, sizeof(*wave));
    wave->Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    wave->Format.nChannels = USHORT(channels);
    wave->Format.nSamplesPerSec = rate;
    wave->Format.wBitsPerSample = USHORT(bits);
    // Two channels are certain here, hence the fixed factor: 16 bits give a 4-byte frame, and at
    // 48000 Hz that is 192000 bytes per second.
    wave->Format.nBlockAlign = USHORT(bits * 2 / 8);
    wave->Format.nAvgBytesPerSec = wave->Format.nBlockAlign * rate;
    wave->Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
    // The container keeps the agreed width while the valid bits stop at 24: 32 bits are proposed
    // as 24 valid in 32, and 16 stay 16.
    wave->Samples.wValidBitsPerSample = USHORT(std::min<ULONG>(bits, 24));
    // The stream's own format check needs the endpoint's form, so mask and sub-format are filled.
    wave->dwChannelMask = KSAUDIO_SPEAKER_STEREO;
    wave->SubFormat = Client->SubFormat;
    header->SampleSize = wave->Format.nBlockAlign;
    return STATUS_SUCCESS;
}

NTSTATUS CKernelLibWaveCyclic::IntersectNullSpecifier(PKSDATARANGE Ours, ULONG OutputLength,
                                                      PVOID Result, PULONG ResultLength) {
    NTSTATUS status = CheckOutputLength(kProposedFormatSize, OutputLength, ResultLength);
    if (status != STATUS_SUCCESS)
        return status;
    if (!Result || Ours->FormatSize < sizeof(KSDATARANGE_AUDIO))
        return STATUS_INVALID_PARAMETER;
    const auto* ours = reinterpret_cast<const KSDATARANGE_AUDIO*>(Ours);
    // The proposal is built on the stack and the client's buffer stays untouched until the
    // endpoint is known to have a match.
    WAVEFORMATEXTENSIBLE proposal{};
    proposal.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    proposal.Format.nChannels = USHORT(ours->MaximumChannels);
    proposal.Format.nSamplesPerSec = ours->MaximumSampleFrequency;
    proposal.Format.wBitsPerSample = USHORT(ours->MaximumBitsPerSample);
    proposal.Samples.wValidBitsPerSample = USHORT(ours->MaximumBitsPerSample);
    proposal.Format.nBlockAlign = USHORT(ours->MaximumBitsPerSample * ours->MaximumChannels / 8);
    proposal.Format.nAvgBytesPerSec = proposal.Format.nSamplesPerSec * proposal.Format.nBlockAlign;
    proposal.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
    proposal.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    // The maxima come from a merged range and need not belong to one format. An endpoint with
    // 96000 Hz at 16 bits and 48000 Hz at 24 bits yields a proposal of 96000 Hz at 24 bits, which
    // matches no entry and ends in STATUS_NO_MATCH. On success the endpoint's entry replaces the
    // proposal, including its container size and channel mask.
    status = FindMatchingEndpointFormat(&proposal);
    if (!NT_SUCCESS(status))
        return status;
    auto* header = static_cast<PKSDATAFORMAT>(Result);
    RtlCopyMemory(header, Ours, kDataFormatHeader);
    header->FormatSize = kProposedFormatSize;
    header->SampleSize = 0;
    RtlCopyMemory(static_cast<PUCHAR>(Result) + kDataFormatHeader, &proposal, sizeof(proposal));
    return STATUS_SUCCESS;
}

NTSTATUS CKernelLibWaveCyclic::IntersectWaveFormat(PKSDATARANGE Client, PKSDATARANGE Ours,
                                                   ULONG OutputLength, PVOID Result,
                                                   PULONG ResultLength) {
    if (IsEqualGUID(Client->Specifier, KSDATAFORMAT_SPECIFIER_DSOUND))
        return STATUS_NOT_SUPPORTED;
    NTSTATUS status = CheckOutputLength(kProposedFormatSize, OutputLength, ResultLength);
    if (status != STATUS_SUCCESS)
        return status;
    if (Client->FormatSize < sizeof(KSDATARANGE_AUDIO) ||
        Ours->FormatSize < sizeof(KSDATARANGE_AUDIO))
        return STATUS_INVALID_PARAMETER;
    const auto* client = reinterpret_cast<const KSDATARANGE_AUDIO*>(Client);
    const auto* ours = reinterpret_cast<const KSDATARANGE_AUDIO*>(Ours);
    // Rates and bit depths must overlap. Once they do, the lower of the two maximum rates lies
    // inside both ranges: a client's 8000 to 48000 Hz against 100 to 192000 Hz gives 48000 Hz.
    if (client->MinimumSampleFrequency > ours->MaximumSampleFrequency ||
        client->MaximumSampleFrequency < ours->MinimumSampleFrequency ||
        client->MinimumBitsPerSample > ours->MaximumBitsPerSample ||
        client->MaximumBitsPerSample < ours->MinimumBitsPerSample)
        return STATUS_NO_MATCH;
    if (!Result)
        return STATUS_INVALID_PARAMETER;
    if (m_Capture && m_CaptureStreamOpen)
        return STATUS_NO_MATCH;  // the one recording stream exists already
    ULONG channels = std::min(client->MaximumChannels, ours->MaximumChannels);
    if (!m_Capture && channels < 2)
        channels = 2;  // the engine plays at least a pair
    const ULONG rate = std::min(client->MaximumSampleFrequency, ours->MaximumSampleFrequency);
    // Anything above 16 bits is carried in 32-bit containers, so a client maximum of 24 gives 4
    // bytes per sample. Two channels then make an 8-byte frame, or 384000 bytes per second at
    // 48000 Hz.
    const ULONG container = client->MaximumBitsPerSample > 16 ? 32 : 16;

    auto* header = static_cast<PKSDATAFORMAT>(Result);
    RtlCopyMemory(header, Ours, kDataFormatHeader);
    header->FormatSize = kProposedFormatSize;
    WAVEFORMATEXTENSIBLE wave{};
    wave.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    wave.Format.nChannels = USHORT(channels);
    wave.Format.nSamplesPerSec = rate;
    wave.Format.wBitsPerSample = USHORT(container);
    wave.Samples.wValidBitsPerSample = 16;
    wave.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
    wave.dwChannelMask = ChannelMaskOf(channels);
    wave.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    wave.Format.nBlockAlign = USHORT(container * channels / 8);
    wave.Format.nAvgBytesPerSec = rate * wave.Format.nBlockAlign;
    header->SampleSize = wave.Format.nBlockAlign;
    RtlCopyMemory(static_cast<PUCHAR>(Result) + kDataFormatHeader, &wave, sizeof(wave));
    *ResultLength = kProposedFormatSize;
    return STATUS_SUCCESS;
}

// The first matching entry wins, and Format is left as it was when none matches. Container size
// and channel mask are not compared, so the caller may get back a different container from the one
// it passed in.
NTSTATUS CKernelLibWaveCyclic::FindMatchingEndpointFormat(PWAVEFORMATEXTENSIBLE Format) {
    if (!Format || !m_Endpoint)
        return STATUS_INVALID_PARAMETER;
    const ULONG count = m_Endpoint->GetFormatCount();
    for (ULONG i = 0; i < count; ++i) {
        WAVEFORMATEXTENSIBLE entry{};
        if (!NT_SUCCESS(m_Endpoint->GetFormat(i, &entry)))
            continue;
        if (entry.Format.nChannels == Format->Format.nChannels &&
            entry.Format.nSamplesPerSec == Format->Format.nSamplesPerSec &&
            ValidBitsOf(entry) == ValidBitsOf(*Format) &&
            IsEqualGUID(SubFormatOf(entry), SubFormatOf(*Format))) {
            *Format = entry;
            return STATUS_SUCCESS;
        }
    }
    return STATUS_NO_MATCH;
}

// ---------------------------------------------------------------------------------------------
// The format a pin is created with.

NTSTATUS CKernelLibWaveCyclic::ValidateFormat(PKSDATAFORMAT DataFormat, PWAVEFORMATEX* WaveFormat) {
    if (!DataFormat || !WaveFormat || !m_Endpoint)
        return STATUS_INVALID_PARAMETER;
    *WaveFormat = nullptr;
    const ULONG size = DataFormat->FormatSize;
    if (size < sizeof(KSDATAFORMAT_WAVEFORMATEX) ||
        !IsEqualGUID(DataFormat->MajorFormat, KSDATAFORMAT_TYPE_AUDIO))
        return STATUS_INVALID_PARAMETER;
    // The total size decides where the wave format starts: directly after the header, or after the
    // DirectSound words. A size other than these three is refused before anything past the header
    // is read.
    ULONG offset = 0;
    if (size == sizeof(KSDATAFORMAT_WAVEFORMATEX) ||
        size == sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE))
        offset = kDataFormatHeader;
    else if (size == kDataFormatDsound + sizeof(WAVEFORMATEX))
        offset = kDataFormatDsound;
    else
        return STATUS_INVALID_PARAMETER;
    auto* wave = reinterpret_cast<PWAVEFORMATEX>(reinterpret_cast<PUCHAR>(DataFormat) + offset);
    // The wave format's extra bytes must lie inside the data format, and an extensible one must
    // carry them all: the pin streams copy 18 + cbSize bytes into a 40-byte format.
    const ULONG room = size - offset;
    const ULONG extra = wave->cbSize;
    const bool extensible = wave->wFormatTag == WAVE_FORMAT_EXTENSIBLE;
    // The upper limit on the extra bytes is 40 - 18 = 22, so an extensible format passes with
    // exactly 22, and a plain one with anything from 0 up to what the data format has room for.
    if (sizeof(WAVEFORMATEX) + extra > room ||
        extra > sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX) ||
        (extensible && extra < sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX)))
        return STATUS_INVALID_PARAMETER;
    *WaveFormat = wave;
    // A recording format has to be one the endpoint lists, and whatever error the lookup gives is
    // reported as an invalid parameter. From here on the caller's pointer is set even if the
    // format is refused, so callers must go by the status.
    if (m_Capture)
        return NT_SUCCESS(m_Endpoint->FindFormat(wave)) ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
    // Sub-formats derived from a wave format tag hold that tag in the low 16 bits of Data1, so an
    // extensible PCM format gives 1 just as a plain one does. Float gives 3 and takes the endpoint
    // lookup below.
    const USHORT tag =
        extensible ? USHORT(reinterpret_cast<PWAVEFORMATEXTENSIBLE>(wave)->SubFormat.Data1 & 0xFFFF)
                   : wave->wFormatTag;
    if (tag != WAVE_FORMAT_PCM)
        return m_Endpoint->FindFormat(wave);  // a non-PCM format must be one of the endpoint's own
    const ULONG bits = wave->wBitsPerSample;
    // Playback PCM is not looked up in the endpoint's list; it just has to be within limits and
    // consistent. Two channels of 24 bits at 48000 Hz need a block of 6 and 288000 bytes per
    // second. As the limits are tested first, the largest product is 192000 * 32 = 6144000, which
    // fits in 32 bits.
    const bool sane = wave->nChannels >= 1 && wave->nChannels <= kWaveMaxChannels &&
                      wave->nSamplesPerSec >= kWaveMinRate &&
                      wave->nSamplesPerSec <= kWaveMaxRate &&
                      (bits == 8 || bits == 16 || bits == 24 || bits == 32) &&
                      // The engine reads whole frames at the stated byte rate.
                      wave->nBlockAlign == wave->nChannels * bits / 8 &&
                      wave->nAvgBytesPerSec == wave->nSamplesPerSec * wave->nBlockAlign;
    return sane ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}
