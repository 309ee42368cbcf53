/*
 * Plays a programme of bytes into a pin stream's cyclic buffer and provides the steps a playback
 * test takes around it. Build must succeed before Open, and Run then fills the buffer once before
 * the stream starts. From there each service request tops the buffer up to one full length ahead
 * of the reported position.
 */
#include "driver/streaming/tests/playback_fixture.h"

#include <algorithm>
#include <cstring>

#include "sim/headset/default_headset.h"

namespace playtest {

// Looping is dropped for an empty programme, because Service takes written_ modulo the programme's
// size. The test reads programme_, which is declared before loop_ and so already holds the moved
// bytes.
CTestDoubleAudioClient::CTestDoubleAudioClient(PMINIPORTWAVECYCLICSTREAM Stream, PDMACHANNEL Dma,
                                               std::vector<UCHAR> Programme, bool Loop)
    : CTestDoubleStreamApp(Stream, Dma),
      programme_(std::move(Programme)),
      loop_(Loop && !programme_.empty()) {}

void CTestDoubleAudioClient::Service() {
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    const ULONG size = dma_->BufferSize();
    auto* base = static_cast<UCHAR*>(dma_->SystemAddress());
    ULONG offset = 0;
    if (size && base && NT_SUCCESS(stream_->GetPosition(&offset))) {
        offset %= size;
        // Progress is taken modulo the buffer: with 9600 bytes, going from 9504 to 96 counts as
        // 192. A whole lap between two services would count as none, so services must come less
        // than a buffer apart.
        device_ += (offset + size - lastOffset_) % size;
        lastOffset_ = offset;
        // The stream has overtaken the writer: skip to its position. written_ stays, so no
        // programme bytes are lost.
        if (moved_ < device_)
            moved_ = device_;
        // Fill everything the stream has not yet read: from the offset up to one buffer ahead.
        while (moved_ < device_ + size) {
            // A chunk ends at the buffer's end at the latest. With 9600 bytes, offset 9500 and
            // nothing written ahead, the first pass takes 100 bytes at 9500 and the next starts at
            // 0.
            const ULONG at = ULONG((offset + (moved_ - device_)) % size);
            const ULONG chunk = ULONG(std::min<ULONGLONG>(device_ + size - moved_, size - at));
            const size_t from = loop_ ? written_ % programme_.size() : written_;
            const size_t given = std::min<size_t>(chunk, programme_.size() - from);
            if (given)
                dma_->CopyTo(base + at, programme_.data() + from, ULONG(given));
            if (given < chunk && !loop_)
                stream_->Silence(base + at + given, ULONG(chunk - given));
            written_ += given;
            // A looping pass may stop short at the programme's end, and the next one goes on from
            // its start; given is then never zero, so the loop ends. Without looping, silence has
            // filled the rest of the chunk.
            moved_ += loop_ ? given : chunk;
        }
    }
    KeReleaseSpinLock(&lock_, irql);
}

std::vector<UCHAR> Pcm16(const std::vector<SHORT>& samples) {
    std::vector<UCHAR> bytes(samples.size() * 2);
    std::memcpy(bytes.data(), samples.data(), bytes.size());
    return bytes;
}

std::vector<SHORT> Samples16(const std::vector<UCHAR>& bytes) {
    // An odd last byte is dropped.
    std::vector<SHORT> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

NTSTATUS PlaybackTest::Build(const std::vector<WAVEFORMATEXTENSIBLE>& endpointFormats) {
    Plug(sim::MakeDefaultHeadset(), sim::default_headset::kPlaybackInterface, endpointFormats);
    return BuildMiniport(stream_, u"Headphones");
}

NTSTATUS PlaybackTest::Open(App* app, const WAVEFORMATEXTENSIBLE& format,
                            std::vector<UCHAR> programme, bool loop) {
    return NewAppStream(FALSE, format, &app->stream, &app->dma, &app->group, &app->client,
                        std::move(programme), loop);
}

CMiniportWaveStreamDsp* PlaybackTest::OpenStereoStream(App* app, std::vector<UCHAR> programme) {
    const NTSTATUS built = Build({stest::PcmFormat(2, 48000, 16)});
    EXPECT_EQ(built, STATUS_SUCCESS);
    if (built != STATUS_SUCCESS)
        return nullptr;
    const NTSTATUS opened = Open(app, stest::PlainPcmFormat(2, 48000, 16), std::move(programme));
    EXPECT_EQ(opened, STATUS_SUCCESS);
    return opened == STATUS_SUCCESS ? static_cast<CMiniportWaveStreamDsp*>(app->stream) : nullptr;
}

NTSTATUS PlaybackTest::Run(App* app) {
    return RunAppStream(app->stream, app->client, true);
}

void PlaybackTest::Close(App* app) {
    // Does nothing for an app that never opened or is already closed, since closing resets it to
    // empty.
    if (!app->stream)
        return;
    CloseAppStream(app->stream, app->dma, app->group, app->client);
    *app = App{};
}

void PlaybackTest::EffectsOff() {
    CKernelMutex& lock = miniport_->GetEngineLock();
    lock.Lock();
    EXPECT_EQ(miniport_->GetEngine()->EnableEnvironment(0), S_OK);
    EXPECT_EQ(miniport_->GetEngine()->SetBassManagementBypass(1), S_OK);
    lock.Unlock();
}

}  // namespace playtest
