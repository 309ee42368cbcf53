// The class 1.0 input and output terminals: where a signal path enters or leaves the device. A
// terminal gives its endpoint a kind (terminal_types.h), reads the jack descriptions the device
// offers through the maker's vendor requests, and an output terminal that can present itself as
// several kinds of output (headphones, speakers, S/PDIF ...) lets the host switch its type and
// remembers the choice ("UACUnit%02d").
//
// A device without the vendor requests still works: it has no jack records (its endpoints always
// register), its output terminals have the one type of their descriptor, and the stored kind
// stays in force.
#pragma once

#include "driver/device/units/unit.h"

// The maker's vendor requests to a terminal (interface recipient).
inline constexpr UCHAR kVendorTerminalRequest = 0x81;
inline constexpr UCHAR kVendorListTypesRequest = 0x86;
inline constexpr USHORT kVendorTerminalTypeValue = 0x0800;
inline constexpr USHORT kVendorJackDescriptionsValue = 0x02FF;
inline constexpr USHORT kVendorPresenceValue = 0x0200;

// A terminal's jack records as the device describes them (count 0: none).
struct TerminalJacks {
    ULONG count = 0;
    JackRecord* records = nullptr;  // non-paged
};

class CTerminal10 : public ITerminal, public CUnit {
public:
    explicit CTerminal10(ULONG ProvisionalId);

    DECLARE_STD_UNKNOWN()

    NTSTATUS GetTerminalInfo(DeviceFeatureInfo* Info) override;

    USHORT TerminalType() const;

protected:
    // Reads the jack descriptions of the type now in force on the device: none when the device
    // does not answer (a class 2.0 terminal fails instead), STATUS_INSUFFICIENT_RESOURCES when
    // they cannot be kept.
    NTSTATUS ReadJackDescriptions(TerminalJacks* Jacks);
    // Asks the device which jacks are plugged in and reports Jacks into Records (Bytes long).
    NTSTATUS QueryPresence(TerminalJacks& Jacks, ULONG Bytes, PVOID Records);
    // The type, jack and presence controls: the maker's vendor requests here, class requests
    // (CUR and RANGE) on a class 2.0 terminal, which also reads its jacks and their presence by
    // the class 2.0 rules.
    bool IsClass20() const { return m_Class20; }
    NTSTATUS GetControl(USHORT Value, PVOID Buffer, ULONG Length);
    NTSTATUS SetControl(USHORT Value, PVOID Buffer, ULONG Length);
    NTSTATUS GetControlList(USHORT Value, PVOID Buffer, ULONG Length);

    bool m_Class20 = false;
    // The terminal's element: its id and kind (bTerminalID, and Subtype, input or output) and,
    // for an output terminal, its one source (bSourceID).
    NTSTATUS TakeTerminalLinks(UCHAR Subtype);
    static void FreeJacks(TerminalJacks* Jacks);
    // Creates, binds and registers a pin node (code 0 or 1) for a type index.
    NTSTATUS AddPinNode(IAudioHal* Hal, ULONG Code, ULONG TypeIndex, ULONG Direction, ULONG Kind);
};

// A terminal of the one kind its type gives: that kind is its only type, and selecting it
// succeeds without a request to the device; another kind is refused with the terminal's status.
class COneKindTerminal : public CTerminal10 {
public:
    NTSTATUS GetEndpointKind(PULONG Kind) override;
    NTSTATUS GetTypeCount(PULONG Count) override;
    NTSTATUS GetTypes(PULONG Kinds) override;
    NTSTATUS SelectType(ULONG Kind) override;

protected:
    COneKindTerminal(ULONG ProvisionalId, NTSTATUS OtherKindRefused);
    // The endpoint kind of the terminal's type.
    virtual ULONG OwnKind() const = 0;

private:
    NTSTATUS m_OtherKindRefused;
};

class CInputTerminal10 : public COneKindTerminal {
public:
    // What the terminal reads of its descriptor: up to the terminal type.
    static constexpr ULONG kMinimumLength = 6;

    explicit CInputTerminal10(ULONG ProvisionalId);
    ~CInputTerminal10() override;

    NTSTATUS GetJackCount(PULONG Count, ULONG TypeIndex) override;
    NTSTATUS GetJackRecords(ULONG Bytes, PVOID Records, ULONG TypeIndex) override;

    NTSTATUS BuildNodes(IAudioHal* Hal) override;
    NTSTATUS Parse(const UCHAR* Descriptor, IAudioHal* Owner, IAudioHal* Hal);
    // The input pin refreshes its jacks.
    NTSTATUS ReadStatusChange(ULONG ControlSelector, ULONG Channel, PULONG NodeId) override;

protected:
    ULONG OwnKind() const override;
    // Whether the device describes the terminal's jacks: every terminal but a USB streaming one.
    virtual bool HasJackControls() const;

    TerminalJacks m_Jacks;
};

// An output terminal that can present itself as one of several kinds (speakers, headphones,
// S/PDIF ...): the kinds it offers, the one in force, which it remembers as "UACUnit%02d", and
// a pin node for each kind beside the choice node that switches among them.
class CKindChoiceTerminal : public CTerminal10 {
public:
    explicit CKindChoiceTerminal(ULONG ProvisionalId);

    NTSTATUS GetEndpointKind(PULONG Kind) override;
    NTSTATUS GetTypeCount(PULONG Count) override;
    NTSTATUS GetTypes(PULONG Kinds) override;

    ULONG CurrentKind() const { return m_CurrentKind; }

protected:
    // The first type index of a kind, or the type count when there is none.
    ULONG IndexOfKind(ULONG Kind) const;
    // The kind in force is remembered for the terminal; ReadStoredKind leaves Kind as it is
    // when nothing is stored (or there is no device to ask).
    void StoreKind();
    bool ReadStoredKind(PDEVICE_OBJECT Device, PULONG Kind) const;
    // An output pin node for every kind offered, then the choice node when there are several.
    NTSTATUS AddKindNodes(IAudioHal* Hal, PDEVICE_OBJECT Device);

    ULONG m_CurrentKind = 0;
    ULONG m_TypeCount = 0;
    ULONG m_Kinds[kMaxTerminalTypes] = {};
};

class COutputTerminal10 : public CKindChoiceTerminal {
public:
    // What the terminal reads of its descriptor: up to the source.
    static constexpr ULONG kMinimumLength = 8;

    explicit COutputTerminal10(ULONG ProvisionalId);
    ~COutputTerminal10() override;

    // Switches the device to the type of the kind, remembers the choice and refreshes the pins.
    NTSTATUS SelectType(ULONG Kind) override;
    NTSTATUS GetJackCount(PULONG Count, ULONG TypeIndex) override;
    NTSTATUS GetJackRecords(ULONG Bytes, PVOID Records, ULONG TypeIndex) override;

    NTSTATUS BuildNodes(IAudioHal* Hal) override;
    NTSTATUS Parse(const UCHAR* Descriptor, IAudioHal* Owner, IAudioHal* Hal);
    // The device reported a change of the terminal: a new type becomes the kind in force.
    NTSTATUS ReadStatusChange(ULONG ControlSelector, ULONG Channel, PULONG NodeId) override;

protected:
    // Whether the device offers the terminal's types and their jacks: every terminal but a USB
    // streaming one, which has the one type of its descriptor.
    virtual bool HasTypeControls() const;
    NTSTATUS ReadCurrentType(PUSHORT Type);
    NTSTATUS SetDeviceType(USHORT Type);
    NTSTATUS ListTypes();
    // Every node of the code in the unit's list re-reads the device (SaveState); how many did.
    ULONG RefreshNodes(ULONG Code);
    // The type choice and then every pin re-read the device; how many did.
    ULONG RefreshChoiceAndPins();

    USHORT m_Types[kMaxTerminalTypes] = {};
    TerminalJacks m_Jacks[kMaxTerminalTypes];
};
