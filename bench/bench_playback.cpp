// The whole playback path: an application's buffer through the wave pin (the port's service), the
// DSP pin stream, the effects engine, the render output node and link, and the USB render stream
// into isochronous packets. One iteration plays one second of a 48 kHz 16-bit programme;
// x_real_time is seconds of audio per second of processor time, as on one core.
//
// BM_PlaybackPath runs it on the simulated machine on virtual time with the effects off (stereo,
// or 7.1 folded down to the headset's pair), the headset's DAC taking the packets. The machine's
// clock, DPC and worker threads hand the work to each other, so the time of an iteration is the
// processor time of the whole process over all its threads, and the simulated bus and headset
// are timed with the driver.
//
// BM_DriverPlayback (effects off), BM_DriverPlaybackAllEffects (7.1 in, every effect on, stereo
// headphones out), BM_DriverPlaybackAllEffectsSpeakers (the same to the 7.1 speakers of the
// default headset's surround variant) and BM_DriverPlaybackOneEffect (7.1 in, headphones out,
// one effect alone on) time the
// driver's own path on one thread, with the headset at 48 kHz and at the driver's default
// 44.1 kHz; BM_DriverPlaybackClass20 (7.1 in, effects off) the class 2.0 headset's 7.1 speakers
// at 192 kHz and 48 kHz, at high speed (a packet every microframe) with the feedback endpoint
// reporting the nominal rate. The effects are switched as a user's configuration client switches
// them, before the timing: through the gateway with the private property set of the speaker's wave
// filter, with each effect's item. The switches no item carries (the engine's speaker layout,
// dither, the V2 and eight-channel headphone virtualisers, bass management's bypass) and the
// effects whose item the headset's feature record does not offer go through the engine's feature
// interfaces, with the same settings; the counter items_switched counts the effects switched
// through items (the default headset's record offers the environment, the equaliser, the room
// virtualiser and the four enhancers of the effect parameter item, and no headset offers the room
// virtualiser and the decoders together). The machine builds the path, starts the pin and plays a
// little; then the headset's isochronous end becomes a sink: the isochronous transfers the
// driver sends to the headset's device object stay with the sink (every other request still
// goes to the simulated bus), and the benchmark's own thread plays the host controller and the
// timer, millisecond by millisecond: it completes the transfers whose frames have passed,
// successful, at DISPATCH_LEVEL as a host controller's DPC does (the driver sends the next one
// from the completion), and every 2 ms runs the render link's timer DPC (the port's service of
// the pin, then the engine's render period). Kernel time stands still meanwhile (moving it would
// wake the platform's clock and DPC threads, whose hand-offs are what this leaves out), so the
// link's play position moves with completed transfers only: that changes when the engine renders
// a block, not how many it renders. The time of an iteration is the processor time of this
// thread; counters show that every packet, byte and application byte moved.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "driver/adapter/driver_entry.h"
#include "driver/device/settings_store.h"
#include "driver/engine/context/feature_interfaces.h"
#include "driver/engine/context/wdm_driver_context.h"
#include "driver/engine/core/speaker_layouts.h"
#include "driver/streaming/dsp_property_set.h"
#include "driver/streaming/items/decoder_items.h"
#include "driver/streaming/items/effect_params_item.h"
#include "driver/streaming/items/sound_effect_items.h"
#include "driver/streaming/items/speaker_effect_items.h"
#include "driver/streaming/kernel_lib_wave_cyclic.h"
#include "driver/streaming/miniport_wave_stream_dsp.h"
#include "driver/streaming/phys_render.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/device_interface.h"
#include "platform/ks/ks.h"
#include "platform/portcls/pin_client.h"
#include "platform/testing/scratch_root.h"
#include "platform/usb/urb.h"
#include "sim/headset/audio_device10.h"
#include "sim/headset/default_headset.h"
#include "sim/headset/headset20.h"
#include "sim/machine/machine.h"
#include "sim/machine/render_session.h"

namespace {

constexpr DWORD kRate = 48000;
constexpr ULONG kStepMs = 10;

// The sink of the headset's isochronous transfers (see the file's opening comment). It sits in
// the bus's internal device-control routine while it lives (one sink at a time) and passes every
// request on until it is engaged.
class IsoSink {
public:
    // `packetsPerFrame`: the data endpoint's packets a frame (8 at high speed, every microframe);
    // `feedbackRate`: for an asynchronous endpoint, the rate its feedback transfers report (one
    // 16.16 value a millisecond).
    explicit IsoSink(PDEVICE_OBJECT pdo, ULONG packetsPerFrame = 1, ULONG feedbackRate = 0)
        : bus_(pdo->DriverObject),
          packetsPerFrame_(packetsPerFrame),
          feedback_(ULONG(uint64_t(feedbackRate) * 65536 / (1000 * packetsPerFrame))) {
        active_ = this;
        original_ = bus_->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL];
        bus_->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = &IsoSink::Dispatch;
    }
    ~IsoSink() {
        Release();
        bus_->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = original_;
        active_ = nullptr;
    }
    IsoSink(const IsoSink&) = delete;
    IsoSink& operator=(const IsoSink&) = delete;

    // From now on isochronous transfers stay here. Those the bus already has are let finish
    // there (virtual time moves on by more than the transfers in flight), and the ones their
    // completions send come here.
    void Engage() {
        engaged_ = true;
        plat::AdvanceTime(kInFlightMs * plat::kTicksPerMs);
    }
    // The transfers held go on to the bus, and so does everything after (PASSIVE_LEVEL).
    void Release() {
        engaged_ = false;
        while (count_ != 0) {
            const Held held = Front();
            head_ = (head_ + 1) % held_.size();
            --count_;
            original_(held.device, held.irp);
        }
    }

    // One frame on: the transfers whose last frame has passed complete. DISPATCH_LEVEL.
    void Tick() {
        ++frame_;
        while (count_ != 0 && Front().due <= frame_) {
            const Held held = Front();
            head_ = (head_ + 1) % held_.size();
            --count_;
            Complete(held.irp);
        }
    }
    uint64_t Packets() const { return packets_; }
    uint64_t Bytes() const { return bytes_; }

private:
    // More than the render link's transfers in flight (3 of 5 ms).
    static constexpr ULONG kInFlightMs = 20;

    struct Held {
        PDEVICE_OBJECT device;
        PIRP irp;
        ULONG due;  // the frame after the transfer's last one
    };

    static NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp) {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        auto* urb = static_cast<PURB>(stack->Parameters.Others.Argument1);
        if (!active_->engaged_ ||
            stack->Parameters.DeviceIoControl.IoControlCode != IOCTL_INTERNAL_USB_SUBMIT_URB ||
            !urb || urb->UrbHeader.Function != URB_FUNCTION_ISOCH_TRANSFER ||
            active_->count_ == active_->held_.size())
            return active_->original_(device, irp);
        return active_->Hold(device, irp, urb->UrbIsochronousTransfer);
    }

    // As soon as possible: right after the pipe's previous transfer, or the next frame when idle.
    // A feedback transfer (IN) has a packet a frame, the data a packet every 1/packetsPerFrame_.
    NTSTATUS Hold(PDEVICE_OBJECT device, PIRP irp, const _URB_ISOCH_TRANSFER& iso) {
        const bool in = (iso.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
        ULONG& pipeEnd = in ? feedbackEnd_ : pipeEnd_;
        const ULONG start = pipeEnd > frame_ ? pipeEnd : frame_ + 1;
        const ULONG perFrame = in ? 1 : packetsPerFrame_;
        pipeEnd =
            start + (iso.NumberOfPackets ? (iso.NumberOfPackets + perFrame - 1) / perFrame : 1);
        held_[(head_ + count_) % held_.size()] = {device, irp, pipeEnd};
        ++count_;
        IoMarkIrpPending(irp);
        return STATUS_PENDING;
    }

    void Complete(PIRP irp) {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        auto& iso = static_cast<PURB>(stack->Parameters.Others.Argument1)->UrbIsochronousTransfer;
        if (iso.TransferFlags & USBD_TRANSFER_DIRECTION_IN) {
            // The device's clock runs at the nominal rate.
            auto* buffer = static_cast<uint8_t*>(iso.TransferBuffer);
            for (ULONG k = 0; k < iso.NumberOfPackets; ++k) {
                iso.IsoPacket[k].Status = USBD_STATUS_SUCCESS;
                iso.IsoPacket[k].Length = 4;
                for (int b = 0; b < 4; ++b)
                    buffer[iso.IsoPacket[k].Offset + b] = uint8_t(feedback_ >> (8 * b));
            }
        } else {
            for (ULONG k = 0; k < iso.NumberOfPackets; ++k) {
                iso.IsoPacket[k].Status = USBD_STATUS_SUCCESS;
                bytes_ += iso.IsoPacket[k].Length;
            }
            packets_ += iso.NumberOfPackets;
        }
        iso.Hdr.Status = USBD_STATUS_SUCCESS;
        iso.ErrorCount = 0;
        irp->IoStatus.Status = STATUS_SUCCESS;
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    }

    const Held& Front() const { return held_[head_]; }

    static inline IsoSink* active_ = nullptr;
    PDRIVER_OBJECT bus_;
    PDRIVER_DISPATCH original_ = nullptr;
    bool engaged_ = false;
    ULONG packetsPerFrame_;
    ULONG feedback_;
    std::array<Held, 32> held_{};
    size_t head_ = 0;
    size_t count_ = 0;
    ULONG frame_ = 0;
    ULONG pipeEnd_ = 0;
    ULONG feedbackEnd_ = 0;
    uint64_t packets_ = 0;
    uint64_t bytes_ = 0;
};

// The engine's feature interfaces, one reference each: the switches no effect item carries, and
// those whose item the endpoint does not offer.
struct Features {
    explicit Features(IWdmDriverContext* engine) : engine(engine) {
        Query(IID_IGxControl, &gx);
        Query(IID_IEqControl, &eq);
        Query(IID_IKaraokeControl, &karaoke);
        Query(IID_IMx2xControl, &mx2x);
        Query(IID_INexaControl, &nexa);
        Query(IID_ITovu3DControl, &tovu);
        Query(IID_IVantorHeadphoneControl, &hrtf);
        Query(IID_IVantorHeadphoneV2Control, &v2);
        Query(IID_IHeadphoneVirtualizerControl, &virtualizer);
        Query(IID_ISfxControl, &sfx);
        Query(IID_IBassManagementControl, &bass);
        Query(IID_ISmartVolumeControl, &smart);
        Query(IID_IEffectParamControl, &params);
        Query(IID_ISpeakerRoomConvolverControl, &speakerHrtf);
        Query(IID_ISpeakerVirtualizerControl, &speakerVirtualizer);
    }
    ~Features() {
        for (IUnknown* face : Faces())
            if (face)
                face->Release();
    }
    Features(const Features&) = delete;
    Features& operator=(const Features&) = delete;
    bool Complete() const {
        const auto faces = Faces();
        return std::find(faces.begin(), faces.end(), nullptr) == faces.end();
    }

    IWdmDriverContext* engine;
    IGxControl* gx = nullptr;
    IEqControl* eq = nullptr;
    IKaraokeControl* karaoke = nullptr;
    IMx2xControl* mx2x = nullptr;
    INexaControl* nexa = nullptr;
    ITovu3DControl* tovu = nullptr;
    IVantorHeadphoneControl* hrtf = nullptr;
    IVantorHeadphoneV2Control* v2 = nullptr;
    IHeadphoneVirtualizerControl* virtualizer = nullptr;
    ISfxControl* sfx = nullptr;
    IBassManagementControl* bass = nullptr;
    ISmartVolumeControl* smart = nullptr;
    IEffectParamControl* params = nullptr;
    ISpeakerRoomConvolverControl* speakerHrtf = nullptr;
    ISpeakerVirtualizerControl* speakerVirtualizer = nullptr;

private:
    template <class Face>
    void Query(const GUID& id, Face** face) {
        PVOID found = nullptr;
        *face =
            NT_SUCCESS(engine->QueryInterface(id, &found)) ? static_cast<Face*>(found) : nullptr;
    }
    std::array<IUnknown*, 15> Faces() const {
        return {gx,   eq,    karaoke, mx2x,        nexa,
                tovu, hrtf,  v2,      virtualizer, sfx,
                bass, smart, params,  speakerHrtf, speakerVirtualizer};
    }
};

// The first failure of two steps (HRESULT or NTSTATUS: both succeed with 0).
LONG Both(LONG first, LONG second) {
    return first != 0 ? first : second;
}

// The private property set of the speaker's wave filter, as a configuration client reaches it:
// filter-level set requests through the gateway.
class PrivateSet {
public:
    PrivateSet(sim::Gateway& gateway, const std::u16string& link) : gateway_(gateway) {
        if (!NT_SUCCESS(gateway_.CreateFile(link, &filter_)))
            filter_ = 0;
    }
    ~PrivateSet() {
        if (filter_ != 0)
            gateway_.CloseHandle(filter_);
    }
    PrivateSet(const PrivateSet&) = delete;
    PrivateSet& operator=(const PrivateSet&) = delete;
    bool Open() const { return filter_ != 0; }

    template <class Record>
    NTSTATUS Set(ULONG id, const Record& record) {
        KSPROPERTY request{DspPropertySet, id, KSPROPERTY_TYPE_SET};
        Record value = record;
        ULONG returned = 0;
        return gateway_.DeviceIoControl(filter_, IOCTL_KS_PROPERTY, &request, sizeof(request),
                                        &value, sizeof(value), &returned);
    }

private:
    sim::Gateway& gateway_;
    uint64_t filter_ = 0;
};

// The environment bytes of the private set: the switch, then the two channel swaps off.
using EnvironmentBytes = std::array<UCHAR, 3>;

// Every playback effect, each switched on with a setting under which it works, in the order the
// all-effects run switches them: through its effect item (`item`) when the endpoint offers it,
// else through the engine (`face`; the only way for the switches no item carries). The same
// settings either way. Dither has neither: the engine chooses it when it opens, so it goes on
// through the engine while no pin is open.
struct EffectSwitch {
    const char* name;
    NTSTATUS (*item)(PrivateSet& set);
    HRESULT (*face)(Features& f);
};
const EffectSwitch kEffects[] = {
    {"environment",
     [](PrivateSet& set) {
         return set.Set(kDspPropEnvironment, EnvironmentBytes{1, 0, 0});
     },
     [](Features& f) { return f.engine->EnableEnvironment(1); }},
    {"3D",
     [](PrivateSet& set) {
         return set.Set(
             ULONG(kItemVirtualSpeaker),
             VirtualSpeakerRequest{
                 CVirtualSpeakerItem::kSelectorEffect, CVirtualSpeakerItem::kOpEnable, {1, 0, 0}});
     },
     [](Features& f) { return f.tovu->Enable3D(1); }},
    {"focus",
     [](PrivateSet& set) {
         // The GX record's defaults with focus on.
         return set.Set(ULONG(kItemGx), GxParamRecord{1.0f, 1, 0, 2000, 60, 0});
     },
     [](Features& f) { return f.gx->EnableFocus(1); }},
    {"equaliser",
     [](PrivateSet& set) {
         NTSTATUS status = set.Set(ULONG(kItemEq), EqRequest{CEqItem::kSelectorEnable, 1});
         for (ULONG band = 0; band < 10; ++band)
             status =
                 Both(status, set.Set(ULONG(kItemEq), EqRequest{band, LONG(band % 3) * 3 << 16}));
         return status;
     },
     [](Features& f) {
         HRESULT result = f.eq->EnableEq(1);
         for (ULONG band = 0; band < 10; ++band)
             result = Both(result, f.eq->SetBandGain(band, LONG(band % 3) * 3 << 16));
         return result;
     }},
    {"karaoke",
     [](PrivateSet& set) {
         // Karaoke, the music's key shift, its key and vocal fading.
         NTSTATUS status = STATUS_SUCCESS;
         for (const KaraokeRequest request : {KaraokeRequest{0, 1}, KaraokeRequest{1, 1},
                                              KaraokeRequest{2, 3}, KaraokeRequest{3, 1}})
             status = Both(status, set.Set(ULONG(kItemKaraoke), request));
         return status;
     },
     [](Features& f) {
         return Both(Both(f.karaoke->EnableKaraoke(1), f.karaoke->EnablePitchShift(1)),
                     Both(f.karaoke->SetPitchShiftLevel(3), f.karaoke->EnableVocalFading(1)));
     }},
    {"Mx2x",
     [](PrivateSet& set) {
         return set.Set(ULONG(kItemMx2x), Mx2xParamRecord{1, 2, 7, 3, 0});
     },
     [](Features& f) {
         Mx2xParam matrix{1, 2, 7, 3, 0};
         return f.mx2x->SetMx2xParams(&matrix);
     }},
    {"Nexa",
     [](PrivateSet& set) {
         return set.Set(ULONG(kItemNexa), NexaParamRecord{1, 1, 0.5f, 7});
     },
     [](Features& f) {
         const NexaParam bank{1, 1, 0.5f, 7};
         return f.nexa->SetNexaParams(&bank);
     }},
    {"room virtualiser",
     [](PrivateSet& set) {
         // On, for headphones, at the item's default rooms, level and gain.
         return set.Set(ULONG(kItemSfxEffectEx), SfxEffectRecord{1, 1, 1, 1, 0, 0, 0, 0, 6.0f});
     },
     [](Features& f) { return Both(f.sfx->SetSFXMode(1), f.sfx->EnableSfx(1)); }},
    {"HRTF convolver",
     [](PrivateSet& set) {
         return set.Set(ULONG(kItemVantorHeadphone), VantorHeadphoneParamRecord{1, {}, 1});
     },
     [](Features& f) {
         return Both(f.hrtf->SetVantorHeadphoneRoom(1), f.hrtf->EnableVantorHeadphone(1));
     }},
    {"headphone virtualiser V2", nullptr,
     [](Features& f) { return f.v2->EnableVantorHeadphoneV2(1); }},
    {"headphone virtualiser", nullptr,
     [](Features& f) {
         return Both(Both(f.virtualizer->EnableHeadphoneVirtualizer(1),
                          f.virtualizer->EnableHeadphoneCentre(1)),
                     f.virtualizer->EnableHeadphoneBass(1));
     }},
    {"bass management",
     [](PrivateSet& set) {
         // Mode 1 for the whole layout, at the item's default corner and no gain.
         return set.Set(ULONG(kItemBassManagement),
                        BassManagementRequest{8, 0, {1, CBassManagementItem::kDefaultCorner, 0}});
     },
     [](Features& f) { return f.bass->SetBassManagement(1, 0); }},
    {"smart volume", [](PrivateSet& set) { return set.Set(ULONG(kItemSmartVolume), ULONG{1}); },
     [](Features& f) { return f.smart->SetSmartVolume(1); }},
    {"adaptive volume",
     // The item's default curve and level.
     [](PrivateSet& set) {
         return set.Set(kDspPropAdaptiveVolume, AdaptiveVolumeParam{1, 0, 70});
     },
     [](Features& f) { return f.params->SetAdaptiveVolumeEnable(1); }},
    {"voice clarity",
     [](PrivateSet& set) {
         return set.Set(kDspPropVoiceClarity, VoiceClarityParam{1, 7, 0});
     },
     [](Features& f) {
         return Both(f.params->SetVoiceClarityEnable(1), f.params->SetVoiceClarityLevel(7));
     }},
    {"virtual bass",
     // The item's default engine, level and frequency.
     [](PrivateSet& set) {
         return set.Set(kDspPropVirtualBass, VirtualBassParam{1, 1, 5, 200});
     },
     [](Features& f) { return f.params->SetVirtualBassEnable(1); }},
    {"Clarivex",
     [](PrivateSet& set) {
         return set.Set(kDspPropClarivex, ClarivexParam{1, 7});
     },
     [](Features& f) {
         return Both(f.params->SetClarivexEnable(1), f.params->SetClarivexLevel(7));
     }},
    {"dither", nullptr, nullptr},
};
constexpr int kEffectCount = int(std::size(kEffects));

// The output a path plays to: the default headset's stereo headphones, or the 7.1 speakers of its
// surround variant.
// kHires71: the class 2.0 headset's 7.1 speakers, at high speed with explicit feedback.
enum class Output { kHeadphones, kSpeakers71, kHires71 };

// On 7.1 speakers the headphone virtualisers give way to their speaker-side counterparts, with the
// same settings where they have them: the room virtualiser in speaker mode, the HRTF convolver for
// speakers and the eight-channel speaker virtualiser. V2 is a headphone virtualiser only, so it
// stays off. The engine runs every virtualiser on a stereo layout only: on 7.1 speakers they are
// switched on as a user switches them and pass the block on untouched.
struct SpeakerSide {
    const char* replaces;
    EffectSwitch with;
};
const SpeakerSide kSpeakerSide[] = {
    {"room virtualiser",
     {"room virtualiser",
      [](PrivateSet& set) {
          // On, for speakers, at the item's default rooms, level and gain.
          return set.Set(ULONG(kItemSfxEffectEx), SfxEffectRecord{1, 0, 1, 1, 0, 0, 0, 0, 6.0f});
      },
      [](Features& f) { return Both(f.sfx->SetSFXMode(0), f.sfx->EnableSfx(1)); }}},
    {"HRTF convolver",
     {"speaker HRTF convolver", nullptr,
      [](Features& f) {
          return Both(f.speakerHrtf->SetSpeakerConvolverRoom(1),
                      f.speakerHrtf->EnableSpeakerRoomConvolver(1));
      }}},
    {"headphone virtualiser V2", {"headphone virtualiser V2", nullptr, nullptr}},
    {"headphone virtualiser",
     {"speaker virtualiser", nullptr,
      [](Features& f) {
          return Both(Both(f.speakerVirtualizer->EnableSpeakerVirtualizer(1),
                           f.speakerVirtualizer->EnableSpeakerCentre(1)),
                      f.speakerVirtualizer->EnableSpeakerBass(1));
      }}},
};

// Effect i of kEffects as it is switched for `output`.
const EffectSwitch& SwitchFor(int i, Output output) {
    if (output == Output::kSpeakers71)
        for (const SpeakerSide& side : kSpeakerSide)
            if (std::string_view(side.replaces) == kEffects[i].name)
                return side.with;
    return kEffects[i];
}

// What a path plays with: no effects, every effect, or one entry of kEffects alone.
constexpr int kNoEffects = -2;
constexpr int kEveryEffect = -1;

int EffectIndex(std::string_view name) {
    for (int i = 0; i < kEffectCount; ++i)
        if (name == kEffects[i].name)
            return i;
    return kNoEffects;
}

bool Selected(int selection, int i) {
    return selection == kEveryEffect || selection == i;
}

// How the switches of a path went: those the engine refused (through either way), and how many
// went through their items.
struct Switching {
    std::string refused;
    int throughItems = 0;
    // The effects whose item the endpoint refused or lacks, for the engine's turn.
    std::array<bool, std::size(kEffects)> left{};

    void Take(const char* name, bool accepted) {
        if (!accepted)
            refused += (refused.empty() ? "" : ", ") + std::string(name);
    }
};

// The item requests of the selection, through the gateway (one effect alone starts from the
// environment off). The engine lock is not held: the private set's handlers take it.
void ItemsOn(PrivateSet& set, int selection, Output output, Switching& switching) {
    if (selection != kEveryEffect)
        switching.Take(
            "environment off",
            set.Open() && NT_SUCCESS(set.Set(kDspPropEnvironment, EnvironmentBytes{0, 0, 0})));
    for (int i = 0; i < kEffectCount; ++i) {
        if (!Selected(selection, i))
            continue;
        const EffectSwitch& effect = SwitchFor(i, output);
        const bool taken = effect.item && set.Open() && NT_SUCCESS(effect.item(set));
        switching.throughItems += taken ? 1 : 0;
        switching.left[size_t(i)] = !taken;
    }
}

// After the items: the layout becomes the output's (stereo headphones, so the headphone stages are
// made, or 7.1 speakers), bass management's bypass (which no item carries) follows the selection,
// and the effects left go on through the engine. Call under the engine lock with the stream
// manager open.
void EngineSwitchesOn(IWdmDriverContext* engine, int selection, Output output,
                      Switching& switching) {
    Features features(engine);
    if (!features.Complete()) {
        switching.Take("a feature interface", false);
        return;
    }
    // A layout the device's format cannot carry is rebuilt as it was and still answers S_OK.
    const bool speakers = output == Output::kSpeakers71;
    const ULONG code = speakers ? SpeakerCode::k71 : SpeakerCode::kHeadphones;
    switching.Take(
        speakers ? "7.1 speakers" : "headphones",
        engine->SetSpeakerConfig(code) == S_OK &&
            static_cast<CWdmDriverContext*>(engine)->GetEffectiveSpeakerConfig() == code);
    const bool bass = Selected(selection, EffectIndex("bass management"));
    switching.Take("bass management's bypass",
                   engine->SetBassManagementBypass(bass ? 0 : 1) == S_OK);
    for (int i = 0; i < kEffectCount; ++i) {
        const EffectSwitch& effect = SwitchFor(i, output);
        if (Selected(selection, i) && switching.left[size_t(i)] && effect.face)
            switching.Take(effect.name, effect.face(features) == S_OK);
    }
}

class PlaybackPath {
public:
    // `deviceRate`: the rate the headset runs at; the driver's default is 44.1 kHz, to which the
    // engine converts. `effects`: kNoEffects, kEveryEffect or an index of kEffects. With `sink`,
    // the isochronous transfers go to an IsoSink once the path plays. `output`: the default
    // headset's headphones, or its surround variant's 7.1 speakers.
    PlaybackPath(WORD channels, DWORD deviceRate, int effects, bool sink,
                 Output output = Output::kHeadphones) {
        // The filter-coefficient file the build designs, where the engine looks for it.
        std::ostringstream coefficients;
        coefficients << std::ifstream(COEFFICIENT_FILE, std::ios::binary).rdbuf();
        root_.WriteBytes("C/Windows/System32/QziFltr.dll", coefficients.str());
        machine_ = std::make_unique<sim::Machine>();
        const bool hires = output == Output::kHires71;
        ok_ = NT_SUCCESS(machine_->LoadDriver(DriverEntry)) &&
              NT_SUCCESS(output == Output::kSpeakers71 ? machine_->Plug(sim::MakeSurroundHeadset())
                         : hires                       ? machine_->Plug(sim::MakeHeadset20())
                                                       : machine_->PlugDefaultHeadset());
        const auto format = sim::WaveFormatOf(channels, kRate, 16);
        if (ok_ && (hires || deviceRate != CKernelLibWaveCyclic::kDefaultRate))
            ok_ = StoreDeviceRate(format, deviceRate, hires ? 8 : 2);
        // Dither is chosen when the engine opens, so it goes on while no pin is open.
        const bool dither = effects == kEveryEffect ||
                            (effects >= 0 && !kEffects[effects].item && !kEffects[effects].face);
        if (ok_ && dither)
            ok_ = FindMiniport(format) && WithEngine([](IWdmDriverContext* engine) {
                      return engine->EnableDither(1) == S_OK;
                  });
        session_ = std::make_unique<sim::RenderSession>(*machine_);
        ok_ = ok_ && NT_SUCCESS(session_->Open(RenderLink(), format));
        miniport_ = ok_ ? Miniport() : nullptr;
        ok_ = ok_ && miniport_;
        if (ok_ && effects != kNoEffects) {
            {
                PrivateSet set(machine_->ClientGateway(), RenderLink());
                ItemsOn(set, effects, output, switching_);
            }
            WithEngine([&](IWdmDriverContext* engine) {
                EngineSwitchesOn(engine, effects, output, switching_);
                return true;
            });
        } else if (ok_) {
            // As the playback tests do: the environment and bass management, on by default, go
            // off.
            ok_ = WithEngine([](IWdmDriverContext* engine) {
                return engine->EnableEnvironment(0) == S_OK &&
                       engine->SetBassManagementBypass(1) == S_OK;
            });
        }
        // A second of tones, a different pitch on every channel.
        programme_.resize(size_t(kRate) * channels * sizeof(int16_t));
        auto* samples = reinterpret_cast<int16_t*>(programme_.data());
        for (size_t n = 0; n < kRate; ++n)
            for (WORD c = 0; c < channels; ++c)
                samples[n * channels + c] =
                    int16_t(8000 * std::sin(2 * M_PI * (250.0 + 125.0 * c) * double(n) / kRate));
        TopUp();
        ok_ = ok_ && NT_SUCCESS(session_->Start());
        link_ = ok_ ? static_cast<CPhysRender*>(miniport_->GetRenderLink()) : nullptr;
        ok_ = ok_ && link_;
        if (ok_ && sink) {
            // Stages made on first use and their hand-overs pass on the simulated machine first.
            Play(kSettleMs);
            sink_ = hires ? std::make_unique<IsoSink>(machine_->Pdo(), 8, deviceRate)
                          : std::make_unique<IsoSink>(machine_->Pdo());
            sink_->Engage();
        }
    }
    ~PlaybackPath() {
        if (sink_) {
            sink_->Release();
            session_->Stop();
            sink_.reset();
        }
        session_.reset();
        machine_.reset();
        plat::ResetDeviceInterfaceStates();
        plat::ResetKernel();
    }
    bool Ok() const { return ok_; }
    // The effect switches the engine refused.
    const std::string& Refused() const { return switching_.refused; }
    // The effects switched through their items.
    int ThroughItems() const { return switching_.throughItems; }

    // One second on the simulated machine.
    void PlaySecond() {
        Play(1000);
        machine_->Bus().WithDevice([this](plat::UsbDevice& device) {
            sim::SpeakerSink* speaker = static_cast<sim::AudioDevice10&>(device).Speaker();
            packets_ += speaker->Packets().size();
            speaker->Clear();  // the recording would only grow
        });
    }

    // One second on this thread alone, into the sink.
    void DriveSecond() {
        for (ULONG ms = 0; ms < 1000; ++ms) {
            if (ms % kStepMs == 0)
                TopUp();
            plat::ScopedDpcContext dpc;
            sink_->Tick();
            if (ms % CPhysRender::kTimerPeriod == 0)
                CPhysRender::TimerDpc(nullptr, link_, nullptr, nullptr);
        }
    }

    uint64_t Packets() const { return sink_ ? sink_->Packets() : packets_; }
    uint64_t Bytes() const { return sink_ ? sink_->Bytes() : 0; }
    // Bytes the port took out of the application's buffer.
    uint64_t AppBytes() { return session_->Stream()->TotalMoved(); }

private:
    static constexpr ULONG kSettleMs = 200;

    // The application tops its buffer up every step while the path runs on virtual time.
    void Play(ULONG ms) {
        for (ULONG done = 0; done < ms; done += kStepMs) {
            TopUp();
            plat::AdvanceTime(kStepMs * plat::kTicksPerMs);
        }
    }
    std::u16string RenderLink() const {
        const auto links = machine_->Interfaces(KSCATEGORY_RENDER);
        return links.empty() ? std::u16string() : links.front();
    }
    CKernelLibWaveCyclic* Miniport() {
        auto* stream = dynamic_cast<CMiniportWaveStreamDsp*>(plat::PcPinStream(session_->Pin()));
        return stream ? stream->GetMiniport() : nullptr;
    }
    // The endpoint's miniport, found through a pin that is closed again.
    bool FindMiniport(const KSDATAFORMAT_WAVEFORMATEXTENSIBLE& format) {
        session_ = std::make_unique<sim::RenderSession>(*machine_);
        miniport_ = NT_SUCCESS(session_->Open(RenderLink(), format)) ? Miniport() : nullptr;
        session_.reset();
        return miniport_ != nullptr;
    }
    template <class Action>
    bool WithEngine(Action action) {
        IWdmDriverContext* engine = miniport_->GetEngine();
        if (!engine)
            return false;
        CKernelMutex& lock = miniport_->GetEngineLock();
        lock.Lock();
        const bool done = action(engine);
        lock.Unlock();
        return done;
    }
    // The endpoint's stored output format becomes 16-bit at `rate` on the channels (stereo
    // plain, more extensible), and the device starts again so that its wave filter reads it.
    bool StoreDeviceRate(const KSDATAFORMAT_WAVEFORMATEXTENSIBLE& format, DWORD rate,
                         WORD channels) {
        if (!FindMiniport(format))
            return false;
        WAVEFORMATEXTENSIBLE stored = sim::WaveFormatOf(channels, rate, 16).WaveFormatExt;
        if (channels == 2) {
            stored = {};
            stored.Format = sim::WaveFormatOf(2, rate, 16).WaveFormatExt.Format;
            stored.Format.wFormatTag = WAVE_FORMAT_PCM;
            stored.Format.cbSize = 0;
        }
        const NTSTATUS written =
            AccessIndexedSettingsValue(machine_->Fdo(), kSettingsWrite, &stored, sizeof(stored),
                                       u"CurrentFormat", LONG(miniport_->GetInstance()));
        miniport_ = nullptr;
        return NT_SUCCESS(written) && NT_SUCCESS(machine_->StopAndStart());
    }
    void TopUp() {
        for (;;) {
            const size_t taken =
                session_->Write(programme_.data() + offset_, programme_.size() - offset_);
            offset_ = (offset_ + taken) % programme_.size();
            if (taken == 0 || offset_ != 0)
                return;
        }
    }

    ptest::ScratchMachineRoot root_{"bench-playback"};
    std::unique_ptr<sim::Machine> machine_;
    std::unique_ptr<sim::RenderSession> session_;
    std::unique_ptr<IsoSink> sink_;
    CKernelLibWaveCyclic* miniport_ = nullptr;
    CPhysRender* link_ = nullptr;
    std::vector<uint8_t> programme_;
    size_t offset_ = 0;
    uint64_t packets_ = 0;
    Switching switching_;
    bool ok_ = false;
};

// Processor time of the whole process so far, in seconds.
double ProcessSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return double(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Processor time of the calling thread so far, in seconds.
double ThreadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

void BM_PlaybackPath(benchmark::State& state) {
    PlaybackPath path(WORD(state.range(0)), CKernelLibWaveCyclic::kDefaultRate, kNoEffects, false);
    if (!path.Ok()) {
        state.SkipWithError("the playback path did not start");
        return;
    }
    for (auto _ : state) {
        const double before = ProcessSeconds();
        path.PlaySecond();
        state.SetIterationTime(ProcessSeconds() - before);
    }
    state.counters["x_real_time"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["packets_per_s"] =
        benchmark::Counter(double(path.Packets()) / double(state.iterations()));
}
BENCHMARK(BM_PlaybackPath)
    ->ArgName("channels")
    ->Arg(2)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

void DriveDriverPath(benchmark::State& state, PlaybackPath& path) {
    if (!path.Ok()) {
        state.SkipWithError("the playback path did not start");
        return;
    }
    path.DriveSecond();  // past the start, where the link's ring fills
    const uint64_t packets = path.Packets();
    const uint64_t bytes = path.Bytes();
    const uint64_t appBytes = path.AppBytes();
    for (auto _ : state) {
        const double before = ThreadSeconds();
        path.DriveSecond();
        state.SetIterationTime(ThreadSeconds() - before);
    }
    const double seconds = double(state.iterations());
    state.counters["x_real_time"] = benchmark::Counter(seconds, benchmark::Counter::kIsRate);
    state.counters["items_switched"] = path.ThroughItems();
    // 1000 packets a second, and the device rate's frames (4 bytes, 16 on 7.1 speakers), when
    // nothing is lost.
    state.counters["packets_per_s"] =
        benchmark::Counter(double(path.Packets() - packets) / seconds);
    state.counters["bytes_per_s"] = benchmark::Counter(double(path.Bytes() - bytes) / seconds);
    // And the application's second of audio, taken by the port and rendered by the engine.
    state.counters["app_bytes_per_s"] =
        benchmark::Counter(double(path.AppBytes() - appBytes) / seconds);
}

void BM_DriverPlayback(benchmark::State& state) {
    PlaybackPath path(WORD(state.range(0)), DWORD(state.range(1)), kNoEffects, true);
    DriveDriverPath(state, path);
}
BENCHMARK(BM_DriverPlayback)
    ->ArgNames({"channels", "device_rate"})
    ->Args({2, 48000})
    ->Args({8, 48000})
    ->Args({2, 44100})
    ->Args({8, 44100})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

// 7.1 in, effects off, to the class 2.0 headset's 7.1 speakers at 192 kHz: the engine converts
// the programme's 48 kHz, the class 2.0 stream sizes its packets (every microframe) by the
// feedback the sink reports.
void BM_DriverPlaybackClass20(benchmark::State& state) {
    PlaybackPath path(8, DWORD(state.range(0)), kNoEffects, true, Output::kHires71);
    DriveDriverPath(state, path);
}
BENCHMARK(BM_DriverPlaybackClass20)
    ->ArgName("device_rate")
    ->Arg(192000)
    ->Arg(48000)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

// 7.1 in, every effect on, to `output`. The label names any switch the engine refused.
void DriveAllEffects(benchmark::State& state, Output output) {
    PlaybackPath path(8, DWORD(state.range(0)), kEveryEffect, true, output);
    if (!path.Refused().empty())
        state.SetLabel("refused: " + path.Refused());
    DriveDriverPath(state, path);
}
// The headset at 48 kHz and at the driver's default 44.1 kHz.
void AtDeviceRates(benchmark::internal::Benchmark* b) {
    b->ArgName("device_rate")
        ->Arg(48000)
        ->Arg(44100)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime();
}

// Stereo headphones out.
void BM_DriverPlaybackAllEffects(benchmark::State& state) {
    DriveAllEffects(state, Output::kHeadphones);
}
BENCHMARK(BM_DriverPlaybackAllEffects)->Apply(AtDeviceRates);

// 7.1 speakers out (the surround headset), with the speaker-side virtualisers in place of the
// headphone ones (see kSpeakerSide).
void BM_DriverPlaybackAllEffectsSpeakers(benchmark::State& state) {
    DriveAllEffects(state, Output::kSpeakers71);
}
BENCHMARK(BM_DriverPlaybackAllEffectsSpeakers)->Apply(AtDeviceRates);

// 7.1 in, stereo headphones out at 48 kHz, with one effect alone on (the label names it): what
// each effect costs on the driver's path.
void BM_DriverPlaybackOneEffect(benchmark::State& state) {
    const int effect = int(state.range(0));
    PlaybackPath path(8, 48000, effect, true);
    state.SetLabel(path.Refused().empty()
                       ? kEffects[effect].name
                       : std::string(kEffects[effect].name) + ", refused: " + path.Refused());
    DriveDriverPath(state, path);
}
BENCHMARK(BM_DriverPlaybackOneEffect)
    ->ArgName("effect")
    ->DenseRange(0, kEffectCount - 1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

}  // namespace
