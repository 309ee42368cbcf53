// Feeds arbitrary property requests to a playing 3D source of an open engine, as applications
// send them through the wave miniport: DirectSound 3D listener and buffer records, EAX 1.0 and
// 2.0 listener and buffer properties (which switch the reverb and rebuild the graph), the voice
// manager, the private set and the I3DL2 and ZoomFX sets, with render ticks now and then. Every
// request must be answered without touching memory outside its data, and the engine must keep
// rendering.
//
// Input: records of [set 1 byte][id 4 bytes][instance 1 byte][get 1 byte][length 1 byte]
// [data of that length].
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "driver/engine/context/buffer_property_set.h"
#include "driver/engine/context/sound_buffer_interface.h"
#include "driver/engine/context/wdm_driver_context.h"
#include "driver/engine/testing/engine_doubles.h"
#include "platform/kernel/clock.h"
#include "platform/ks/ksmedia.h"

namespace {

const GUID* const kSets[] = {
    &DSPROPSETID_DirectSound3DListener,
    &DSPROPSETID_DirectSound3DBuffer,
    &DSPROPSETID_DirectSoundSpeakerConfig,
    &DSPROPSETID_EAX20_ListenerProperties,
    &DSPROPSETID_EAX20_BufferProperties,
    &DSPROPSETID_EAX10_ListenerProperties,
    &DSPROPSETID_EAX10_BufferProperties,
    &KSPROPSETID_VoiceManager,
    &KSPROPSETID_StreamSet,
    // Sets the wave filter forwards that the engine does not serve: refused whatever they carry.
    &DSPROPSETID_I3DL2_ListenerProperties,
    &DSPROPSETID_I3DL2_BufferProperties,
    &DSPROPSETID_ZOOMFX_BufferProperties,
};

struct Rig {
    CTestEngineHost* host = nullptr;
    IWdmDriverContext* engine = nullptr;
    CTestVoiceDataSource* stream = nullptr;
    IUnknown* buffer = nullptr;
    IDspPropertySet* properties = nullptr;

    Rig() {
        host = new CTestEngineHost;
        host->NonDelegatingAddRef();
        if (CreateWdmDriverContext(&engine, host, nullptr) != S_OK)
            std::abort();
        host->SetEngine(engine);
        engine->SetEngineConfig(65, 65, 0, 0, 0xFFFFFFFF, 1, 0, 192000, 192000, 30);
        engine->SetChannelCount(8);
        host->LockEngine();
        if (engine->OpenStreamManager(48000, 4, 0) != S_OK)
            std::abort();
        host->SetEngineOpen(true);
        std::vector<UCHAR> pcm(4410 * 2);
        for (size_t i = 0; i < pcm.size(); ++i)
            pcm[i] = static_cast<UCHAR>(i * 37);
        stream = new CTestVoiceDataSource(2, pcm);
        stream->NonDelegatingAddRef();
        const WAVEFORMATEX format = PcmFormat(1, 22050, 16);
        if (engine->CreateSoundBuffer(&buffer, stream, &format, 1, 0, nullptr) != S_OK ||
            buffer->QueryInterface(IID_IDspPropertySet, reinterpret_cast<PVOID*>(&properties)) !=
                S_OK) {
            std::abort();
        }
        IDspSoundBuffer* table = nullptr;
        buffer->QueryInterface(IID_IDspSoundBuffer, reinterpret_cast<PVOID*>(&table));
        table->Start();
        table->Release();
        host->UnlockEngine();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Rig& rig = *new Rig;
    size_t at = 0;
    while (at + 8 <= size) {
        const GUID& set = *kSets[data[at] % std::size(kSets)];
        ULONG id;
        std::memcpy(&id, data + at + 1, 4);
        const ULONG instance = data[at + 5] % 4;
        const bool get = (data[at + 6] & 1) != 0;
        const ULONG length = data[at + 7];
        at += 8;
        if (at + length > size)
            break;
        // The data in a block of exactly its length, so a read or write past it is caught.
        std::vector<UCHAR> bytes(data + at, data + at + length);
        std::vector<UCHAR> out(length);
        at += length;
        const PropertyRequest request = {set, id, 0, instance};
        rig.host->LockEngine();
        if (get) {
            ULONG returned = 0;
            const HRESULT result = rig.properties->Get(
                &request, nullptr, 0, length != 0 ? out.data() : nullptr, length, &returned);
            if (returned > length || (FAILED(result) && returned != 0))
                std::abort();
        } else {
            rig.properties->Set(&request, nullptr, 0, length != 0 ? bytes.data() : nullptr, length);
        }
        rig.host->UnlockEngine();
        ULONG support = 0;
        rig.properties->QuerySupport(set, id, &support);
        if (support > 3)
            std::abort();
    }
    // A render period now and then: moving the clock waits for the kernel's threads, which
    // would cost more than the requests themselves.
    static ULONG inputs = 0;
    if (++inputs % 16 == 0) {
        plat::AdvanceTime(std::chrono::milliseconds(2));
        rig.host->ServiceRenderPeriod();
    }
    return 0;
}
