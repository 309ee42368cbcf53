#include "sim/machine/consumer_control.h"

#include <algorithm>

#include "outside/vornalib/endpoint_list.h"
#include "sim/machine/machine.h"
#include "sim/machine/machine_ks_link.h"

namespace sim {
namespace {

constexpr uint32_t kConsumerPage = 0x0C;
constexpr uint32_t kVolumeIncrement = 0xE9;
constexpr uint32_t kVolumeDecrement = 0xEA;
// A report longer than this is none the simulated devices send; its bits are not looked for.
constexpr uint32_t kMaxReportBits = 64 * 8;

// Item prefixes: type in bits 2-3, tag in bits 4-7.
enum ItemType { kMain = 0, kGlobal = 1, kLocal = 2 };
enum Tag : uint8_t {
    kUsagePage = 0x0,  // global
    kReportSize = 0x7,
    kReportId = 0x8,
    kReportCount = 0x9,
    kUsage = 0x0,  // local
    kUsageMinimum = 0x1,
    kUsageMaximum = 0x2,
    kInput = 0x8,  // main
};
constexpr uint8_t kLongItem = 0xFE;
constexpr uint32_t kConstant = 0x1, kVariable = 0x2;

// Where one field of a variable input item lies and what it means.
void Place(ConsumerVolumeBits* bits, uint32_t usage, uint32_t page, uint32_t size, uint32_t at) {
    if (size != 1 || page != kConsumerPage || at >= kMaxReportBits)
        return;
    if (usage == kVolumeIncrement && bits->increment < 0)
        bits->increment = int(at);
    else if (usage == kVolumeDecrement && bits->decrement < 0)
        bits->decrement = int(at);
}

NTSTATUS LevelRange(vorna::KsLink& ks, const vorna::Endpoint& e, vorna::NodeRange* range) {
    const NTSTATUS status =
        ks.QueryNodeRange(e.topology, e.volumeNodes[0], KSPROPERTY_AUDIO_VOLUMELEVEL, range);
    return NT_SUCCESS(status) && range->top <= range->floor ? STATUS_UNSUCCESSFUL : status;
}

// A filter's link without its interface class: "\\?\USB#...#{class}\reference" names the same
// filter under every class it is listed under.
std::u16string WithoutClass(const std::u16string& link) {
    const size_t open = link.find(u"#{");
    const size_t close = open == std::u16string::npos ? open : link.find(u'}', open);
    if (close == std::u16string::npos)
        return link;
    return link.substr(0, open) + link.substr(close + 1);
}

}  // namespace

ConsumerVolumeBits FindConsumerVolumeBits(const std::vector<uint8_t>& d) {
    ConsumerVolumeBits bits;
    uint32_t page = 0, size = 0, count = 0;
    uint64_t at = 0;  // past 32 bits: a field's size may be any 32-bit value
    std::vector<uint32_t> usages;
    uint32_t minimum = 0, maximum = 0;
    bool range = false;
    for (size_t i = 0; i < d.size();) {
        if (d[i] == kLongItem) {  // no long item is defined; its length is skipped
            if (i + 1 >= d.size())
                break;
            i += 3 + size_t(d[i + 1]);
            continue;
        }
        const uint8_t prefix = d[i];
        const size_t bytes = (prefix & 3) == 3 ? 4 : (prefix & 3);
        if (i + 1 + bytes > d.size())
            return {};  // an item cut off: the descriptor is broken
        uint32_t data = 0;
        for (size_t b = 0; b < bytes; ++b)
            data |= uint32_t(d[i + 1 + b]) << (8 * b);
        i += 1 + bytes;
        const int type = (prefix >> 2) & 3;
        const uint8_t tag = prefix >> 4;
        if (type == kGlobal) {
            if (tag == kUsagePage)
                page = data;
            else if (tag == kReportSize)
                size = data;
            else if (tag == kReportCount)
                count = data;
            else if (tag == kReportId)
                return {};  // reports with ids are not read here
        } else if (type == kLocal) {
            if (tag == kUsage)
                usages.push_back(data);
            else if (tag == kUsageMinimum)
                minimum = data, range = true;
            else if (tag == kUsageMaximum)
                maximum = data;
        } else if (type == kMain) {
            // Fields of no bits hold nothing, however many the item declares.
            if (tag == kInput && size > 0) {
                for (uint32_t field = 0; field < count && at < kMaxReportBits; ++field) {
                    if ((data & kConstant) == 0 && (data & kVariable) != 0) {
                        uint32_t usage = 0;
                        if (range)
                            usage = minimum + field <= maximum ? minimum + field : maximum;
                        else if (!usages.empty())
                            usage = usages[std::min<size_t>(field, usages.size() - 1)];
                        // A four-byte usage carries its own page in its high half.
                        const uint32_t usagePage = usage > 0xFFFF ? usage >> 16 : page;
                        Place(&bits, usage & 0xFFFF, usagePage, size, uint32_t(at));
                    }
                    at += size;
                }
            }
            usages.clear();
            range = false;
            minimum = maximum = 0;
        }
    }
    return bits;
}

int ConsumerVolumeKeys::Take(const std::vector<uint8_t>& report) {
    auto set = [&](int bit) {
        return bit >= 0 && size_t(bit / 8) < report.size() && (report[bit / 8] >> (bit % 8)) & 1;
    };
    const bool increment = set(bits_.increment), decrement = set(bits_.decrement);
    const int steps = (increment && !increment_ ? 1 : 0) - (decrement && !decrement_ ? 1 : 0);
    increment_ = increment;
    decrement_ = decrement;
    return steps;
}

NTSTATUS StepEndpointVolume(Machine& machine, const std::u16string& waveLink, int steps) {
    MachineKsLink ks(machine);
    std::vector<vorna::Endpoint> endpoints = vorna::DiscoverEndpoints(ks);
    NTSTATUS status = STATUS_NOT_FOUND;
    for (const vorna::Endpoint& e : endpoints) {
        if (WithoutClass(e.waveLink) != WithoutClass(waveLink) || e.volumeNodes.empty())
            continue;
        vorna::NodeRange range;
        status = LevelRange(ks, e, &range);
        const LONG step = (range.top - range.floor) / kVolumeKeySteps;
        for (ULONG channel = 0; NT_SUCCESS(status) && channel < range.channels; ++channel) {
            LONG level = 0;
            status = ks.GetNodeChannel(e.topology, e.volumeNodes[0], KSPROPERTY_AUDIO_VOLUMELEVEL,
                                       LONG(channel), &level);
            const LONGLONG next = std::clamp<LONGLONG>(LONGLONG(level) + LONGLONG(steps) * step,
                                                       range.floor, range.top);
            if (NT_SUCCESS(status))
                status = ks.SetNodeChannel(e.topology, e.volumeNodes[0],
                                           KSPROPERTY_AUDIO_VOLUMELEVEL, LONG(channel), LONG(next));
        }
        break;
    }
    vorna::CloseEndpoints(ks, &endpoints);
    return status;
}

}  // namespace sim
