// Property requests on the files of a port's filters and pins: the sizes of the standard audio
// values checked before any handler runs, the filter's topology and pin sets answered from the
// miniport's descriptor, the pin's own properties left to the port, the rest dispatched into the
// automation tables; and data-range matching and intersection for pin creation and the
// intersection property.
#include <cstddef>
#include <cstring>

#include "platform/ks/ks_request.h"
#include "platform/portcls/port.h"

namespace plat {

namespace {

// Values of the standard audio properties whose size the framework knows: a request whose
// buffers cannot hold them never reaches a handler.
struct KnownValue {
    ULONG id;
    ULONG size;
    bool perChannel;  // a node request carries the channel (KSNODEPROPERTY_AUDIO_CHANNEL)
};
// The sizes are those of the value alone. Property demands exactly this size for a set and at
// least this size for a get. The last column matters only for node requests.
const KnownValue kAudioValues[] = {
    {KSPROPERTY_AUDIO_CHANNEL_CONFIG, sizeof(KSAUDIO_CHANNEL_CONFIG), false},
    {KSPROPERTY_AUDIO_VOLUMELEVEL, sizeof(LONG), true},
    {KSPROPERTY_AUDIO_POSITION, sizeof(KSAUDIO_POSITION), false},
    {KSPROPERTY_AUDIO_SAMPLING_RATE, sizeof(ULONG), false},
    {KSPROPERTY_AUDIO_MUX_SOURCE, sizeof(ULONG), false},
    {KSPROPERTY_AUDIO_MUTE, sizeof(BOOL), true},
    {KSPROPERTY_AUDIO_BASS, sizeof(LONG), true},
    {KSPROPERTY_AUDIO_MID, sizeof(LONG), true},
    {KSPROPERTY_AUDIO_TREBLE, sizeof(LONG), true},
    {KSPROPERTY_AUDIO_BASS_BOOST, sizeof(BOOL), true},
    {KSPROPERTY_AUDIO_AGC, sizeof(BOOL), true},
    {KSPROPERTY_AUDIO_LOUDNESS, sizeof(BOOL), true},
    {KSPROPERTY_AUDIO_CPU_RESOURCES, sizeof(ULONG), false},
    {KSPROPERTY_AUDIO_STEREO_SPEAKER_GEOMETRY, sizeof(LONG), false},
};

// Null means that the size is not known here, and the request goes on without a check of its value
// size.
const KnownValue* FindKnownValue(const GUID& set, ULONG id) {
    if (!IsEqualGUID(set, KSPROPSETID_Audio))
        return nullptr;
    for (const KnownValue& v : kAudioValues)
        if (v.id == id)
            return &v;
    return nullptr;
}

// A value of `needed` bytes into the caller's buffer: a zero-length buffer asks for the size.
NTSTATUS CheckValueSpace(ULONG needed, ULONG valueSize, ULONG* written) {
    *written = needed;
    // A zero-length buffer is a size query. STATUS_BUFFER_OVERFLOW is a warning code and fails
    // NT_SUCCESS, so callers stop before writing, while DeviceControl still reports the size. For
    // a 4-byte value, a buffer of 0 gives overflow, 2 gives too small and 4 succeeds, each with 4
    // in written.
    if (valueSize == 0)
        return STATUS_BUFFER_OVERFLOW;
    if (valueSize < needed)
        return STATUS_BUFFER_TOO_SMALL;
    return STATUS_SUCCESS;
}

// The type of the argument decides how many bytes the client gets, which is why callers cast
// constants to ULONG explicitly.
template <class T>
NTSTATUS WriteValue(const T& value, PVOID out, ULONG valueSize, ULONG* written) {
    const NTSTATUS status = CheckValueSpace(sizeof(T), valueSize, written);
    if (NT_SUCCESS(status))
        std::memcpy(out, &value, sizeof(T));
    return status;
}

// A KSMULTIPLE_ITEM list of `count` items of `itemSize` bytes.
NTSTATUS WriteMultiple(ULONG count, ULONG itemSize, const void* items, PVOID out, ULONG valueSize,
                       ULONG* written) {
    // The size covers the 8-byte header as well as the items: three 16-byte GUIDs need 8 + 48 = 56
    // bytes, and header->Size reports 56.
    const ULONG needed = sizeof(KSMULTIPLE_ITEM) + count * itemSize;
    const NTSTATUS status = CheckValueSpace(needed, valueSize, written);
    if (!NT_SUCCESS(status))
        return status;
    auto* header = static_cast<KSMULTIPLE_ITEM*>(out);
    header->Size = needed;
    header->Count = count;
    if (count)
        std::memcpy(header + 1, items, size_t(count) * itemSize);
    return STATUS_SUCCESS;
}

// An all-zero GUID in the first argument is a wildcard. The second argument gets no such
// treatment, so the order matters; Intersect calls this both ways round to let either side be the
// wildcard.
bool GuidMatches(const GUID& range, const GUID& format) {
    return IsEqualGUID(range, GUID{}) || IsEqualGUID(range, format);
}

// Rounds up to a multiple of 8: 84 becomes 88, while 88 stays 88.
ULONG Align8(ULONG value) {
    return (value + 7) & ~7u;
}

// The standard audio property a per-channel node request names needs the channel after the node.
constexpr ULONG kChannelRequestSize = sizeof(KSNODEPROPERTY_AUDIO_CHANNEL);

// The filter's topology set: categories, node types and connections, as the descriptor gives them.
NTSTATUS TopologyProperty(const PCFILTER_DESCRIPTOR* d, const KSPROPERTY& property, PVOID value,
                          ULONG valueSize, ULONG* written) {
    // Flags can be compared whole because Property sends requests with the topology bit to the
    // node's table, so they do not get this far.
    const ULONG verb = property.Flags;
    if (verb != KSPROPERTY_TYPE_GET)
        return verb == KSPROPERTY_TYPE_BASICSUPPORT
                   ? WriteValue(ULONG(KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_BASICSUPPORT), value,
                                valueSize, written)
                   : STATUS_INVALID_DEVICE_REQUEST;
    switch (property.Id) {
        case KSPROPERTY_TOPOLOGY_CATEGORIES:
            return WriteMultiple(d->CategoryCount, sizeof(GUID), d->Categories, value, valueSize,
                                 written);
        case KSPROPERTY_TOPOLOGY_NODES: {
            // The descriptor holds only pointers to the type GUIDs, so they are gathered into one
            // array that WriteMultiple can copy. A node without a type is reported as the zero
            // GUID, which keeps each position equal to its node id.
            std::vector<GUID> types(d->NodeCount);
            for (ULONG i = 0; i < d->NodeCount; i++) {
                const GUID* type = NodeDescriptor(d, i)->Type;
                types[i] = type ? *type : GUID{};
            }
            return WriteMultiple(d->NodeCount, sizeof(GUID), types.data(), value, valueSize,
                                 written);
        }
        case KSPROPERTY_TOPOLOGY_CONNECTIONS:
            return WriteMultiple(d->ConnectionCount, sizeof(KSTOPOLOGY_CONNECTION), d->Connections,
                                 value, valueSize, written);
        default:
            // FilterProperty passes this status on, and Property then looks in the filter's own
            // automation table.
            return STATUS_NOT_FOUND;
    }
}

// A pin's data ranges as one KSMULTIPLE_ITEM, each range 8-byte aligned.
NTSTATUS WriteDataRanges(const KSPIN_DESCRIPTOR& k, PVOID value, ULONG valueSize, ULONG* written) {
    // Ranges differ in length, so the total is summed first and nothing is written unless it fits.
    // Ranges with FormatSize 84 and 64 need 8 + 88 + 64 = 160 bytes.
    ULONG needed = sizeof(KSMULTIPLE_ITEM);
    for (ULONG i = 0; i < k.DataRangesCount; i++)
        needed += Align8(k.DataRanges[i]->FormatSize);
    const NTSTATUS status = CheckValueSpace(needed, valueSize, written);
    if (!NT_SUCCESS(status) || status == STATUS_BUFFER_OVERFLOW)
        return status;
    auto* header = static_cast<KSMULTIPLE_ITEM*>(value);
    header->Size = needed;
    header->Count = k.DataRangesCount;
    BYTE* next = reinterpret_cast<BYTE*>(header + 1);
    for (ULONG i = 0; i < k.DataRangesCount; i++) {
        std::memcpy(next, k.DataRanges[i], k.DataRanges[i]->FormatSize);
        // FormatSize inside each copied range stays unrounded, so a reader must round it up to
        // find the next one, as DataIntersection does. DeviceControl clears the value buffer
        // beforehand, so the padding reaches the client as zeros.
        next += Align8(k.DataRanges[i]->FormatSize);
    }
    return STATUS_SUCCESS;
}

}  // namespace

// Looks items up by set and id, stepping by the table's stated item size, or by
// sizeof(PCPROPERTY_ITEM) when that is 0. The first match wins. The verb is not looked at;
// Property checks the item's flags afterwards.
const PCPROPERTY_ITEM* FindPropertyItem(const PCAUTOMATION_TABLE* table, const GUID& set,
                                        ULONG id) {
    if (table == nullptr || table->Properties == nullptr)
        return nullptr;
    const ULONG stride =
        table->PropertyItemSize ? table->PropertyItemSize : sizeof(PCPROPERTY_ITEM);
    for (ULONG i = 0; i < table->PropertyCount; i++) {
        auto* item = reinterpret_cast<const PCPROPERTY_ITEM*>(
            reinterpret_cast<const BYTE*>(table->Properties) + size_t(stride) * i);
        if (item->Set != nullptr && IsEqualGUID(*item->Set, set) && item->Id == id)
            return item;
    }
    return nullptr;
}

// Tells whether a complete format lies within one data range. The three GUIDs must match, with
// wildcards allowed on the range's side only, and wave formats must also keep to the range's
// channel, bit and rate limits.
bool FormatInRange(const KSDATAFORMAT* format, ULONG formatSize, const KSDATARANGE* range) {
    if (formatSize < sizeof(KSDATAFORMAT))
        return false;
    if (!GuidMatches(range->MajorFormat, format->MajorFormat) ||
        !GuidMatches(range->SubFormat, format->SubFormat) ||
        !GuidMatches(range->Specifier, format->Specifier))
        return false;
    // Without a wave specifier and a full audio range there are no numeric limits to compare, so
    // the GUID match alone decides.
    if (!IsEqualGUID(range->Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX) ||
        range->FormatSize < sizeof(KSDATARANGE_AUDIO))
        return true;
    if (formatSize < sizeof(KSDATAFORMAT_WAVEFORMATEX))
        return false;
    const auto* audio = reinterpret_cast<const KSDATARANGE_AUDIO*>(range);
    const auto* wave = reinterpret_cast<const WAVEFORMATEX*>(format + 1);
    if (wave->wFormatTag == WAVE_FORMAT_EXTENSIBLE) {
        // Both the buffer and cbSize must cover the extension before it is read; cbSize counts the
        // bytes after WAVEFORMATEX, 22 for the full structure.
        if (formatSize < sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE) ||
            wave->cbSize < sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX))
            return false;
        const auto* ext = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(wave);
        // The extension carries a subformat of its own besides the one in the KS header. A range
        // limited to PCM therefore refuses a format whose header says PCM but whose extension says
        // float.
        if (!GuidMatches(range->SubFormat, ext->SubFormat))
            return false;
    }
    // All limits are inclusive. The block size must agree with the rest, with samples rounded up
    // to whole bytes: 2 channels of 20 bits need 2 * 3 = 6 bytes, so a block size of 5 is refused.
    return wave->nChannels >= 1 && wave->nChannels <= audio->MaximumChannels &&
           wave->wBitsPerSample >= audio->MinimumBitsPerSample &&
           wave->wBitsPerSample <= audio->MaximumBitsPerSample &&
           wave->nSamplesPerSec >= audio->MinimumSampleFrequency &&
           wave->nSamplesPerSec <= audio->MaximumSampleFrequency &&
           wave->nBlockAlign == wave->nChannels * ((wave->wBitsPerSample + 7) / 8);
}

// Builds one wave format from the overlap of two ranges, for miniports that leave the choice to
// the port. It takes the highest channel count, bit depth and rate that both allow. Intersect has
// compared the major format and subformat before calling it.
NTSTATUS DefaultIntersection(const KSDATARANGE* client, ULONG clientSize, const KSDATARANGE* ours,
                             ULONG outSize, PVOID out, ULONG* written) {
    *written = 0;
    if (!IsEqualGUID(ours->Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX) ||
        ours->FormatSize < sizeof(KSDATARANGE_AUDIO))
        return STATUS_NO_MATCH;
    if (!IsEqualGUID(client->Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX) &&
        !IsEqualGUID(client->Specifier, GUID{}))
        return STATUS_NO_MATCH;
    const auto* a = reinterpret_cast<const KSDATARANGE_AUDIO*>(ours);
    ULONG channels = a->MaximumChannels, minBits = a->MinimumBitsPerSample,
          maxBits = a->MaximumBitsPerSample, minRate = a->MinimumSampleFrequency,
          maxRate = a->MaximumSampleFrequency;
    // A client range with a wildcard specifier, or one too short for audio limits, sets no limits,
    // so the miniport's stand unchanged. The size test also keeps the fields below from being read
    // past the client's range.
    if (clientSize >= sizeof(KSDATARANGE_AUDIO) &&
        IsEqualGUID(client->Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX)) {
        const auto* c = reinterpret_cast<const KSDATARANGE_AUDIO*>(client);
        // Maxima shrink and minima grow. Ours at 2 channels, 16 to 24 bits, 44100 to 96000 Hz and
        // the client's at 6 channels, 16 bits, 8000 to 48000 Hz leave 2 channels, 16 bits, 44100
        // to 48000 Hz, so the result is 2 channels, 16 bits at 48000 Hz.
        channels = channels < c->MaximumChannels ? channels : c->MaximumChannels;
        minBits = minBits > c->MinimumBitsPerSample ? minBits : c->MinimumBitsPerSample;
        maxBits = maxBits < c->MaximumBitsPerSample ? maxBits : c->MaximumBitsPerSample;
        minRate = minRate > c->MinimumSampleFrequency ? minRate : c->MinimumSampleFrequency;
        maxRate = maxRate < c->MaximumSampleFrequency ? maxRate : c->MaximumSampleFrequency;
    }
    // An inverted span means the ranges do not overlap. The 0xFFFF tests guard the casts to WORD
    // below: 0x10002 channels would otherwise come out as 2.
    if (channels == 0 || minBits > maxBits || minRate > maxRate || maxBits == 0 || maxRate == 0 ||
        channels > 0xFFFF || maxBits > 0xFFFF)
        return STATUS_NO_MATCH;
    const NTSTATUS status = CheckValueSpace(sizeof(KSDATAFORMAT_WAVEFORMATEX), outSize, written);
    if (!NT_SUCCESS(status))
        return status;
    KSDATAFORMAT_WAVEFORMATEX format = KsPcmFormat(WORD(channels), maxRate, WORD(maxBits));
    // A wildcard on our side takes the client's subformat, so the reply names a concrete one
    // whenever either range does.
    format.DataFormat.SubFormat =
        IsEqualGUID(ours->SubFormat, GUID{}) ? client->SubFormat : ours->SubFormat;
    if (IsEqualGUID(format.DataFormat.SubFormat, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT))
        format.WaveFormatEx.wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
    std::memcpy(out, &format, sizeof(format));
    return STATUS_SUCCESS;
}

// Properties.

NTSTATUS CPortCommon::DeviceControl(PIRP irp, CPortFilter* filter, CPortPin* pin) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    irp->IoStatus.Information = 0;
    switch (stack->Parameters.DeviceIoControl.IoControlCode) {
        // Event requests leave here, before the size checks and buffer copies below; the two event
        // methods check their own input.
        case IOCTL_KS_ENABLE_EVENT:
            return EnableEvent(irp, filter, pin);
        case IOCTL_KS_DISABLE_EVENT:
            return DisableEvent(irp, filter, pin);
        case IOCTL_KS_PROPERTY:
            break;
        default:
            return STATUS_INVALID_DEVICE_REQUEST;
    }
    const ULONG inSize = stack->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG outSize = stack->Parameters.DeviceIoControl.OutputBufferLength;
    const PVOID in = stack->Parameters.DeviceIoControl.Type3InputBuffer;
    const PVOID out = irp->UserBuffer;
    // Sizes first: nothing of the caller's buffers is read before they are known to be sane.
    if (inSize > kMaxPropertyRequestSize || outSize > kMaxPropertyValueSize)
        return STATUS_INVALID_PARAMETER;
    if (inSize < sizeof(KSPROPERTY))
        return STATUS_BUFFER_TOO_SMALL;
    if (in == nullptr || (outSize != 0 && out == nullptr))
        return STATUS_INVALID_PARAMETER;
    // Everything after this works on private copies, so a client that changes its buffers during
    // the request cannot alter sizes or ids already checked.
    PVOID input = ExAllocatePoolWithTag(NonPagedPool, inSize, kPcBufferTag);
    // At least one byte is asked for, so a null pointer can only mean that the allocation failed.
    PVOID value = ExAllocatePoolWithTag(NonPagedPool, outSize ? outSize : 1, kPcBufferTag);
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    ULONG written = 0;
    if (input && value) {
        std::memcpy(input, in, inSize);
        // Bytes that a handler leaves unwritten go back as zeros rather than as old pool contents.
        std::memset(value, 0, outSize ? outSize : 1);
        const ULONG verb = static_cast<KSPROPERTY*>(input)->Flags & ~KSPROPERTY_TYPE_TOPOLOGY;
        if (verb == KSPROPERTY_TYPE_SET && outSize)
            std::memcpy(value, out, outSize);
        status = Property(irp, filter, pin, input, inSize, value, outSize, &written);
        // Data is copied back only on full success. A size query comes back as
        // STATUS_BUFFER_OVERFLOW, which is not a success, so it carries its size in written but no
        // data.
        if (NT_SUCCESS(status) && verb != KSPROPERTY_TYPE_SET) {
            // Both buffers hold outSize bytes, so a larger count must not reach the copy.
            if (written > outSize)
                written = outSize;
            if (written)
                std::memcpy(out, value, written);
        } else if (NT_SUCCESS(status)) {
            written = 0;
        }
        // These two statuses are the ones whose count tells the client how big a buffer to bring;
        // other failures report zero.
        if (!NT_SUCCESS(status) && status != STATUS_BUFFER_OVERFLOW &&
            status != STATUS_BUFFER_TOO_SMALL)
            written = 0;
    }
    if (input)
        ExFreePoolWithTag(input, kPcBufferTag);
    if (value)
        ExFreePoolWithTag(value, kPcBufferTag);
    irp->IoStatus.Information = written;
    return status;
}

// Runs in three stages: verb and sizes are checked without the lock, then the port answers what it
// can itself, and what it does not know goes to the automation table of the node, pin or filter.
// DeviceControl passes in buffers that are already copies, and written carries the size back to
// it.
NTSTATUS CPortCommon::Property(PIRP irp, CPortFilter* filter, CPortPin* pin, PVOID input,
                               ULONG inSize, PVOID value, ULONG valueSize, ULONG* written) {
    const KSPROPERTY property = *static_cast<KSPROPERTY*>(input);
    const bool node = (property.Flags & KSPROPERTY_TYPE_TOPOLOGY) != 0;
    const ULONG verb = property.Flags & ~KSPROPERTY_TYPE_TOPOLOGY;
    // The comparison is for equality, so a request that combines verbs, such as get and set
    // together, is refused.
    if (verb != KSPROPERTY_TYPE_GET && verb != KSPROPERTY_TYPE_SET &&
        verb != KSPROPERTY_TYPE_BASICSUPPORT)
        return STATUS_INVALID_PARAMETER;
    if (node && inSize < sizeof(KSNODEPROPERTY))
        return STATUS_BUFFER_TOO_SMALL;
    const KnownValue* known = FindKnownValue(property.Set, property.Id);
    if (known && verb != KSPROPERTY_TYPE_BASICSUPPORT) {
        // Without this test a handler could be given a per-channel request that names no channel.
        if (node && known->perChannel && inSize < kChannelRequestSize)
            return STATUS_BUFFER_TOO_SMALL;
        if (verb == KSPROPERTY_TYPE_SET) {
            *written = known->size;
            // The needed size is already in written, so a client whose buffer is too small learns
            // it. A buffer that is too large is an error for a set, though a get accepts one.
            if (valueSize < known->size)
                return STATUS_BUFFER_TOO_SMALL;
            if (valueSize > known->size)
                return STATUS_INVALID_PARAMETER;
            *written = 0;
        } else {
            const NTSTATUS space = CheckValueSpace(known->size, valueSize, written);
            if (!NT_SUCCESS(space) || space == STATUS_BUFFER_OVERFLOW)
                return space;
            *written = 0;
        }
    }

    // The descriptor is read and the handler called under one hold of m_Lock, so the miniport
    // found here is the one that answers.
    PortLockHolder held(m_Lock);
    NTSTATUS status = STATUS_SUCCESS;
    const PCFILTER_DESCRIPTOR* d = m_Descriptor;
    const PCAUTOMATION_TABLE* table = nullptr;
    ULONG nodeId = ULONG(-1);
    ULONG headerSize = sizeof(KSPROPERTY);
    bool done = false;
    if (d == nullptr) {
        status = STATUS_DEVICE_REMOVED;
        done = true;
    } else if (node) {
        // The node test comes before the pin test, so a node request on a pin's file is also
        // resolved through the filter's node list.
        nodeId = static_cast<KSNODEPROPERTY*>(input)->NodeId;
        headerSize = sizeof(KSNODEPROPERTY);
        if (nodeId >= d->NodeCount) {
            status = STATUS_INVALID_PARAMETER;
            done = true;
        } else {
            table = NodeDescriptor(d, nodeId)->AutomationTable;
        }
    } else if (pin) {
        status = PinProperty(pin, property, value, valueSize, written);
        // STATUS_NOT_FOUND is the signal to go on to the table. Any other answer, errors included,
        // is final, so a miniport's table cannot override a property the port answers itself.
        done = status != STATUS_NOT_FOUND;
        table = PinDescriptor(d, pin->pinId)->AutomationTable;
    } else {
        status = FilterProperty(filter, property, input, inSize, value, valueSize, written);
        done = status != STATUS_NOT_FOUND;
        table = d->AutomationTable;
    }
    if (!done) {
        const PCPROPERTY_ITEM* item = FindPropertyItem(table, property.Set, property.Id);
        if (item == nullptr) {
            status = STATUS_NOT_FOUND;
        } else if ((item->Flags & verb) == 0 || item->Handler == nullptr) {
            if (verb == KSPROPERTY_TYPE_BASICSUPPORT) {
                // The framework answers basic support for items that do not: their access.
                const ULONG access = (item->Flags & (KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET)) |
                                     KSPROPERTY_TYPE_BASICSUPPORT;
                // The reply depends on the room given: a full description if it fits, otherwise
                // just the access flags as one ULONG. A zero-length buffer is told the size of the
                // ULONG, not of the description.
                if (valueSize >= sizeof(KSPROPERTY_DESCRIPTION)) {
                    KSPROPERTY_DESCRIPTION description{};
                    description.AccessFlags = access;
                    description.DescriptionSize = sizeof(description);
                    description.PropTypeSet.Set = KSPROPTYPESETID_General;
                    description.PropTypeSet.Id = VT_ILLEGAL;
                    std::memcpy(value, &description, sizeof(description));
                    *written = sizeof(description);
                    status = STATUS_SUCCESS;
                } else {
                    status = WriteValue(access, value, valueSize, written);
                }
            } else {
                status = STATUS_INVALID_DEVICE_REQUEST;
            }
        } else {
            PCPROPERTY_REQUEST request{};
            request.MajorTarget = m_Miniport;
            request.MinorTarget = pin ? PinStream(pin) : nullptr;
            request.Node = nodeId;
            request.PropertyItem = item;
            request.Verb = verb;
            // The instance is whatever follows the header. A 40-byte channel request on a node has
            // a 32-byte header and leaves 8 bytes, starting with the channel. The earlier size
            // checks keep this subtraction from wrapping.
            request.InstanceSize = inSize - headerSize;
            request.Instance =
                request.InstanceSize ? static_cast<BYTE*>(input) + headerSize : nullptr;
            request.ValueSize = valueSize;
            // A handler sees a null Value for a size query rather than the one-byte placeholder
            // that DeviceControl allocated.
            request.Value = valueSize ? value : nullptr;
            request.Irp = irp;
            status = CallMiniportHandler(item->Handler, &request);
            // A handler never reports more than the caller's buffer holds unless it asks for
            // a bigger one.
            *written = request.ValueSize;
            // The count is cut only on success. With an error status it stays as the handler set
            // it, so a larger size can still reach the client.
            if (NT_SUCCESS(status) && status != STATUS_BUFFER_OVERFLOW && *written > valueSize)
                *written = valueSize;
        }
    }
    held.Unlock();
    return status;
}

// Properties of a filter that the framework answers from the descriptor itself.
NTSTATUS CPortCommon::FilterProperty(CPortFilter* filter, const KSPROPERTY& property, PVOID input,
                                     ULONG inSize, PVOID value, ULONG valueSize, ULONG* written) {
    // Both sets are answered from the descriptor, and an id they do not know also yields
    // STATUS_NOT_FOUND, so a miniport can still serve it from its filter table.
    if (IsEqualGUID(property.Set, KSPROPSETID_Topology))
        return TopologyProperty(m_Descriptor, property, value, valueSize, written);
    if (IsEqualGUID(property.Set, KSPROPSETID_Pin))
        return PinFactoryProperty(filter, property, input, inSize, value, valueSize, written);
    return STATUS_NOT_FOUND;
}

// The pin set of a filter: what each pin factory is, what it takes and what is open on it.
NTSTATUS CPortCommon::PinFactoryProperty(CPortFilter* filter, const KSPROPERTY& property,
                                         PVOID input, ULONG inSize, PVOID value, ULONG valueSize,
                                         ULONG* written) {
    const PCFILTER_DESCRIPTOR* d = m_Descriptor;
    const ULONG verb = property.Flags;
    // Basic support is answered for the set as a whole, before the id or the pin is looked at.
    if (verb == KSPROPERTY_TYPE_BASICSUPPORT)
        return WriteValue(ULONG(KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_BASICSUPPORT), value,
                          valueSize, written);
    if (verb != KSPROPERTY_TYPE_GET)
        return STATUS_INVALID_DEVICE_REQUEST;
    // The pin count comes first because its request names no pin and may be a bare KSPROPERTY.
    if (property.Id == KSPROPERTY_PIN_CTYPES)
        return WriteValue(d->PinCount, value, valueSize, written);
    // Ids beyond the set's per-pin range leave before the size test. A short request for one of
    // them thus gets STATUS_NOT_FOUND, which lets Property try the table, instead of a size error.
    if (property.Id > KSPROPERTY_PIN_PROPOSEDATAFORMAT)
        return STATUS_NOT_FOUND;
    if (inSize < sizeof(KSP_PIN))
        return STATUS_BUFFER_TOO_SMALL;
    const ULONG pinId = static_cast<KSP_PIN*>(input)->PinId;
    // This check protects the descriptor lookup and the two instance-count arrays, which are
    // indexed by pin id below.
    if (pinId >= d->PinCount)
        return STATUS_INVALID_PARAMETER;
    const PCPIN_DESCRIPTOR* p = PinDescriptor(d, pinId);
    const KSPIN_DESCRIPTOR& k = p->KsPinDescriptor;
    switch (property.Id) {
        case KSPROPERTY_PIN_CINSTANCES:
            return WriteValue(
                KSPIN_CINSTANCES{p->MaxFilterInstanceCount, filter->pinInstances[pinId]}, value,
                valueSize, written);
        case KSPROPERTY_PIN_GLOBALCINSTANCES:
            return WriteValue(
                KSPIN_CINSTANCES{p->MaxGlobalInstanceCount, m_GlobalPinInstances[pinId]}, value,
                valueSize, written);
        case KSPROPERTY_PIN_NECESSARYINSTANCES:
            return WriteValue(p->MinFilterInstanceCount, value, valueSize, written);
        case KSPROPERTY_PIN_DATAFLOW:
            return WriteValue(k.DataFlow, value, valueSize, written);
        case KSPROPERTY_PIN_COMMUNICATION:
            return WriteValue(k.Communication, value, valueSize, written);
        case KSPROPERTY_PIN_CATEGORY:
            // A pin without a category falls through to the automation table like an unknown
            // property.
            if (k.Category == nullptr)
                return STATUS_NOT_FOUND;
            return WriteValue(*k.Category, value, valueSize, written);
        case KSPROPERTY_PIN_INTERFACES: {
            KSPIN_INTERFACE standard{};
            standard.Set = KSINTERFACESETID_Standard;
            standard.Id = KSINTERFACE_STANDARD_STREAMING;
            // A descriptor that lists no interfaces means the standard streaming one, so the
            // client gets a list of one rather than an empty list. Mediums are handled the same
            // way below.
            return k.InterfacesCount
                       ? WriteMultiple(k.InterfacesCount, sizeof(KSPIN_INTERFACE), k.Interfaces,
                                       value, valueSize, written)
                       : WriteMultiple(1, sizeof(standard), &standard, value, valueSize, written);
        }
        case KSPROPERTY_PIN_MEDIUMS: {
            KSPIN_MEDIUM standard{};
            standard.Set = KSMEDIUMSETID_Standard;
            standard.Id = KSMEDIUM_TYPE_ANYINSTANCE;
            return k.MediumsCount
                       ? WriteMultiple(k.MediumsCount, sizeof(KSPIN_MEDIUM), k.Mediums, value,
                                       valueSize, written)
                       : WriteMultiple(1, sizeof(standard), &standard, value, valueSize, written);
        }
        case KSPROPERTY_PIN_PHYSICALCONNECTION:
            return PhysicalConnection(pinId, value, valueSize, written);
        case KSPROPERTY_PIN_DATARANGES:
        case KSPROPERTY_PIN_CONSTRAINEDDATARANGES:
            return WriteDataRanges(k, value, valueSize, written);
        case KSPROPERTY_PIN_DATAINTERSECTION:
            return DataIntersection(pinId, input, inSize, value, valueSize, written);
        default:
            return STATUS_NOT_FOUND;
    }
}

// The symbolic link of the filter at the other end of a pin's physical connection, and its pin.
NTSTATUS CPortCommon::PhysicalConnection(ULONG pinId, PVOID value, ULONG valueSize,
                                         ULONG* written) {
    CPortClassDevice* device = PortClassDevice(m_DeviceObject);
    if (device == nullptr)
        return STATUS_NOT_FOUND;
    ISubdevice* self = static_cast<ISubdevice*>(this);
    std::u16string link;
    ULONG peerPin = 0;
    // Property still holds m_Lock here, so the order is the port's lock first, then the device's.
    // Code that holds the device lock must not call into a port that takes its own lock, or the
    // two could deadlock.
    KeWaitForSingleObject(&device->lock, Executive, KernelMode, FALSE, nullptr);
    for (const CPhysicalConnection& c : device->connections) {
        ISubdevice* peer = nullptr;
        // The pin may be at either end of the connection; the peer is the opposite end. The first
        // connection that matches is the one reported.
        if (c.to == self && c.toPin == pinId) {
            peer = c.from;
            peerPin = c.fromPin;
        } else if (c.from == self && c.fromPin == pinId) {
            peer = c.to;
            peerPin = c.toPin;
        }
        if (peer) {
            // LinkOf needs the device lock. It returns a string of its own, so the link can be
            // measured and copied after the lock is released.
            link = device->LinkOf(peer);
            break;
        }
    }
    KeReleaseMutex(&device->lock, FALSE);
    // This covers both a pin with no connection and a peer that has no enabled interface.
    if (link.empty())
        return STATUS_NOT_FOUND;
    // The size counts the terminating null: a link of 10 characters needs 8 + 11 * 2 = 30 bytes.
    const ULONG needed = ULONG(offsetof(KSPIN_PHYSICALCONNECTION, SymbolicLinkName) +
                               (link.size() + 1) * sizeof(WCHAR));
    const NTSTATUS status = CheckValueSpace(needed, valueSize, written);
    if (!NT_SUCCESS(status) || status == STATUS_BUFFER_OVERFLOW)
        return status;
    auto* record = static_cast<KSPIN_PHYSICALCONNECTION*>(value);
    record->Size = needed;
    record->Pin = peerPin;
    std::memcpy(record->SymbolicLinkName, link.c_str(), (link.size() + 1) * sizeof(WCHAR));
    return STATUS_SUCCESS;
}

// Tries the client's ranges in the order given and returns the first answer that is not
// STATUS_NO_MATCH. PinFactoryProperty has already checked that the input holds a KSP_PIN, so the
// subtraction below cannot wrap.
NTSTATUS CPortCommon::DataIntersection(ULONG pinId, PVOID input, ULONG inSize, PVOID value,
                                       ULONG valueSize, ULONG* written) {
    // KSP_PIN, then a KSMULTIPLE_ITEM of the client's ranges.
    const ULONG listSize = inSize - sizeof(KSP_PIN);
    if (listSize < sizeof(KSMULTIPLE_ITEM))
        return STATUS_BUFFER_TOO_SMALL;
    const auto* list =
        reinterpret_cast<const KSMULTIPLE_ITEM*>(static_cast<BYTE*>(input) + sizeof(KSP_PIN));
    // The list's stated size must fit in what was sent, since the end of the walk is computed from
    // it.
    if (list->Size < sizeof(KSMULTIPLE_ITEM) || list->Size > listSize)
        return STATUS_INVALID_PARAMETER;
    const BYTE* range = reinterpret_cast<const BYTE*>(list + 1);
    const BYTE* end = reinterpret_cast<const BYTE*>(list) + list->Size;
    for (ULONG i = 0; i < list->Count; i++) {
        if (ULONG(end - range) < sizeof(KSDATARANGE))
            return STATUS_INVALID_PARAMETER;
        const auto* client = reinterpret_cast<const KSDATARANGE*>(range);
        // Each range states its own length, which is checked against the bytes left before the
        // range is used; a zero length would also keep the walk from advancing.
        if (client->FormatSize < sizeof(KSDATARANGE) || client->FormatSize > ULONG(end - range))
            return STATUS_INVALID_PARAMETER;
        NTSTATUS status = Intersect(pinId, const_cast<KSDATARANGE*>(client), client->FormatSize,
                                    value, valueSize, written);
        // Size answers end the search too: a size query stops at the first range that would
        // produce a format.
        if (status != STATUS_NO_MATCH)
            return status;
        const ULONG step = Align8(client->FormatSize);
        // The last range may come without padding: with 84 bytes left and FormatSize 84 the step
        // is 88, which would carry the pointer past the end. The walk also stops here when Count
        // promises more ranges than the bytes hold.
        if (step >= ULONG(end - range))
            break;
        range += step;
    }
    *written = 0;
    return STATUS_NO_MATCH;
}

// Goes through the pin's ranges in descriptor order, so a miniport's earlier ranges are preferred.
// Callers hold m_Lock and pass a checked pin id.
NTSTATUS CPortCommon::Intersect(ULONG pinId, PKSDATARANGE client, ULONG clientSize, PVOID out,
                                ULONG outSize, ULONG* written) {
    const KSPIN_DESCRIPTOR& k = PinDescriptor(m_Descriptor, pinId)->KsPinDescriptor;
    for (ULONG i = 0; i < k.DataRangesCount; i++) {
        PKSDATARANGE ours = k.DataRanges[i];
        // Matching both ways lets a wildcard on either side accept the other's GUID; two different
        // concrete GUIDs rule the range out.
        if (!GuidMatches(ours->MajorFormat, client->MajorFormat) &&
            !GuidMatches(client->MajorFormat, ours->MajorFormat))
            continue;
        if (!GuidMatches(ours->SubFormat, client->SubFormat) &&
            !GuidMatches(client->SubFormat, ours->SubFormat))
            continue;
        if (!GuidMatches(ours->Specifier, client->Specifier) &&
            !GuidMatches(client->Specifier, ours->Specifier))
            continue;
        ULONG length = 0;
        NTSTATUS status = m_Miniport->DataRangeIntersection(pinId, client, ours, outSize,
                                                            outSize ? out : nullptr, &length);
        // Only STATUS_NOT_IMPLEMENTED hands the choice to the port. A miniport that returns
        // STATUS_NO_MATCH has refused this range, and the next one is tried.
        if (status == STATUS_NOT_IMPLEMENTED)
            status = DefaultIntersection(client, clientSize, ours, outSize, out, &length);
        if (status != STATUS_NO_MATCH) {
            *written = length;
            // A miniport may report success with a length the buffer cannot hold. That becomes an
            // error, with the length left in written so the client knows what to allocate.
            if (NT_SUCCESS(status) && status != STATUS_BUFFER_OVERFLOW && length > outSize)
                return STATUS_BUFFER_TOO_SMALL;
            return status;
        }
    }
    return STATUS_NO_MATCH;
}

}  // namespace plat
