/*
 * Turns the device's element graph into one kernel-streaming topology filter and forwards the
 * device's control changes as node events. Init drives the build: CollectRecords sorts the
 * elements into pins and nodes, BuildDescriptor turns these records into pin, node and connection
 * tables, and only then is the change callback registered. An index into m_Terminals or
 * m_NodeRecords is the pin or node number used everywhere else, so the order fixed in
 * CollectRecords must not change afterwards. The descriptor handed to the port points into the
 * object's own tables, which live until FreeDescription runs, either in the destructor or when
 * Init fails.
 */
#include "driver/adapter/topology/device_topology.h"

#include "contract/device_interface_classes.h"
#include "driver/adapter/topology/topology_properties.h"
#include "driver/device/endpoint_kinds.h"
#include "driver/device/nodes/node_interfaces.h"
#include "driver/device/settings_store.h"
#include "platform/kernel/os_version.h"
#include "platform/kernel/registry.h"
#include "platform/kernel/rtl_string.h"
#include "platform/ks/ksmedia.h"

namespace {

// Room for 51 wide characters; "GlobalTopo" with its terminator takes 22 of these bytes.
constexpr SIZE_T kNameBytes = 102;

// Shared by the pins of the filter. The descriptors keep its address, so it needs static storage.
KSDATARANGE g_bridgeRange = plat::KsAudioRange(KSDATAFORMAT_SUBTYPE_ANALOG);
PKSDATARANGE g_bridgeRanges[] = {&g_bridgeRange};

const GUID kCategories[] = {KSCATEGORY_AUDIO, KSCATEGORY_TOPOLOGY, GUID_EnumPrivateInterface};

// Pin categories and names the kinds without a kernel-streaming name of their own use.
constexpr GUID kHdmiCategory = {
    0xD1B9CC2A, 0xF519, 0x417F, {0x91, 0xC9, 0x55, 0xFA, 0x65, 0x48, 0x10, 0x01}};
constexpr GUID kHdmiName = {
    0x387BFC03, 0xE7EF, 0x4901, {0x86, 0xE0, 0x35, 0xB7, 0xC3, 0x2B, 0x00, 0xEF}};
constexpr GUID kDisplayPortCategory = {
    0xE47E4031, 0x3EA6, 0x418D, {0x8F, 0x9B, 0xB7, 0x38, 0x43, 0xCC, 0xBA, 0x97}};
constexpr GUID kDisplayPortName = {
    0x21FBB329, 0x1A4A, 0x48DA, {0xA0, 0x76, 0x23, 0x18, 0xA3, 0xC5, 0x9B, 0x26}};
constexpr GUID kSpdifInDefault = {
    0x017D895C, 0x7AE7, 0x4F4D, {0xB7, 0x8C, 0xCD, 0x1F, 0xFC, 0x0C, 0xE7, 0x76}};
constexpr GUID kSpdifOutDefault = {
    0x12C15946, 0xBA58, 0x42C1, {0x9F, 0x11, 0x83, 0x41, 0xE2, 0x19, 0x86, 0x22}};
constexpr GUID kAuxName = {
    0x5F4BB488, 0xA646, 0x408A, {0x92, 0x65, 0x86, 0x47, 0xF9, 0xC3, 0x74, 0xD4}};
constexpr GUID kStereoMixName = {
    0x8C5716E6, 0xC984, 0x492E, {0xA2, 0xFB, 0x13, 0x85, 0xF2, 0xD0, 0xF3, 0xC9}};
constexpr GUID kStereoMixOld = {
    0x00DFF077, 0x96E3, 0x11D2, {0xAC, 0x4C, 0x00, 0xC0, 0x4F, 0x8E, 0xFB, 0x68}};
// Terminal-type categories of the kinds CD (0x0703), Video (0x070A), front microphone (0x0202),
// telephone (0x0502), handset, headset and speakerphone (0x0401 to 0x0403).
constexpr GUID TerminalCategory(ULONG data1) {
    // The first field is 0xDFF219E0 plus the terminal type, the remaining fields being common to
    // the family: CD is 0xDFF219E0 + 0x0703 = 0xDFF220E3, the front microphone 0xDFF219E0 + 0x0202
    // = 0xDFF21BE2.
    return {data1, 0xF70F, 0x11D0, {0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
}
constexpr GUID kCdCategory = TerminalCategory(0xDFF220E3);
constexpr GUID kVideoCategory = TerminalCategory(0xDFF220EA);
constexpr GUID kFrontMicCategory = TerminalCategory(0xDFF21BE2);
constexpr GUID kTelephoneCategory = TerminalCategory(0xDFF21EE2);
constexpr GUID kHandsetCategory = TerminalCategory(0xDFF21DE1);
constexpr GUID kHeadsetCategory = TerminalCategory(0xDFF21DE2);
constexpr GUID kSpeakerphoneCategory = TerminalCategory(0xDFF21DE3);

// A count of zero still allocates one element, so a null result means lack of memory and nothing
// else. The block comes back zeroed, which BuildConnections relies on: kUntouched is 0.
template <class T>
T* AllocateArray(ULONG count) {
    return static_cast<T*>(
        ExAllocatePoolZero(PagedPool, SIZE_T(count ? count : 1) * sizeof(T), DEVICE_TOPOLOGY_TAG));
}

// Takes the pointer by reference and nulls it, so freeing the same member twice does nothing the
// second time.
template <class T>
void FreeArray(T*& block) {
    if (block)
        ExFreePoolWithTag(block, DEVICE_TOPOLOGY_TAG);
    block = nullptr;
}

// An element without the terminal face counts as stereo mix, as does a terminal whose kind call
// leaves the value unwritten. The reference from the query is given back before returning, so the
// caller's own hold on the element is what keeps it alive.
ULONG KindOf(ITopologyElement* element) {
    PVOID face = nullptr;
    if (!NT_SUCCESS(element->QueryInterface(IID_ITerminal, &face)))
        return kKindStereoMix;
    ULONG kind = kKindStereoMix;
    static_cast<ITerminal*>(face)->GetEndpointKind(&kind);
    static_cast<ITerminal*>(face)->Release();
    return kind;
}

}  // namespace

// Hands out the new object with one reference, which the caller owns. It is not usable as a filter
// yet: GetDescription fails until Init has succeeded.
NTSTATUS CDeviceTopology::Create(PUNKNOWN* Unknown, REFCLSID, PUNKNOWN OuterUnknown,
                                 POOL_TYPE PoolType) {
    if (!Unknown)
        return STATUS_INVALID_PARAMETER;
    auto* miniport = new (PoolType, DEVICE_TOPOLOGY_TAG) CDeviceTopology(OuterUnknown);
    if (!miniport)
        return STATUS_INSUFFICIENT_RESOURCES;
    *Unknown = miniport->GetNonDelegatingUnknown();
    (*Unknown)->AddRef();
    return STATUS_SUCCESS;
}

CDeviceTopology::CDeviceTopology(PUNKNOWN OuterUnknown) : CUnknown(OuterUnknown) {}

CDeviceTopology::~CDeviceTopology() {
    // Comes before the tables go, because the callback searches m_NodeRecords and uses the port's
    // events. The device is released last since this call still needs it.
    if (m_Registration && m_Device)
        m_Device->UnregisterCallback(m_Registration);
    FreeDescription();
    if (m_Name)
        ExFreePoolWithTag(m_Name, DEVICE_TOPOLOGY_TAG);
    if (m_Device)
        m_Device->Release();
}

// Serves both the destructor and a failed Init, so it must cope with a half-built description. It
// leaves the pointers null and the counts zero, which makes a second call harmless.
void CDeviceTopology::FreeDescription() {
    FreeArray(m_Walk);
    FreeArray(m_Connections);
    FreeArray(m_Nodes);
    FreeArray(m_Pins);
    FreeArray(m_Filter);
    if (m_ConnectionList) {
        PVOID record = nullptr;
        // The list holds bare pool blocks, so each payload is freed here before the list itself.
        while (m_ConnectionList->RemoveHead(&record))
            ExFreePoolWithTag(record, DEVICE_TOPOLOGY_TAG);
        ExFreePoolWithTag(m_ConnectionList, DEVICE_TOPOLOGY_TAG);
        m_ConnectionList = nullptr;
    }
    m_ConnectionCount = 0;
    for (ITopologyElement** records : {m_Terminals, m_NodeRecords}) {
        // The two arrays hold different numbers of references. If neither was allocated both
        // pointers are null and compare equal, but the loop below then stops on the null test.
        const ULONG count = records == m_Terminals ? m_TerminalCount : m_NodeCount;
        for (ULONG i = 0; records && i < count; ++i)
            if (records[i])
                records[i]->Release();
    }
    FreeArray(m_Terminals);
    FreeArray(m_NodeRecords);
    m_TerminalCount = m_NodeCount = 0;
}

NTSTATUS CDeviceTopology::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) {
    if (!Interface)
        return STATUS_INVALID_PARAMETER;
    // With several interface bases, each face has its own address inside the object, so every
    // branch casts to the exact interface before storing it. The final AddRef goes through that
    // same pointer, which works because each interface begins with the IUnknown methods.
    if (IsEqualGUID(InterfaceId, IID_IUnknown) || IsEqualGUID(InterfaceId, IID_IMiniport) ||
        IsEqualGUID(InterfaceId, IID_IMiniportTopology)) {
        *Interface = static_cast<IMiniportTopology*>(this);
    } else if (IsEqualGUID(InterfaceId, IID_IMiniportPrivate)) {
        *Interface = static_cast<IMiniportPrivate*>(this);
    } else if (IsEqualGUID(InterfaceId, IID_IPowerNotify)) {
        *Interface = static_cast<IPowerNotify*>(this);
    } else {
        *Interface = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    static_cast<PUNKNOWN>(*Interface)->AddRef();
    return STATUS_SUCCESS;
}

// Runs its stages in a fixed order, each only if the one before succeeded, and on any failure puts
// the members back to their empty state. The destructor can then run after a failed Init without
// releasing anything twice.
NTSTATUS CDeviceTopology::Init(PUNKNOWN UnknownAdapter, PRESOURCELIST, PPORTTOPOLOGY Port) {
    if (!Port || !UnknownAdapter)
        return STATUS_INVALID_PARAMETER;
    // The port owns this miniport and outlives it, so the port and its events are lent, not
    // referenced: a reference back would keep both alive for good when the port's subdevice
    // is never registered (a start that fails there), since only unregistering it makes the
    // port let go of its miniport.
    m_Port = Port;
    PVOID face = nullptr;
    NTSTATUS status = UnknownAdapter->QueryInterface(IID_IAudioHal, &face);
    if (NT_SUCCESS(status)) {
        // The query's reference is kept here for the object's lifetime, unlike the one on the
        // port's events below.
        m_Device = static_cast<IAudioHal*>(face);
        status = CollectRecords();
    }
    if (NT_SUCCESS(status))
        status = BuildDescriptor();
    if (NT_SUCCESS(status)) {
        m_Name =
            static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, kNameBytes, DEVICE_TOPOLOGY_TAG));
        status = m_Name ? RtlStringCbPrintfW(m_Name, kNameBytes, u"%s%s", u"Global", u"Topo")
                        : STATUS_INSUFFICIENT_RESOURCES;
    }
    if (NT_SUCCESS(status)) {
        status = Port->QueryInterface(IID_IPortEvents, &face);
        if (NT_SUCCESS(status)) {
            m_PortEvents = static_cast<PPORTEVENTS>(face);
            // Drops the query's reference at once and keeps the bare pointer, so that no reference
            // back to the port remains.
            m_PortEvents->Release();
            // The last step on purpose: once registered, RaiseControlChange may be called and
            // needs the node records and m_PortEvents in place. With nothing after it that can
            // fail, the failure path has no registration to undo.
            status = m_Device->RegisterCallback(RaiseControlChange, this, &m_Registration);
        }
    }
    if (!NT_SUCCESS(status)) {
        // The destructor unregisters whatever this holds, so it must be null when registration did
        // not succeed.
        m_Registration = nullptr;
        FreeDescription();
        if (m_Device)
            m_Device->Release();
        m_Device = nullptr;
        if (m_Name)
            ExFreePoolWithTag(m_Name, DEVICE_TOPOLOGY_TAG);
        m_Name = nullptr;
        m_PortEvents = nullptr;
        m_Port = nullptr;
    }
    return status;
}

// Fixes pin and node numbers for the object's lifetime and takes one reference on each element it
// stores. On failure it leaves the cleanup to Init, which calls FreeDescription.
NTSTATUS CDeviceTopology::CollectRecords() {
    const ULONG count = m_Device->GetNodeCount();
    // Both arrays are sized for every element of the device, so the insertions below cannot
    // overrun whichever way the elements divide.
    m_Terminals = AllocateArray<ITopologyElement*>(count);
    m_NodeRecords = AllocateArray<ITopologyElement*>(count);
    if (!m_Terminals || !m_NodeRecords)
        return STATUS_INSUFFICIENT_RESOURCES;
    // Streaming terminals come first among the pins; the nodes run in reverse device order.
    ULONG streaming = 0;
    // Streaming terminals are pushed to the front and other terminals appended. A device order of
    // speaker, stream A, stream B, microphone gives pins B, A, speaker, microphone. Nodes are
    // pushed to the front too, so volume, mute, mixer become nodes 0 mixer, 1 mute, 2 volume.
    for (ULONG i = 0; i < count; ++i) {
        ITopologyElement* element = nullptr;
        if (!NT_SUCCESS(m_Device->GetNode(i, &element)))
            continue;
        const ULONG type = element->GetType();
        if (type == kNodeInputTerminal || type == kNodeOutputTerminal) {
            PVOID face = nullptr;
            // A terminal that does not offer its face becomes neither pin nor node.
            if (!NT_SUCCESS(element->QueryInterface(IID_ITerminal, &face)))
                continue;
            // If the call leaves the kind unwritten, the terminal is treated as non-streaming.
            ULONG kind = kKindSpeaker;
            static_cast<ITerminal*>(face)->GetEndpointKind(&kind);
            static_cast<ITerminal*>(face)->Release();
            element->AddRef();
            if (kind == kKindStream) {
                for (ULONG t = m_TerminalCount; t > 0; --t)
                    m_Terminals[t] = m_Terminals[t - 1];
                m_Terminals[0] = element;
                ++streaming;
            } else {
                m_Terminals[m_TerminalCount] = element;
            }
            ++m_TerminalCount;
        } else if (type != kNodeClock) {
            // Clocks never get here; they carry no audio path and so take no node number.
            element->AddRef();
            for (ULONG n = m_NodeCount; n > 0; --n)
                m_NodeRecords[n] = m_NodeRecords[n - 1];
            m_NodeRecords[0] = element;
            ++m_NodeCount;
        }
    }
    (void)streaming;
    return STATUS_SUCCESS;
}

ITopologyElement* CDeviceTopology::NodeElement(ULONG Node) const {
    return Node < m_NodeCount ? m_NodeRecords[Node] : nullptr;
}

ITopologyElement* CDeviceTopology::TerminalElement(ULONG Pin) const {
    return Pin < m_TerminalCount ? m_Terminals[Pin] : nullptr;
}

// ULONG(-1) means no such node. Callers use this to tell a node source from a terminal source:
// they try the nodes first, then PinOfElement.
ULONG CDeviceTopology::NodeOfElement(ULONG ElementId) const {
    for (ULONG n = 0; n < m_NodeCount; ++n)
        if (m_NodeRecords[n]->GetId() == ElementId)
            return n;
    return ULONG(-1);
}

ULONG CDeviceTopology::PinOfElement(ULONG ElementId) const {
    for (ULONG p = 0; p < m_TerminalCount; ++p)
        if (m_Terminals[p]->GetId() == ElementId)
            return p;
    return ULONG(-1);
}

// Looks for a 16-byte binary value named after the pin, such as SpdifInName_02 for pin 2. The
// value is read into a local and copied to Field only on success. Field must be a member, since
// the returned pointer ends up in the pin descriptor and has to outlive this call.
const GUID* CDeviceTopology::PinName(PCWSTR Base, ULONG Pin, GUID* Field, const GUID* Default) {
    WCHAR name[32];
    GUID stored{};
    PDEVICE_OBJECT device = m_Device->GetDeviceObject();
    if (device && NT_SUCCESS(RtlStringCbPrintfW(name, sizeof(name), u"%s_%02d", Base, Pin)) &&
        NT_SUCCESS(AccessSettingsValue(device, kSettingsRead, nullptr, name, REG_BINARY, &stored,
                                       sizeof(stored)))) {
        *Field = stored;
        return Field;
    }
    return Default;
}

// Describes each terminal as a bridge pin. Category and name are stored as pointers, so they must
// refer to constants or members, never to locals. A device without terminals is refused.
NTSTATUS CDeviceTopology::BuildPins() {
    if (m_TerminalCount == 0)
        return STATUS_INSUFFICIENT_RESOURCES;
    m_Pins = AllocateArray<PCPIN_DESCRIPTOR>(m_TerminalCount);
    if (!m_Pins)
        return STATUS_INSUFFICIENT_RESOURCES;
    const bool vista = RtlIsNtDdiVersionAvailable(NTDDI_VISTA);
    for (ULONG p = 0; p < m_TerminalCount; ++p) {
        ITopologyElement* element = m_Terminals[p];
        // Direction is seen from the filter: an input terminal brings signal in, an output
        // terminal takes it out.
        const bool input = element->GetType() == kNodeInputTerminal;
        PCPIN_DESCRIPTOR& pin = m_Pins[p];
        pin.KsPinDescriptor.DataRangesCount = 1;
        pin.KsPinDescriptor.DataRanges = g_bridgeRanges;
        pin.KsPinDescriptor.DataFlow = input ? KSPIN_DATAFLOW_IN : KSPIN_DATAFLOW_OUT;
        pin.KsPinDescriptor.Communication = KSPIN_COMMUNICATION_NONE;
        const GUID* category = nullptr;
        const GUID* name = nullptr;
        switch (KindOf(element)) {
            case kKindStream:
                category = &KSCATEGORY_AUDIO;
                break;
            case kKindSpeaker:
                category = &KSNODETYPE_SPEAKER;
                break;
            case kKindHeadphones:
            case kKindFrontHeadphones:
                category = &KSNODETYPE_HEADPHONES;
                break;
            case kKindSpdif:
                category = &KSNODETYPE_SPDIF_INTERFACE;
                name = input ? PinName(u"SpdifInName", p, &m_SpdifInName, &kSpdifInDefault)
                             : PinName(u"SpdifOutName", p, &m_SpdifOutName, &kSpdifOutDefault);
                break;
            case kKindHdmi:
                category = &kHdmiCategory;
                name = &kHdmiName;
                break;
            case kKindDisplayPort:
                category = &kDisplayPortCategory;
                name = &kDisplayPortName;
                break;
            case kKindLine:
                category = &KSNODETYPE_LINE_CONNECTOR;
                // Only line inputs have a configurable name, and without a stored value the name
                // stays null.
                if (input)
                    name = PinName(u"LineInName", p, &m_LineInName, nullptr);
                break;
            case kKindMicrophone:
                category = &KSNODETYPE_MICROPHONE;
                break;
            case kKindAux:
                category = &KSNODETYPE_ANALOG_CONNECTOR;
                // Given a name of its own from Vista on; earlier systems get the category alone.
                name = vista ? &kAuxName : nullptr;
                break;
            case kKindCd:
                category = &kCdCategory;
                break;
            case kKindVideo:
                category = &kVideoCategory;
                break;
            case kKindFrontMicrophone:
                category = &kFrontMicCategory;
                break;
            case kKindTelephone:
                category = &kTelephoneCategory;
                break;
            case kKindHandSet:
                category = &kHandsetCategory;
                break;
            case kKindHeadSet:
                category = &kHeadsetCategory;
                break;
            case kKindSpeakerphone:
                category = &kSpeakerphoneCategory;
                break;
            case kKindStereoMix:
                // Both the category and the name depend on the system: before Vista the older
                // category is used with no name.
                category = vista ? &KSNODETYPE_ANALOG_CONNECTOR : &kStereoMixOld;
                name = vista ? &kStereoMixName : nullptr;
                break;
            default:
                // A kind without a mapping fails the whole build, and with it Init. A new endpoint
                // kind therefore needs a case here.
                return STATUS_INVALID_PARAMETER;
        }
        pin.KsPinDescriptor.Category = category;
        pin.KsPinDescriptor.Name = name;
    }
    return STATUS_SUCCESS;
}

// One node that cannot be described fails the filter, because skipping it would shift the numbers
// that the connections and events use. A device with no nodes passes, as the table still gets one
// spare slot.
NTSTATUS CDeviceTopology::BuildNodes() {
    m_Nodes = AllocateArray<PCNODE_DESCRIPTOR>(m_NodeCount);
    if (!m_Nodes)
        return STATUS_INSUFFICIENT_RESOURCES;
    for (ULONG n = 0; n < m_NodeCount; ++n) {
        const NTSTATUS status = DescribeTopologyNode(m_NodeRecords[n], &m_Nodes[n]);
        if (!NT_SUCCESS(status))
            return status;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CDeviceTopology::AddConnection(ULONG FromNode, ULONG FromPin, ULONG ToNode, ULONG ToPin) {
    PointerListNode* position = m_ConnectionList->GetHeadPosition();
    PVOID payload = nullptr;
    // An identical connection is accepted without being added again. Repeats can arise when a
    // node's walk failed and reset it to kUntouched: a later path walks it again and meets the
    // connections it already added.
    while (m_ConnectionList->GetNext(&position, &payload)) {
        const auto* c = static_cast<const PCCONNECTION_DESCRIPTOR*>(payload);
        if (c->FromNode == FromNode && c->FromNodePin == FromPin && c->ToNode == ToNode &&
            c->ToNodePin == ToPin)
            return STATUS_SUCCESS;
    }
    auto* record = static_cast<PCCONNECTION_DESCRIPTOR*>(
        ExAllocatePoolWithTag(PagedPool, sizeof(PCCONNECTION_DESCRIPTOR), DEVICE_TOPOLOGY_TAG));
    if (!record)
        return STATUS_INSUFFICIENT_RESOURCES;
    *record = {FromNode, FromPin, ToNode, ToPin};
    // The list owns the record only once AddHead succeeds; until then it has to be freed here.
    if (!m_ConnectionList->AddHead(record)) {
        ExFreePoolWithTag(record, DEVICE_TOPOLOGY_TAG);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ++m_ConnectionCount;
    return STATUS_SUCCESS;
}

NTSTATUS CDeviceTopology::ConnectNode(ULONG Node, ULONG Depth) {
    // A node already connected adds nothing new; one being connected further down the same
    // walk closes a loop in the device's graph, which ends there.
    if (m_Walk[Node] == kConnected)
        return STATUS_SUCCESS;
    // The caller further down the walk does not treat this result as fatal. With A fed by B and B
    // fed by A, the walk goes A, B, then A again and stops here; B still gets its connection from
    // A, and A its connection from B.
    if (m_Walk[Node] == kConnecting || Depth > m_NodeCount)
        return STATUS_UNSUCCESSFUL;
    m_Walk[Node] = kConnecting;
    ITopologyElement* element = m_NodeRecords[Node];
    ULONG count = element->GetSourceCount();
    // A node without sources is fed by the terminal that shares its element id, if there is one;
    // otherwise it cannot be connected.
    if (count == 0) {
        const ULONG pin = PinOfElement(element->GetId());
        const NTSTATUS status =
            pin == ULONG(-1) ? STATUS_UNSUCCESSFUL : AddConnection(PCFILTER_NODE, pin, Node, 1);
        m_Walk[Node] = NT_SUCCESS(status) ? kConnected : kUntouched;
        return status;
    }
    auto* sources = AllocateArray<ULONG>(count);
    if (!sources)
        return STATUS_INSUFFICIENT_RESOURCES;
    // The count goes in as the array's capacity, and the loop below uses the value the call leaves
    // in it.
    element->GetSourceIds(&count, sources);
    NTSTATUS status = STATUS_SUCCESS;
    // Pin 0 of a node is its output, so inputs are numbered from 1 in source order. A mixer with
    // sources volume node and microphone terminal gets volume:0 to mixer:1 and the microphone's
    // pin to mixer:2.
    for (ULONG k = 1; k <= count && NT_SUCCESS(status); ++k) {
        const ULONG source = sources[k - 1];
        const ULONG node = NodeOfElement(source);
        if (node != ULONG(-1)) {
            const NTSTATUS upstream = ConnectNode(node, Depth + 1);
            // Only lack of memory ends the walk. An upstream node that closes a loop or cannot be
            // fully connected still gets its connection to this node.
            if (upstream == STATUS_INSUFFICIENT_RESOURCES)
                status = upstream;
            else
                status = AddConnection(node, 0, Node, k);
            continue;
        }
        const ULONG pin = PinOfElement(source);
        // A source id that is neither node nor terminal fails this node, and its remaining sources
        // are not visited.
        status =
            pin == ULONG(-1) ? STATUS_UNSUCCESSFUL : AddConnection(PCFILTER_NODE, pin, Node, k);
    }
    FreeArray(sources);
    // A failed node goes back to untouched rather than staying in progress, so that another path
    // reaching it tries again instead of mistaking it for a loop.
    m_Walk[Node] = NT_SUCCESS(status) ? kConnected : kUntouched;
    return status;
}

// Starts at each output terminal and works upstream, so a node that feeds no output gets no
// connection. The connections gather in a list because their number is unknown until the walks
// end, then are copied into the array the descriptor needs.
NTSTATUS CDeviceTopology::BuildConnections() {
    m_ConnectionList = NewPointerList(DEVICE_TOPOLOGY_TAG);
    m_Walk = AllocateArray<UCHAR>(m_NodeCount);
    if (!m_ConnectionList || !m_Walk)
        return STATUS_INSUFFICIENT_RESOURCES;
    bool outputs = false;
    for (ULONG p = 0; p < m_TerminalCount; ++p) {
        ITopologyElement* element = m_Terminals[p];
        if (element->GetType() != kNodeOutputTerminal)
            continue;
        outputs = true;
        // Room for a single id: an output terminal is connected from its first source only.
        ULONG source = 0, one = 1;
        if (element->GetSourceCount() == 0 || !NT_SUCCESS(element->GetSourceIds(&one, &source)))
            return STATUS_UNSUCCESSFUL;
        NTSTATUS status;
        const ULONG node = NodeOfElement(source);
        if (node != ULONG(-1)) {
            // Unlike inside the walk, any failure of the node directly behind an output terminal
            // fails the whole build.
            status = ConnectNode(node, 0);
            if (NT_SUCCESS(status))
                status = AddConnection(node, 0, PCFILTER_NODE, p);
        } else {
            // A terminal fed straight by another terminal becomes a connection from pin to pin
            // with no node between.
            const ULONG pin = PinOfElement(source);
            status = pin == ULONG(-1) ? STATUS_UNSUCCESSFUL
                                      : AddConnection(PCFILTER_NODE, pin, PCFILTER_NODE, p);
        }
        if (!NT_SUCCESS(status))
            return status;
    }
    // A filter without any output terminal is refused, even if its input pins are in order.
    if (!outputs)
        return STATUS_UNSUCCESSFUL;
    m_Connections = AllocateArray<PCCONNECTION_DESCRIPTOR>(m_ConnectionCount);
    if (!m_Connections)
        return STATUS_INSUFFICIENT_RESOURCES;
    // m_ConnectionCount rises with each record added, so the array fits the list exactly. The
    // order is newest first: for pin to volume to output, the volume-to-output connection comes
    // first and the pin-to-volume one second.
    PointerListNode* position = m_ConnectionList->GetHeadPosition();
    PVOID payload = nullptr;
    for (ULONG c = 0; m_ConnectionList->GetNext(&position, &payload); ++c)
        m_Connections[c] = *static_cast<const PCCONNECTION_DESCRIPTOR*>(payload);
    return STATUS_SUCCESS;
}

// The filter block is allocated first but filled last, once the tables and counts it refers to are
// final. After an early return the partial tables stay for FreeDescription to collect.
NTSTATUS CDeviceTopology::BuildDescriptor() {
    m_Filter = AllocateArray<PCFILTER_DESCRIPTOR>(1);
    if (!m_Filter)
        return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = BuildPins();
    if (NT_SUCCESS(status))
        status = BuildNodes();
    if (NT_SUCCESS(status))
        status = BuildConnections();
    if (!NT_SUCCESS(status))
        return status;
    m_Filter->Version = 0;
    m_Filter->AutomationTable = &TopologyFilterAutomation;
    // The port steps through the pin and node tables by these sizes, so they must match the
    // element types allocated in BuildPins and BuildNodes.
    m_Filter->PinSize = sizeof(PCPIN_DESCRIPTOR);
    m_Filter->PinCount = m_TerminalCount;
    m_Filter->Pins = m_Pins;
    m_Filter->NodeSize = sizeof(PCNODE_DESCRIPTOR);
    m_Filter->NodeCount = m_NodeCount;
    m_Filter->Nodes = m_Nodes;
    m_Filter->ConnectionCount = m_ConnectionCount;
    m_Filter->Connections = m_Connections;
    m_Filter->CategoryCount = ULONG(std::size(kCategories));
    m_Filter->Categories = kCategories;
    return STATUS_SUCCESS;
}

NTSTATUS CDeviceTopology::GetDescription(PPCFILTER_DESCRIPTOR* Description) {
    if (!Description)
        return STATUS_INVALID_PARAMETER;
    // m_Connections is the last table allocated, so testing it as well as m_Filter catches a build
    // that stopped halfway. The descriptor is lent and stays valid as long as the miniport.
    if (!m_Filter || !m_Connections)
        return STATUS_DEVICE_CONFIGURATION_ERROR;
    *Description = m_Filter;
    return STATUS_SUCCESS;
}

NTSTATUS CDeviceTopology::DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID,
                                                PULONG) {
    // The pins offer a single analog bridge range, so there is no stream format to work out here.
    return STATUS_NOT_IMPLEMENTED;
}

void CDeviceTopology::PowerChangeNotify(POWER_STATE PowerState) {
    const ULONG state = PowerState.DeviceState;
    // Only records the state. Values outside D0 to D3, such as the unspecified state, are ignored.
    if (state >= PowerDeviceD0 && state <= PowerDeviceD3 && state != m_PowerState)
        m_PowerState = state;
}

NTSTATUS CDeviceTopology::GetConnectionPin(ULONG ElementId, PULONG Pin) {
    if (!Pin)
        return STATUS_INVALID_PARAMETER;
    *Pin = 0;
    // On failure the caller's value stays 0, which is also a valid pin number, so callers must go
    // by the status.
    const ULONG pin = PinOfElement(ElementId);
    if (m_TerminalCount == 0 || pin == ULONG(-1))
        return STATUS_UNSUCCESSFUL;
    *Pin = pin;
    return STATUS_SUCCESS;
}

// Lends the miniport's own string, which callers must not free; it is null until Init has
// formatted it.
NTSTATUS CDeviceTopology::GetSubdeviceName(PWSTR* Name) {
    if (!Name)
        return STATUS_INVALID_PARAMETER;
    *Name = m_Name;
    return STATUS_SUCCESS;
}

void CDeviceTopology::GenerateControlChange(ULONG Node) {
    // FALSE with ULONG(-1) means the event is tied to no pin, TRUE with Node that it is tied to
    // that node. The checks ignore calls made before Init has found the port's events and node
    // numbers past the table.
    if (m_PortEvents && Node < m_NodeCount)
        m_PortEvents->GenerateEventList(const_cast<GUID*>(&KSEVENTSETID_AudioControlChange),
                                        KSEVENT_CONTROL_CHANGE, FALSE, ULONG(-1), TRUE, Node);
}

VOID CDeviceTopology::RaiseControlChange(PVOID Context, PVOID Argument1, PVOID) {
    auto* self = static_cast<CDeviceTopology*>(Context);
    const auto* record = static_cast<const AudioHalNotification*>(Argument1);
    // Other kinds of notification, and control changes whose field one is not 1, are dropped.
    if (!self || !record || record->kind != kAudioHalControlChanged || record->one != 1)
        return;
    const ULONG node = self->NodeOfElement(record->elementId);
    // Ids that match no node record, such as those of clocks, raise no event.
    if (node != ULONG(-1))
        self->GenerateControlChange(node);
}
