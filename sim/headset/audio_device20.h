// A USB Audio Class 2.0 device: the class 1.0 model (audio_device10.h) with the layouts, requests
// and clocks of class 2.0. From its configuration it learns its clock sources, units and
// terminals and, for every AudioStreaming interface, the format of each alternate setting; the
// streams' rates are their clock sources' rates. It answers:
// - clock sources: CUR and RANGE of the sampling-frequency control (the discrete rates its
//   descriptors' owner gave it, 44.1 to 192 kHz by default), CUR of the clock-validity control.
//   A new rate takes a while to settle: the clock reports itself invalid for the next
//   ClockSettleReads() reads of its validity;
// - feature units: CUR and RANGE of every control the two-bit bitmaps declare (a control that is
//   only readable refuses a write), volume and mute acting on the headphones as in class 1.0;
//   the maker's vendor control map through MEM when one was given (SetVendorControlMap);
// - selector units: CUR of the selector control;
// - terminals with the connector control: its CUR (the channels plugged in, as a cluster), and for
//   terminals declared with DeclareVendorTerminal the maker's terminal-type control (CUR and
//   RANGE of control 8) and jack descriptions (CUR of 0x02FF), now class requests;
// - AudioStreaming interfaces: CUR of the active and of the valid alternate settings (every
//   setting is valid unless RestrictAlternateSetting limits one to some rates);
// and stalls every other request. A change on the device (a plugged jack, a button) is reported
// on the interrupt endpoint as a class 2.0 message {bInfo 0, CUR, control << 8 | channel,
// entity << 8 | interface}.
//
// Playback on an asynchronous endpoint with an explicit feedback endpoint: the device tells the
// host, every feedback packet, how many frames per packet it takes: its own crystal's rate (the
// nominal rate off by the clock's ppm), nudged by the level of its DAC's FIFO against the level it
// started playing at, as a real device keeps its buffer from running dry or over. At high speed
// the value is 16.16 frames per microframe in 4 bytes, at full speed 10.14 frames per frame in 3
// bytes. SetFeedbackOverride replaces the value (tests of what the host makes of odd ones).
#pragma once

#include <array>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "sim/headset/audio_device10.h"

namespace sim {

// Whether the first configuration holds a class 2.0 AudioControl interface (protocol 0x20). A
// damaged set is walked only as far as its lengths hold.
bool IsAudio20Device(const DeviceDescriptors& descriptors);

class AudioDevice20 : public AudioDevice10 {
public:
    // The rates a clock source offers when nobody says otherwise.
    static constexpr ULONG kDefaultRates[] = {44100, 48000, 88200, 96000, 176400, 192000};
    // The FIFO-level nudge of the feedback: Hz per frame off the level the DAC started at, and at
    // most this many Hz either way.
    static constexpr double kFeedbackHzPerFrame = 0.5;
    static constexpr double kFeedbackMaxNudgeHz = 200;

    explicit AudioDevice20(DeviceDescriptors descriptors);

    bool IsoIn(UCHAR endpointAddress, plat::BusTime time, size_t maxBytes,
               std::vector<uint8_t>& data) override;

    // Clock sources by id: the rates offered (discrete, in the order RANGE lists them; false for
    // no clock or no rates), the rate in force and whether the clock is valid now.
    bool SetClockRates(UCHAR clock, std::vector<ULONG> rates);
    // Each clock offers the rates (44.1 to 768 kHz) that at least one setting of a stream on it
    // carries in its packets at the speed the device runs at: a device read from descriptors alone
    // offers what its endpoints allow. A clock whose settings carry none keeps its rates.
    void OfferRatesTheSettingsCarry();
    // One continuous range in place of the discrete rates (RES: the step); false for no clock.
    bool SetClockRange(UCHAR clock, ULONG minimum, ULONG maximum, ULONG resolution);
    std::optional<ULONG> ClockRate(UCHAR clock) const;
    bool ClockValid(UCHAR clock) const;
    void SetClockSettleReads(ULONG reads) { settleReads_ = reads; }
    // The clock source the stream on the endpoint runs on (0: the first stream of the direction,
    // as Speaker() picks it); 0 when there is no such stream or its terminal names no clock.
    UCHAR StreamClock(UCHAR endpointAddress, bool in);
    ULONG ClockSettleReads() const { return settleReads_; }

    // The alternate setting is valid only while the interface's clock runs at one of the rates.
    bool RestrictAlternateSetting(UCHAR interfaceNumber, UCHAR alternateSetting,
                                  std::vector<ULONG> rates);
    // The maker's vendor control map of a feature unit, served through MEM (whole bytes). Its
    // controls answer as the standard ones of their selector; vendor control 0x10 (0x90 on the
    // wire) is the maker's one-byte switch.
    void SetVendorControlMap(UCHAR unit, std::vector<uint8_t> map);
    static constexpr UCHAR kVendorSwitchSelector = 0x10;

    // The feedback endpoint of the streaming interface whose data endpoint this is (0: none).
    UCHAR FeedbackEndpoint(UCHAR dataEndpoint) const;
    // The frames per second the last feedback packet reported (0 before the first).
    double LastFeedbackHz() const { return lastFeedbackHz_; }
    uint64_t FeedbackPackets() const { return feedbackPackets_; }
    // A fixed value for every feedback packet from now on (empty: the device's own again).
    void SetFeedbackOverride(std::optional<std::vector<uint8_t>> value) {
        feedbackOverride_ = std::move(value);
    }

protected:
    plat::ControlResult ClassRequest(const USB_DEFAULT_PIPE_SETUP_PACKET& setup,
                                     std::span<const uint8_t> outData) override;
    void QueueChange(UCHAR entity, UCHAR selector, UCHAR channel) override;

private:
    // Whether a packet of the setting holds a rate's frames (and one more) at a speed.
    static bool PacketCarries(const AltFormat& alt, ULONG rate, bool highSpeed);
    struct ClockSourceState {
        std::vector<ULONG> rates;
        ULONG rate = 0;
        UCHAR controls = 0;
        ULONG unsettled = 0;  // validity reads that still answer "invalid"
        // A continuous range (MIN, MAX, RES) in place of the rates, when set.
        std::optional<std::array<ULONG, 3>> range;
        bool Offers(ULONG rate) const;
    };
    // A feature unit control's access bits.
    struct Access {
        bool read = false;
        bool write = false;
    };

    void AddEntity(UCHAR id, const Entity& entity) override;
    void ParseStreamingSetting(UCHAR interfaceNumber, const AltSetting& alt) override;
    void AddFeatureUnitControls20(UCHAR unit, const std::vector<uint8_t>& descriptor);
    // The clock source a terminal names (0 when none).
    UCHAR ClockOfTerminal(UCHAR terminal) const;
    // Every stream whose terminal runs on the clock takes its rate.
    void ApplyClockRate(UCHAR clock);
    bool AlternateSettingValid(UCHAR interfaceNumber, UCHAR alternateSetting) const;
    // Whether the descriptor of the terminal declares the connector control.
    bool HasConnector(UCHAR terminal) const;

    plat::ControlResult ClockRequest(UCHAR clock, const USB_DEFAULT_PIPE_SETUP_PACKET& setup,
                                     std::span<const uint8_t> outData);
    plat::ControlResult FeatureUnitRequest20(UCHAR unit, const USB_DEFAULT_PIPE_SETUP_PACKET& setup,
                                             std::span<const uint8_t> outData);
    plat::ControlResult SelectorRequest20(UCHAR unit, const USB_DEFAULT_PIPE_SETUP_PACKET& setup,
                                          std::span<const uint8_t> outData);
    plat::ControlResult TerminalRequest20(UCHAR terminal,
                                          const USB_DEFAULT_PIPE_SETUP_PACKET& setup,
                                          std::span<const uint8_t> outData);
    plat::ControlResult StreamingInterfaceRequest(const USB_DEFAULT_PIPE_SETUP_PACKET& setup);
    // The feedback value of the stream at `time`, in frames per second.
    double FeedbackHz(const Stream& stream) const;

    std::map<UCHAR, ClockSourceState> clocks_;
    std::map<ControlKey, Access> access_;
    std::map<UCHAR, std::vector<uint8_t>> vendorMaps_;
    std::map<std::pair<UCHAR, UCHAR>, std::set<ULONG>> restricted_;  // interface, setting
    std::map<UCHAR, UCHAR> feedbackOf_;  // feedback endpoint -> its data endpoint
    std::map<UCHAR, UCHAR> terminalOfInterface_;
    ULONG settleReads_ = 2;
    double lastFeedbackHz_ = 0;
    uint64_t feedbackPackets_ = 0;
    std::optional<std::vector<uint8_t>> feedbackOverride_;
};

}  // namespace sim
