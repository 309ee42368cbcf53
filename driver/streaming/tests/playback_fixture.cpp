#include "driver/streaming/tests/playback_fixture.h"

#include <algorithm>
#include <cstring>

#include "sim/headset/default_headset.h"

namespace playtest {

CTestDoubleAudioClient::CTestDoubleAudioClient(PMINIPORTWAVECYCLICSTREAM Stream, PDMACHANNEL Dma,
                                               std::vector<UCHAR> Programme)
    : CUnknown(nullptr), stream_(Stream), dma_(Dma), programme_(std::move(Programme)) {
    KeInitializeSpinLock(&lock_);
}

CTestDoubleAudioClient::~CTestDoubleAudioClient() = default;

NTSTATUS CTestDoubleAudioClient::NonDelegatingQueryInterface(REFIID id, PVOID* out) {
    if (out && IsEqualGUID(id, IID_IServiceSink)) {
        *out = static_cast<IServiceSink*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    return CUnknown::NonDelegatingQueryInterface(id, out);
}

void CTestDoubleAudioClient::Restart() {
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    ULONG offset = 0;
    stream_->GetPosition(&offset);
    lastOffset_ = offset;
    device_ = moved_ = 0;
    KeReleaseSpinLock(&lock_, irql);
}

void CTestDoubleAudioClient::Service() {
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    const ULONG size = dma_->BufferSize();
    auto* base = static_cast<UCHAR*>(dma_->SystemAddress());
    ULONG offset = 0;
    if (size && base && NT_SUCCESS(stream_->GetPosition(&offset))) {
        offset %= size;
        device_ += (offset + size - lastOffset_) % size;
        lastOffset_ = offset;
        if (moved_ < device_)
            moved_ = device_;
        // Fill everything the stream has not yet read: from the offset up to one buffer ahead.
        while (moved_ < device_ + size) {
            const ULONG at = ULONG((offset + (moved_ - device_)) % size);
            const ULONG chunk = ULONG(std::min<ULONGLONG>(device_ + size - moved_, size - at));
            const size_t from = written_;
            const size_t given = std::min<size_t>(chunk, programme_.size() - from);
            if (given)
                std::memcpy(base + at, programme_.data() + from, given);
            if (given < chunk)
                stream_->Silence(base + at + given, ULONG(chunk - given));
            written_ += given;
            moved_ += chunk;
        }
    }
    KeReleaseSpinLock(&lock_, irql);
}

std::vector<UCHAR> DataFormat(const WAVEFORMATEXTENSIBLE& Format) {
    const bool extensible = Format.Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE;
    const ULONG size =
        extensible ? sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE) : sizeof(KSDATAFORMAT_WAVEFORMATEX);
    std::vector<UCHAR> bytes(size, 0);
    auto* header = reinterpret_cast<KSDATAFORMAT*>(bytes.data());
    header->FormatSize = size;
    header->MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    header->SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    header->Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    std::memcpy(bytes.data() + sizeof(KSDATAFORMAT), &Format, size - sizeof(KSDATAFORMAT));
    return bytes;
}

std::vector<UCHAR> Pcm16(const std::vector<SHORT>& samples) {
    std::vector<UCHAR> bytes(samples.size() * 2);
    std::memcpy(bytes.data(), samples.data(), bytes.size());
    return bytes;
}

std::vector<SHORT> Samples16(const std::vector<UCHAR>& bytes) {
    std::vector<SHORT> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

NTSTATUS PlaybackTest::Build(const std::vector<WAVEFORMATEXTENSIBLE>& endpointFormats) {
    Plug(sim::MakeDefaultHeadset(), sim::default_headset::kPlaybackInterface, endpointFormats);
    EXPECT_EQ(stream_->SetName(u"Headphones"), STATUS_SUCCESS);
    model_ = new (NonPagedPool, wtest::kTestTag)
        wtest::CTestDoubleDeviceModel({static_cast<IStreamEngine*>(stream_)});
    EXPECT_NE(model_, nullptr);
    model_->AddRef();
    EXPECT_EQ(model_->Init(nullptr, fdo_, lower_, lower_), STATUS_SUCCESS);
    port_ = new (NonPagedPool, wtest::kTestTag) CTestDoubleWavePort;
    port_->AddRef();
    return wtest::CreateWaveMiniport(static_cast<IAudioHal*>(model_), port_, 0, &miniportUnknown_,
                                     &miniport_);
}

NTSTATUS PlaybackTest::Open(App* app, const WAVEFORMATEXTENSIBLE& format,
                            std::vector<UCHAR> programme) {
    std::vector<UCHAR> dataFormat = DataFormat(format);
    const NTSTATUS status = miniport_->NewStream(
        &app->stream, nullptr, NonPagedPool, kWavePinStream, FALSE,
        reinterpret_cast<PKSDATAFORMAT>(dataFormat.data()), &app->dma, &app->group);
    if (!NT_SUCCESS(status))
        return status;
    app->client = new (NonPagedPool, wtest::kTestTag)
        CTestDoubleAudioClient(app->stream, app->dma, std::move(programme));
    app->client->AddRef();
    if (app->group)
        app->group->AddMember(app->client);
    return status;
}

NTSTATUS PlaybackTest::Run(App* app) {
    NTSTATUS status = app->stream->SetState(KSSTATE_ACQUIRE);
    if (!NT_SUCCESS(status))
        return status;
    app->client->Restart();
    status = app->stream->SetState(KSSTATE_PAUSE);
    if (!NT_SUCCESS(status))
        return status;
    app->client->Service();
    return app->stream->SetState(KSSTATE_RUN);
}

void PlaybackTest::Close(App* app) {
    if (!app->stream)
        return;
    app->stream->SetState(KSSTATE_PAUSE);
    app->stream->SetState(KSSTATE_STOP);
    if (app->group) {
        app->group->RemoveMember(app->client);
        app->group->Release();
    }
    app->client->Release();
    app->dma->Release();
    app->stream->Release();
    *app = App{};
}

void PlaybackTest::EffectsOff() {
    CKernelMutex& lock = miniport_->GetEngineLock();
    lock.Lock();
    EXPECT_EQ(miniport_->GetEngine()->EnableEnvironment(0), S_OK);
    EXPECT_EQ(miniport_->GetEngine()->SetBassManagementBypass(1), S_OK);
    lock.Unlock();
}

void PlaybackTest::TearDown() {
    Reset();
    StreamTest::TearDown();
}

void PlaybackTest::Reset() {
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

}  // namespace playtest
