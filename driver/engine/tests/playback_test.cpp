// Streams played through the whole engine into the host double's ring: with every effect off
// the samples arrive unchanged where no rate changes, in the device's channel order and sample
// format; where the resampler works, channel placement and level survive.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "driver/engine/tests/sound_source_fixture.h"

namespace {

// Frame i, channel c of the test stream: distinct per channel, every value of the range class.
LONG TestSample(ULONG i, ULONG c) {
    return static_cast<LONG>((i * 97 + c * 3001) % 20000) - 10000;
}

std::vector<LONG> TestStream(ULONG frames, ULONG channels) {
    std::vector<LONG> samples;
    for (ULONG i = 0; i < frames; ++i) {
        for (ULONG c = 0; c < channels; ++c)
            samples.push_back(TestSample(i, c));
    }
    return samples;
}

class SoundBufferPlayback : public SoundSourceFixture {
protected:
    // The miniport's configuration with every effect off.
    void ConfigureQuiet(ULONG channelCount) {
        Configure();
        ASSERT_EQ(engine->SetChannelCount(channelCount), S_OK);
        ASSERT_EQ(engine->EnableEnvironment(0), S_OK);
        ASSERT_EQ(engine->SetBassManagementBypass(1), S_OK);
    }

    // Device channel c of the i-th frame written to the ring, in the 16-bit scale.
    LONG RingSample(ULONG i, ULONG c) const {
        const CTestRenderOutputNode* node = host->OutputNode();
        const ULONG bytes = node->Format().wBitsPerSample / 8;
        const UCHAR* p = node->Captured().data() + size_t{i} * node->BytesPerFrame() + c * bytes;
        LONG value = 0;
        if (bytes == 2) {
            SHORT s;
            std::memcpy(&s, p, 2);
            value = s;
        } else if (bytes == 3) {
            value =
                static_cast<LONG>((ULONG{p[0]} << 8) | (ULONG{p[1]} << 16) | (ULONG{p[2]} << 24)) >>
                16;
        } else {
            std::memcpy(&value, p, 4);
            value >>= 16;
        }
        return value;
    }

    void Play(TestSource& source) {
        host->LockEngine();
        ASSERT_EQ(source.buffer->Start(), S_OK);
        host->UnlockEngine();
    }

    void Run(ULONG ticks) {
        for (ULONG t = 0; t < ticks; ++t)
            Tick();
    }
};

// A 16-bit stream at 48 kHz with every effect off reaches the ring sample for sample: 5.1 through
// the main bus, stereo through the stereo bus and its upmix node, each on speakers of its own
// layout.
TEST_F(SoundBufferPlayback, StreamReachesTheRingUnchanged) {
    struct Case {
        WORD channels;
        ULONG engineChannels, code;
    };
    for (const Case& c : {Case{6, 6, 6}, Case{2, 8, 4}, Case{2, 6, 4}}) {
        SCOPED_TRACE(c.channels);
        ConfigureQuiet(c.engineChannels);
        ASSERT_EQ(Open(48000, c.code), S_OK);
        const std::vector<LONG> samples = TestStream(4800, c.channels);
        TestSource source;
        const WAVEFORMATEX format = PcmFormat(c.channels, 48000, 16);
        Make(source, &format, PcmBytes(16, samples));
        ASSERT_EQ(source.result, S_OK);
        Play(source);
        Run(20);
        ASSERT_GT(host->OutputNode()->CapturedFrames(), 1000u);
        ULONG mismatches = 0;
        for (ULONG i = 0; i < 1000; ++i) {
            for (ULONG ch = 0; ch < c.channels; ++ch) {
                if (RingSample(i, ch) != TestSample(i, ch) && mismatches++ < 10) {
                    ADD_FAILURE() << "frame " << i << " channel " << ch << ": " << RingSample(i, ch)
                                  << " != " << TestSample(i, ch);
                }
            }
        }
        EXPECT_EQ(mismatches, 0u);
        source.Reset();
        Close();
    }
}

// A 16-bit stereo stream at 48 kHz on either direct input of the render mixer reaches a stereo
// ring sample for sample with every effect off.
TEST_F(SoundBufferPlayback, StereoStreamOnADirectInputReachesTheRingUnchanged) {
    for (bool outputRateInput : {false, true}) {
        SCOPED_TRACE(outputRateInput ? "output-rate input" : "stereo input");
        ConfigureQuiet(8);
        ASSERT_EQ(Open(48000, 4), S_OK);
        const std::vector<LONG> samples = TestStream(4800, 2);
        const WAVEFORMATEX format = PcmFormat(2, 48000, 16);
        auto* stream = new CTestVoiceDataSource(format.nBlockAlign, PcmBytes(16, samples));
        stream->NonDelegatingAddRef();
        IUnknown* input = nullptr;
        host->LockEngine();
        const HRESULT result = outputRateInput
                                   ? engine->CreateOutputRateInput(&input, stream, &format, 0)
                                   : engine->CreateStereoInput(&input, stream, &format, 0);
        host->UnlockEngine();
        ASSERT_EQ(result, S_OK);
        EXPECT_NE(outputRateInput ? Impl()->GetOutputRateInput() : Impl()->GetStereoInput(),
                  nullptr);
        Run(20);
        ASSERT_GT(host->OutputNode()->CapturedFrames(), 1000u);
        ULONG mismatches = 0;
        for (ULONG i = 0; i < 1000; ++i) {
            for (ULONG c = 0; c < 2; ++c)
                mismatches += RingSample(i, c) != TestSample(i, c);
        }
        EXPECT_EQ(mismatches, 0u);
        // The input leaves the engine before its stream goes.
        host->LockEngine();
        if (outputRateInput) {
            Impl()->UnregisterOutputRateInput(Impl()->GetOutputRateInput());
        } else {
            Impl()->UnregisterStereoInput(Impl()->GetStereoInput());
        }
        host->UnlockEngine();
        input->Release();
        Close();
        stream->NonDelegatingRelease();
    }
}

// A direct input lives as long as its stream holds it. Whichever goes first, the engine or the
// stream, the render tick never reaches a node or a stream that has gone: a stream released
// while its node is still registered takes the node out of the engine and the render mixer, and
// a node the engine let go first lives on with its stream.
TEST_F(SoundBufferPlayback, DirectInputsLeaveTheEngineWhenTheirStreamGoes) {
    for (bool outputRateInput : {false, true}) {
        for (bool streamFirst : {true, false}) {
            SCOPED_TRACE(outputRateInput ? "output-rate input" : "stereo input");
            SCOPED_TRACE(streamFirst ? "stream released first" : "engine lets go first");
            ConfigureQuiet(8);
            ASSERT_EQ(Open(48000, 4), S_OK);
            const WAVEFORMATEX format = PcmFormat(2, 48000, 16);
            auto* stream =
                new CTestVoiceDataSource(format.nBlockAlign, PcmBytes(16, TestStream(4800, 2)));
            stream->NonDelegatingAddRef();
            IUnknown* input = nullptr;
            host->LockEngine();
            const HRESULT result = outputRateInput
                                       ? engine->CreateOutputRateInput(&input, stream, &format, 0)
                                       : engine->CreateStereoInput(&input, stream, &format, 0);
            host->UnlockEngine();
            ASSERT_EQ(result, S_OK);
            auto registered = [&] {
                return outputRateInput ? Impl()->GetOutputRateInput() : Impl()->GetStereoInput();
            };
            ASSERT_NE(registered(), nullptr);
            Run(4);
            const ULONGLONG readBefore = stream->BytesRead();
            EXPECT_GT(readBefore, 0u);
            input->Release();
            if (streamFirst) {
                // The wave stream closes while the engine still plays: its node goes with it.
                host->LockEngine();
                stream->NonDelegatingRelease();
                host->UnlockEngine();
                EXPECT_EQ(registered(), nullptr);
                Run(4);
            } else {
                host->LockEngine();
                if (outputRateInput) {
                    Impl()->UnregisterOutputRateInput(Impl()->GetOutputRateInput());
                } else {
                    Impl()->UnregisterStereoInput(Impl()->GetStereoInput());
                }
                host->UnlockEngine();
                EXPECT_EQ(registered(), nullptr);
                Run(4);
                // Unregistered, the node is no longer pulled, but its stream still holds it.
                EXPECT_EQ(stream->BytesRead(), readBefore);
                ASSERT_NE(stream->Sink(), nullptr);
                stream->NonDelegatingRelease();
            }
            Close();
        }
    }
}

// Each source channel carries its own constant level; after the resamplers and converters have
// settled, each device channel carries the level of the source channel the layout and the
// channel map send there (or the fold of several), in the output's sample format.
TEST_F(SoundBufferPlayback, StreamsKeepChannelPlacementAndLevel) {
    struct Case {
        const char* name;
        WORD channels, bits;
        DWORD sourceRate;
        ULONG outputRate, code, engineChannels, sampleFormat;
        std::vector<ULONG> map;       // the engine's channel map, empty for the default
        std::vector<float> expected;  // per device channel, in units of the source's level 1000
    };
    // Source channel c has level (c + 1) x 1000; the fold of a 7.1 source onto six channels.
    const float foldLeft = 0.424f * 7 + 0.369304f * 5 + 0.20776f * 6;
    const float foldRight = 0.424f * 8 + 0.369304f * 6 + 0.20776f * 5;
    const Case cases[] = {
        {"5.1 16-bit 44.1 to 48 kHz", 6, 16, 44100, 48000, 6, 6, 0, {}, {1, 2, 3, 4, 5, 6}},
        {"5.1 24-bit 48 to 96 kHz, 24-bit out",
         6,
         24,
         48000,
         96000,
         6,
         6,
         1,
         {},
         {1, 2, 3, 4, 5, 6}},
        {"5.1 32-bit 96 to 48 kHz, 32-bit out",
         6,
         32,
         96000,
         48000,
         6,
         6,
         2,
         {},
         {1, 2, 3, 4, 5, 6}},
        {"5.1 16-bit 22.05 kHz to 192 kHz", 6, 16, 22050, 192000, 6, 6, 0, {}, {1, 2, 3, 4, 5, 6}},
        {"5.1 16-bit 48 to 8 kHz", 6, 16, 48000, 8000, 6, 6, 0, {}, {1, 2, 3, 4, 5, 6}},
        {"5.1 16-bit 32 kHz to 88.2 kHz", 6, 16, 32000, 88200, 6, 6, 0, {}, {1, 2, 3, 4, 5, 6}},
        {"5.1 with left and right swapped",
         6,
         16,
         48000,
         48000,
         6,
         6,
         0,
         {1, 0, 4, 5, 2, 3},
         {2, 1, 3, 4, 5, 6}},
        {"three channels, no mask", 3, 16, 48000, 48000, 6, 6, 0, {}, {1, 2, 3, 0, 0, 0}},
        {"7.1 on eight channels", 8, 16, 48000, 48000, 7, 8, 0, {}, {1, 2, 3, 4, 7, 8, 5, 6}},
        {"7.1 32-bit on eight channels, 24-bit out",
         8,
         32,
         44100,
         44100,
         7,
         8,
         1,
         {},
         {1, 2, 3, 4, 7, 8, 5, 6}},
        {"seven channels on eight", 7, 16, 48000, 48000, 7, 8, 0, {}, {1, 2, 3, 4, 5, 6, 7, 7}},
        {"7.1 folded onto six",
         8,
         16,
         48000,
         48000,
         6,
         6,
         0,
         {},
         {1, 2, 3, 4, foldLeft, foldRight}},
        // Up to two channels go through the stereo bus and its upmix node, quad to 5.1 on an
        // eight-channel engine through bus A and the multichannel upmix node.
        {"stereo on stereo speakers", 2, 16, 48000, 48000, 4, 8, 0, {}, {1, 2}},
        {"stereo 44.1 kHz on 7.1 speakers",
         2,
         16,
         44100,
         48000,
         7,
         8,
         0,
         {},
         {1, 2, 0, 0, 0, 0, 0, 0}},
        {"mono on stereo speakers", 1, 16, 48000, 48000, 4, 8, 0, {}, {1, 1}},
        {"stereo 192 kHz on stereo speakers at 48 kHz", 2, 16, 192000, 48000, 4, 8, 0, {}, {1, 2}},
        {"stereo 192 kHz on stereo speakers at 192 kHz",
         2,
         16,
         192000,
         192000,
         4,
         8,
         0,
         {},
         {1, 2}},
        {"stereo 96 kHz on stereo speakers at 96 kHz", 2, 16, 96000, 96000, 4, 8, 0, {}, {1, 2}},
        {"24-bit stereo 22.05 kHz on 5.1 speakers",
         2,
         24,
         22050,
         48000,
         6,
         6,
         0,
         {},
         {1, 2, 0, 0, 0, 0}},
        {"quad on 7.1 speakers", 4, 16, 48000, 48000, 7, 8, 0, {}, {1, 2, 0, 0, 3, 4, 0, 0}},
        {"5.1 on 7.1 speakers", 6, 16, 48000, 96000, 7, 8, 0, {}, {1, 2, 3, 4, 5, 6, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConfigureQuiet(c.engineChannels);
        ASSERT_EQ(Open(c.outputRate, c.code, c.sampleFormat), S_OK);
        // The map stays with the engine across opens: every row sets its own.
        const std::vector<ULONG> map =
            c.map.empty() ? std::vector<ULONG>{0, 1, 4, 5, 2, 3, 6, 7} : c.map;
        host->LockEngine();
        ASSERT_EQ(engine->SetChannelMap(map.data()), S_OK);
        host->UnlockEngine();
        std::vector<LONG> samples;
        const LONG unit = c.bits == 16 ? 1000 : c.bits == 24 ? 1000 * 256 : 1000 * 65536;
        for (ULONG i = 0; i < 64; ++i) {
            for (LONG ch = 0; ch < c.channels; ++ch)
                samples.push_back((ch + 1) * unit);
        }
        TestSource source;
        const WAVEFORMATEX format = PcmFormat(c.channels, c.sourceRate, c.bits);
        Make(source, &format, PcmBytes(c.bits, samples));
        ASSERT_EQ(source.result, S_OK);
        Play(source);
        Run(40);
        const ULONG written = host->OutputNode()->CapturedFrames();
        const ULONG outputs = host->OutputNode()->Format().nChannels;
        ASSERT_EQ(outputs, c.expected.size());
        ASSERT_GT(written, 512u);
        for (ULONG k = 0; k < outputs; ++k) {
            double sum = 0;
            for (ULONG i = written - 256; i < written; ++i)
                sum += RingSample(i, k);
            const double level = sum / 256;
            const double expected = c.expected[k] * 1000;
            EXPECT_NEAR(level, expected, std::abs(expected) * 0.01 + 2) << "device channel " << k;
        }
        source.Reset();
        Close();
    }
}

}  // namespace

namespace {

// A stereo stream at the output rate of 96 or 192 kHz takes the high-rate bus, which the render
// mixer merges after its rate conversion: every output frame carries the stream, none is left
// empty because the bus ran fewer frames than the converted block has.
TEST_F(SoundBufferPlayback, HighRateStreamFillsEveryOutputFrame) {
    for (ULONG rate : {96000u, 192000u}) {
        SCOPED_TRACE(rate);
        ConfigureQuiet(8);
        ASSERT_EQ(engine->EnableHighRatePath(1), S_OK);
        ASSERT_EQ(Open(rate, 4), S_OK);
        ASSERT_NE(Impl()->GetHighRateBus(), nullptr);
        std::vector<LONG> samples;
        for (ULONG i = 0; i < 64; ++i) {
            samples.push_back(1000);
            samples.push_back(-2000);
        }
        TestSource source;
        const WAVEFORMATEX format = PcmFormat(2, rate, 16);
        Make(source, &format, PcmBytes(16, samples));
        ASSERT_EQ(source.result, S_OK);
        Play(source);
        Run(40);
        const ULONG written = host->OutputNode()->CapturedFrames();
        ASSERT_GT(written, 2048u);
        ULONG wrong = 0;
        for (ULONG i = written - 1024; i < written; ++i) {
            if (RingSample(i, 0) != 1000 || RingSample(i, 1) != -2000)
                ++wrong;
        }
        EXPECT_EQ(wrong, 0u);
        source.Reset();
        Close();
        ASSERT_EQ(engine->EnableHighRatePath(0), S_OK);
    }
}

}  // namespace
