// Inside the port-class framework: the per-device record kept in the functional device object's
// extension, the face through which the framework reaches a registered port (ISubdevice), and the
// filter and pin objects that open files stand for.
#pragma once

#include <atomic>
#include <vector>

#include "platform/portcls/portcls.h"

namespace plat {

class CPortFilter;
class CPortPin;

// A port's face towards the framework. Ports answer its private identifier.
DEFINE_PC_GUID(IID_ISubdevice, 0x6E3BB0B1, 0x8C33, 0x4A3C, 0x9F, 0x2E, 0x51, 0x7A, 0x20, 0x4D, 0x6B,
               0x91);

struct ISubdevice : public IUnknown {
    // The miniport's description, null once the port has let its miniport go.
    virtual const PCFILTER_DESCRIPTOR* GetDescriptor() = 0;
    // Drops the miniport and everything bound to it (the framework calls it when the subdevice
    // is unregistered or its device removed): this breaks the port <-> miniport cycle.
    virtual void ReleaseChildren() = 0;
    virtual void PowerChangeNotify(POWER_STATE State) = 0;
    // Requests on files of this subdevice.
    virtual NTSTATUS CreateFilter(PDEVICE_OBJECT DeviceObject, PFILE_OBJECT FileObject) = 0;
    virtual NTSTATUS CreatePin(PFILE_OBJECT FilterFile, PFILE_OBJECT PinFile, const void* Data,
                               ULONG DataSize) = 0;
};

// What FsContext of a file of a subdevice points at.
struct CPortFileContext {
    enum Kind : ULONG { kFilter = 0x544C4946, kPin = 0x204E4950 };  // "FILT", "PIN "
    ULONG kind;
};

struct CSubdeviceEntry {
    std::u16string name;
    ISubdevice* subdevice;  // referenced
    PUNKNOWN unknown;       // the port as registered (not referenced beyond `subdevice`)
    std::vector<UNICODE_STRING> links;  // enabled device interfaces, freed at unregistration
};

struct CPhysicalConnection {
    ISubdevice* from;  // referenced
    ULONG fromPin;
    ISubdevice* to;  // referenced
    ULONG toPin;
};

// The framework's record of one adapter device.
class CPortClassDevice {
public:
    PDEVICE_OBJECT fdo = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
    PDEVICE_OBJECT lower = nullptr;  // the device the FDO is attached on
    PCPFNSTARTDEVICE startDevice = nullptr;
    ULONG maxObjects = 0;
    // Read by a client's create on another thread while a start or a removal changes them.
    std::atomic<bool> started{false};
    std::atomic<bool> surpriseRemoved{false};
    std::atomic<bool> removed{false};
    DEVICE_POWER_STATE devicePower = PowerDeviceD0;
    PADAPTERPOWERMANAGEMENT powerManagement = nullptr;  // referenced
    KMUTEX lock;                                        // guards the tables below
    std::vector<CSubdeviceEntry> subdevices;
    std::vector<CPhysicalConnection> connections;

    // Under `lock`.
    CSubdeviceEntry* FindByName(const std::u16string& name);
    CSubdeviceEntry* FindBySubdevice(ISubdevice* subdevice);
    // Takes the entry out (interfaces disabled, its physical connections gone) and returns its
    // subdevice, still referenced: the caller lets it go (ReleaseChildren, Release) after
    // releasing `lock`, since a port takes its own lock there.
    ISubdevice* RemoveEntry(size_t index);
    // Takes `lock` itself.
    void RemoveAllSubdevices();
    // The symbolic link of the subdevice's first interface, empty when it has none.
    std::u16string LinkOf(ISubdevice* subdevice);
};

// The framework's header at the start of the functional device object's extension.
struct CPortClassExtension {
    ULONG magic;
    CPortClassDevice* device;
};
inline constexpr ULONG kPortClassMagic = 0x534C4350;  // "PCLS"

// The framework's record of a device (null for a device object the framework did not create).
CPortClassDevice* PortClassDevice(PDEVICE_OBJECT deviceObject);
// The subdevice face of a port unknown, referenced (null when it is not a port of ours).
ISubdevice* SubdeviceOf(PUNKNOWN unknown);

// Port-class pool tags.
inline constexpr ULONG kPcTag = 0x73636C50;        // "Plcs"
inline constexpr ULONG kPcEventTag = 0x76456350;   // "PcEv"
inline constexpr ULONG kPcFileTag = 0x69466350;    // "PcFi"
inline constexpr ULONG kPcBufferTag = 0x75426350;  // "PcBu"

// Requests larger than these are refused before anything reads them.
inline constexpr ULONG kMaxPropertyRequestSize = 64 * 1024;
inline constexpr ULONG kMaxPropertyValueSize = 1024 * 1024;

// The version IPortClsVersion reports; a machine setting, so tests can play an older framework.
DWORD PortClsVersion();
void SetPortClsVersion(DWORD version);

}  // namespace plat
