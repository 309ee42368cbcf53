/*
 * Drives the engine's virtual speakers, equaliser, bass management and smart volume from client
 * requests, and keeps their settings in the registry. The first three items share a protocol: a
 * request marked as a read is only kept, and the next GetValue answers it and uses it up, while
 * other requests change a value. Load has to run first, since it fills the items' copies from the
 * registry or from defaults and sends them to the engine. Clients and engine number some speakers
 * differently, so speaker sizes pass through a translation table.
 */
#include "driver/streaming/items/speaker_effect_items.h"

#include <cstring>

namespace {

constexpr char16_t kSpeakerPosValue[] = u"VSpeakerPos";
constexpr char16_t kHeadPosValue[] = u"HeadPos";
constexpr char16_t kEnable3DValue[] = u"EnableTovu3D";
constexpr char16_t kDistanceValue[] = u"TovuDist0dB";
constexpr char16_t kEqEnableValue[] = u"EqEnable";
constexpr char16_t kEqGainValue[] = u"EqGain";
constexpr char16_t kBassModeValue[] = u"BassManagement";
constexpr char16_t kBassCornerValue[] = u"BassCornerFrequency";
constexpr char16_t kBassGainValue[] = u"BassGain";
constexpr char16_t kSpeakerSizeValue[] = u"SpeakerSize";
constexpr char16_t kCompensationValue[] = u"SpeakerCompensation";
constexpr char16_t kCentreDelayValue[] = u"CenterDelay";
constexpr char16_t kSideDelayValue[] = u"LsRsDelay";
constexpr char16_t kBackDelayValue[] = u"LbRbDelay";

// The engine applies the speakers' positions in this order: the front pair, the side pair, then
// the centre, the low-frequency speaker and the back pair.
constexpr ULONG kPlacementOrder[8] = {0, 1, 4, 5, 2, 3, 6, 7};
// The engine's numbering of the speakers for their sizes, by the client's speaker selector; the
// low-frequency speaker (3) has no size.
constexpr LONG kNoEngineSpeaker = -1;
// Client 2, the centre, is engine speaker 4, and clients 4 and 5, the side pair, are engine
// speakers 2 and 3. The front and back pairs have the same numbers on both sides.
constexpr LONG kSizeEngineSpeaker[8] = {0, 1, 4, kNoEngineSpeaker, 2, 3, 6, 7};
// Names no single speaker: in the speaker group it stands for mode, corner and gain together, in
// the delay group for the compensation.
constexpr LONG kSelectorWhole = 8;
constexpr ULONG kGroupSpeakers = 0;
constexpr ULONG kGroupDelays = 1;
// Bass management keeps the bass of large speakers.
constexpr ULONG kBassSubModeLargeKeep = 2;

// Callers pass the address of X and a count of 3, so X, Y and Z must stay adjacent floats in their
// records.
bool FiniteRecord(const float* values, ULONG count) {
    for (ULONG i = 0; i < count; ++i)
        if (!IsUsableFloat(values[i]))
            return false;
    return true;
}

// Every band of every channel at 0 dB.
constexpr LONG kFlatGains[CEqItem::kChannels * CEqItem::kBands] = {};
// The listener's head at the centre of the speakers.
constexpr HeadPositionRecord kHomeHead = {};

// Shared by Load and SetValue, so a distance taken from a client is still accepted at the next
// start. Zero, negative values and the bound itself fail.
bool UsableDistance(float distance) {
    return IsUsableFloat(distance) && distance > 1.1920929e-7f;
}

// Comparing with both ends avoids an absolute value, which the most negative LONG does not have.
// The limits themselves pass.
bool UsableGain(LONG gain) {
    return gain <= CEqItem::kStoredGainLimit && gain >= -CEqItem::kStoredGainLimit;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Virtual speakers.

// Eight speakers 0.7180703 from the listener in the horizontal plane, 0.5 above the head, at
// -45, +45, 0, +15, -90, +90, -135 and +135 degrees.
const VirtualSpeakerRecord CVirtualSpeakerItem::kDefaultSpeakers[8] = {
    {-0.5077524f, 0.5f, 0.5077524f, 1, {}},  {0.5077524f, 0.5f, 0.5077524f, 1, {}},
    {0.0f, 0.5f, 0.7180703f, 0, {}},         {0.18585028f, 0.5f, 0.6936027f, 0, {}},
    {-0.7180703f, 0.5f, -0.00001f, 0, {}},   {0.7180703f, 0.5f, 0.0f, 0, {}},
    {-0.5077524f, 0.5f, -0.5077524f, 0, {}}, {0.5077524f, 0.5f, -0.5077524f, 0, {}},
};

// The engine gets positions relative to the listener, while the table keeps them as the client
// gave them, so the head is subtracted here on each axis. With the head at X 0.1, speaker 1 at its
// default X of 0.5077524 is sent as 0.4077524. This has to run again whenever the speaker or the
// head moves.
HRESULT CVirtualSpeakerItem::PlaceSpeaker(ULONG Speaker) {
    const VirtualSpeakerRecord& s = m_Speakers[Speaker];
    return Feature<ITovu3DControl>()->SetSpeakerPosition(LONG(Speaker), s.X - m_Head.X,
                                                         s.Y - m_Head.Y, s.Z - m_Head.Z);
}

NTSTATUS CVirtualSpeakerItem::Load() {
    // One unusable coordinate turns down the stored table of all eight speakers, not just the
    // speaker it belongs to. The flags take no part in the check.
    LoadSetting(kSpeakerPosValue, m_Speakers, kDefaultSpeakers, [](const auto& speakers) {
        for (const VirtualSpeakerRecord& s : speakers)
            if (!FiniteRecord(&s.X, 3))
                return false;
        return true;
    });
    // The head must be known before any speaker is placed, because PlaceSpeaker subtracts it.
    LoadSetting(kHeadPosValue, m_Head, kHomeHead,
                [](const HeadPositionRecord& head) { return FiniteRecord(&head.X, 3); });
    m_Enable = ReadByteSetting(kEnable3DValue);
    LoadSetting(kDistanceValue, m_Distance, kDefaultDistance, UsableDistance);
    auto* tovu = Feature<ITovu3DControl>();
    // The distance and the positions go first and the switch last, so the effect does not come on
    // with old positions.
    tovu->SetZeroDbDistance(m_Distance);
    for (ULONG k : kPlacementOrder) {
        PlaceSpeaker(k);
        // The engine keeps no per-speaker flag: the flag lives in the item's table only.
    }
    tovu->Enable3D(m_Enable);
    return STATUS_SUCCESS;
}

// The selector picks a speaker (0 to 7), the head or the whole effect, and the operation says what
// to change. A pair that matches no branch gets STATUS_UNSUCCESSFUL. Unusable numbers are refused
// before a member changes.
NTSTATUS CVirtualSpeakerItem::SetValue(PVOID Value, ULONG ValueLength, PVOID) {
    if (!Value || ValueLength < sizeof(VirtualSpeakerRequest))
        return STATUS_UNSUCCESSFUL;
    VirtualSpeakerRequest request;
    std::memcpy(&request, Value, sizeof(request));
    // Kept whole, operands included, since GetValue builds its answer on this copy. A second read
    // request before GetValue replaces the first.
    if (request.Selector & kReadSelectorFlag) {
        m_Selector = request;
        return STATUS_SUCCESS;
    }
    float operand[3];
    // The operand words hold floats for positions and the distance, but integers for the flag and
    // the switch. Their bits are copied, not converted: 0x3F800000 becomes 1.0.
    std::memcpy(operand, request.Operand, sizeof(operand));
    auto* tovu = Feature<ITovu3DControl>();
    if (request.Selector < 8 && request.Operation == kOpPosition) {
        // A position that is not a number would reach the registry and every later start.
        if (!FiniteRecord(operand, 3))
            return STATUS_INVALID_PARAMETER;
        VirtualSpeakerRecord& s = m_Speakers[request.Selector];
        s.X = operand[0];
        s.Y = operand[1];
        s.Z = operand[2];
        PlaceSpeaker(request.Selector);
        // All eight records are written, flags included, which is how an earlier flag change gets
        // stored. The answer is the status of this write; the new position is already in the table
        // by then.
        return WriteSetting(kSpeakerPosValue, m_Speakers, sizeof(m_Speakers));
    }
    if (request.Selector < 8 && request.Operation == kOpFlag) {
        // Reaches the registry with the next position write.
        m_Speakers[request.Selector].Flag = UCHAR(request.Operand[0] & 0xFF);
        return STATUS_SUCCESS;
    }
    if (request.Selector == kSelectorHead && request.Operation == kOpPosition) {
        if (!FiniteRecord(operand, 3))
            return STATUS_INVALID_PARAMETER;
        m_Head.X = operand[0];
        m_Head.Y = operand[1];
        m_Head.Z = operand[2];
        // Moving the head shifts every relative position, so all eight speakers are placed again.
        // Their own table does not change, and only the head is stored.
        for (ULONG k = 0; k < 8; ++k)
            PlaceSpeaker(k);
        return WriteSetting(kHeadPosValue, &m_Head, sizeof(m_Head));
    }
    if (request.Selector == kSelectorEffect && request.Operation == kOpEnable) {
        const UCHAR enable = UCHAR(request.Operand[0] & 0xFF);
        const HRESULT result = tovu->Enable3D(enable);
        // The member and the registry follow only after the engine has agreed, so a refused switch
        // leaves the old value for reads and for the next start. The distance below keeps the same
        // order.
        if (SUCCEEDED(result)) {
            m_Enable = enable;
            const ULONG word = enable;
            WriteSetting(kEnable3DValue, &word, sizeof(word));
        }
        return NTSTATUS(result);
    }
    if (request.Selector == kSelectorEffect && request.Operation == kOpDistance) {
        // An infinite distance would be stored and thrown away as damage at the next start.
        if (!UsableDistance(operand[0]))
            return STATUS_INVALID_PARAMETER;
        const HRESULT result = tovu->SetZeroDbDistance(operand[0]);
        if (SUCCEEDED(result)) {
            m_Distance = operand[0];
            WriteSetting(kDistanceValue, &m_Distance, sizeof(m_Distance));
        }
        return NTSTATUS(result);
    }
    return STATUS_UNSUCCESSFUL;
}

// Answers one waiting read request and ignores what the caller's buffer holds. A short buffer
// fails with the request still waiting, but a selector and operation that match no branch use it
// up.
NTSTATUS CVirtualSpeakerItem::GetValue(PVOID Value, ULONG ValueLength, PVOID) {
    if (!Value || ValueLength < sizeof(VirtualSpeakerRequest) ||
        !(m_Selector.Selector & kReadSelectorFlag))
        return STATUS_UNSUCCESSFUL;
    m_Selector.Selector &= ~kReadSelectorFlag;
    VirtualSpeakerRequest answer = m_Selector;
    NTSTATUS status = STATUS_SUCCESS;
    const ULONG selector = answer.Selector;
    const ULONG op = answer.Operation;
    if (selector == kSelectorEffect && op == kOpEnable) {
        // Sets the first byte only; the rest of the operand keeps what the read request carried.
        // The speaker flag is answered the same way.
        reinterpret_cast<UCHAR*>(answer.Operand)[0] = m_Enable;
    } else if (selector == kSelectorEffect && op == kOpDistance) {
        std::memcpy(&answer.Operand[0], &m_Distance, sizeof(float));
    } else if (selector == kSelectorEffect && op == kOpSpeakerCount) {
        answer.Operand[0] = 8;
    } else if (selector < 8 && op == kOpPosition) {
        // Gives the position as the client set it, without the head subtracted.
        std::memcpy(answer.Operand, &m_Speakers[selector].X, 3 * sizeof(float));
    } else if (selector < 8 && op == kOpFlag) {
        reinterpret_cast<UCHAR*>(answer.Operand)[0] = m_Speakers[selector].Flag;
    } else if (selector < 8 && op == kOpGain) {
        // This answer comes from the engine, not from the item's copy. The gain starts at 0, so a
        // defined number goes out even if the engine leaves it alone; after a failure the block is
        // still copied and the engine's status returned.
        LONG gain = 0;
        status = NTSTATUS(Feature<ITovu3DControl>()->GetSpeakerGain(LONG(selector), &gain));
        answer.Operand[0] = ULONG(gain);
    } else if (selector == kSelectorHead && op == kOpPosition) {
        std::memcpy(answer.Operand, &m_Head.X, 3 * sizeof(float));
    } else {
        return STATUS_UNSUCCESSFUL;
    }
    std::memcpy(Value, &answer, sizeof(answer));
    return status;
}

// ---------------------------------------------------------------------------------------------
// Equaliser.

NTSTATUS CEqItem::Load() {
    auto* eq = Feature<IEqControl>();
    m_Enable = 0;
    // The zero set just before stands when no value is read.
    ReadSetting(kEqEnableValue, &m_Enable, sizeof(m_Enable));
    eq->EnableEq(m_Enable);
    // One gain beyond the limit turns down the whole stored table, and every band of every channel
    // then starts flat.
    LoadSetting(kEqGainValue, m_Gains, kFlatGains, [](const auto& gains) {
        for (LONG gain : gains)
            if (!UsableGain(gain))
                return false;
        return true;
    });
    // The gains lie channel by channel, with band b of channel c at c * kBands + b; SetValue and
    // GetValue rely on the same layout. Each channel is set by itself here, so a stored table may
    // differ between channels.
    for (ULONG c = 0; c < kChannels; ++c)
        for (ULONG b = 0; b < kBands; ++b)
            eq->SetChannelBandGain(c, b, m_Gains[c * kBands + b]);
    return STATUS_SUCCESS;
}

NTSTATUS CEqItem::SetValue(PVOID Value, ULONG ValueLength, PVOID) {
    if (!Value || ValueLength < sizeof(EqRequest))
        return STATUS_UNSUCCESSFUL;
    EqRequest request;
    std::memcpy(&request, Value, sizeof(request));
    if (request.Selector & kReadSelectorFlag) {
        m_Selector = request;
        return STATUS_SUCCESS;
    }
    auto* eq = Feature<IEqControl>();
    // What the engine refuses is answered with its status, not as a success.
    if (request.Selector == kSelectorEnable) {
        const UCHAR enable = UCHAR(request.Value & 0xFF);
        const HRESULT result = eq->EnableEq(enable);
        if (SUCCEEDED(result)) {
            m_Enable = enable;
            WriteSetting(kEqEnableValue, &m_Enable, sizeof(m_Enable));
        }
        return NTSTATUS(result);
    }
    if (request.Selector < kBands) {
        // A gain the next start would throw away as damage is not taken.
        if (!UsableGain(request.Value))
            return STATUS_INVALID_PARAMETER;
        const HRESULT result = eq->SetBandGain(request.Selector, request.Value);
        if (SUCCEEDED(result)) {
            // A request names a band but no channel, so the gain goes into that band's place in
            // every channel: for band 2 these are entries 2, kBands + 2, 2 * kBands + 2 and so on.
            // Differences between channels that a stored table brought in end here for this band.
            for (ULONG c = 0; c < kChannels; ++c)
                m_Gains[c * kBands + request.Selector] = request.Value;
            WriteSetting(kEqGainValue, m_Gains, sizeof(m_Gains));
        }
        return NTSTATUS(result);
    }
    // Names no band and no switch.
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS CEqItem::GetValue(PVOID Value, ULONG ValueLength, PVOID) {
    if (!Value || ValueLength < sizeof(EqRequest) || !(m_Selector.Selector & kReadSelectorFlag))
        return STATUS_UNSUCCESSFUL;
    // Cleared before the answer is built, so a read request serves one GetValue, even one that
    // then fails on an unknown selector.
    m_Selector.Selector &= ~kReadSelectorFlag;
    EqRequest answer = m_Selector;
    // A band is answered with the gain of channel 0. Once SetValue has set the band, every channel
    // holds the same gain; before that, a stored table may hold others that are not shown.
    if (answer.Selector == kSelectorEnable)
        reinterpret_cast<UCHAR*>(&answer.Value)[0] = m_Enable;
    else if (answer.Selector < kBands)
        answer.Value = m_Gains[answer.Selector];
    else
        return STATUS_UNSUCCESSFUL;
    std::memcpy(Value, &answer, sizeof(answer));
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Bass management.

NTSTATUS CBassManagementItem::Load() {
    auto* bass = Feature<IBassManagementControl>();
    // Here and below each member gets its default before the read, so a setting that is not stored
    // leaves a defined value to send.
    m_Mode = 0;
    ReadSetting(kBassModeValue, &m_Mode, sizeof(m_Mode));
    bass->SetBassManagement(m_Mode, kBassSubModeLargeKeep);
    m_Corner = kDefaultCorner;
    ReadSetting(kBassCornerValue, &m_Corner, sizeof(m_Corner));
    bass->SetBassCornerFrequency(m_Corner);
    LoadSetting(kBassGainValue, m_Gain, 0.0f, [](float gain) {
        return IsUsableFloat(gain) && gain >= -kGainLimit && gain <= kGainLimit;
    });
    bass->SetBassGain(m_Gain);
    m_SpeakerSize = 0;
    ReadSetting(kSpeakerSizeValue, &m_SpeakerSize, sizeof(m_SpeakerSize));
    // The bits follow the client's numbering and the engine call the engine's. With a stored value
    // of 0x11, bits 0 and 4 are set, so engine speakers 0 and 2 get 1 and the others 0. Selector 3
    // is skipped, as it has no engine number.
    for (ULONG selector = 0; selector < 8; ++selector)
        if (kSizeEngineSpeaker[selector] != kNoEngineSpeaker)
            bass->SetSpeakerSize(ULONG(kSizeEngineSpeaker[selector]),
                                 (m_SpeakerSize >> selector) & 1);
    m_Compensation = 0;
    ReadSetting(kCompensationValue, &m_Compensation, sizeof(m_Compensation));
    bass->SetSpeakerCompensation(m_Compensation);
    m_CentreDelay = kDefaultCentreDelay;
    m_SideDelay = m_BackDelay = kDefaultPairDelay;
    ReadSetting(kCentreDelayValue, &m_CentreDelay, sizeof(m_CentreDelay));
    ReadSetting(kSideDelayValue, &m_SideDelay, sizeof(m_SideDelay));
    ReadSetting(kBackDelayValue, &m_BackDelay, sizeof(m_BackDelay));
    ApplyDelays();
    return STATUS_SUCCESS;
}

// The engine takes the three delays in one call, so a change of one sends the other two again from
// the members, which must all be filled before this runs.
HRESULT CBassManagementItem::ApplyDelays() {
    return Feature<IBassManagementControl>()->SetSpeakerDelays(m_CentreDelay, m_SideDelay,
                                                               m_BackDelay);
}

// Each delay has a name of its own, so at the next start one that is not stored falls back to its
// default without touching the others.
void CBassManagementItem::WriteDelays() const {
    WriteSetting(kCentreDelayValue, &m_CentreDelay, sizeof(m_CentreDelay));
    WriteSetting(kSideDelayValue, &m_SideDelay, sizeof(m_SideDelay));
    WriteSetting(kBackDelayValue, &m_BackDelay, sizeof(m_BackDelay));
}

NTSTATUS CBassManagementItem::SetSpeakerGroup(const BassManagementRequest& Request) {
    auto* bass = Feature<IBassManagementControl>();
    if (Request.Selector == kSelectorWhole) {
        // Each part stands on its own: a refused gain keeps the accepted mode and corner. The
        // first refusal is the answer, so a client learns that a part was not taken.
        HRESULT first = S_OK;
        // Tells whether this part was taken and remembers only the first failure. If the mode and
        // the gain are taken but the corner is refused, the first two are kept and stored, the old
        // corner stays, and the client gets the corner's status.
        auto note = [&first](HRESULT result) {
            if (FAILED(result) && SUCCEEDED(first))
                first = result;
            return SUCCEEDED(result);
        };
        if (note(bass->SetBassManagement(Request.Value[0], kBassSubModeLargeKeep))) {
            m_Mode = Request.Value[0];
            WriteSetting(kBassModeValue, &m_Mode, sizeof(m_Mode));
        }
        if (note(bass->SetBassCornerFrequency(Request.Value[1]))) {
            m_Corner = Request.Value[1];
            WriteSetting(kBassCornerValue, &m_Corner, sizeof(m_Corner));
        }
        float gain;
        // The gain travels as the bits of a float in an integer word: 0x40000000 is 2.0.
        std::memcpy(&gain, &Request.Value[2], sizeof(gain));
        if (note(bass->SetBassGain(gain))) {
            m_Gain = gain;
            WriteSetting(kBassGainValue, &m_Gain, sizeof(m_Gain));
        }
        return NTSTATUS(first);
    }
    // The range is tested before the table lookup, which would otherwise read outside the array.
    // Selector 3 is refused for having no size, and selector 8 was handled above.
    if (Request.Selector < 0 || Request.Selector > 7 ||
        kSizeEngineSpeaker[Request.Selector] == kNoEngineSpeaker)
        return STATUS_INVALID_PARAMETER;
    const HRESULT result =
        bass->SetSpeakerSize(ULONG(kSizeEngineSpeaker[Request.Selector]), Request.Value[0]);
    if (FAILED(result))
        return NTSTATUS(result);
    // The mask goes by the client's selector and keeps only whether the value was nonzero.
    // Selector 5 sets bit 5 (0x20), although the engine call was for its speaker 3.
    if (Request.Value[0])
        m_SpeakerSize |= 1u << Request.Selector;
    else
        m_SpeakerSize &= ~(1u << Request.Selector);
    WriteSetting(kSpeakerSizeValue, &m_SpeakerSize, sizeof(m_SpeakerSize));
    return NTSTATUS(result);
}

// The two speakers of a pair share one delay, so selectors 4 and 5 reach the same member, as do 6
// and 7. The front pair and the low-frequency speaker have no delay here and are refused.
NTSTATUS CBassManagementItem::SetDelayGroup(const BassManagementRequest& Request) {
    switch (Request.Selector) {
        case kSelectorWhole: {
            const HRESULT result =
                Feature<IBassManagementControl>()->SetSpeakerCompensation(Request.Value[0]);
            if (SUCCEEDED(result)) {
                m_Compensation = Request.Value[0];
                WriteSetting(kCompensationValue, &m_Compensation, sizeof(m_Compensation));
            }
            return NTSTATUS(result);
        }
        case 2:
            m_CentreDelay = Request.Value[0];
            break;
        case 4:
        case 5:
            m_SideDelay = Request.Value[0];
            break;
        case 6:
        case 7:
            m_BackDelay = Request.Value[0];
            break;
        default:
            return STATUS_INVALID_PARAMETER;
    }
    const HRESULT result = ApplyDelays();
    if (SUCCEEDED(result))
        WriteDelays();
    return NTSTATUS(result);
}

NTSTATUS CBassManagementItem::SetValue(PVOID Value, ULONG ValueLength, PVOID) {
    if (!Value || ValueLength < sizeof(BassManagementRequest))
        return STATUS_UNSUCCESSFUL;
    BassManagementRequest request;
    std::memcpy(&request, Value, sizeof(request));
    // The selector is signed, so a read request shows as a negative number. It is kept without
    // looking at its group, which GetValue checks later.
    if (request.Selector < 0) {
        m_Selector = request;
        return STATUS_SUCCESS;
    }
    if (request.Group == kGroupSpeakers)
        return SetSpeakerGroup(request);
    if (request.Group == kGroupDelays)
        return SetDelayGroup(request);
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS CBassManagementItem::GetValue(PVOID Value, ULONG ValueLength, PVOID) {
    if (!Value || ValueLength < sizeof(BassManagementRequest) || m_Selector.Selector >= 0)
        return STATUS_UNSUCCESSFUL;
    // The flag is cleared in the unsigned form of the selector. Once the selector is no longer
    // negative, another GetValue is refused until a new read request arrives.
    m_Selector.Selector = LONG(ULONG(m_Selector.Selector) & ~kReadSelectorFlag);
    // A reference, so the answer is built inside m_Selector. Value words that are not set below go
    // back as the read request carried them.
    BassManagementRequest& answer = m_Selector;
    const LONG selector = answer.Selector;
    if (answer.Group == kGroupSpeakers) {
        if (selector == kSelectorWhole) {
            answer.Value[0] = m_Mode;
            answer.Value[1] = m_Corner;
            std::memcpy(&answer.Value[2], &m_Gain, sizeof(float));
        } else if (selector >= 0 && selector < 8 &&
                   kSizeEngineSpeaker[selector] != kNoEngineSpeaker) {
            // Gives 0 or 1, whatever nonzero size the client had set.
            answer.Value[0] = (m_SpeakerSize >> selector) & 1;
        } else {
            return STATUS_INVALID_PARAMETER;
        }
    } else if (answer.Group == kGroupDelays) {
        switch (selector) {
            case 2:
                answer.Value[0] = m_CentreDelay;
                break;
            case 4:
            case 5:
                answer.Value[0] = m_SideDelay;
                break;
            case 6:
            case 7:
                answer.Value[0] = m_BackDelay;
                break;
            case kSelectorWhole:
                answer.Value[0] = m_Compensation;
                break;
            default:
                return STATUS_INVALID_PARAMETER;
        }
    } else {
        return STATUS_UNSUCCESSFUL;
    }
    std::memcpy(Value, &answer, sizeof(answer));
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Smart volume.

HRESULT CSmartVolumeItem::Apply(Record& Wanted) {
    return Feature<ISmartVolumeControl>()->SetSmartVolume(Wanted.Level);
}

// A request equal to the kept record byte for byte succeeds without reaching the base class, and
// bytes past the record are not compared. The pointer and length tests must come before memcmp;
// null and short buffers go on to the base class for their answer.
NTSTATUS CSmartVolumeItem::SetValue(PVOID Value, ULONG ValueLength, PVOID Reserved) {
    // The level it already has does not reach the engine again.
    if (Value && ValueLength >= sizeof(Record) &&
        std::memcmp(Value, &m_Record, sizeof(Record)) == 0)
        return STATUS_SUCCESS;
    return CRecordItem::SetValue(Value, ValueLength, Reserved);
}
