// The S/PDIF pass-through pin stream against a USB stream double whose client machinery is the
// real one (registration, preparation, start, stop) and whose transfers the test makes: the
// stream copies exactly the bytes each request asks for out of its buffer, every 192-byte
// transfer advances the position by 192, the position moves smoothly through the last transfer
// (192 behind right after it, 96 behind half a millisecond later), a request of the whole buffer
// is ignored, and stopping unregisters the client, which a second run registers again.
#include <gtest/gtest.h>

#include <vector>

#include "driver/streaming/miniport_wave_stream_render.h"
#include "driver/streaming/tests/miniport_stream_fixture.h"
#include "driver/streaming/tests/wave_miniport_fixture.h"
#include "platform/kernel/clock.h"

namespace {

using wtest::kStreamingTerminal;

// A USB stream that opens, starts and stops without a device; the test drives its notifications.
class CTestDoubleOpenStream : public CUSBStream {
public:
    CTestDoubleOpenStream() : CUSBStream(nullptr, 1, kStreamingTerminal) {}
    NTSTATUS OpenStream(CUsbStreamClient*, PULONG StartFrame) override {
        if (StartFrame)
            *StartFrame = 0;
        m_State = kOpen;
        return STATUS_SUCCESS;
    }
    NTSTATUS StartStream(ULONG, BOOLEAN) override {
        m_State = kRunning;
        return STATUS_SUCCESS;
    }
    NTSTATUS StopStream() override {
        m_State = kOpen;
        return STATUS_SUCCESS;
    }
    NTSTATUS CloseStream() override {
        m_State = kClosed;
        return STATUS_SUCCESS;
    }
    // A render request for the active client's next transfer; the bytes it was given.
    std::vector<UCHAR> Request(ULONG bytes) {
        std::vector<UCHAR> buffer(bytes, 0xEE);
        CyclicControlNotification n{};
        n.Client = GetActiveClient();
        n.Kind = kNotifyRenderRequest;
        n.Payload.Buffer = buffer.data();
        n.Bytes = bytes;
        Notify(&n);
        return buffer;
    }
    void Transfer(ULONG bytes) { NotifyTransferDone(bytes); }
    // A client change for the active client, with or without the restart bit.
    void ClientChange(bool restarted) { NotifyClientChange(GetActiveClient(), restarted); }
    ULONG ActivePeriod() const { return GetActiveClient() ? GetActiveClient()->Period : 0; }
};

class PassThroughStreamTest : public wtest::WaveMiniportTest {
protected:
    static VOID IgnoreNotification(PVOID, PVOID, PVOID) {}
    void SetUp() override {
        WaveMiniportTest::SetUp();
        usb_ = new (NonPagedPool, USB_STREAM_TAG) CTestDoubleOpenStream;
        ASSERT_NE(usb_, nullptr);
        usb_->AddRef();
        // PCM at 44.1 kHz too, for a client of another rate.
        AddEndpoint(false,
                    {wtest::Ac3(), stest::PcmFormat(2, 48000, 16), stest::PcmFormat(2, 44100, 16)},
                    kKindSpdif, u"SPDIF", usb_);
        ASSERT_EQ(MakeMiniport(0), STATUS_SUCCESS);
        const std::vector<UCHAR> format = stest::DataFormat(wtest::Ac3());
        ASSERT_EQ(
            miniport_->NewStream(&stream_, nullptr, NonPagedPool, kWavePinPassThrough, FALSE,
                                 reinterpret_cast<PKSDATAFORMAT>(const_cast<UCHAR*>(format.data())),
                                 &dma_, &group_),
            STATUS_SUCCESS);
        pin_ = static_cast<CMiniportWaveStreamRender*>(stream_);
        // The application's bytes: a count through the buffer.
        buffer_ = static_cast<PUCHAR>(dma_->SystemAddress());
        size_ = dma_->AllocatedBufferSize();
        for (ULONG i = 0; i < size_; ++i)
            buffer_[i] = UCHAR(i * 7 + i / 256);
    }
    void TearDown() override {
        if (stream_) {
            stream_->SetState(KSSTATE_STOP);
            stream_->Release();
        }
        if (dma_)
            dma_->Release();
        if (group_)
            group_->Release();
        WaveMiniportTest::TearDown();
    }
    NTSTATUS Run() {
        for (KSSTATE s : {KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN}) {
            const NTSTATUS status = stream_->SetState(s);
            if (!NT_SUCCESS(status))
                return status;
        }
        return STATUS_SUCCESS;
    }
    ULONG Position() {
        ULONG position = 0;
        EXPECT_EQ(stream_->GetPosition(&position), STATUS_SUCCESS);
        return position;
    }
    std::vector<UCHAR> Expected(ULONG offset, ULONG bytes) {
        std::vector<UCHAR> out(bytes);
        for (ULONG i = 0; i < bytes; ++i)
            out[i] = buffer_[(offset + i) % size_];
        return out;
    }

    CTestDoubleOpenStream* usb_ = nullptr;
    PMINIPORTWAVECYCLICSTREAM stream_ = nullptr;
    CMiniportWaveStreamRender* pin_ = nullptr;
    PDMACHANNEL dma_ = nullptr;
    PSERVICEGROUP group_ = nullptr;
    PUCHAR buffer_ = nullptr;
    ULONG size_ = 0;
};

TEST_F(PassThroughStreamTest, TransfersCarryTheBufferAndThePositionMovesSmoothlyThroughThem) {
    EXPECT_EQ(size_, 192000u / 20);
    ASSERT_EQ(Run(), STATUS_SUCCESS);
    ASSERT_TRUE(pin_->IsRegistered());
    ULONG offset = 0;
    for (int n = 0; n < 60; ++n) {  // past the end of the buffer: the copies wrap
        SCOPED_TRACE(n);
        ASSERT_EQ(usb_->Request(192), Expected(offset, 192));
        offset = (offset + 192) % size_;
        usb_->Transfer(192);
        EXPECT_EQ(pin_->GetBytesPlayed(), ULONG(n + 1) * 192);
        // Right after the transfer the position is its start; half a millisecond later, halfway.
        EXPECT_EQ(Position(), (offset + size_ - 192) % size_);
        plat::AdvanceTime(5000);
        EXPECT_EQ(Position(), (offset + size_ - 96) % size_);
        plat::AdvanceTime(5000);
        EXPECT_EQ(Position(), offset);
        plat::AdvanceTime(20000);  // never past the transfer's end
        EXPECT_EQ(Position(), offset);
    }
    // A request of the whole buffer cannot be for this stream's data: ignored, the copy offset
    // stays.
    const std::vector<UCHAR> untouched = usb_->Request(size_);
    EXPECT_EQ(untouched, std::vector<UCHAR>(size_, 0xEE));
    EXPECT_EQ(usb_->Request(192), Expected(offset, 192));
    usb_->Transfer(192);
    // A transfer that carried none of the stream's bytes (one on its way when the stream took
    // the endpoint over) does not move the position.
    const ULONG played = pin_->GetBytesPlayed();
    usb_->Transfer(192);
    EXPECT_EQ(pin_->GetBytesPlayed(), played);
}

TEST_F(PassThroughStreamTest, StoppingUnregistersAndTheNextRunRegistersWithTheLastPeriod) {
    ASSERT_EQ(Run(), STATUS_SUCCESS);
    EXPECT_EQ(usb_->ActivePeriod(), CMiniportWaveStreamRender::kInitialPeriod);
    usb_->Request(192);
    usb_->Transfer(192);
    plat::AdvanceTime(10000);
    EXPECT_EQ(Position(), 192u);
    ASSERT_EQ(stream_->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    EXPECT_FALSE(pin_->IsRegistered());
    EXPECT_EQ(usb_->GetActiveClient(), nullptr);
    // Paused, the position is the one last reported; a format change is taken, a run again
    // registers the client anew.
    EXPECT_EQ(Position(), 0u);
    ASSERT_EQ(stream_->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    EXPECT_TRUE(pin_->IsRegistered());
    EXPECT_EQ(usb_->ActivePeriod(), pin_->GetPeriod());
    // While running, the format stays.
    const std::vector<UCHAR> format = stest::DataFormat(wtest::Ac3());
    EXPECT_EQ(
        stream_->SetFormat(reinterpret_cast<PKSDATAFORMAT>(const_cast<UCHAR*>(format.data()))),
        STATUS_UNSUCCESSFUL);
}

// A client of higher rank takes the stream over in its own format (PCM at 44.1 kHz, 176400
// bytes a second against the stream's 192000): its transfers advance the position by the time
// they played, in whole milliseconds with the device's odd bytes carried to the next, and its
// requests take nothing from the buffer. When it stops, the stream restarts for the pass-through
// client (bit 31 of the change): the copies start again where playing stopped. A change without
// the bit leaves the copy offset where it was.
TEST_F(PassThroughStreamTest, AnotherClientsRateMovesThePositionByTimeAndARestartResumesTheCopies) {
    ASSERT_EQ(Run(), STATUS_SUCCESS);
    ASSERT_EQ(usb_->Request(192), Expected(0, 192));
    usb_->Transfer(192);
    ASSERT_EQ(pin_->GetBytesPlayed(), 192u);

    WAVEFORMATEXTENSIBLE other = stest::PcmFormat(2, 44100, 16);
    CUsbStreamClient* record = nullptr;
    ASSERT_EQ(usb_->RegisterClient(4, &other, 10, 3, &IgnoreNotification, nullptr, &record),
              STATUS_SUCCESS);
    ULONG period = 0, frame = 0;
    ASSERT_EQ(usb_->PrepareClient(record->ClientHandle, &period, &frame), STATUS_SUCCESS);
    ASSERT_EQ(usb_->StartClient(record->ClientHandle, frame, &period), STATUS_SUCCESS);
    ASSERT_EQ(usb_->GetActiveClient(), record);
    // 10 ms of the device's bytes are 1764; one byte more is carried to the next transfer, which
    // is one short. One millisecond's 176 leave 0.4 of a byte owed, which 9 ms later is paid.
    struct Step {
        ULONG deviceBytes;
        ULONG played;
    };
    const Step kSteps[] = {{1764, 192 + 1920},
                           {1765, 192 + 3840},
                           {1763, 192 + 5760},
                           {176, 192 + 5952},
                           {1588, 192 + 7680}};
    for (const Step& step : kSteps) {
        SCOPED_TRACE(step.deviceBytes);
        EXPECT_EQ(usb_->Request(step.deviceBytes), std::vector<UCHAR>(step.deviceBytes, 0xEE));
        usb_->Transfer(step.deviceBytes);
        EXPECT_EQ(pin_->GetBytesPlayed(), step.played);
    }
    const ULONG played = pin_->GetBytesPlayed() % size_;

    // The higher client stops: the stream is handed back, restarted, and the copies resume at
    // the play position.
    ASSERT_EQ(usb_->StopClient(record->ClientHandle), STATUS_SUCCESS);
    ASSERT_EQ(usb_->GetActiveClient()->ClientId, 3u);
    EXPECT_EQ(usb_->Request(192), Expected(played, 192));
    EXPECT_EQ(usb_->Request(192), Expected(played + 192, 192));
    // Without the restart bit the copies go on from where they are; with it they start again
    // from the play position.
    usb_->ClientChange(false);
    EXPECT_EQ(usb_->Request(192), Expected(played + 384, 192));
    usb_->ClientChange(true);
    EXPECT_EQ(usb_->Request(192), Expected(played, 192));
    EXPECT_EQ(pin_->GetPeriod(), usb_->ActivePeriod());
    ASSERT_EQ(usb_->ReleaseClient(record->ClientHandle), STATUS_SUCCESS);
    ASSERT_EQ(usb_->UnregisterClient(record->ClientHandle), STATUS_SUCCESS);
}

TEST_F(PassThroughStreamTest, OnlyOnePassThroughStreamAtATime) {
    PMINIPORTWAVECYCLICSTREAM second = nullptr;
    PDMACHANNEL dma = nullptr;
    PSERVICEGROUP group = nullptr;
    const std::vector<UCHAR> format = stest::DataFormat(wtest::Ac3());
    EXPECT_EQ(miniport_->NewStream(
                  &second, nullptr, NonPagedPool, kWavePinPassThrough, FALSE,
                  reinterpret_cast<PKSDATAFORMAT>(const_cast<UCHAR*>(format.data())), &dma, &group),
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(second, nullptr);
    // When the first goes, the pin is free again.
    stream_->Release();
    stream_ = nullptr;
    dma_->Release();
    dma_ = nullptr;
    group_->Release();
    group_ = nullptr;
    EXPECT_FALSE(miniport_->IsPassThroughStreamOpen());
}

}  // namespace
