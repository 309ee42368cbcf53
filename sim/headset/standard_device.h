// A simulated device's answers to the standard requests every USB device speaks: descriptors,
// address, configuration, alternate settings, status and features. Class and vendor requests go
// to the subclass. The device parses its configurations leniently: a malformed descriptor ends
// the parse (the host still receives the bytes as built), so broken sets can be served.
#pragma once

#include <map>
#include <set>
#include <span>
#include <vector>

#include "platform/usb/usb_device.h"
#include "sim/headset/descriptor_builder.h"

namespace sim {

class StandardDevice : public plat::UsbDevice {
public:
    // One parsed endpoint of an alternate setting.
    struct EndpointInfo {
        UCHAR address = 0;
        UCHAR attributes = 0;
        USHORT maxPacketSize = 0;
        UCHAR interval = 0;
        UCHAR Type() const { return attributes & USB_ENDPOINT_TYPE_MASK; }
    };
    struct AltSetting {
        USB_INTERFACE_DESCRIPTOR descriptor{};
        // Every descriptor after the interface descriptor up to the next one (endpoints and
        // class-specific descriptors), in order; views into the configuration bytes.
        std::vector<std::span<const uint8_t>> descriptors;
        std::vector<EndpointInfo> endpoints;
    };
    struct InterfaceInfo {
        UCHAR number = 0;
        std::vector<AltSetting> alternates;  // in descriptor order
        UCHAR current = 0;                   // bAlternateSetting in force
        const AltSetting* Find(UCHAR alternateSetting) const;
        const AltSetting* Current() const { return Find(current); }
    };
    struct ControlRecord {
        USB_DEFAULT_PIPE_SETUP_PACKET setup{};
        std::vector<uint8_t> outData;
        plat::ControlResult result;
    };

    // The speed the device runs at on a high-speed port. By default its descriptors decide, for
    // a device that declares USB 2.00 or later: high speed when an endpoint has a size or an
    // interval that only high speed allows (most full-speed headsets declare 2.00 too), and for a
    // class 2.0 audio device unless an endpoint zero, bulk size or interrupt interval rules high
    // speed out. A tool may force either; set before the device is plugged.
    enum class Speed { FromDescriptors, Full, High };

    explicit StandardDevice(DeviceDescriptors descriptors);
    void SetSpeed(Speed speed) { speed_ = speed; }
    // Whether the descriptors show high speed, as above.
    static bool DescriptorsShowHighSpeed(const DeviceDescriptors& descriptors);
    // The parsed interfaces point into the descriptors the device owns.
    StandardDevice(const StandardDevice&) = delete;
    StandardDevice& operator=(const StandardDevice&) = delete;

    plat::ControlResult Control(const USB_DEFAULT_PIPE_SETUP_PACKET& setup,
                                std::span<const uint8_t> outData) override;
    void BusReset(bool highSpeed) override;
    bool IsHighSpeedCapable() const override;

    const DeviceDescriptors& Descriptors() const { return descriptors_; }
    UCHAR Address() const { return address_; }
    UCHAR ConfigurationValue() const { return configuration_; }
    bool IsConfigured() const { return configuration_ != 0; }
    bool IsHighSpeed() const { return highSpeed_; }
    // Interfaces of the configuration in force (empty while unconfigured).
    const std::map<UCHAR, InterfaceInfo>& Interfaces() const { return interfaces_; }
    const InterfaceInfo* Interface(UCHAR number) const;
    // The interface whose alternate setting in force has this endpoint, with that setting.
    const InterfaceInfo* InterfaceOfActiveEndpoint(UCHAR address,
                                                   const EndpointInfo** endpoint) const;
    bool IsEndpointHalted(UCHAR address) const { return halted_.count(address) != 0; }

    // Every control transfer the device has answered, oldest first.
    const std::vector<ControlRecord>& ControlLog() const { return log_; }
    void ClearControlLog() { log_.clear(); }

protected:
    // Class and vendor requests; the default stalls.
    virtual plat::ControlResult ClassRequest(const USB_DEFAULT_PIPE_SETUP_PACKET& setup,
                                             std::span<const uint8_t> outData);
    virtual plat::ControlResult VendorRequest(const USB_DEFAULT_PIPE_SETUP_PACKET& setup,
                                              std::span<const uint8_t> outData);
    // GET_DESCRIPTOR to an interface of the configuration in force (a class's own descriptors,
    // such as a HID report descriptor); the default stalls.
    virtual plat::ControlResult InterfaceDescriptorRequest(
        const USB_DEFAULT_PIPE_SETUP_PACKET& setup);
    // After SET_CONFIGURATION (value 0: unconfigured) and after SET_INTERFACE.
    virtual void OnConfigurationChanged() {}
    virtual void OnAlternateSettingChanged(UCHAR interfaceNumber) {}
    virtual void OnBusReset() {}

    // Parses one configuration's bytes, stopping at the first malformed descriptor.
    static std::map<UCHAR, InterfaceInfo> ParseInterfaces(std::span<const uint8_t> configuration);

private:
    plat::ControlResult StandardRequest(const USB_DEFAULT_PIPE_SETUP_PACKET& setup,
                                        std::span<const uint8_t> outData);
    plat::ControlResult GetDescriptor(const USB_DEFAULT_PIPE_SETUP_PACKET& setup);
    plat::ControlResult SetConfiguration(UCHAR value);
    bool EndpointExists(UCHAR address) const;

    DeviceDescriptors descriptors_;
    UCHAR address_ = 0;
    UCHAR configuration_ = 0;
    Speed speed_ = Speed::FromDescriptors;
    bool highSpeed_ = false;
    bool remoteWakeup_ = false;
    std::map<UCHAR, InterfaceInfo> interfaces_;
    std::set<UCHAR> halted_;
    std::vector<ControlRecord> log_;
};

}  // namespace sim
