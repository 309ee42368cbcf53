/*
 * Sets up a simulated headset for recording and collects what its stream delivers. Build must come
 * first, then Open, Run and Close for each stream. In between, Service appends new bytes from the
 * cyclic buffer to a vector that Take empties, both under one spin lock.
 */
#include "driver/streaming/tests/capture_fixture.h"

#include <algorithm>
#include <cstring>

namespace captest {

void CTestDoubleRecorder::Service() {
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    const ULONG size = dma_->BufferSize();
    const auto* base = static_cast<const UCHAR*>(dma_->SystemAddress());
    ULONG offset = 0;
    if (size && base && NT_SUCCESS(stream_->GetPosition(&offset))) {
        offset %= size;
        // The buffer size can change with the format, so the old offset is reduced to the current
        // size too.
        ULONG at = lastOffset_ % size;
        // From 4000 to 200 in a 4410-byte buffer, this copies 4000 to 4410, then 0 to 200. Equal
        // offsets count as nothing new, so services must come less than a whole buffer apart.
        while (at != offset) {
            const ULONG end = offset > at ? offset : size;
            recorded_.insert(recorded_.end(), base + at, base + end);
            at = end % size;
        }
        lastOffset_ = offset;
    }
    KeReleaseSpinLock(&lock_, irql);
}

std::vector<UCHAR> CTestDoubleRecorder::Take() {
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    std::vector<UCHAR> out;
    out.swap(recorded_);
    KeReleaseSpinLock(&lock_, irql);
    return out;
}

NTSTATUS CaptureTest::Build(USHORT channels, const std::vector<ULONG>& rates) {
    stest::CaptureHeadsetSpec spec;
    spec.channels = UCHAR(channels);
    spec.rates = rates;
    // A slot big enough for the fastest packet at the highest rate.
    ULONG highest = 0;
    for (ULONG rate : rates)
        highest = std::max(highest, rate);
    // One millisecond of 16-bit frames plus a spare: 48000 Hz stereo gives 49 * 2 * 2 = 196 bytes.
    spec.maxPacket = USHORT((highest / 1000 + 1) * channels * 2);
    std::vector<WAVEFORMATEXTENSIBLE> formats;
    for (ULONG rate : rates)
        formats.push_back(stest::PcmFormat(channels, rate, 16));
    PlugCapture(stest::MakeCaptureHeadset(spec), stest::kCaptureInterface, formats);
    return BuildMiniport(capture_, u"Mic");
}

NTSTATUS CaptureTest::Open(App* app, const WAVEFORMATEXTENSIBLE& format) {
    return NewAppStream(TRUE, format, &app->stream, &app->dma, &app->group, &app->recorder);
}

NTSTATUS CaptureTest::Run(App* app) {
    return RunAppStream(app->stream, app->recorder, false);
}

void CaptureTest::Close(App* app) {
    if (!app->stream)
        return;
    // Clearing the App afterwards makes a second Close do nothing and lets it be opened again.
    CloseAppStream(app->stream, app->dma, app->group, app->recorder);
    *app = App{};
}

CPhysCapture* CaptureTest::Link() const {
    return static_cast<CPhysCapture*>(miniport_->GetCaptureLink());
}

}  // namespace captest
