// What the playback and recording machines share (playback_fixture.h, capture_fixture.h): a
// simulated headset on the bus with the real adapter and USB stream (stream_fixture.h), a device
// model double whose one endpoint is that stream, the real wave miniport on it, and applications
// streaming through the pin streams it makes.
//
// CTestDoubleStreamApp is the part of an application double that follows a pin stream's
// position through the port's service group; the playback client and the recorder add what they
// do with the cyclic buffer.
#pragma once

#include <functional>
#include <initializer_list>
#include <span>

#include "driver/streaming/kernel_lib_wave_cyclic.h"
#include "driver/streaming/tests/stream_fixture.h"
#include "driver/streaming/tests/wave_miniport_fixture.h"

namespace stest {

class CTestDoubleWavePort : public CTestDoublePortWaveCyclic {
public:
    void Notify(PSERVICEGROUP Group) override {
        ++notifies;
        if (Group)
            Group->RequestService();
    }
    // Counts the releases made while WatchedLock is held (by any thread).
    ULONG Release() override {
        if (WatchedLock && KeReadStateMutex(WatchedLock) <= 0)
            ++releasesUnderLock;
        return CTestDoublePortWaveCyclic::Release();
    }
    ULONG notifies = 0;
    PKMUTEX WatchedLock = nullptr;
    ULONG releasesUnderLock = 0;
};

class CTestDoubleStreamApp : public IServiceSink, public CUnknown {
public:
    CTestDoubleStreamApp(PMINIPORTWAVECYCLICSTREAM Stream, PDMACHANNEL Dma);
    DECLARE_STD_UNKNOWN()
    void RequestService() override { Service(); }

    virtual void Service() = 0;
    // Positions start again at the stream's offset (the port does this on leaving STOP).
    void Restart();

protected:
    // What else starts again, under the lock.
    virtual void OnRestartLocked() {}

    PMINIPORTWAVECYCLICSTREAM stream_;
    PDMACHANNEL dma_;
    ULONG lastOffset_ = 0;
    KSPIN_LOCK lock_;
};

// A data format of the size the audio stack sends: 82 bytes for a plain wave format, 104 for an
// extensible one.
std::vector<UCHAR> DataFormat(const WAVEFORMATEXTENSIBLE& Format);

// A pin request the miniport must refuse, and the status it gets.
struct RefusedPinRequest {
    const char* what;
    ULONG pin;
    BOOLEAN capture;
    WAVEFORMATEXTENSIBLE format;
    NTSTATUS status;
};

class MiniportStreamTest : public StreamTest {
protected:
    void TearDown() override;
    // Takes the miniport, the model and the headset away again, so a test can build anew.
    void Reset();

    // The device model with the plugged headset's stream as its one endpoint, named Name, the
    // port and the miniport on them; the miniport's Init status.
    NTSTATUS BuildMiniport(CUSBStream* Endpoint, const char16_t* Name);
    // NewStream on the pin with the format; then App (made from the stream and its DMA channel,
    // one reference) joins the stream's service group. The status.
    template <class AppDouble, class... Args>
    NTSTATUS NewAppStream(BOOLEAN Capture, const WAVEFORMATEXTENSIBLE& Format,
                          PMINIPORTWAVECYCLICSTREAM* Stream, PDMACHANNEL* Dma, PSERVICEGROUP* Group,
                          AppDouble** App, Args&&... args) {
        const NTSTATUS status = NewPinStream(Capture, Format, Stream, Dma, Group);
        if (!NT_SUCCESS(status))
            return status;
        *App = new (NonPagedPool, wtest::kTestTag)
            AppDouble(*Stream, *Dma, std::forward<Args>(args)...);
        JoinGroup(*Group, *App);
        return status;
    }
    // Acquire, pause (the application serviced once first when FillFirst), run.
    static NTSTATUS RunAppStream(PMINIPORTWAVECYCLICSTREAM Stream, CTestDoubleStreamApp* App,
                                 bool FillFirst);
    // Pause, stop, and every reference the application held.
    static void CloseAppStream(PMINIPORTWAVECYCLICSTREAM Stream, PDMACHANNEL Dma,
                               PSERVICEGROUP Group, CTestDoubleStreamApp* App);
    // Sets the content identifier on the pin stream, which goes down once through the
    // endpoint's USB stream to the USB stack below, with the data pipe; then the stream answers
    // each of `Faces` and refuses `Refused`, handing back nothing.
    // Each request is refused with its status and makes nothing: no stream, no DMA channel, no
    // open stream, and whatever `AlsoNothing` checks after each.
    void ExpectPinRequestsRefused(std::span<const RefusedPinRequest> Requests,
                                  const std::function<void()>& AlsoNothing = {});
    void ExpectContentIdGoesDown(PMINIPORTWAVECYCLICSTREAM Stream, ULONG ContentId,
                                 std::initializer_list<const GUID*> Faces, const GUID& Refused);

    CKernelLibWaveCyclic* miniport_ = nullptr;
    PUNKNOWN miniportUnknown_ = nullptr;
    wtest::CTestDoubleDeviceModel* model_ = nullptr;
    CTestDoubleWavePort* port_ = nullptr;

private:
    NTSTATUS NewPinStream(BOOLEAN Capture, const WAVEFORMATEXTENSIBLE& Format,
                          PMINIPORTWAVECYCLICSTREAM* Stream, PDMACHANNEL* Dma,
                          PSERVICEGROUP* Group);
    static void JoinGroup(PSERVICEGROUP Group, CTestDoubleStreamApp* App);
};

}  // namespace stest
