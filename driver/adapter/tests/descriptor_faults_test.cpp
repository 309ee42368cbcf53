// Broken descriptor sets of real-looking headsets: the class 1.0 and class 2.0 headsets'
// configurations with one byte changed. Whatever the byte, the driver either starts the device or
// refuses it with a status and a cause in words; a refused start leaves nothing behind: no
// interface, no pool block and no worker thread of a stream it had made.
#include <cstdio>
#include <string>

#include "driver/device/device_refusal.h"
#include "machine_fixture.h"
#include "platform/kernel/debug.h"
#include "platform/kernel/thread.h"
#include "sim/headset/default_headset.h"
#include "sim/headset/headset20.h"

namespace mtest {
namespace {

// One mutant's outcome.
struct Outcome {
    NTSTATUS status = STATUS_SUCCESS;
    std::string causes;  // the driver's words for a refusal, one line per cause
};

class DescriptorFaultTest : public MachineTest {
protected:
    // Plugs the device, takes what the driver said, pulls it; checks that nothing of a refused
    // start is left.
    Outcome PlugAndPull(std::unique_ptr<sim::AudioDevice10> device) {
        const plat::PoolSnapshot pool = plat::TakePoolSnapshot();
        const LONG threads = plat::SystemThreadsRunning();
        Outcome outcome;
        {
            plat::ScopedDebugCapture debug;
            outcome.status = machine_->Plug(std::move(device));
            const std::string prefix = TOLVAN_REFUSED;
            for (const std::string& line : debug.Lines())
                if (line.compare(0, prefix.size(), prefix) == 0)
                    outcome.causes += line.substr(prefix.size()) + "\n";
        }
        EXPECT_EQ(NT_SUCCESS(outcome.status), machine_->DeviceStarted());
        if (!NT_SUCCESS(outcome.status)) {
            EXPECT_TRUE(machine_->Interfaces(KSCATEGORY_AUDIO).empty());
            // A stream made before the failure has ended its worker thread.
            EXPECT_EQ(plat::SystemThreadsRunning(), threads);
        }
        machine_->Unplug();
        EXPECT_EQ(plat::SystemThreadsRunning(), threads);
        EXPECT_EQ(plat::PoolLeakReport(pool), "");
        return outcome;
    }
};

// Finds the class-specific interface descriptor of a subtype whose fourth byte (an entity's id, an
// AS_GENERAL's terminal link) is `id` in a configuration: its offset, or 0.
size_t FindEntity(const std::vector<uint8_t>& configuration, UCHAR subtype, UCHAR id) {
    for (size_t at = 0; at + 4 <= configuration.size() && configuration[at] >= 2;
         at += configuration[at])
        if (configuration[at + 1] == USB_AUDIO_CS_INTERFACE && configuration[at + 2] == subtype &&
            configuration[at + 3] == id)
            return at;
    return 0;
}

struct EntityFault {
    UCHAR subtype, id;
    size_t offset;  // within the entity's descriptor
    std::vector<UCHAR> bytes;
};

// Faults a start meets after it has made its first stream: the playback terminal that is no
// streaming one leaves the stream's filter nothing to connect to on the topology filter, the
// other faults stop the walk of a path or of the second streaming interface.
struct FaultedHeadset {
    const char* name;
    bool class20;
    EntityFault fault;
};
const FaultedHeadset kLateFaults[] = {
    {"class 2.0: the playback input terminal is of type 0x010A",
     true,
     {USB_AUDIO_AC_INPUT_TERMINAL, 1, 4, {0x0A, 0x01}}},
    {"class 2.0: the speaker is fed by the recording selector",
     true,
     {USB_AUDIO_AC_OUTPUT_TERMINAL, 3, 7, {7}}},
    {"class 2.0: the recording terminal is fed by an id nothing declares",
     true,
     {USB_AUDIO_AC_OUTPUT_TERMINAL, 6, 7, {40}}},
    {"class 1.0: the recording interface links the microphone's feature unit",
     false,
     {USB_AUDIO_AS_GENERAL, 6, 3, {5}}},
    {"class 1.0: the headphones are fed by the microphone's feature unit",
     false,
     {USB_AUDIO_AC_OUTPUT_TERMINAL, 3, 7, {5}}},
    {"class 1.0: the recording terminal is fed by an id nothing declares",
     false,
     {USB_AUDIO_AC_OUTPUT_TERMINAL, 6, 7, {40}}},
};

// The headset's descriptors with the fault; null when the entity is not there.
std::unique_ptr<sim::AudioDevice10> Faulted(bool class20, const EntityFault& fault) {
    sim::DeviceDescriptors descriptors =
        class20 ? sim::Headset20Descriptors().Build() : sim::DefaultHeadsetDescriptors().Build();
    std::vector<uint8_t>& configuration = descriptors.configurations[0];
    const size_t at = FindEntity(configuration, fault.subtype, fault.id);
    if (at == 0 || at + fault.offset + fault.bytes.size() > configuration.size())
        return nullptr;
    for (size_t i = 0; i < fault.bytes.size(); ++i)
        configuration[at + fault.offset + i] = fault.bytes[i];
    if (class20)
        return sim::MakeAudio20Device(std::move(descriptors));
    auto device = std::make_unique<sim::AudioDevice10>(std::move(descriptors));
    sim::SetUpDefaultHeadset(*device);
    return device;
}

TEST_F(DescriptorFaultTest, AStartThatFailsAfterItsFirstStreamEndsTheStreamsThread) {
    for (const FaultedHeadset& c : kLateFaults) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<sim::AudioDevice10> device = Faulted(c.class20, c.fault);
        ASSERT_NE(device, nullptr);
        const Outcome outcome = PlugAndPull(std::move(device));
        EXPECT_FALSE(NT_SUCCESS(outcome.status));
        EXPECT_NE(outcome.causes, "");
    }
}

// Faults whose refusal once named only the step of the start: the words name the descriptor.
struct NamedFault {
    const char* name;
    bool class20;
    EntityFault fault;
    const char* words;
};
const NamedFault kNamedFaults[] = {
    {"class 2.0: the recording terminal's clock is itself",
     true,
     {USB_AUDIO_AC_OUTPUT_TERMINAL, 6, 8, {6}},
     "terminal 6's clock (bCSourceID 6) is the terminal itself"},
    {"class 2.0: the recording terminal's clock names nothing",
     true,
     {USB_AUDIO_AC_OUTPUT_TERMINAL, 6, 8, {41}},
     "terminal 6's clock (bCSourceID 41) is an id no descriptor declares"},
    {"class 2.0: the recording terminal's clock is the selector",
     true,
     {USB_AUDIO_AC_OUTPUT_TERMINAL, 6, 8, {7}},
     "terminal 6's clock (bCSourceID 7) is an entity that is no clock source"},
    {"class 1.0: the playback terminal takes the id of the headphones' feature unit",
     false,
     {USB_AUDIO_AC_INPUT_TERMINAL, 1, 3, {2}},
     "an entity before it has the same id"},
    {"class 1.0: the headphones' feature unit has a control size of 0",
     false,
     {USB_AUDIO_AC_FEATURE_UNIT, 2, 5, {0}},
     "audio-control entity 2 (subtype 0x06"},
};

TEST_F(DescriptorFaultTest, ARefusalNamesTheDescriptorAtFault) {
    for (const NamedFault& c : kNamedFaults) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<sim::AudioDevice10> device = Faulted(c.class20, c.fault);
        ASSERT_NE(device, nullptr);
        const Outcome outcome = PlugAndPull(std::move(device));
        EXPECT_FALSE(NT_SUCCESS(outcome.status));
        EXPECT_NE(outcome.causes.find(c.words), std::string::npos) << outcome.causes;
    }
}

// Every byte of a headset's device descriptor and configuration in turn takes each of a few
// values (0, its complement, one more): the corpus of real-looking broken descriptor sets. Each
// mutant starts or is refused with its cause in words, and the words name the descriptor at
// fault: a line that only says which step of the start failed tells the maker nothing to mend.
struct MutationCounts {
    ULONG started = 0, worded = 0, unworded = 0, stepOnly = 0;
};

// Whether every line of a refusal only names the step of the start that failed.
bool NamesOnlyTheStep(const std::string& causes) {
    static const char* const kSteps[] = {
        "the device did not take its configuration",
        "the audio-control interface's entities do not make a topology",
        "the streaming interfaces do not make endpoints on that topology",
        // Words that name a kind of thing, not which one of the descriptors it is.
        "a playback endpoint has no format its filter can offer",
        "a recording endpoint has no format its filter can offer",
        "a streaming interface is not one of protocol",
        "a playback endpoint's filter has no pin on the topology filter",
        "a recording endpoint's filter has no pin on the topology filter",
    };
    size_t at = 0;
    while (at < causes.size()) {
        const size_t end = causes.find('\n', at);
        const std::string line = causes.substr(at, end == std::string::npos ? end : end - at);
        bool step = false;
        for (const char* s : kSteps)
            step = step || line.rfind(s, 0) == 0;
        if (!step)
            return false;
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return true;
}

TEST_F(DescriptorFaultTest, EveryRefusalOfAMutatedHeadsetSaysWhy) {
    struct Headset {
        const char* name;
        bool class20;
    };
    const Headset headsets[] = {{"class 1.0", false}, {"class 2.0", true}};
    for (const Headset& h : headsets) {
        SCOPED_TRACE(h.name);
        const sim::DeviceDescriptors original = h.class20
                                                    ? sim::Headset20Descriptors().Build()
                                                    : sim::DefaultHeadsetDescriptors().Build();
        MutationCounts counts;
        // The device descriptor's bytes, then the configuration's.
        const size_t deviceSize = original.device.size();
        const size_t size = deviceSize + original.configurations[0].size();
        for (size_t at = 0; at < size; ++at) {
            const bool inDevice = at < deviceSize;
            const uint8_t was =
                inDevice ? original.device[at] : original.configurations[0][at - deviceSize];
            for (uint8_t value : {uint8_t(0), uint8_t(was ^ 0xFF), uint8_t(was + 1)}) {
                if (value == was)
                    continue;
                sim::DeviceDescriptors descriptors = original;
                (inDevice ? descriptors.device[at]
                          : descriptors.configurations[0][at - deviceSize]) = value;
                std::unique_ptr<sim::AudioDevice10> device;
                if (h.class20) {
                    device = sim::MakeAudio20Device(std::move(descriptors));
                } else {
                    device = std::make_unique<sim::AudioDevice10>(std::move(descriptors));
                    sim::SetUpDefaultHeadset(*device);
                }
                const Outcome outcome = PlugAndPull(std::move(device));
                if (NT_SUCCESS(outcome.status)) {
                    ++counts.started;
                } else if (outcome.causes.empty()) {
                    ++counts.unworded;
                    ADD_FAILURE() << "byte " << at << " = " << int(value) << ": 0x" << std::hex
                                  << ULONG(outcome.status) << " without a cause";
                } else if (NamesOnlyTheStep(outcome.causes)) {
                    ++counts.stepOnly;
                    ADD_FAILURE() << "byte " << at << " = " << int(value)
                                  << ": only the step: " << outcome.causes;
                } else {
                    ++counts.worded;
                }
            }
        }
        std::printf(
            "%s: %zu bytes, %u started, %u refused naming the fault, %u naming only the step, "
            "%u without words\n",
            h.name, size, counts.started, counts.worded, counts.stepOnly, counts.unworded);
    }
}

}  // namespace
}  // namespace mtest
