/*
 * Builds a wave miniport over a device model double with one USB stream endpoint, opens and closes
 * pin streams on it, and checks the requests it refuses. BuildMiniport comes first, since streams
 * are made through the miniport_ it fills in. An application's stream then goes through JoinGroup
 * and RunAppStream to CloseAppStream, and Reset drops what the fixture itself holds.
 */
#include "driver/streaming/tests/miniport_stream_fixture.h"

#include <cstring>

namespace stest {

CTestDoubleStreamApp::CTestDoubleStreamApp(PMINIPORTWAVECYCLICSTREAM Stream, PDMACHANNEL Dma)
    : CUnknown(nullptr), stream_(Stream), dma_(Dma) {
    KeInitializeSpinLock(&lock_);
}

NTSTATUS CTestDoubleStreamApp::NonDelegatingQueryInterface(REFIID id, PVOID* out) {
    if (out && IsEqualGUID(id, IID_IServiceSink)) {
        *out = static_cast<IServiceSink*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    return CUnknown::NonDelegatingQueryInterface(id, out);
}

// The offset read here is the base from which the next Service measures progress. The hook runs
// under the same hold of lock_, so a Service taking that lock cannot pair a new offset with old
// totals. The hook must not take lock_ itself: a kernel spin lock is not recursive.
void CTestDoubleStreamApp::Restart() {
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    ULONG offset = 0;
    stream_->GetPosition(&offset);
    lastOffset_ = offset;
    OnRestartLocked();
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
    // WAVEFORMATEX is the leading member of WAVEFORMATEXTENSIBLE, so one source address serves
    // both sizes: 82 - 64 = 18 bytes for a plain format, 104 - 64 = 40 for an extensible one.
    std::memcpy(bytes.data() + sizeof(KSDATAFORMAT), &Format, size - sizeof(KSDATAFORMAT));
    return bytes;
}

NTSTATUS MiniportStreamTest::BuildMiniport(CUSBStream* Endpoint, const char16_t* Name) {
    EXPECT_EQ(Endpoint->SetName(Name), STATUS_SUCCESS);
    model_ = new (NonPagedPool, wtest::kTestTag)
        wtest::CTestDoubleDeviceModel({static_cast<IStreamEngine*>(Endpoint)});
    EXPECT_NE(model_, nullptr);
    model_->AddRef();
    EXPECT_EQ(model_->Init(nullptr, fdo_, lower_, lower_), STATUS_SUCCESS);
    port_ = new (NonPagedPool, wtest::kTestTag) CTestDoubleWavePort;
    port_->AddRef();
    // Reset releases miniportUnknown_ but only clears miniport_, so miniport_ is to be used only
    // while miniportUnknown_ is held.
    return wtest::CreateWaveMiniport(static_cast<IAudioHal*>(model_), port_, 0, &miniportUnknown_,
                                     &miniport_);
}

NTSTATUS MiniportStreamTest::NewPinStream(BOOLEAN Capture, const WAVEFORMATEXTENSIBLE& Format,
                                          PMINIPORTWAVECYCLICSTREAM* Stream, PDMACHANNEL* Dma,
                                          PSERVICEGROUP* Group) {
    std::vector<UCHAR> dataFormat = DataFormat(Format);
    return miniport_->NewStream(Stream, nullptr, NonPagedPool, kWavePinStream, Capture,
                                reinterpret_cast<PKSDATAFORMAT>(dataFormat.data()), Dma, Group);
}

// The count of open streams is compared with zero, not with an earlier value, so no stream may be
// open when this is called.
void MiniportStreamTest::ExpectPinRequestsRefused(std::span<const RefusedPinRequest> Requests,
                                                  const std::function<void()>& AlsoNothing) {
    for (const RefusedPinRequest& c : Requests) {
        SCOPED_TRACE(c.what);
        std::vector<UCHAR> dataFormat = DataFormat(c.format);
        PMINIPORTWAVECYCLICSTREAM stream = nullptr;
        PDMACHANNEL dma = nullptr;
        PSERVICEGROUP group = nullptr;
        EXPECT_EQ(
            miniport_->NewStream(&stream, nullptr, NonPagedPool, c.pin, c.capture,
                                 reinterpret_cast<PKSDATAFORMAT>(dataFormat.data()), &dma, &group),
            c.status);
        EXPECT_EQ(stream, nullptr);
        EXPECT_EQ(dma, nullptr);
        EXPECT_EQ(miniport_->GetOpenStreamCount(), 0);
        if (AlsoNothing)
            AlsoNothing();
    }
}

void MiniportStreamTest::ExpectContentIdGoesDown(PMINIPORTWAVECYCLICSTREAM Stream, ULONG ContentId,
                                                 std::initializer_list<const GUID*> Faces,
                                                 const GUID& Refused) {
    PVOID face = nullptr;
    ASSERT_EQ(Stream->QueryInterface(IID_IDrmAudioStream, &face), STATUS_SUCCESS);
    auto* drm = static_cast<IDrmAudioStream*>(face);
    // Taken beforehand and compared by difference, so identifiers forwarded earlier in the test do
    // not matter.
    const ULONG before = plat::LastContentForward().count;
    const DRMRIGHTS rights{};
    EXPECT_EQ(drm->SetContentId(ContentId, &rights), STATUS_SUCCESS);
    const plat::ContentForward forward = plat::LastContentForward();
    EXPECT_EQ(forward.count, before + 1);
    EXPECT_EQ(forward.contentId, ContentId);
    EXPECT_EQ(forward.forward.DeviceObject, lower_);
    drm->Release();
    for (const GUID* id : Faces) {
        ASSERT_EQ(Stream->QueryInterface(*id, &face), STATUS_SUCCESS);
        static_cast<PUNKNOWN>(face)->Release();
    }
    // A non-null marker, so that the null check below proves the refusal cleared the pointer.
    face = reinterpret_cast<PVOID>(1);
    EXPECT_EQ(Stream->QueryInterface(Refused, &face), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(face, nullptr);
}

void MiniportStreamTest::JoinGroup(PSERVICEGROUP Group, CTestDoubleStreamApp* App) {
    // The application's own reference, taken with or without a group; CloseAppStream gives it
    // back.
    App->AddRef();
    if (Group)
        Group->AddMember(App);
}

// Restart comes before any filling, so the application's totals begin at the acquired stream's
// offset. Filling before RUN puts data in the buffer before the stream starts to play it. A failed
// state change ends the sequence with its status, and the states already entered are not undone.
NTSTATUS MiniportStreamTest::RunAppStream(PMINIPORTWAVECYCLICSTREAM Stream,
                                          CTestDoubleStreamApp* App, bool FillFirst) {
    NTSTATUS status = Stream->SetState(KSSTATE_ACQUIRE);
    if (!NT_SUCCESS(status))
        return status;
    App->Restart();
    status = Stream->SetState(KSSTATE_PAUSE);
    if (!NT_SUCCESS(status))
        return status;
    if (FillFirst)
        App->Service();
    return Stream->SetState(KSSTATE_RUN);
}

// The application leaves the group before its reference is dropped, so the group cannot ask a
// destroyed object for service. It also goes before the channel and the stream, to which it keeps
// plain pointers without references of its own.
void MiniportStreamTest::CloseAppStream(PMINIPORTWAVECYCLICSTREAM Stream, PDMACHANNEL Dma,
                                        PSERVICEGROUP Group, CTestDoubleStreamApp* App) {
    Stream->SetState(KSSTATE_PAUSE);
    Stream->SetState(KSSTATE_STOP);
    if (Group) {
        Group->RemoveMember(App);
        Group->Release();
    }
    App->Release();
    Dma->Release();
    Stream->Release();
}

void MiniportStreamTest::TearDown() {
    Reset();
    StreamTest::TearDown();
}

// Each pointer is cleared after its release, so when TearDown calls this after a test's own Reset,
// nothing is released twice.
void MiniportStreamTest::Reset() {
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

}  // namespace stest
