// What the three wave pin streams answer alike, each made on its own without a miniport: the
// port's interfaces (the effects stream's volume and 3D faces on top, and only there), anything
// else refused with a null answer; a stream whose Init was refused refuses a format change with
// a status instead of reaching for the miniport it does not have, and its position is 0.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "driver/streaming/miniport_wave_stream_capture.h"
#include "driver/streaming/miniport_wave_stream_dsp.h"
#include "driver/streaming/miniport_wave_stream_render.h"
#include "platform/ks/ks_request.h"

namespace {

// {6C1E5B1D-8E0A-4F6B-9A77-2B1F1C2D3E4F}: an interface no stream has.
constexpr GUID kUnknownFace = {
    0x6C1E5B1D, 0x8E0A, 0x4F6B, {0x9A, 0x77, 0x2B, 0x1F, 0x1C, 0x2D, 0x3E, 0x4F}};

struct StreamKind {
    const char* name;
    std::function<CMiniportWaveStream*()> make;
    // Init without a miniport.
    std::function<NTSTATUS(CMiniportWaveStream*, PKSDATAFORMAT)> init;
    bool effectsFaces;
};

std::vector<StreamKind> Kinds() {
    return {
        {"render",
         [] {
             return new (NonPagedPool, WAVE_STREAM_RENDER_TAG) CMiniportWaveStreamRender(nullptr);
         },
         [](CMiniportWaveStream* s, PKSDATAFORMAT f) {
             return static_cast<CMiniportWaveStreamRender*>(s)->Init(nullptr, f);
         },
         false},
        {"capture",
         [] {
             return new (NonPagedPool, WAVE_STREAM_CAPTURE_TAG) CMiniportWaveStreamCapture(nullptr);
         },
         [](CMiniportWaveStream* s, PKSDATAFORMAT f) {
             return static_cast<CMiniportWaveStreamCapture*>(s)->Init(nullptr, 0, TRUE, f);
         },
         false},
        {"dsp",
         [] { return new (NonPagedPool, WAVE_STREAM_DSP_TAG) CMiniportWaveStreamDsp(nullptr); },
         [](CMiniportWaveStream* s, PKSDATAFORMAT f) {
             return static_cast<CMiniportWaveStreamDsp*>(s)->Init(nullptr, f);
         },
         true},
    };
}

TEST(WaveStreamFaces, EachStreamAnswersThePortsInterfacesAndRefusesOthers) {
    for (const StreamKind& kind : Kinds()) {
        SCOPED_TRACE(kind.name);
        CMiniportWaveStream* stream = kind.make();
        ASSERT_NE(stream, nullptr);
        stream->NonDelegatingAddRef();
        struct Face {
            const GUID& id;
            bool answered;
        };
        const Face faces[] = {
            {IID_IUnknown, true},
            {IID_IMiniportWaveCyclicStream, true},
            {IID_IDmaChannel, true},
            {IID_IDrmAudioStream, true},
            {IID_IWaveStreamVolume, kind.effectsFaces},
            {IID_IWaveStream3D, kind.effectsFaces},
            {kUnknownFace, false},
        };
        for (const Face& face : faces) {
            PVOID answer = reinterpret_cast<PVOID>(1);
            const NTSTATUS status = stream->NonDelegatingQueryInterface(face.id, &answer);
            if (face.answered) {
                EXPECT_EQ(status, STATUS_SUCCESS);
                ASSERT_NE(answer, nullptr);
                static_cast<PUNKNOWN>(answer)->Release();
            } else {
                EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
                EXPECT_EQ(answer, nullptr);
            }
        }
        EXPECT_EQ(stream->NonDelegatingQueryInterface(IID_IUnknown, nullptr),
                  STATUS_INVALID_PARAMETER);
        // The references the answers took are all given back.
        EXPECT_EQ(stream->GetReferenceCount(), 1);
        stream->NonDelegatingRelease();
    }
}

TEST(WaveStreamFaces, AStreamWithoutAMiniportRefusesAFormatChange) {
    KSDATAFORMAT_WAVEFORMATEX format = plat::KsPcmFormat(2, 48000, 16);
    auto* data = reinterpret_cast<PKSDATAFORMAT>(&format);
    for (const StreamKind& kind : Kinds()) {
        SCOPED_TRACE(kind.name);
        CMiniportWaveStream* stream = kind.make();
        ASSERT_NE(stream, nullptr);
        stream->NonDelegatingAddRef();
        EXPECT_EQ(kind.init(stream, data), STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(stream->SetFormat(data), STATUS_INVALID_DEVICE_STATE);
        EXPECT_EQ(stream->GetState(), KSSTATE_STOP);
        ULONG position = 123;
        EXPECT_EQ(stream->GetPosition(&position), STATUS_SUCCESS);
        EXPECT_EQ(position, 0u);
        EXPECT_EQ(stream->GetPosition(nullptr), STATUS_INVALID_PARAMETER);
        // No format: no framing, and the interval stays the port's.
        ULONG framing = 1;
        EXPECT_EQ(stream->SetNotificationFreq(1, &framing),
                  CMiniportWaveStream::kNotificationInterval);
        EXPECT_EQ(framing, 0u);
        stream->NonDelegatingRelease();
    }
}

}  // namespace
