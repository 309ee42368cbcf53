// The adapter start-up as far as the adapter object offers it: the port-class version probe,
// the adapter object and its device-level interface. The device model behind that interface
// (adapter initialisation, topology and wave subdevices, interrupt thread, interface enabling)
// joins here when the adapter answers IAudioHal.
#include "driver/device/driver_entry.h"
#include "driver/device/usb_adapter.h"

NTSTATUS StartAdapterDevice(PDEVICE_OBJECT DeviceObject, PIRP Irp, PRESOURCELIST ResourceList) {
    // 1. The port-class driver must be of version 11 or later.
    PPORT probe = nullptr;
    NTSTATUS status = PcNewPort(&probe, CLSID_PortWaveCyclic);
    if (!NT_SUCCESS(status))
        return status;
    PVOID face = nullptr;
    DWORD version = 0;
    const bool answered = NT_SUCCESS(probe->QueryInterface(IID_IPortClsVersion, &face));
    if (answered) {
        version = static_cast<PPORTCLSVERSION>(face)->GetVersion();
        static_cast<PPORTCLSVERSION>(face)->Release();
    }
    probe->Release();
    if (!answered || version < 11)
        return STATUS_UNSUCCESSFUL;

    // 2. The adapter object, with its creation reference.
    auto* adapter = new (NonPagedPool, USB_ADAPTER_TAG) CUSBAdapter(nullptr);
    if (adapter == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    adapter->NonDelegatingAddRef();

    // 3. Its device-level interface.
    PVOID hal = nullptr;
    status = adapter->NonDelegatingQueryInterface(IID_IAudioHal, &hal);
    if (NT_SUCCESS(status)) {
        static_cast<IAudioHal*>(hal)->Release();
        status = STATUS_NOT_IMPLEMENTED;  // the device model is not part of the driver yet
    }
    adapter->NonDelegatingRelease();
    return status;
}
