// A headset with the maker's multichannel variant D chip: the chip's fixed 509-byte configuration
// (7.1 playback through a monitor mixer, microphone, line, S/PDIF and stereo-mix recording), and
// after it the chip's HID interface 3.
//
//   interface 0  AudioControl (no status endpoint)
//     IT 1 USB streaming (8 ch) -> MU 12 (IT 1, FU 9, FU 11) -> FU 13 (master and 8 channels)
//       -> OT 3 speakers
//     IT 5 microphone (2 ch) -> FU 8 (recording), FU 9 (monitor)
//     IT 6 line in (2 ch)    -> FU 15 (recording), FU 11 (monitor)
//     IT 7 S/PDIF in (2 ch)  -> FU 16 (recording)
//     MU 12 -> MU 14 (2 ch) -> FU 2 (stereo mix)
//     SU 17 (FU 8, FU 15, FU 16, FU 2) -> OT 10 USB streaming
//   interface 1  playback, adaptive OUT 0x01: alt 0 empty; alt 1 8 channels, alt 2 2 channels,
//                alt 3 4 channels, alt 4 6 channels, 16-bit PCM at any rate from 32000 to
//                48000 Hz
//   interface 2  recording, asynchronous IN 0x82: alt 1 16-bit stereo (the chip says 48000 Hz),
//                alt 2 16-bit stereo at 48000 or 44100 Hz, alt 0 empty
//   interface 3  HID (its registers and switch: see the device)
// The feature units have a master mute and volume and per-channel volume (1-byte bitmaps).
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "contract/known_headsets.h"
#include "sim/headset/audio_device10.h"

namespace sim {

namespace variant_d_headset {
inline constexpr USHORT kVendorId = headset_id::kMakerVendor;
inline constexpr USHORT kProductId = headset_id::kVariantD;
inline constexpr UCHAR kVendorStringIndex = 0x50;
inline constexpr char16_t kVendorString[] = u"QZD701";

inline constexpr UCHAR kPlaybackInterface = 1;
inline constexpr UCHAR kRecordingInterface = 2;
inline constexpr UCHAR kHidInterface = 3;
inline constexpr UCHAR kPlaybackEndpoint = 0x01;
inline constexpr UCHAR kRecordingEndpoint = 0x82;

inline constexpr UCHAR kPlaybackInputTerminal = 1;
inline constexpr UCHAR kStereoMixUnit = 2;
inline constexpr UCHAR kSpeakerTerminal = 3;
inline constexpr UCHAR kMicrophoneTerminal = 5;
inline constexpr UCHAR kLineTerminal = 6;
inline constexpr UCHAR kSpdifInTerminal = 7;
inline constexpr UCHAR kMicRecordingUnit = 8;
inline constexpr UCHAR kMicMonitorUnit = 9;
inline constexpr UCHAR kRecordingTerminal = 10;
inline constexpr UCHAR kLineMonitorUnit = 11;
inline constexpr UCHAR kPlaybackMixer = 12;
inline constexpr UCHAR kPlaybackUnit = 13;
inline constexpr UCHAR kStereoMixMixer = 14;
inline constexpr UCHAR kLineRecordingUnit = 15;
inline constexpr UCHAR kSpdifRecordingUnit = 16;
inline constexpr UCHAR kRecordingSelector = 17;
}  // namespace variant_d_headset

// What a variant D chip's configuration has: the whole chip by default. A chip with less (the
// configuration the driver's switches make of the whole one) is described by clearing parts;
// the sources, lengths and channel counts that depend on them follow.
struct VariantDShape {
    bool micTerminal = true, micRecording = true, micMonitor = true;
    bool lineTerminal = true, lineRecording = true, lineMonitor = true;
    bool spdifIn = true;            // IT 7 and FU 16
    bool stereoMix = true;          // FU 2
    bool stereoMixMixer = true;     // MU 14
    bool recordingTerminal = true;  // OT 10, and the recording settings after the first
    UCHAR playbackChannels = 8;     // 8, or 6
    bool playbackSettings[4] = {true, true, true, true};  // alternate settings 1 to 4
    ULONG firstRecordingRate = 48000;
};

DescriptorBuilder VariantDHeadsetDescriptors(const VariantDShape& shape = {});

// The chip behind those descriptors. Its HID interface 3 keeps six 16-bit control registers that
// HID output reports write ({0x20, value low, value high, register}) and answers input reports
// with the hardware switch in bit 4 of the first byte (set while released). Its two
// configuration bytes (vendor requests 0x81 to the "other" recipient, wIndex 9 and 8) give the
// chip's signature when asked to. Its first recording setting runs at 96 kHz.
class VariantDDevice : public AudioDevice10 {
public:
    static constexpr size_t kRegisterCount = 6;

    explicit VariantDDevice(DeviceDescriptors descriptors, bool signature = false);

    USHORT Register(size_t index) const { return index < kRegisterCount ? registers_[index] : 0; }
    // Every register write the chip took, oldest first: {register, value}.
    const std::vector<std::pair<UCHAR, USHORT>>& RegisterWrites() const { return writes_; }
    void ClearRegisterWrites() { writes_.clear(); }
    // The hardware switch (pressed clears the report's bit 4).
    void PressSwitch(bool pressed) { pressed_ = pressed; }
    // Input reports answered so far.
    size_t SwitchReports() const { return reports_; }
    // Makes the chip refuse its input reports from now on (a switch that broke).
    void FailSwitchReports(bool fail) { failReports_ = fail; }

    // The receiver on the chip's S/PDIF output. While register 0 bit 15 routes the playback
    // there, every playback packet goes out on it as received: the receiver keeps the bytes back
    // to back, with the rate (register 0 bits 12 to 14: 0 for 44100 Hz, 2 for 48000, 6 for
    // 96000) and the non-PCM mark (bit 1) the chip sent with them.
    struct SpdifBlock {
        ULONG rate = 0;  // 0: a code the chip does not know
        bool nonPcm = false;
        std::vector<uint8_t> bytes;
    };
    // The received bytes in blocks of one rate and mode each, oldest first.
    const std::vector<SpdifBlock>& SpdifReceived() const { return spdif_; }
    void ClearSpdifReceived() { spdif_.clear(); }
    bool IsOutputOnSpdif() const { return (registers_[0] & 0x8000) != 0; }

    bool IsoOut(UCHAR endpointAddress, plat::BusTime time, std::span<const uint8_t> data) override;

protected:
    plat::ControlResult ClassRequest(const USB_DEFAULT_PIPE_SETUP_PACKET& setup,
                                     std::span<const uint8_t> outData) override;

private:
    std::vector<SpdifBlock> spdif_;
    USHORT registers_[kRegisterCount] = {};
    std::vector<std::pair<UCHAR, USHORT>> writes_;
    bool pressed_ = false;
    bool failReports_ = false;
    size_t reports_ = 0;
};

// The whole chip with the maker's identity and no signature, its microphone and line playing a
// 1 kHz sine at a quarter of full scale.
std::unique_ptr<AudioDevice10> MakeVariantDHeadset();

}  // namespace sim
