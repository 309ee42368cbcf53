// The render link against a bus whose frame clock drifts from the host's clocks, for an hour.
//
// A machine has two crystals here: the kernel's clock, which times the engine's 2 ms render
// periods, and the host controller's frame clock, which times the transfers. The render link
// takes the engine's blocks by the room its ring has left before the play position, and that
// position moves with the transfers the frames complete (and, between two completions, with the
// kernel's clock, capped at one period): the engine renders at the frames' pace, however far the
// two crystals disagree, and the difference never piles up anywhere.
//
// The effects engine is stood in for by a test double of its render period and output (an hour
// through the whole engine would cost the sanitizer build minutes of its time; the playback tests
// run the same drift through the real engine and an application for a shorter time).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "driver/streaming/phys_render.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/timer.h"
#include "sim/headset/default_headset.h"
#include "stream_fixture.h"

namespace stest {
namespace {

constexpr ULONG kBlockFrames = 128;  // the engine's block at 48 kHz
constexpr ULONG kCount = 30000;      // the programme counts 1 .. kCount over and over

// A test double of the engine's output as the link pulls it: each read renders the next block of
// the counting programme, 16-bit stereo, the right channel the left's negative.
class CTestDoubleCountingOutput : public IDspNode {
public:
    HRESULT QueryInterface(REFIID, PVOID* Interface) override {
        *Interface = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    NTSTATUS ConnectOutput(IDspNodeControl*) override { return STATUS_SUCCESS; }
    NTSTATUS Read(PUCHAR Buffer, ULONG Size, PULONG Offset) override {
        if (*Offset + kBlockFrames * 4 > Size)
            return STATUS_BUFFER_TOO_SMALL;
        for (ULONG f = 0; f < kBlockFrames; ++f) {
            const SHORT left = SHORT(next_ % kCount + 1);
            const SHORT pair[2] = {left, SHORT(-left)};
            std::memcpy(Buffer + *Offset + f * 4, pair, 4);
            ++next_;
        }
        *Offset += kBlockFrames * 4;
        return STATUS_SUCCESS;
    }

private:
    uint64_t next_ = 0;
};

// A test double of the engine host's render period: every 2 ms of the kernel's clock, at
// DISPATCH_LEVEL, it renders blocks into the link while the link has room for one, as the
// engine's render tick does.
class CTestDoubleRenderPeriod {
public:
    explicit CTestDoubleRenderPeriod(IDspNodeControl* Link) : link_(Link) {
        KeInitializeTimerEx(&timer_, NotificationTimer);
        KeInitializeDpc(&dpc_, &CTestDoubleRenderPeriod::Tick, this);
        LARGE_INTEGER due;
        due.QuadPart = -LONGLONG(2 * plat::kTicksPerMs);
        KeSetTimerEx(&timer_, due, 2, &dpc_);
    }
    ~CTestDoubleRenderPeriod() {
        KeCancelTimer(&timer_);
        KeFlushQueuedDpcs();
    }

private:
    static VOID Tick(PKDPC, PVOID Context, PVOID, PVOID) {
        auto* self = static_cast<CTestDoubleRenderPeriod*>(Context);
        while (self->link_->IsSpaceAvailable(kBlockFrames) == 1)
            self->link_->Service();
    }

    IDspNodeControl* link_;
    KTIMER timer_;
    KDPC dpc_;
};

class RenderLinkDrift : public StreamTest {
protected:
    static constexpr ULONG kMinutes = 60;
    static constexpr ULONG kChunkMs = 20000;

    // An hour of the counting programme through the link with the bus's frames `frameClockPpm`
    // off the kernel's clock and the headset's own crystal `headsetCrystalPpm` off the frames.
    void PlayAnHour(double frameClockPpm, double headsetCrystalPpm) {
        PlugDefault();
        ASSERT_EQ(bus_->SetFrameClockDriftPpm(frameClockPpm), STATUS_SUCCESS);
        headset_->Clock().SetDriftPpm(headsetCrystalPpm);
        auto* link = new (NonPagedPool, PHYS_RENDER_TAG)
            CPhysRender(nullptr, static_cast<IAudioHal*>(adapter_), stream_);
        link->AddRef();
        WAVEFORMATEXTENSIBLE format = PcmFormat(2, 48000, 16);
        ASSERT_EQ(link->SetFormat(&format.Format), STATUS_SUCCESS);
        CTestDoubleCountingOutput output;
        ASSERT_EQ(link->RegisterSink(IID_IDspNode, &output), STATUS_SUCCESS);
        IDspNodeControl* control = static_cast<IDspNodeControl*>(link);
        ASSERT_EQ(control->Start(), STATUS_SUCCESS);
        const ULONGLONG began = KeQueryInterruptTime();
        uint64_t heardFrames = 0;
        {
            CTestDoubleRenderPeriod period(control);
            SHORT previous = 0;  // the last left sample heard; 0 before the programme arrived
            for (ULONG chunk = 0; chunk < kMinutes * 60000 / kChunkMs; ++chunk) {
                RunMs(kChunkMs);
                for (ULONG frames : PacketFrames())
                    ASSERT_EQ(frames, 48u) << "chunk " << chunk;
                std::vector<SHORT> heard(Speaker().Data().size() / 2);
                std::memcpy(heard.data(), Speaker().Data().data(), heard.size() * 2);
                Speaker().Clear();
                // An hour of samples: compared in a plain loop, the first difference reported.
                for (size_t i = 0; i + 1 < heard.size(); i += 2) {
                    if (previous == 0 && heard[i] == 0)
                        continue;  // the ring's silence before the first block
                    const bool next = previous == 0 || heard[i] == SHORT(previous % kCount + 1);
                    if (!next || heard[i + 1] != SHORT(-heard[i])) {
                        FAIL() << "chunk " << chunk << ", frame " << i / 2 << ": heard " << heard[i]
                               << ", " << heard[i + 1] << " after " << previous;
                    }
                    previous = heard[i];
                    ++heardFrames;
                }
            }
            const sim::SpeakerSink::DacFigures dac = Speaker().Dac();
            EXPECT_EQ(dac.underruns, 0u);
            EXPECT_EQ(dac.overruns, 0u);
            EXPECT_EQ(dac.badPackets, 0u);
            std::printf(
                "frame clock %+.0f ppm against the host for %u min: %llu frames heard, "
                "%llu underruns, %llu overruns\n",
                frameClockPpm, kMinutes, (unsigned long long)heardFrames,
                (unsigned long long)dac.underruns, (unsigned long long)dac.overruns);
            RecordProperty("underruns", int(dac.underruns));
            RecordProperty("overruns", int(dac.overruns));
            control->Stop();
        }
        // The frames heard are the bus's frames' worth, not the kernel clock's.
        const double seconds = double(KeQueryInterruptTime() - began) / plat::kTicksPerSecond;
        // (Within the path's latency: the ring and the transfers in flight.)
        EXPECT_NEAR(double(heardFrames), seconds * 48000 * (1 + frameClockPpm * 1e-6), 48 * 100);
        link->RegisterSink(IID_IDspNode, nullptr);
        link->Close();
        link->Release();
    }
};

TEST_F(RenderLinkDrift, AnHourOfFastFramesIsAbsorbed) {
    PlayAnHour(500, -500);
}

TEST_F(RenderLinkDrift, AnHourOfSlowFramesIsAbsorbed) {
    PlayAnHour(-500, 500);
}

}  // namespace
}  // namespace stest
