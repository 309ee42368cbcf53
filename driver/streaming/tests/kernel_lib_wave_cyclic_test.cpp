// The wave miniport of an endpoint: its filter's tables, the formats it proposes and accepts,
// its stored output format, its name and its connection to the topology filter.
#include <cstring>

#include "driver/adapter/driver_entry.h"
#include "wave_miniport_fixture.h"

namespace wtest {
namespace {

using WaveFilterTest = WaveMiniportTest;

// KSDATARANGE_AUDIO starts with a KSDATARANGE, so the header pointer a pin descriptor holds also
// points at the audio limits behind it. That is true only of audio ranges; the bridge pin's analog
// range must not go through here.
const KSDATARANGE_AUDIO& AudioRange(const PKSDATARANGE range) {
    return *reinterpret_cast<const KSDATARANGE_AUDIO*>(range);
}

// A client's range of PCM formats.
KSDATARANGE_AUDIO ClientRange(ULONG channels, ULONG minBits, ULONG maxBits, ULONG minRate,
                              ULONG maxRate,
                              const GUID& specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX,
                              const GUID& subFormat = KSDATAFORMAT_SUBTYPE_PCM) {
    KSDATARANGE_AUDIO r{};
    // FormatSize spans the limits as well as the header. A later test shortens it to the bare
    // header to get the range refused.
    r.DataRange.FormatSize = sizeof(r);
    r.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    r.DataRange.SubFormat = subFormat;
    r.DataRange.Specifier = specifier;
    r.MaximumChannels = channels;
    r.MinimumBitsPerSample = minBits;
    r.MaximumBitsPerSample = maxBits;
    r.MinimumSampleFrequency = minRate;
    r.MaximumSampleFrequency = maxRate;
    return r;
}

// A data format as a pin is created with: header and wave format, FormatSize as given.
struct DataFormat {
    // The array is zeroed and larger than the sizes the tests pass (82, 100 and 104), so bytes
    // behind a shortened format read as zero. Header() and Wave() work out their pointers on each
    // call, so a copied DataFormat points into its own bytes.
    alignas(8) UCHAR bytes[160] = {};
    PKSDATAFORMAT Header() { return reinterpret_cast<PKSDATAFORMAT>(bytes); }
    PWAVEFORMATEXTENSIBLE Wave(ULONG at = kDataFormatHeader) {
        return reinterpret_cast<PWAVEFORMATEXTENSIBLE>(bytes + at);
    }
};
// Copies as much of the wave format as the given size has room for. With the 64-byte KSDATAFORMAT
// in front, size 104 takes all 40 bytes of a WAVEFORMATEXTENSIBLE, while 82 takes 18, which is
// just the WAVEFORMATEX part. The size must be at least kDataFormatHeader, because the subtraction
// is unsigned.
DataFormat MakeDataFormat(const WAVEFORMATEXTENSIBLE& wave, ULONG size) {
    DataFormat f;
    f.Header()->FormatSize = size;
    f.Header()->MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    // The header says PCM even when the wave format is AC-3. The AC-3 case that is accepted below
    // therefore rests on the wave format's own SubFormat.
    f.Header()->SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    f.Header()->Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    std::memcpy(f.Wave(), &wave,
                size - kDataFormatHeader < sizeof(wave) ? size - kDataFormatHeader : sizeof(wave));
    return f;
}

// Builds one filter per kind of endpoint and compares its descriptor with the row, then walks the
// connections to see that the graph reaches the bridge pin.
TEST_F(WaveFilterTest, TablesFollowTheEndpoint) {
    struct Case {
        const char* what;
        bool capture;
        std::vector<WAVEFORMATEXTENSIBLE> formats;
        ULONG kind;
        // The non-PCM format on S/PDIF adds one pin, two nodes and three connections: 2, 7 and 8
        // become 3, 9 and 11. Without that format an S/PDIF endpoint has the same counts as
        // ordinary playback.
        ULONG pins, nodes, connections;
        const GUID* category;
    } const cases[] = {
        {"playback",
         false,
         {PcmFormat(2, 48000, 16), PcmFormat(2, 44100, 16)},
         kKindHeadphones,
         2,
         7,
         8,
         &KSCATEGORY_RENDER},
        {"S/PDIF with a non-PCM format",
         false,
         {PcmFormat(2, 48000, 16), Ac3()},
         kKindSpdif,
         3,
         9,
         11,
         &KSCATEGORY_RENDER},
        {"S/PDIF with PCM only",
         false,
         {PcmFormat(2, 48000, 16)},
         kKindSpdif,
         2,
         7,
         8,
         &KSCATEGORY_RENDER},
        {"recording",
         true,
         {PcmFormat(1, 48000, 16)},
         kKindMicrophone,
         2,
         1,
         2,
         &KSCATEGORY_CAPTURE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AddEndpoint(c.capture, c.formats, c.kind);
        ASSERT_EQ(MakeMiniport(0), STATUS_SUCCESS);
        PPCFILTER_DESCRIPTOR filter = nullptr;
        ASSERT_EQ(miniport_->GetDescription(&filter), STATUS_SUCCESS);
        EXPECT_EQ(filter->PinCount, c.pins);
        // PinSize and NodeSize are the strides with which the port driver steps through the
        // tables, so they must equal the size of the array elements.
        EXPECT_EQ(filter->PinSize, sizeof(PCPIN_DESCRIPTOR));
        EXPECT_EQ(filter->NodeCount, c.nodes);
        EXPECT_EQ(filter->NodeSize, sizeof(PCNODE_DESCRIPTOR));
        EXPECT_EQ(filter->ConnectionCount, c.connections);
        // This one is an ASSERT because the next checks index three categories.
        ASSERT_EQ(filter->CategoryCount, 3u);
        EXPECT_TRUE(IsEqualGUID(filter->Categories[0], KSCATEGORY_AUDIO));
        EXPECT_TRUE(IsEqualGUID(filter->Categories[1], *c.category));
        // Configuration clients find the wave filters under the enumeration interface.
        EXPECT_TRUE(IsEqualGUID(filter->Categories[2], GUID_EnumPrivateInterface));
        const KSPIN_DESCRIPTOR& stream = filter->Pins[kWavePinStream].KsPinDescriptor;
        // Data flow is seen from the filter: a playback stream enters it, and a recorded stream
        // leaves it.
        EXPECT_EQ(stream.DataFlow, c.capture ? KSPIN_DATAFLOW_OUT : KSPIN_DATAFLOW_IN);
        // Recording allows a single open stream, while playback allows several, up to
        // kWavePlaybackInstances.
        EXPECT_EQ(filter->Pins[kWavePinStream].MaxFilterInstanceCount,
                  c.capture ? 1u : kWavePlaybackInstances);
        const KSPIN_DESCRIPTOR& bridge = filter->Pins[kWavePinBridge].KsPinDescriptor;
        // The bridge stands for the fixed link to the topology filter. No client can open it,
        // hence no communication and no instances.
        EXPECT_EQ(bridge.Communication, KSPIN_COMMUNICATION_NONE);
        EXPECT_EQ(filter->Pins[kWavePinBridge].MaxFilterInstanceCount, 0u);
        EXPECT_TRUE(IsEqualGUID(bridge.DataRanges[0]->SubFormat, KSDATAFORMAT_SUBTYPE_ANALOG));
        // Every connection joins pins and nodes that exist, and the path reaches the bridge.
        bool bridged = false;
        for (ULONG i = 0; i < filter->ConnectionCount; ++i) {
            const PCCONNECTION_DESCRIPTOR& k = filter->Connections[i];
            // PCFILTER_NODE stands for the filter itself and is no index into the node table, so
            // it has to be allowed beside the range check.
            for (ULONG node : {k.FromNode, k.ToNode})
                EXPECT_TRUE(node == PCFILTER_NODE || node < filter->NodeCount) << i;
            // Only when the node is the filter does the pin number count filter pins. Otherwise it
            // is a pin of that node, which PinCount does not bound.
            if (k.FromNode == PCFILTER_NODE) {
                EXPECT_LT(k.FromNodePin, filter->PinCount);
            }
            // The bridge is the end of a playback path but the start of a recording path, so the
            // side of the connection to look at depends on the direction. One hit among all
            // connections is enough.
            bridged |= (c.capture ? k.FromNode : k.ToNode) == PCFILTER_NODE &&
                       (c.capture ? k.FromNodePin : k.ToNodePin) == kWavePinBridge;
        }
        EXPECT_TRUE(bridged);
        // Only the row with three pins has a pass-through pin, so the descriptor may be indexed
        // with kWavePinPassThrough only here.
        if (c.pins == 3) {
            const KSPIN_DESCRIPTOR& pass = filter->Pins[kWavePinPassThrough].KsPinDescriptor;
            ASSERT_EQ(pass.DataRangesCount, 1u);
            EXPECT_TRUE(
                IsEqualGUID(pass.DataRanges[0]->SubFormat, KSDATAFORMAT_SUBTYPE_IEC61937_AC3));
            // Index 7 is the first node beyond the seven that a PCM-only playback filter has.
            EXPECT_TRUE(IsEqualGUID(*filter->Nodes[7].Type, KSNODETYPE_SPDIF_INTERFACE));
            EXPECT_NE(miniport_->GetSecondServiceGroup(), nullptr);
        }
        EXPECT_NE(miniport_->GetServiceGroup(), nullptr);
        // Each row needs a fresh fixture, so that its endpoint is index 0 again and no earlier
        // miniport is left. The closing SetUp also gives the framework's own TearDown something to
        // take down after the last row.
        TearDown();
        SetUp();
    }
}

TEST_F(WaveFilterTest, FormatsOfOneSampleTypeMergeIntoOneRange) {
    // The non-PCM format comes first; the PCM range still leads.
    AddEndpoint(
        true,
        {Ac3(), PcmFormat(2, 48000, 16), PcmFormat(2, 44100, 24), PcmFormat(1, 96000, 24, 20)},
        kKindMicrophone);
    ASSERT_EQ(MakeMiniport(0), STATUS_SUCCESS);
    PPCFILTER_DESCRIPTOR filter = nullptr;
    ASSERT_EQ(miniport_->GetDescription(&filter), STATUS_SUCCESS);
    const KSPIN_DESCRIPTOR& capture = filter->Pins[kWavePinStream].KsPinDescriptor;
    // Three PCM formats give one range, and on this recording endpoint the AC-3 format adds none
    // of its own to the stream pin.
    ASSERT_EQ(capture.DataRangesCount, 1u);
    const KSDATARANGE_AUDIO& pcm = AudioRange(capture.DataRanges[0]);
    EXPECT_EQ(pcm.DataRange.FormatSize, sizeof(KSDATARANGE_AUDIO));
    EXPECT_TRUE(IsEqualGUID(pcm.DataRange.SubFormat, KSDATAFORMAT_SUBTYPE_PCM));
    EXPECT_TRUE(IsEqualGUID(pcm.DataRange.Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX));
    // Each limit is taken over all the PCM formats by itself: 44100 comes from the second, 96000
    // from the third. The range therefore spans combinations that no single format has, such as
    // two channels at 96 kHz.
    EXPECT_EQ(pcm.MinimumSampleFrequency, 44100u);
    EXPECT_EQ(pcm.MaximumSampleFrequency, 96000u);
    EXPECT_EQ(pcm.MinimumBitsPerSample, 16u);
    EXPECT_EQ(pcm.MaximumBitsPerSample, 24u);
    EXPECT_EQ(pcm.MaximumChannels, 2u);
}

TEST_F(WaveFilterTest, AnEndpointWithoutPcmGetsNoFilter) {
    AddEndpoint(false, {Ac3()}, kKindHeadphones);
    // The object outlives its failed initialisation, so miniport_ can still be asked for a
    // description and has to refuse with an error instead of handing out a table.
    EXPECT_EQ(MakeMiniport(0), STATUS_INSUFFICIENT_RESOURCES);
    PPCFILTER_DESCRIPTOR filter = nullptr;
    EXPECT_EQ(miniport_->GetDescription(&filter), STATUS_DEVICE_CONFIGURATION_ERROR);
    EXPECT_EQ(filter, nullptr);
}

TEST_F(WaveFilterTest, InitRefusesWhatItCannotUse) {
    AddEndpoint(false, {PcmFormat(2, 48000, 16)}, kKindHeadphones);
    BuildModel();
    // Creates the miniport directly, because the test needs an endpoint number (5) that the model
    // lacks and its own arguments for Init.
    ASSERT_EQ(CKernelLibWaveCyclic::Create(&miniportUnknown_, CLSID_PortWaveCyclic, nullptr,
                                           NonPagedPool, 5),
              STATUS_SUCCESS);
    PVOID face = nullptr;
    ASSERT_EQ(miniportUnknown_->QueryInterface(IID_IMiniportWaveCyclic, &face), STATUS_SUCCESS);
    auto* wave = static_cast<IMiniportWaveCyclic*>(face);
    // The port is the missing argument here. The null resource list is the same in both calls, so
    // it is not what tells them apart.
    EXPECT_EQ(wave->Init(static_cast<IAudioHal*>(model_), nullptr, nullptr),
              STATUS_INVALID_PARAMETER);
    // Endpoint 5 does not exist.
    EXPECT_EQ(wave->Init(static_cast<IAudioHal*>(model_), nullptr, port_),
              STATUS_INVALID_PARAMETER);
    PPCFILTER_DESCRIPTOR filter = nullptr;
    EXPECT_EQ(wave->GetDescription(&filter), STATUS_DEVICE_CONFIGURATION_ERROR);
    // Gives back the reference from QueryInterface. The object lives on through miniportUnknown_,
    // so the count below shows that the refused Init itself kept no reference to the port, not
    // that a destructor dropped one.
    wave->Release();
    EXPECT_EQ(port_->GetReferenceCount(), 1);
}

struct IntersectionCase {
    const char* what;
    bool capture;
    ULONG pin;
    KSDATARANGE_AUDIO client;
    // Rows that expect a failure stop at this member. The ones after it are then zero and are not
    // read.
    NTSTATUS status;
    USHORT channels;
    ULONG rate;
    // The container is the space a sample takes (wBitsPerSample), and valid is how many of its
    // bits carry sound (wValidBitsPerSample). A 32-bit container can hold 16 valid bits.
    USHORT container;
    USHORT valid;
    DWORD mask;
};

// Playback may be offered more than the endpoint lists: six channels at 96 kHz are proposed for a
// 2-channel, 48 kHz endpoint. Recording stays within its own format, so a client that stops at
// 16000 Hz or starts at 24 bits finds no match. The mask has one bit per channel: 3 for two, 0x3F
// for six, 4 for one.
TEST_F(WaveFilterTest, IntersectionsProposeWhatTheEndpointCanTake) {
    const IntersectionCase cases[] = {
        {"stereo 16-bit at 48 kHz", false, 0, ClientRange(2, 8, 16, 8000, 48000), STATUS_SUCCESS, 2,
         48000, 16, 16, 3},
        {"mono playback is raised to stereo", false, 0, ClientRange(1, 8, 16, 8000, 48000),
         STATUS_SUCCESS, 2, 48000, 16, 16, 3},
        {"more than 16 bits take a 32-bit container", false, 0, ClientRange(6, 16, 24, 8000, 96000),
         STATUS_SUCCESS, 6, 96000, 32, 16, 0x3F},
        {"mono recording stays mono", true, 0, ClientRange(1, 16, 16, 48000, 48000), STATUS_SUCCESS,
         1, 48000, 16, 16, 4},
        {"rates that do not meet", true, 0, ClientRange(1, 16, 16, 8000, 16000), STATUS_NO_MATCH},
        {"bits that do not meet", true, 0, ClientRange(1, 24, 32, 48000, 48000), STATUS_NO_MATCH},
        {"a DirectSound specifier", false, 0,
         ClientRange(2, 8, 16, 8000, 48000, KSDATAFORMAT_SPECIFIER_DSOUND), STATUS_NOT_SUPPORTED},
        {"a sample type the endpoint lacks", false, 0,
         ClientRange(2, 8, 16, 8000, 48000, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX,
                     KSDATAFORMAT_SUBTYPE_IEEE_FLOAT),
         STATUS_NO_MATCH},
    };
    for (const IntersectionCase& c : cases) {
        SCOPED_TRACE(c.what);
        AddEndpoint(c.capture, {PcmFormat(c.capture ? 1 : 2, 48000, 16)},
                    c.capture ? kKindMicrophone : kKindSpeaker);
        ASSERT_EQ(MakeMiniport(0), STATUS_SUCCESS);
        PPCFILTER_DESCRIPTOR filter = nullptr;
        ASSERT_EQ(miniport_->GetDescription(&filter), STATUS_SUCCESS);
        PKSDATARANGE ours = filter->Pins[c.pin].KsPinDescriptor.DataRanges[0];
        // The rows are const but the call takes a pointer to a modifiable range, so it works on a
        // copy.
        KSDATARANGE_AUDIO client = c.client;
        UCHAR result[kProposedFormatSize] = {};
        ULONG length = 0;
        EXPECT_EQ(miniport_->DataRangeIntersection(c.pin, &client.DataRange, ours, sizeof(result),
                                                   result, &length),
                  c.status);
        if (c.status == STATUS_SUCCESS) {
            EXPECT_EQ(length, kProposedFormatSize);
            const auto* header = reinterpret_cast<const KSDATAFORMAT*>(result);
            const auto* wave =
                reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(result + kDataFormatHeader);
            EXPECT_EQ(header->FormatSize, kProposedFormatSize);
            EXPECT_EQ(wave->Format.wFormatTag, WAVE_FORMAT_EXTENSIBLE);
            EXPECT_EQ(wave->Format.nChannels, c.channels);
            EXPECT_EQ(wave->Format.nSamplesPerSec, c.rate);
            EXPECT_EQ(wave->Format.wBitsPerSample, c.container);
            EXPECT_EQ(wave->Samples.wValidBitsPerSample, c.valid);
            EXPECT_EQ(wave->dwChannelMask, c.mask);
            // A frame holds one container per channel, so the six-channel row gives 6 * 32 / 8 =
            // 24 bytes a frame and 96000 * 24 = 2304000 bytes a second. The valid bits play no
            // part.
            EXPECT_EQ(wave->Format.nBlockAlign, c.channels * c.container / 8);
            EXPECT_EQ(wave->Format.nAvgBytesPerSec, c.rate * wave->Format.nBlockAlign);
            EXPECT_EQ(header->SampleSize, wave->Format.nBlockAlign);
            EXPECT_TRUE(IsEqualGUID(wave->SubFormat, KSDATAFORMAT_SUBTYPE_PCM));
        }
        TearDown();
        SetUp();
    }
}

TEST_F(WaveFilterTest, IntersectionBuffersAndBrokenRanges) {
    AddEndpoint(true, {PcmFormat(2, 48000, 16), PcmFormat(2, 44100, 16)}, kKindMicrophone);
    ASSERT_EQ(MakeMiniport(0), STATUS_SUCCESS);
    PPCFILTER_DESCRIPTOR filter = nullptr;
    ASSERT_EQ(miniport_->GetDescription(&filter), STATUS_SUCCESS);
    PKSDATARANGE ours = filter->Pins[kWavePinStream].KsPinDescriptor.DataRanges[0];
    KSDATARANGE_AUDIO client = ClientRange(2, 16, 16, 8000, 48000);
    UCHAR result[kProposedFormatSize] = {};
    ULONG length = 0;
    // A length query, then a buffer one byte short.
    EXPECT_EQ(miniport_->DataRangeIntersection(0, &client.DataRange, ours, 0, nullptr, &length),
              STATUS_BUFFER_OVERFLOW);
    // The length query reports the size to allocate, although nothing is written and the status is
    // not a success.
    EXPECT_EQ(length, kProposedFormatSize);
    EXPECT_EQ(miniport_->DataRangeIntersection(0, &client.DataRange, ours, kProposedFormatSize - 1,
                                               result, &length),
              STATUS_BUFFER_TOO_SMALL);
    // A client range too short to hold its limits.
    client.DataRange.FormatSize = sizeof(KSDATARANGE);
    EXPECT_EQ(miniport_->DataRangeIntersection(0, &client.DataRange, ours, sizeof(result), result,
                                               &length),
              STATUS_INVALID_PARAMETER);
    // Not audio at all.
    client = ClientRange(2, 16, 16, 8000, 48000);
    // Rebuilding the client range has restored the FormatSize shortened above, so the major format
    // is the only thing wrong. Any GUID other than the audio type would do.
    client.DataRange.MajorFormat = KSDATAFORMAT_SUBTYPE_ANALOG;
    EXPECT_EQ(miniport_->DataRangeIntersection(0, &client.DataRange, ours, sizeof(result), result,
                                               &length),
              STATUS_NO_MATCH);
    // Without a specifier the endpoint's own format of the range's limits is proposed.
    client = ClientRange(2, 16, 16, 8000, 48000, KSDATAFORMAT_SPECIFIER_NONE);
    ASSERT_EQ(miniport_->DataRangeIntersection(0, &client.DataRange, ours, sizeof(result), result,
                                               &length),
              STATUS_SUCCESS);
    EXPECT_EQ(length, kProposedFormatSize);
    WAVEFORMATEXTENSIBLE proposed{};
    std::memcpy(&proposed, result + kDataFormatHeader, sizeof(proposed));
    const WAVEFORMATEXTENSIBLE expected = PcmFormat(2, 48000, 16);
    // A byte comparison also covers the channel mask, the valid bits and the SubFormat, so the
    // proposal has to equal the endpoint's 48 kHz format in full. The 44.1 kHz format fits the
    // client's range too, but the upper rate is chosen.
    EXPECT_EQ(std::memcmp(&proposed, &expected, sizeof(expected)), 0);
}

// The pass-through pin answers with the endpoint's AC-3 format itself, in either of two layouts.
// The DirectSound specifier, refused on the PCM pin, is accepted here. PCM finds no match, nor
// does a client limited to one channel, since the stream needs two.
TEST_F(WaveFilterTest, ThePassThroughPinProposesTheEndpointsOwnStream) {
    AddEndpoint(false, {PcmFormat(2, 48000, 16), Ac3()}, kKindSpdif);
    ASSERT_EQ(MakeMiniport(0), STATUS_SUCCESS);
    PPCFILTER_DESCRIPTOR filter = nullptr;
    ASSERT_EQ(miniport_->GetDescription(&filter), STATUS_SUCCESS);
    PKSDATARANGE ours = filter->Pins[kWavePinPassThrough].KsPinDescriptor.DataRanges[0];
    struct Case {
        const GUID* specifier;
        const GUID* subFormat;
        ULONG channels;
        NTSTATUS status;
        // Compared only in rows that succeed; in the others the value has no effect.
        ULONG length;
    } const cases[] = {
        {&KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, &KSDATAFORMAT_SUBTYPE_IEC61937_AC3, 2,
         STATUS_SUCCESS, kProposedFormatSize},
        {&KSDATAFORMAT_SPECIFIER_DSOUND, &KSDATAFORMAT_SUBTYPE_IEC61937_AC3, 2, STATUS_SUCCESS,
         kProposedDsoundFormatSize},
        {&KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, &KSDATAFORMAT_SUBTYPE_PCM, 2, STATUS_NO_MATCH, 0},
        {&KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, &KSDATAFORMAT_SUBTYPE_IEC61937_AC3, 1,
         STATUS_NO_MATCH, kProposedFormatSize},
    };
    for (const Case& c : cases) {
        KSDATARANGE_AUDIO client =
            ClientRange(c.channels, 16, 16, 32000, 48000, *c.specifier, *c.subFormat);
        // Sized for the DirectSound layout, the larger of the two because a buffer description
        // stands ahead of its wave format.
        UCHAR result[kProposedDsoundFormatSize] = {};
        ULONG length = 0;
        EXPECT_EQ(miniport_->DataRangeIntersection(kWavePinPassThrough, &client.DataRange, ours,
                                                   sizeof(result), result, &length),
                  c.status);
        if (c.status != STATUS_SUCCESS)
            continue;
        EXPECT_EQ(length, c.length);
        const auto* header = reinterpret_cast<const KSDATAFORMAT*>(result);
        EXPECT_EQ(header->FormatSize, c.length);
        EXPECT_TRUE(IsEqualGUID(header->SubFormat, KSDATAFORMAT_SUBTYPE_IEC61937_AC3));
        // The returned size tells which layout was written, and with it where the wave format
        // starts.
        const auto* wave = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(
            result + (c.length == kProposedFormatSize ? kDataFormatHeader : kDataFormatDsound));
        EXPECT_EQ(wave->Format.nChannels, 2u);
        EXPECT_EQ(wave->Format.nSamplesPerSec, 48000u);
        // AC-3 travels as 16-bit stereo frames: 2 * 16 / 8 = 4 bytes.
        EXPECT_EQ(wave->Format.nBlockAlign, 4u);
        // The proposal is a format the endpoint lists, so the pin's own check will take it.
        WAVEFORMATEXTENSIBLE copy{};
        std::memcpy(&copy, wave, sizeof(copy));
        IStreamEngine* endpoint = endpoints_[0];
        EXPECT_EQ(endpoint->FindFormat(&copy.Format), STATUS_SUCCESS);
    }
}

// Offers each format first to ValidateFormat and then to NewStream, and expects a refusal to come
// out of both with the same status. A playback endpoint takes PCM it does not list, while a
// recording endpoint takes only what it has.
TEST_F(WaveFilterTest, PinFormatsAreCheckedBeforeAnyStreamSeesThem) {
    AddEndpoint(false, {PcmFormat(2, 48000, 16), Ac3()}, kKindSpdif);
    AddEndpoint(true, {PcmFormat(1, 48000, 16)}, kKindMicrophone);
    BuildModel();
    WAVEFORMATEXTENSIBLE overlong = PcmFormat(2, 48000, 16);
    // The extra bytes would end at 64 + 18 + 200 = 282, far beyond the 104 bytes of the data
    // format.
    overlong.Format.cbSize = 200;
    WAVEFORMATEXTENSIBLE sixtyFour = PcmFormat(6, 96000, 24);
    WAVEFORMATEXTENSIBLE nine = PcmFormat(8, 48000, 16);
    // The channel count is raised after the format is built, so the other fields keep their
    // eight-channel values.
    nine.Format.nChannels = 9;
    WAVEFORMATEXTENSIBLE badBlock = PcmFormat(2, 48000, 16);
    // Two channels of 16 bits need a block of 4 bytes.
    badBlock.Format.nBlockAlign = 0;
    WAVEFORMATEXTENSIBLE slow = PcmFormat(2, 50, 16);
    WAVEFORMATEXTENSIBLE dts = Ac3();
    // Differs from the endpoint's AC-3 format in the SubFormat alone, so the missing match rests
    // on that GUID.
    dts.SubFormat = KSDATAFORMAT_SUBTYPE_IEC61937_WMA_PRO;
    WAVEFORMATEXTENSIBLE plainMono = PcmFormat(1, 48000, 16);
    // A plain PCM format is complete in 64 + 18 = 82 bytes. An extensible format cut to the same
    // 82 bytes is refused, because its tag promises fields that are no longer there.
    plainMono.Format.wFormatTag = WAVE_FORMAT_PCM;
    plainMono.Format.cbSize = 0;
    struct Case {
        const char* what;
        ULONG endpoint;
        WAVEFORMATEXTENSIBLE wave;
        ULONG size;
        NTSTATUS status;
    } const cases[] = {
        {"6 channels of 24 bits at 96 kHz: the engine converts", 0, sixtyFour, 104, STATUS_SUCCESS},
        {"9 channels", 0, nine, 104, STATUS_INVALID_PARAMETER},
        {"50 Hz", 0, slow, 104, STATUS_INVALID_PARAMETER},
        {"a block that does not hold a frame", 0, badBlock, 104, STATUS_INVALID_PARAMETER},
        {"a 100-byte data format", 0, PcmFormat(2, 48000, 16), 100, STATUS_INVALID_PARAMETER},
        {"extra bytes past the data format", 0, overlong, 104, STATUS_INVALID_PARAMETER},
        {"an extensible format cut to 82 bytes", 0, PcmFormat(2, 48000, 16), 82,
         STATUS_INVALID_PARAMETER},
        {"the endpoint's own non-PCM format", 0, Ac3(), 104, STATUS_SUCCESS},
        {"a non-PCM format the endpoint lacks", 0, dts, 104, STATUS_NO_MATCH},
        {"the recording endpoint's format", 1, PcmFormat(1, 48000, 16), 104, STATUS_SUCCESS},
        {"the recording endpoint's format, plain", 1, plainMono, 82, STATUS_SUCCESS},
        {"a format the recording endpoint lacks", 1, PcmFormat(2, 48000, 16), 104,
         STATUS_INVALID_PARAMETER},
    };
    for (ULONG endpoint : {0u, 1u}) {
        ASSERT_EQ(MakeMiniport(endpoint), STATUS_SUCCESS);
        for (const Case& c : cases) {
            if (c.endpoint != endpoint)
                continue;
            DataFormat format = MakeDataFormat(c.wave, c.size);
            PWAVEFORMATEX wave = nullptr;
            EXPECT_EQ(miniport_->ValidateFormat(format.Header(), &wave), c.status) << c.what;
            // A stream is never made from a refused format; the recording endpoint makes its
            // capture stream from an accepted one.
            PMINIPORTWAVECYCLICSTREAM stream = nullptr;
            PDMACHANNEL dma = nullptr;
            PSERVICEGROUP group = nullptr;
            // The endpoint number doubles as the capture flag, because endpoint 0 plays and
            // endpoint 1 records. Changing the order of the AddEndpoint calls would break this.
            const NTSTATUS made =
                miniport_->NewStream(&stream, nullptr, NonPagedPool, 0, BOOLEAN(endpoint),
                                     format.Header(), &dma, &group);
            // For endpoint 0 no stream is expected even from an accepted format, and the status of
            // that failure is not compared. Only the recording endpoint gets as far as a stream
            // here.
            EXPECT_EQ(NT_SUCCESS(made), endpoint == 1 && c.status == STATUS_SUCCESS) << c.what;
            if (NT_SUCCESS(made)) {
                ASSERT_NE(stream, nullptr);
                // A successful NewStream may leave the service group null. The caller owns a
                // reference to each object it does receive and must release it before the open
                // streams are counted.
                if (group)
                    group->Release();
                dma->Release();
                stream->Release();
            }
            // Holds on both paths: a refused format leaves nothing counted, and a released stream
            // is taken off the count.
            EXPECT_EQ(miniport_->GetOpenStreamCount(), 0);
            if (c.status != STATUS_SUCCESS) {
                EXPECT_EQ(made, c.status) << c.what;
                EXPECT_EQ(stream, nullptr);
            }
        }
        miniportUnknown_->Release();
        // Cleared so that the pointer does not keep naming a released object when the next
        // endpoint's miniport is made or the fixture is taken down.
        miniportUnknown_ = nullptr;
    }
}

// The fallback keeps as much of the stored choice as it can. A stored 96 kHz, 32-bit format
// becomes the first listed one at that rate, 96 kHz with 16 bits. A stored 32 kHz matches no rate
// and ends at the first format of the list, as does an empty store.
TEST_F(WaveFilterTest, TheStoredOutputFormatFallsBackToWhatTheEndpointHas) {
    const std::vector<WAVEFORMATEXTENSIBLE> formats = {
        PcmFormat(2, 48000, 16), PcmFormat(2, 96000, 16), PcmFormat(2, 96000, 24)};
    struct Case {
        const char* what;
        bool stored;
        WAVEFORMATEXTENSIBLE format;
        ULONG rate;
        USHORT bits;
    } const cases[] = {
        {"nothing stored: the default 44.1 kHz is not offered", false, {}, 48000, 16},
        {"an offered format", true, PcmFormat(2, 96000, 24), 96000, 24},
        {"another width at an offered rate", true, PcmFormat(2, 96000, 32), 96000, 16},
        {"a rate not offered", true, PcmFormat(2, 32000, 16), 48000, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AddEndpoint(false, formats, kKindSpeaker);
        // Settings are kept per instance, with the endpoint's kind above the low eight bits and
        // its index in them. The same number has to come back from GetInstance, or the stored
        // values would belong to another endpoint.
        const ULONG instance = (kKindSpeaker << 8) + 0;
        if (c.stored)
            StoreSetting(u"CurrentFormat", instance, &c.format, sizeof(c.format));
        const UCHAR environment[3] = {1, 1, 0};
        // Both settings are in place before the miniport is made, so that it can read them as it
        // starts.
        StoreSetting(u"Environment", instance, environment, sizeof(environment));
        ASSERT_EQ(MakeMiniport(0), STATUS_SUCCESS);
        EXPECT_EQ(miniport_->GetInstance(), instance);
        EXPECT_EQ(miniport_->GetCurrentFormat().Format.nSamplesPerSec, c.rate);
        EXPECT_EQ(miniport_->GetCurrentFormat().Format.wBitsPerSample, c.bits);
        EXPECT_EQ(miniport_->GetEnvironment()[1], 1);
        TearDown();
        SetUp();
    }
}

// 48 characters: with "Wave" two more than a subdevice name holds.
constexpr char16_t kLongName[] = u"Speakers of the second kind in the living room 1";
// Guards the arithmetic of the name test: 48 characters without the terminator plus 4 for "Wave"
// make 52, against a limit of 50.
static_assert(sizeof(kLongName) / sizeof(char16_t) - 1 == 48);

TEST_F(WaveFilterTest, NameConnectionPinAndPowerState) {
    AddEndpoint(false, {PcmFormat(2, 48000, 16)}, kKindHeadphones, u"Headphones");
    AddEndpoint(false, {PcmFormat(2, 48000, 16)}, kKindSpeaker, kLongName);
    for (ULONG index : {0u, 1u}) {
        ASSERT_EQ(MakeMiniport(index), STATUS_SUCCESS);
        PWSTR name = nullptr;
        ASSERT_EQ(miniport_->GetSubdeviceName(&name), STATUS_SUCCESS);
        const std::u16string text(name);
        if (index == 0) {
            EXPECT_EQ(text, u"HeadphonesWave");
        } else {
            // Fifty characters of "<name>Wave": the end of the suffix is cut off.
            EXPECT_EQ(text.size(), 50u);
            // Compares only the first 46 characters, which come from the endpoint's name whichever
            // way the last four are filled.
            EXPECT_EQ(text.substr(0, 46), std::u16string(kLongName).substr(0, 46));
        }
        EXPECT_EQ(miniport_->GetSubdeviceName(nullptr), STATUS_INVALID_PARAMETER);
        // An arbitrary start value, so that a call that succeeds without writing the pin is
        // noticed.
        ULONG pin = 77;
        EXPECT_EQ(miniport_->GetConnectionPin(0, &pin), STATUS_SUCCESS);
        EXPECT_EQ(pin, kStreamingTerminal);
        EXPECT_EQ(miniport_->GetPowerState(), ULONG(PowerDeviceD0));
        // The order matters. The unknown state 7 arrives while the device is in D3 and must leave
        // it there, and the D0 after it shows that valid notifications still take effect.
        for (auto [state, expected] : {std::pair{PowerDeviceD3, PowerDeviceD3},
                                       std::pair{DEVICE_POWER_STATE(7), PowerDeviceD3},
                                       std::pair{PowerDeviceD0, PowerDeviceD0}}) {
            POWER_STATE power{};
            power.DeviceState = state;
            miniport_->PowerChangeNotify(power);
            EXPECT_EQ(miniport_->GetPowerState(), ULONG(expected));
        }
        miniportUnknown_->Release();
        miniportUnknown_ = nullptr;
    }
}

// Needs no fixture, since neither function depends on an initialised miniport. The first flag
// swaps the two entries 4 and 5 with each other; the second exchanges the pairs 6, 7 and 2, 3 as
// wholes. The last row shows that the two act independently.
TEST(WaveMiniportOutput, ChannelMapsAndSpeakerConfigurations) {
    struct MapCase {
        UCHAR swapSides;
        UCHAR swapRears;
        ULONG map[8];
    } const maps[] = {
        {0, 0, {0, 1, 4, 5, 6, 7, 2, 3}},
        {1, 0, {0, 1, 5, 4, 6, 7, 2, 3}},
        {0, 1, {0, 1, 4, 5, 2, 3, 6, 7}},
        {1, 1, {0, 1, 5, 4, 2, 3, 6, 7}},
    };
    for (const MapCase& c : maps) {
        // Derives from the miniport to reach its environment bytes, and sets the two swap flags
        // without Init or stored settings.
        struct Probe : CKernelLibWaveCyclic {
            Probe(UCHAR a, UCHAR b) : CKernelLibWaveCyclic(nullptr, 0) {
                m_Environment[1] = a;
                m_Environment[2] = b;
            }
        } probe(c.swapSides, c.swapRears);
        ULONG map[8] = {};
        probe.BuildChannelMap(map);
        // Vectors are compared by content, whereas two plain arrays would be compared by address.
        EXPECT_EQ(std::vector<ULONG>(map, map + 8), std::vector<ULONG>(c.map, c.map + 8))
            << int(c.swapSides) << int(c.swapRears);
    }
    // Five channels have no code of their own and get the same one as mono and stereo.
    const std::pair<USHORT, ULONG> configs[] = {{1, 4}, {2, 4}, {4, 3}, {6, 6}, {8, 7}, {5, 4}};
    for (auto [channels, code] : configs) {
        WAVEFORMATEX f{};
        // Only the channel count is filled in, so the code cannot depend on the rate or the sample
        // width.
        f.nChannels = channels;
        EXPECT_EQ(CKernelLibWaveCyclic::ChannelCountToSpeakerConfig(f), code) << channels;
    }
}

}  // namespace
}  // namespace wtest
