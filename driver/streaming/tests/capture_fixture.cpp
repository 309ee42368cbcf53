#include "driver/streaming/tests/capture_fixture.h"

#include <cstring>

namespace captest {

CTestDoubleRecorder::CTestDoubleRecorder(PMINIPORTWAVECYCLICSTREAM Stream, PDMACHANNEL Dma)
    : CUnknown(nullptr), stream_(Stream), dma_(Dma) {
    KeInitializeSpinLock(&lock_);
}

NTSTATUS CTestDoubleRecorder::NonDelegatingQueryInterface(REFIID id, PVOID* out) {
    if (out && IsEqualGUID(id, IID_IServiceSink)) {
        *out = static_cast<IServiceSink*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    return CUnknown::NonDelegatingQueryInterface(id, out);
}

void CTestDoubleRecorder::Restart() {
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    ULONG offset = 0;
    stream_->GetPosition(&offset);
    lastOffset_ = offset;
    KeReleaseSpinLock(&lock_, irql);
}

void CTestDoubleRecorder::Service() {
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    const ULONG size = dma_->BufferSize();
    const auto* base = static_cast<const UCHAR*>(dma_->SystemAddress());
    ULONG offset = 0;
    if (size && base && NT_SUCCESS(stream_->GetPosition(&offset))) {
        offset %= size;
        ULONG at = lastOffset_ % size;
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
    spec.maxPacket = USHORT((highest / 1000 + 1) * channels * 2);
    std::vector<WAVEFORMATEXTENSIBLE> formats;
    for (ULONG rate : rates)
        formats.push_back(stest::PcmFormat(channels, rate, 16));
    PlugCapture(stest::MakeCaptureHeadset(spec), stest::kCaptureInterface, formats);
    EXPECT_EQ(capture_->SetName(u"Mic"), STATUS_SUCCESS);
    model_ = new (NonPagedPool, wtest::kTestTag)
        wtest::CTestDoubleDeviceModel({static_cast<IStreamEngine*>(capture_)});
    EXPECT_NE(model_, nullptr);
    model_->AddRef();
    EXPECT_EQ(model_->Init(nullptr, fdo_, lower_, lower_), STATUS_SUCCESS);
    port_ = new (NonPagedPool, wtest::kTestTag) playtest::CTestDoubleWavePort;
    port_->AddRef();
    return wtest::CreateWaveMiniport(static_cast<IAudioHal*>(model_), port_, 0, &miniportUnknown_,
                                     &miniport_);
}

NTSTATUS CaptureTest::Open(App* app, const WAVEFORMATEXTENSIBLE& format) {
    std::vector<UCHAR> dataFormat = playtest::DataFormat(format);
    const NTSTATUS status = miniport_->NewStream(
        &app->stream, nullptr, NonPagedPool, kWavePinStream, TRUE,
        reinterpret_cast<PKSDATAFORMAT>(dataFormat.data()), &app->dma, &app->group);
    if (!NT_SUCCESS(status))
        return status;
    app->recorder = new (NonPagedPool, wtest::kTestTag) CTestDoubleRecorder(app->stream, app->dma);
    app->recorder->AddRef();
    if (app->group)
        app->group->AddMember(app->recorder);
    return status;
}

NTSTATUS CaptureTest::Run(App* app) {
    NTSTATUS status = app->stream->SetState(KSSTATE_ACQUIRE);
    if (!NT_SUCCESS(status))
        return status;
    app->recorder->Restart();
    status = app->stream->SetState(KSSTATE_PAUSE);
    if (!NT_SUCCESS(status))
        return status;
    return app->stream->SetState(KSSTATE_RUN);
}

void CaptureTest::Close(App* app) {
    if (!app->stream)
        return;
    app->stream->SetState(KSSTATE_PAUSE);
    app->stream->SetState(KSSTATE_STOP);
    if (app->group) {
        app->group->RemoveMember(app->recorder);
        app->group->Release();
    }
    app->recorder->Release();
    app->dma->Release();
    app->stream->Release();
    *app = App{};
}

CPhysCapture* CaptureTest::Link() const {
    return static_cast<CPhysCapture*>(miniport_->GetCaptureLink());
}

void CaptureTest::TearDown() {
    Reset();
    StreamTest::TearDown();
}

void CaptureTest::Reset() {
    if (miniportUnknown_)
        miniportUnknown_->Release();
    miniportUnknown_ = nullptr;
    miniport_ = nullptr;
    if (model_)
        model_->Release();
    model_ = nullptr;
    if (port_)
        port_->Release();
    port_ = nullptr;
    Unplug();
}

}  // namespace captest
