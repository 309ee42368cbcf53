// The stream engine: its lists (formats, elements, processing objects), the endpoint kind it
// derives from its elements, format matching, names, and the software processing of stream
// buffers with its figures (conversion fidelity, mute, gain, chunking).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "driver/adapter/testing/usb_stream_double.h"
#include "driver/device/endpoint_kinds.h"
#include "driver/device/nodes/pin_node.h"
#include "driver/device/nodes/processing_node.h"
#include "driver/device/nodes/software_mute_node.h"
#include "driver/device/nodes/unit_level_node.h"
#include "driver/device/testing/feature_control_doubles.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/pool.h"

#if defined(__x86_64__)
#include <xmmintrin.h>
#endif

namespace {

constexpr ULONG kTag = 0x74736554;  // "Test"

// A processing object that records the chunks it is given and applies a gain to PCM.
class CTestDoubleProcessing : public ISoftwareProcessing, public CTopologyElement {
public:
    // With the default gain of 1 the object only records, and the samples pass through it
    // unchanged.
    explicit CTestDoubleProcessing(ULONG id, float gain = 1.0f)
        : CTopologyElement(id, kNodeVolume), gain_(gain) {}
    DECLARE_STD_UNKNOWN()
    NTSTATUS Reserved1() override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS Reserved2() override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS Process(const WAVEFORMATEXTENSIBLE* format, PVOID data, ULONG frames) override {
        // The chunk is recorded before the status is chosen, so a failing object still shows the
        // chunk it failed on.
        chunks.push_back(frames);
        if (gain_ != 1.0f)
            ScaleChunk(format, data, frames, gain_);
        return fail ? STATUS_DEVICE_NOT_CONNECTED : STATUS_SUCCESS;
    }
    NTSTATUS Reset() override { return STATUS_SUCCESS; }
    std::vector<ULONG> chunks;
    bool fail = false;

private:
    float gain_;
};
// The engine puts an element on its processing list only if it offers this interface. The explicit
// cast matters because the class has several bases, and the caller needs the address of the right
// one.
NTSTATUS CTestDoubleProcessing::NonDelegatingQueryInterface(REFIID id, PVOID* out) {
    if (out && IsEqualGUID(id, IID_ISoftwareProcessing)) {
        *out = static_cast<ISoftwareProcessing*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    return CTopologyElement::NonDelegatingQueryInterface(id, out);
}

class StreamEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        pool_ = plat::TakePoolSnapshot();
        stream_ = new (NonPagedPool, kTag) CTestDoubleUsbStream();
        // This reference is the fixture's own. Tests that replace the stream release it first, and
        // TearDown releases whichever stream is current.
        stream_->AddRef();
    }
    void TearDown() override {
        stream_->Release();
        // The stream goes first because it holds the elements, which would otherwise be reported
        // as leaks.
        EXPECT_EQ(plat::PoolLeakReport(pool_), "");
        plat::ResetKernel();
    }
    // Adds an element the engine then holds alone.
    template <class T>
    T* Add(T* element) {
        // The reference held during the call keeps the element alive if the engine declines it.
        // For an id already present the Release below frees the element, so the returned pointer
        // must not be used then.
        element->AddRef();
        EXPECT_EQ(stream_->AddElement(element), STATUS_SUCCESS);
        element->Release();
        return element;
    }
    // A pin with one kind and no jacks. InitInput serves output terminals too, since these tests
    // only need the type and the kind.
    CPinNode* Pin(ULONG id, ULONG type, ULONG kind) {
        auto* pin = new (NonPagedPool, kTag) CPinNode(id, type);
        pin->InitInput(1, &kind, 0, nullptr, nullptr);
        return Add(pin);
    }

    CTestDoubleUsbStream* stream_ = nullptr;
    plat::PoolSnapshot pool_;
};

TEST_F(StreamEngineTest, TheEndpointKindComesFromTheTerminalsOnThePath) {
    struct Case {
        const char* what;
        ULONG capture;
        std::vector<std::pair<ULONG, ULONG>> terminals;  // type, kind
        bool choice;  // a terminal-type choice (offering speaker and S/PDIF) comes first
        ULONG kind;
    };
    // Capture counts physical inputs, and a Stream terminal is not one: none gives Stream, one
    // gives its own kind, two give Recording. Render takes the last output terminal unless there
    // is a type choice.
    const Case kCases[] = {
        {"capture with no physical input",
         1,
         {{kNodeInputTerminal, kKindStream}},
         false,
         kKindStream},
        {"capture with one microphone",
         1,
         {{kNodeInputTerminal, kKindStream}, {kNodeInputTerminal, kKindMicrophone}},
         false,
         kKindMicrophone},
        {"capture with two inputs",
         1,
         {{kNodeInputTerminal, kKindMicrophone}, {kNodeInputTerminal, kKindLine}},
         false,
         kKindRecording},
        {"render: the last output terminal",
         0,
         {{kNodeOutputTerminal, kKindSpeaker}, {kNodeOutputTerminal, kKindHeadphones}},
         false,
         kKindHeadphones},
        {"render: the type choice wins",
         0,
         {{kNodeOutputTerminal, kKindHeadphones}},
         true,
         kKindSpeaker},
        {"render with nothing", 0, {}, false, kKindStream},
    };
    for (const Case& c : kCases) {
        // Each case needs an engine without elements, so the fixture's stream is replaced.
        stream_->Release();
        stream_ = new (NonPagedPool, kTag) CTestDoubleUsbStream();
        stream_->AddRef();
        // Before Init the result is a failure status in the place of a kind, so a caller has to be
        // ready for values that are no kind.
        EXPECT_EQ(stream_->GetEndpointKind(), ULONG(STATUS_UNSUCCESSFUL));
        ASSERT_EQ(stream_->Init(c.capture), STATUS_SUCCESS);
        ULONG id = 1;
        if (c.choice) {
            // The choice takes id 1 and moves the terminals up by one; a shared id would make the
            // engine skip the later element.
            auto* choice = new (NonPagedPool, kTag) CProcessingNode(id++);
            const ULONG kinds[] = {kKindSpeaker, kKindSpdif};
            // Speaker is the first kind offered and so the current one, which lets it win over the
            // headphone terminal.
            choice->Init(0, 2, kinds);
            Add(choice);
        }
        for (auto [type, kind] : c.terminals)
            Pin(id++, type, kind);
        EXPECT_EQ(stream_->GetEndpointKind(), c.kind) << c.what;
    }
}

TEST_F(StreamEngineTest, ElementsAreKeptOncePerIdAndProcessingObjectsJoinTheirList) {
    ASSERT_EQ(stream_->Init(0), STATUS_SUCCESS);
    Pin(1, kNodeOutputTerminal, kKindSpeaker);
    Pin(1, kNodeOutputTerminal, kKindHeadphones);  // same id: already there
    Add(new (NonPagedPool, kTag) CTestDoubleProcessing(2));
    EXPECT_EQ(stream_->AddElement(nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(stream_->GetElementCount(), 2u);
    // Pins do not offer the processing interface, so only the double is counted.
    EXPECT_EQ(stream_->ProcessingCount(), 1u);
    ITopologyElement* element = nullptr;
    // The pointer is borrowed: the test does not release it, and it stays valid as long as the
    // stream holds the element.
    ASSERT_EQ(stream_->FindElementById(1, &element), STATUS_SUCCESS);
    ULONG kind = 0;
    // The downcast goes through the common element class and is valid only because id 1 is known
    // to be a pin.
    static_cast<CPinNode*>(static_cast<CTopologyElement*>(element))->GetEndpointKind(&kind);
    // The first element with an id stays; the headphone pin added later under the same id was
    // dropped.
    EXPECT_EQ(kind, ULONG(kKindSpeaker));
    // Valid indexes are 0 and 1 here. Index 2 equals the count and also clears the output, which
    // still held the pin.
    EXPECT_EQ(stream_->GetElement(2, &element), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(element, nullptr);
}

TEST_F(StreamEngineTest, NamesHoldFiftyCharacters) {
    ASSERT_EQ(stream_->Init(0), STATUS_SUCCESS);
    WCHAR name[kEndpointNameBuffer] = {};
    // Fifty characters are the longest name, so the buffer has to hold 51 with the terminator. The
    // 51-character name is refused and the earlier name stays.
    const std::u16string fifty(50, u'x');
    EXPECT_EQ(stream_->SetName(u"SPKOut00"), STATUS_SUCCESS);
    EXPECT_EQ(stream_->SetName((fifty + u"y").c_str()), STATUS_INVALID_PARAMETER);
    ASSERT_EQ(stream_->GetName(name), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(name), u"SPKOut00");
    EXPECT_EQ(stream_->SetName(fifty.c_str()), STATUS_SUCCESS);
    stream_->GetName(name);
    EXPECT_EQ(std::u16string(name), fifty);
    EXPECT_EQ(stream_->GetName(nullptr), STATUS_INVALID_PARAMETER);
}

TEST_F(StreamEngineTest, FormatsAreFoundAsTheEndpointListsThem) {
    EXPECT_EQ(stream_->FindFormat(nullptr), STATUS_NO_MATCH);
    ASSERT_EQ(stream_->Init(0), STATUS_SUCCESS);
    ASSERT_EQ(stream_->AddFormat(PcmFormat(2, 48000, 16, 0x3)), STATUS_SUCCESS);
    ASSERT_EQ(stream_->AddFormat(PcmFormat(2, 44100, 16, 0x3)), STATUS_SUCCESS);
    ASSERT_EQ(stream_->AddFormat(PcmFormat(6, 48000, 24, 0x3F)), STATUS_SUCCESS);

    // A plain request gets the entry's layout.
    WAVEFORMATEX plain{};
    plain.wFormatTag = WAVE_FORMAT_PCM;
    plain.nChannels = 2;
    plain.nSamplesPerSec = 48000;
    plain.wBitsPerSample = 16;
    // A value with no meaning in a plain request; the match resets it to 0.
    plain.cbSize = 7;
    ASSERT_EQ(stream_->FindFormat(&plain), STATUS_SUCCESS);
    // The layout is filled in from the entry: 2 channels of 2 bytes make 4 bytes a frame, and
    // 48000 frames make 192000 bytes a second.
    EXPECT_EQ(plain.nBlockAlign, 4);
    EXPECT_EQ(plain.nAvgBytesPerSec, 192000u);
    EXPECT_EQ(plain.wFormatTag, WAVE_FORMAT_PCM);
    EXPECT_EQ(plain.cbSize, 0);
    // The entries have 48000 and 44100 Hz, and no nearby rate is offered for 32000.
    plain.nSamplesPerSec = 32000;
    EXPECT_EQ(stream_->FindFormat(&plain), STATUS_NO_MATCH);

    // An extensible one must equal an entry.
    WAVEFORMATEXTENSIBLE wanted = PcmFormat(6, 48000, 24, 0x3F);
    EXPECT_EQ(stream_->FindFormat(&wanted.Format), STATUS_SUCCESS);
    // The channel count is still 6, but the speaker positions differ, and that is enough to fail.
    wanted.dwChannelMask = 0x33;
    EXPECT_EQ(stream_->FindFormat(&wanted.Format), STATUS_NO_MATCH);
    // One that claims more bytes than an entry has is no entry.
    struct {
        WAVEFORMATEXTENSIBLE format;
        UCHAR more[8];
    } longer{PcmFormat(6, 48000, 24, 0x3F), {}};
    // The extensible structure has 22 bytes after the basic header; 30 claims the 8 bytes of
    // `more` as well, which are there so that the claim stays within real memory.
    longer.format.Format.cbSize = 30;
    EXPECT_EQ(stream_->FindFormat(&longer.format.Format), STATUS_NO_MATCH);
}

TEST_F(StreamEngineTest, HeadphoneEndpointsOfferTheirSecondFormatList) {
    ASSERT_EQ(stream_->Init(0), STATUS_SUCCESS);
    stream_->AddFormat(PcmFormat(2, 48000, 16, 0x3));
    stream_->AddFormat(PcmFormat(6, 48000, 16, 0x3F));
    EXPECT_EQ(stream_->GetFormatCount(), 2u);  // no terminal yet: kind Stream
    Pin(1, kNodeOutputTerminal, kKindHeadphones);
    // Once a headphone terminal is present, only the stereo entry is offered, so format indexes
    // found before the terminal was added no longer hold.
    EXPECT_EQ(stream_->GetFormatCount(), 1u);
    WAVEFORMATEXTENSIBLE format{};
    ASSERT_EQ(stream_->GetFormat(0, &format), STATUS_SUCCESS);
    EXPECT_EQ(format.Format.nChannels, 2);
    EXPECT_EQ(stream_->GetFormat(1, &format), STATUS_INVALID_PARAMETER);
}

TEST_F(StreamEngineTest, EveryFailedAllocationOfInitLeavesNothing) {
    // Fails the first allocation of Init, then the second, and so on, until a round succeeds
    // because Init makes fewer than `nth` allocations.
    for (ULONG nth = 1;; ++nth) {
        auto* stream = new (NonPagedPool, kTag) CTestDoubleUsbStream();
        stream->AddRef();
        plat::ScopedPoolFailures failures;
        // Armed after the stream itself was allocated, so that only allocations made by Init are
        // counted.
        plat::FailNthPoolAllocation(plat::kAnyPoolTag, nth);
        const NTSTATUS status = stream->Init(1);
        plat::ClearPoolFailures();
        // Also releases a stream whose Init failed halfway; whatever that leaves behind shows in
        // the leak report of TearDown.
        stream->Release();
        if (NT_SUCCESS(status))
            break;
        EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
        // Bounds the loop in case Init keeps failing for some other reason.
        ASSERT_LT(nth, 20u);
    }
}

// ---------------------------------------------------------------------------------------------
// Processing.

class ProcessBufferTest : public StreamEngineTest {
protected:
    // The order is Start, then the elements, then Finish: the buffers are allocated once the
    // format and the processing objects are settled.
    void Start(const WAVEFORMATEXTENSIBLE& format) {
        ASSERT_EQ(stream_->Init(0), STATUS_SUCCESS);
        stream_->SetCurrentFormat(format);
    }
    void Finish() { ASSERT_EQ(stream_->AllocateProcessingBuffers(), STATUS_SUCCESS); }
};

TEST_F(ProcessBufferTest, ABufferIsRefusedUnlessItHoldsWholeFrames) {
    Start(PcmFormat(2, 48000, 16));
    auto* recorder = Add(new (NonPagedPool, kTag) CTestDoubleProcessing(1));
    Finish();
    // Ten frames of 4 bytes and half a frame more, 42 bytes. The whole buffer is refused; the ten
    // complete frames are not processed either.
    std::vector<uint8_t> buffer(4 * 10 + 2, 0x5A);
    const std::vector<uint8_t> before = buffer;
    EXPECT_EQ(stream_->ProcessBuffer(buffer.data(), ULONG(buffer.size())), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(buffer, before);
    EXPECT_TRUE(recorder->chunks.empty());
}

TEST_F(ProcessBufferTest, WithoutProcessingObjectsNothingIsTouched) {
    Start(PcmFormat(2, 48000, 16));
    Finish();
    std::vector<uint8_t> buffer(4 * 100, 0x5A);
#if defined(__x86_64__)
    // The low six bits are exception flags that arithmetic may set on its own, so they are left
    // out of the comparison.
    const unsigned mode = _mm_getcsr() & ~0x3Fu;  // without the exception flags
    // Turns flush-to-zero off, so that a call which switched it on and did not restore it would be
    // noticed below.
    _mm_setcsr(mode & ~0x8000u);
#endif
    EXPECT_EQ(stream_->ProcessBuffer(buffer.data(), ULONG(buffer.size())), STATUS_SUCCESS);
    EXPECT_EQ(buffer, std::vector<uint8_t>(4 * 100, 0x5A));
#if defined(__x86_64__)
    EXPECT_EQ(_mm_getcsr() & ~0x3Fu, mode & ~0x8000u);
#endif
}

TEST_F(ProcessBufferTest, BuffersGoInChunksOfAtMost512Frames) {
    Start(PcmFormat(2, 48000, 16));
    auto* recorder = Add(new (NonPagedPool, kTag) CTestDoubleProcessing(1));
    Finish();
    std::vector<uint8_t> buffer(4 * 1200);
    ASSERT_EQ(stream_->ProcessBuffer(buffer.data(), ULONG(buffer.size())), STATUS_SUCCESS);
    // 1200 frames are two full chunks and a rest of 176, in order.
    EXPECT_EQ(recorder->chunks, (std::vector<ULONG>{512, 512, 176}));
    // A failing object ends the buffer there.
    recorder->chunks.clear();
    recorder->fail = true;
    EXPECT_EQ(stream_->ProcessBuffer(buffer.data(), ULONG(buffer.size())),
              STATUS_DEVICE_NOT_CONNECTED);
    // The error comes back at once, and the remaining 688 frames are never offered to the object.
    EXPECT_EQ(recorder->chunks, std::vector<ULONG>{512});
}

// A sine at the given peak, as integers of the width (24-bit packed).
std::vector<uint8_t> Sine(ULONG frames, USHORT channels, USHORT bits, double peak) {
    const ULONG width = bits / 8;
    std::vector<uint8_t> out(size_t(frames) * channels * width);
    // Full scale is 2 to the power of bits - 1, for example 32768 at 16 bits.
    const double full = std::ldexp(1.0, bits - 1);
    for (ULONG f = 0; f < frames; ++f) {
        for (USHORT c = 0; c < channels; ++c) {
            // Each channel has its own frequency, so swapped channels would be noticed. The period
            // of 97 frames does not divide 512, so the chunks do not all start at the same phase.
            const double v = peak * std::sin(2 * M_PI * (f * (c + 1)) / 97.0);
            // Scaling by full - 1 keeps even a peak of 1 in range, 32767 at 16 bits.
            int64_t s = std::llround(v * (full - 1));
            // The low byte goes first, as PCM data is laid out.
            for (ULONG b = 0; b < width; ++b)
                out[(size_t(f) * channels + c) * width + b] = uint8_t(uint64_t(s) >> (8 * b));
        }
    }
    return out;
}

// Reads back one little-endian sample of any width up to 8 bytes. The shift up and down again
// extends the sign: at 3 bytes it is 64 - 24 = 40 bits, so FF FF FF becomes -1.
int64_t SampleAt(const std::vector<uint8_t>& data, size_t index, ULONG width) {
    uint64_t v = 0;
    for (ULONG b = 0; b < width; ++b)
        v |= uint64_t(data[index * width + b]) << (8 * b);
    const int shift = 64 - int(width * 8);
    return int64_t(v << shift) >> shift;
}

TEST_F(ProcessBufferTest, PcmComesBackThroughTheFloatPathAsItWent) {
    struct Case {
        USHORT bits;
        double minimumSnrDb;  // infinite: bit-exact
    };
    // A float has 24 significant bits, so 16-bit and 24-bit samples can return exactly. 32-bit
    // samples lose their lowest bits and are held to a signal-to-noise ratio instead.
    for (const Case& c : {Case{16, INFINITY}, Case{24, INFINITY}, Case{32, 140.0}}) {
        stream_->Release();
        stream_ = new (NonPagedPool, kTag) CTestDoubleUsbStream();
        stream_->AddRef();
        Start(PcmFormat(8, 48000, c.bits));
        // The object changes nothing, but without one the samples would not be converted to float
        // and back at all.
        Add(new (NonPagedPool, kTag) CTestDoubleProcessing(1));
        Finish();
        // 1000 frames make two chunks, 512 and 488, so the conversion is also checked across a
        // chunk border.
        const std::vector<uint8_t> source = Sine(1000, 8, c.bits, 0.9);
        std::vector<uint8_t> buffer = source;
        ASSERT_EQ(stream_->ProcessBuffer(buffer.data(), ULONG(buffer.size())), STATUS_SUCCESS);
        const ULONG width = c.bits / 8;
        double signal = 0, noise = 0;
        for (size_t i = 0; i < source.size() / width; ++i) {
            const double a = double(SampleAt(source, i, width));
            const double b = double(SampleAt(buffer, i, width));
            signal += a * a;
            noise += (a - b) * (a - b);
        }
        // The exact widths are compared byte by byte, as their noise is zero and the ratio would
        // divide by it.
        if (std::isinf(c.minimumSnrDb)) {
            EXPECT_EQ(buffer, source) << c.bits;
        } else {
            EXPECT_GT(10 * std::log10(signal / noise), c.minimumSnrDb) << c.bits;
        }
    }
}

TEST_F(ProcessBufferTest, GainsBeyondFullScaleSaturate) {
    Start(PcmFormat(2, 48000, 16));
    Add(new (NonPagedPool, kTag) CTestDoubleProcessing(1, 4.0f));
    Finish();
    std::vector<SHORT> samples = {30000, -30000, 100, -100};
    // The length is given in bytes, two for each sample.
    ASSERT_EQ(stream_->ProcessBuffer(samples.data(), ULONG(samples.size() * 2)), STATUS_SUCCESS);
    // 30000 * 4 = 120000 is held at 32767 and its negative at -32768 instead of wrapping around;
    // 100 * 4 = 400 stays in range.
    EXPECT_EQ(samples, (std::vector<SHORT>{32767, -32768, 400, -400}));
}

TEST_F(ProcessBufferTest, TheSoftwareMuteSilencesPcmAndOtherFormatsAlike) {
    for (bool pcm : {true, false}) {
        stream_->Release();
        stream_ = new (NonPagedPool, kTag) CTestDoubleUsbStream();
        stream_->AddRef();
        // The other format is 32-bit float, which takes a different way through the engine than
        // integer PCM.
        WAVEFORMATEXTENSIBLE format = PcmFormat(2, 48000, pcm ? 16 : 32);
        if (!pcm)
            format.SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
        Start(format);
        auto* mute = new (NonPagedPool, kTag) CSoftwareMuteNode(5);
        ASSERT_EQ(mute->Init(4, 1), STATUS_SUCCESS);
        Add(mute);
        Finish();
        // The integers of the sine serve as arbitrary bytes in the float case. That is enough
        // here, because only unchanged and all-zero buffers are expected.
        std::vector<uint8_t> buffer = Sine(300, 2, pcm ? 16 : 32, 0.5);
        const std::vector<uint8_t> source = buffer;
        ASSERT_EQ(stream_->ProcessBuffer(buffer.data(), ULONG(buffer.size())), STATUS_SUCCESS);
        // While the mute is off the data comes back byte for byte, whichever the format.
        EXPECT_EQ(buffer, source) << pcm;
        // The mute has a single channel, so slot 0 silences both channels of the stream. It acts
        // from the next buffer on, with no new allocation.
        mute->SetValue(0, 1);
        ASSERT_EQ(stream_->ProcessBuffer(buffer.data(), ULONG(buffer.size())), STATUS_SUCCESS);
        EXPECT_EQ(buffer, std::vector<uint8_t>(source.size(), 0)) << pcm;
    }
}

TEST_F(ProcessBufferTest, TheSoftwareVolumeActsOnlyOnTheSelectedInput) {
    Start(PcmFormat(2, 48000, 16));
    // A feature unit's level control held in memory (for the software volume node).
    auto* control = new (NonPagedPool, kTag) dtest::CLevelControlDouble(2, 0, -96 * 65536, 0, 256);
    control->AddRef();
    auto* volume = new (NonPagedPool, kTag) CSoftwareVolumeNode(6);
    // The test keeps a reference of its own because it goes on using the node after the engine has
    // taken one.
    volume->AddRef();
    ASSERT_EQ(volume->Bind(static_cast<IFeatureLevelControl*>(control), 0x82, nullptr),
              STATUS_SUCCESS);
    ASSERT_EQ(volume->InitGains(), STATUS_SUCCESS);
    ASSERT_EQ(stream_->AddElement(volume), STATUS_SUCCESS);
    Finish();
    // Only channel 1 is turned down; channel 0 stays at 0 dB, so the two can be told apart in the
    // result.
    volume->SetLevel(1, -6 * 65536);  // 10^(-0.3): about half
    // The node belongs to input 2 while input 1 is selected, so the first buffer has to pass
    // unchanged although the level is already lowered.
    volume->SetInputIndex(2);
    volume->SetSelectedInput(1);

    std::vector<SHORT> samples(2 * 600);
    // A falling ramp from 20000 to 20000 - 1199 * 13 = 4413, which makes every sample different.
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = SHORT(20000 - i * 13);
    std::vector<SHORT> buffer = samples;
    ASSERT_EQ(stream_->ProcessBuffer(buffer.data(), ULONG(buffer.size() * 2)), STATUS_SUCCESS);
    EXPECT_EQ(buffer, samples);

    volume->SetSelectedInput(2);
    // The first pass left the buffer equal to `samples`, so the gain is applied exactly once and
    // the results can be compared with them.
    ASSERT_EQ(stream_->ProcessBuffer(buffer.data(), ULONG(buffer.size() * 2)), STATUS_SUCCESS);
    const double gain = std::pow(10.0, -0.3);
    // The node's gain comes from the level alone: -6 dB is 10 to the power of -6 / 20, about
    // 0.501.
    EXPECT_NEAR(volume->Gain(1), gain, gain * 1e-6);
    for (size_t f = 0; f < 600; ++f) {
        EXPECT_EQ(buffer[2 * f], samples[2 * f]);
        // The float path truncates toward zero: within one step of the exact product.
        EXPECT_NEAR(buffer[2 * f + 1], samples[2 * f + 1] * gain, 1.0) << f;
    }
    // These are the test's own references; the stream keeps the volume node until TearDown.
    volume->Release();
    control->Release();
}

TEST_F(ProcessBufferTest, FormatsTheBuffersCannotHoldAreLeftAlone) {
    struct Case {
        const char* what;
        WAVEFORMATEXTENSIBLE format;
    };
    WAVEFORMATEXTENSIBLE mismatched = PcmFormat(2, 48000, 16);
    // Two channels of 16 bits need 4 bytes a frame, so 2 contradicts the rest of the format.
    mismatched.Format.nBlockAlign = 2;  // one channel's worth for two channels
    const Case kCases[] = {
        {"ten channels", PcmFormat(10, 48000, 16)},
        {"eight-bit samples", PcmFormat(2, 48000, 8)},
        {"a block that does not match the channels", mismatched},
    };
    for (const Case& c : kCases) {
        stream_->Release();
        stream_ = new (NonPagedPool, kTag) CTestDoubleUsbStream();
        stream_->AddRef();
        Start(c.format);
        auto* recorder = Add(new (NonPagedPool, kTag) CTestDoubleProcessing(1));
        // Allocating the buffers succeeds even for these formats; it is each later ProcessBuffer
        // call that refuses them.
        Finish();
        // 64 whole frames by the format's own block size, so the refusal cannot come from a
        // partial frame, which has a different status.
        std::vector<uint8_t> buffer(size_t(c.format.Format.nBlockAlign) * 64, 0x33);
        EXPECT_EQ(stream_->ProcessBuffer(buffer.data(), ULONG(buffer.size())), STATUS_NOT_SUPPORTED)
            << c.what;
        EXPECT_EQ(buffer, std::vector<uint8_t>(buffer.size(), 0x33)) << c.what;
        EXPECT_TRUE(recorder->chunks.empty()) << c.what;
    }
}

// Exponents are rounded to steps of 1/200 decade, because a tenth of a decibel is 0.1 / 20 =
// 0.005.
TEST(PowerOfTen, GainsStepByATenthOfADecibel) {
    struct Case {
        double x;
        double expected;
    };
    // 0.0012 * 200 = 0.24 rounds to step 0 and gives 1, while 0.0026 * 200 = 0.52 rounds to step 1
    // and gives 10 to the power of 0.005.
    const Case kCases[] = {
        {0, 1.0},
        {-0.3, std::pow(10.0, 0.7) / 10},
        {-1, 0.1},
        {0.05, std::pow(10.0, 0.05)},
        {1.5, std::pow(10.0, 1.5)},
        {0.0012, 1.0},  // rounds to the nearest 1/200 decade
        {0.0026, std::pow(10.0, 0.005)},
        {-32768.0 / 20.0, 0.0},  // silence
    };
    // The tolerance is relative, with a tiny absolute part so that the case expecting 0 does not
    // end up with no tolerance at all.
    for (const Case& c : kCases)
        EXPECT_NEAR(PowerOfTen(c.x), c.expected, c.expected * 1e-6 + 1e-30) << c.x;
}

}  // namespace
