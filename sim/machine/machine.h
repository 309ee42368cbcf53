// The simulated Windows machine: it loads a kernel driver (DriverEntry with a driver object and
// its registry path), plugs USB devices into its bus and plays the plug-and-play manager for them
// (device node, AddDevice, start, surprise removal, removal, power), restarts with its registry
// and device interfaces kept (they live in the machine root), and plays the audio stack (filters
// listed by device-interface class, filters and pins opened with a format, pin states, positions,
// an application's cyclic buffer streamed through a pin). User-mode clients reach the driver
// through its device-interface gateway.
//
// Every step is noted in a log of what happened, which tolvan-sim prints.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/kernel/ntddk.h"
#include "platform/ks/ks_request.h"
#include "platform/usb/usb_bus.h"
#include "sim/machine/app_stream.h"
#include "sim/machine/gateway.h"
#include "sim/machine/hid_class.h"

namespace sim {

class Machine {
public:
    // The machine's root must have been chosen (plat::SetMachineRoot) before; the registry store
    // there is opened (created on first use).
    Machine();
    // Removes what is still plugged in and unloads the driver.
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // Installs a driver and loads it. The install puts the driver's package on the disk as
    // Windows' installer does (DriverPackage: the data files go to System32, replacing what is
    // there; a file that cannot be copied is noted and left out, the driver runs without it);
    // loading makes a driver object "\Driver\<service>" and calls DriverEntry with the service
    // key "\Registry\Machine\SYSTEM\CurrentControlSet\Services\<service>".
    NTSTATUS LoadDriver(PDRIVER_INITIALIZE driverEntry,
                        const std::u16string& service = u"TOLVANMZ4");
    // Whether the last install put every file of the driver's package on the disk (a device the
    // driver then fails to start failed for want of a file, not for what the device is).
    bool PackageInstalled() const { return packageInstalled_; }
    // Runs the driver's unload routine and deletes its driver object (devices must be gone).
    void UnloadDriver();

    // Plugs a device into the bus port and brings it up as the plug-and-play manager does: the
    // device node from its device descriptor, AddDevice, IRP_MN_START_DEVICE. The first failing
    // step's status (the device stays plugged in).
    NTSTATUS Plug(std::unique_ptr<plat::UsbDevice> device);
    NTSTATUS PlugDefaultHeadset();
    // The device disappears: IRP_MN_SURPRISE_REMOVAL, the clients' open files are closed (the
    // audio stack and applications let go of a gone device), then IRP_MN_REMOVE_DEVICE.
    NTSTATUS Unplug();
    // An orderly removal of the device's driver (the device stays on the bus): query remove,
    // remove. Open files are closed first.
    NTSTATUS RemoveDevice();
    // AddDevice and start again on the device that is still plugged in. A device whose start
    // fails is removed again, as the plug-and-play manager does.
    NTSTATUS AddAndStart();
    // IRP_MN_STOP_DEVICE, then IRP_MN_START_DEVICE.
    NTSTATUS StopAndStart();
    // A device or system power change through power requests.
    NTSTATUS SetDevicePower(DEVICE_POWER_STATE state);
    NTSTATUS SetSystemPower(SYSTEM_POWER_STATE state);
    // Shuts down (device removed, driver unloaded, enabled interfaces forgotten, registry store
    // closed) and boots again with the same root: the driver is loaded again (not installed
    // again: its files stay as the disk has them) and, when a device was plugged in, a new one
    // from `replug` (may be null) takes its place.
    NTSTATUS Restart(std::unique_ptr<plat::UsbDevice> replug);

    // The audio stack.
    // Symbolic links of enabled interfaces of a class (the user-mode form is the same link).
    std::vector<std::u16string> Interfaces(const GUID& interfaceClass) const;
    // The link of `interfaceClass` whose reference string is `reference` (empty when none).
    std::u16string FindInterface(const GUID& interfaceClass, const std::u16string& reference) const;
    NTSTATUS OpenFilter(const std::u16string& link, PFILE_OBJECT* filter);
    NTSTATUS OpenPin(PFILE_OBJECT filter, ULONG pinId, const void* dataFormat, ULONG formatSize,
                     PFILE_OBJECT* pin);
    // The requests on a pin answer STATUS_INVALID_HANDLE for a file the machine does not hold
    // open (one a removal closed, say).
    NTSTATUS SetPinState(PFILE_OBJECT pin, KSSTATE state);
    NTSTATUS GetPinPosition(PFILE_OBJECT pin, KSAUDIO_POSITION* position);
    // Plugs an application's cyclic buffer into a pin (null unplugs it).
    NTSTATUS AttachStream(PFILE_OBJECT pin, AppStream* stream);
    // Runs the pin's service now, as the wave-cyclic port's service group does when notified.
    NTSTATUS ServicePin(PFILE_OBJECT pin);
    // Closes a filter or pin the audio stack opened (nothing for a file it does not hold open).
    void Close(PFILE_OBJECT file);
    // How often the machine closed every open filter and pin itself (a removal, a stop, a
    // restart). A handle an application opened before that is gone, even when a file opened
    // later happens to sit at the same address: the application compares this count with the
    // one it saw at its open before it touches its files.
    uint64_t FileGeneration() const { return fileGeneration_; }

    // User-mode clients.
    Gateway& ClientGateway() { return *gateway_; }
    // The HID class, serving the HID interfaces of the plugged device (the headset's buttons).
    HidClass& Hid() { return *hid_; }

    plat::UsbBus& Bus() { return *bus_; }
    PDRIVER_OBJECT Driver() const { return driver_; }
    PDEVICE_OBJECT Pdo() const { return pdo_; }
    // The top of the device's stack (the driver's functional device object), null when none.
    PDEVICE_OBJECT Fdo() const;
    bool DeviceStarted() const { return started_; }

    // What happened, one line per step, and the interrupt time each step was noted at.
    const std::vector<std::string>& Log() const { return log_; }
    const std::vector<ULONGLONG>& LogTimes() const { return logTimes_; }
    void Note(const std::string& line) {
        log_.push_back(line);
        logTimes_.push_back(KeQueryInterruptTime());
    }

private:
    NTSTATUS StartDriver(PDRIVER_INITIALIZE driverEntry, const std::u16string& service);
    NTSTATUS SendPnp(UCHAR minor, const char* what);
    void CloseAll();
    bool HoldsOpen(PFILE_OBJECT file) const;

    std::unique_ptr<plat::UsbBus> bus_;
    std::unique_ptr<HidClass> hid_;  // after the bus, which it polls
    std::unique_ptr<Gateway> gateway_;
    PDRIVER_OBJECT driver_ = nullptr;
    PDRIVER_INITIALIZE entry_ = nullptr;
    std::u16string service_;
    bool packageInstalled_ = true;
    PDEVICE_OBJECT pdo_ = nullptr;
    bool added_ = false;
    bool started_ = false;
    std::vector<PFILE_OBJECT> open_;  // filters and pins of the audio stack, newest last
    uint64_t fileGeneration_ = 0;
    std::vector<std::string> log_;
    std::vector<ULONGLONG> logTimes_;
};

// "0xC0000001 STATUS_UNSUCCESSFUL"-style text of a status for logs.
std::string StatusText(NTSTATUS status);

}  // namespace sim
