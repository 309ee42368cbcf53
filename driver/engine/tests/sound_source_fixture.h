// Sound sources on an engine configured like the wave miniport's, fed by the stream double.
#pragma once

#include <vector>

#include "driver/engine/context/sound_buffer.h"
#include "driver/engine/testing/engine_doubles.h"
#include "driver/engine/testing/engine_fixture.h"

// One render stream and its sound source; releases both (the source first) when it goes.
struct TestSource {
    CTestVoiceDataSource* stream = nullptr;
    IUnknown* created = nullptr;
    CSoundBuffer* buffer = nullptr;
    HRESULT result = E_FAIL;

    TestSource() = default;
    TestSource(const TestSource&) = delete;
    TestSource& operator=(const TestSource&) = delete;
    ~TestSource() { Reset(); }

    void Reset() {
        if (created != nullptr)
            created->Release();
        created = nullptr;
        buffer = nullptr;
        if (stream != nullptr)
            stream->NonDelegatingRelease();
        stream = nullptr;
    }
};

class SoundSourceFixture : public EngineFixture {
protected:
    // The miniport's configuration with the voice limits and the deferred-voice flag given.
    void Configure(ULONG voices = 65, ULONG voices3D = 65, ULONG deferred = 0) {
        ASSERT_EQ(engine->SetEngineConfig(voices, voices3D, 0, 0, 0xFFFFFFFF, 1, deferred, 192000,
                                          192000, 30),
                  S_OK);
        ASSERT_EQ(engine->SetChannelCount(8), S_OK);
    }

    // Creates a source of kind (0 ordinary, 1 multichannel, 2 stereo) reading pcm round; with
    // failAllocation n, the creation's nth engine allocation fails.
    void Make(TestSource& source, const WAVEFORMATEX* format, std::vector<UCHAR> pcm,
              ULONG is3D = 0, ULONG kind = CSoundBuffer::kOrdinary, ULONG defer = 0,
              ULONG failAllocation = 0) {
        source.stream = new CTestVoiceDataSource(format->nBlockAlign, std::move(pcm));
        source.stream->NonDelegatingAddRef();
        if (failAllocation != 0)
            plat::FailNthPoolAllocation(kDspPoolTag, failAllocation);
        host->LockEngine();
        if (kind == CSoundBuffer::kMultichannel) {
            source.result =
                engine->CreateMultichannelBuffer(&source.created, source.stream, format, nullptr);
        } else if (kind == CSoundBuffer::kStereo) {
            source.result =
                engine->CreateStereoBuffer(&source.created, source.stream, format, nullptr);
        } else {
            source.result = engine->CreateSoundBuffer(&source.created, source.stream, format, is3D,
                                                      defer, nullptr);
        }
        host->UnlockEngine();
        if (source.created != nullptr) {
            IDspSoundBuffer* table = nullptr;
            source.created->QueryInterface(IID_IDspSoundBuffer, reinterpret_cast<PVOID*>(&table));
            source.buffer = static_cast<CSoundBuffer*>(table);
            table->Release();
        }
    }
};
