// A compressed stream through the S/PDIF pass-through pin of a variant D headset, in virtual time
// through the real driver: ffmpeg encodes a tone as AC-3 and packs its frames into IEC 61937
// bursts; an application plays the bursts through pin 2 of the S/PDIF filter while another plays
// PCM through the engine's pin 0. The receiver on the chip's S/PDIF output must get every burst
// bit for bit (preambles Pa Pb Pc Pd, the burst length, the AC-3 frame, the padding) at 48 kHz
// marked non-PCM, the engine's PCM before and after it (its link pre-empted while the bursts
// play, back after), and the pin's position must advance without a step back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "driver/adapter/driver_entry.h"
#include "driver/adapter/functions/usb_audio10_function.h"
#include "driver/adapter/usb_adapter.h"
#include "driver/device/endpoint_kinds.h"
#include "driver/device/nodes/node_interfaces.h"
#include "driver/streaming/usb_stream10_render_spdif.h"
#include "sim/headset/variant_d_headset.h"
#include "sim/machine/render_session.h"
#include "tools/tolvan-sim/tests/loaded_machine.h"

namespace {

using Bytes = std::vector<uint8_t>;

// IEC 61937 burst preambles, and the burst of one AC-3 frame: 1536 stereo frames of 16 bits.
constexpr uint16_t kPa = 0xF872, kPb = 0x4E1F;
constexpr size_t kAc3BurstBytes = 1536 * 4;

bool HaveFfmpeg() {
    return std::system("ffmpeg -hide_banner -version > /dev/null 2>&1") == 0;
}

Bytes ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The frames of an AC-3 elementary stream at 48 kHz, split by their sync words and sizes.
std::vector<Bytes> Ac3Frames(const Bytes& stream) {
    // Frame sizes in 16-bit words at 48 kHz, by frmsizecod / 2 (the nominal bit rate).
    static const size_t kWords[] = {64,  80,  96,  112, 128, 160, 192,  224,  256, 320,
                                    384, 448, 512, 640, 768, 896, 1024, 1152, 1280};
    std::vector<Bytes> frames;
    for (size_t at = 0; at + 5 <= stream.size();) {
        const uint8_t code = stream[at + 4];
        if (stream[at] != 0x0B || stream[at + 1] != 0x77 || (code >> 6) != 0 ||
            (code & 0x3F) / 2 >= std::size(kWords))
            return {};
        const size_t size = kWords[(code & 0x3F) / 2] * 2;
        if (at + size > stream.size())
            return {};
        frames.emplace_back(stream.begin() + long(at), stream.begin() + long(at + size));
        at += size;
    }
    return frames;
}

struct Burst {
    size_t offset;  // in the received bytes
    uint16_t pc, pd;
    Bytes payload;  // in the stream's own byte order
};

// The bursts in bytes of 16-bit little-endian stereo frames, each 16-bit word one sample: the
// preambles are samples, the payload's byte pairs are swapped.
std::vector<Burst> FindBursts(const Bytes& received) {
    auto word = [&](size_t at) { return uint16_t(received[at] | received[at + 1] << 8); };
    std::vector<Burst> bursts;
    for (size_t at = 0; at + 8 <= received.size(); at += 2) {
        if (word(at) != kPa || word(at + 2) != kPb)
            continue;
        Burst b{at, word(at + 4), word(at + 6), {}};
        const size_t bytes = b.pd / 8;
        if (at + 8 + bytes + (bytes & 1) > received.size())
            break;
        for (size_t i = 0; i < bytes; i += 2) {
            b.payload.push_back(received[at + 8 + i + 1]);
            if (i + 1 < bytes)
                b.payload.push_back(received[at + 8 + i]);
        }
        bursts.push_back(std::move(b));
        at += 8 + bytes - 2;
    }
    return bursts;
}

class SpdifPassThroughTest : public ::testing::Test {
protected:
    CUSBAudio10Function* Function() {
        AdapterExtension* extension = GetAdapterExtension(machine_->Fdo());
        IAudioHal* hal = extension ? extension->adapter : nullptr;
        IAudioHal* function = hal ? static_cast<CUSBAdapter*>(hal)->GetFunction() : nullptr;
        return function ? static_cast<CUSBAudio10Function*>(function) : nullptr;
    }
    // Routes the chip's output to S/PDIF through the speaker terminal's output choice.
    NTSTATUS ChooseSpdif() {
        CUnit* unit = nullptr;
        if (!Function() ||
            !NT_SUCCESS(Function()->FindUnit(sim::variant_d_headset::kSpeakerTerminal, &unit)))
            return STATUS_NOT_FOUND;
        for (ULONG i = 0; i < unit->NodeCount(); ++i) {
            PVOID face = nullptr;
            if (!NT_SUCCESS(unit->NodeAt(i)->QueryInterface(IID_ITerminalTypeSelector, &face)))
                continue;
            auto* choice = static_cast<ITerminalTypeSelector*>(face);
            const NTSTATUS status = choice->SelectKind(kKindSpdif);
            choice->Release();
            return status;
        }
        return STATUS_NOT_FOUND;
    }
    std::vector<sim::VariantDDevice::SpdifBlock> Received() {
        std::vector<sim::VariantDDevice::SpdifBlock> blocks;
        machine_->Bus().WithDevice([&](plat::UsbDevice& device) {
            blocks = static_cast<sim::VariantDDevice&>(device).SpdifReceived();
        });
        return blocks;
    }
    static void Wait(ULONG ms) {
        LARGE_INTEGER delay;
        delay.QuadPart = -LONGLONG(ms * plat::kTicksPerMs);
        KeDelayExecutionThread(KernelMode, FALSE, &delay);
    }

    tolvan_sim_test::LoadedMachine sim_{"spdif-pass-through"};
    std::unique_ptr<sim::Machine>& machine_ = sim_.machine;
};

TEST_F(SpdifPassThroughTest, Ac3BurstsReachTheReceiverBitForBitAndTheEngineComesBackAfter) {
    if (!HaveFfmpeg())
        GTEST_SKIP() << "ffmpeg is not installed (scripts/install-test-tools installs it)";
    ASSERT_EQ(sim_.loaded, STATUS_SUCCESS);

    // Half a second of a tone as AC-3 at 192 kbit/s, and the same frames in IEC 61937 bursts.
    const std::filesystem::path dir = sim_.root.Path();
    const std::string ac3 = (dir / "tone.ac3").string(), spdif = (dir / "tone.spdif").string();
    ASSERT_EQ(std::system(("ffmpeg -hide_banner -loglevel error -y -f lavfi -i "
                           "sine=frequency=440:duration=0.5:sample_rate=48000 -ac 2 -c:a ac3 "
                           "-b:a 192k -f ac3 '" +
                           ac3 + "'")
                              .c_str()),
              0);
    ASSERT_EQ(std::system(("ffmpeg -hide_banner -loglevel error -y -f ac3 -i '" + ac3 +
                           "' -c copy -f spdif '" + spdif + "'")
                              .c_str()),
              0);
    const std::vector<Bytes> frames = Ac3Frames(ReadFile(ac3));
    const Bytes bursts = ReadFile(spdif);
    ASSERT_GE(frames.size(), 10u);
    ASSERT_EQ(bursts.size(), frames.size() * kAc3BurstBytes);

    ASSERT_EQ(machine_->Plug(sim::MakeVariantDHeadset()), STATUS_SUCCESS);
    ASSERT_EQ(ChooseSpdif(), STATUS_SUCCESS);
    const std::u16string link = machine_->FindInterface(KSCATEGORY_RENDER, u"SPDIFOut00Wave");
    ASSERT_FALSE(link.empty());

    // The engine plays PCM through pin 0 (its link opens the USB stream at the engine's format).
    sim::RenderSession engine(*machine_);
    ASSERT_EQ(engine.Open(link, sim::WaveFormatOf(2, 48000, 16)), STATUS_SUCCESS);
    Bytes silence(size_t(engine.Format().nAvgBytesPerSec), 0);
    engine.Write(silence.data(), silence.size());
    ASSERT_EQ(engine.Start(), STATUS_SUCCESS);
    Wait(50);

    // The bursts through pin 2, the application keeping its buffer topped up, the position
    // sampled at every wake.
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE format = sim::WaveFormatOf(2, 48000, 16);
    format.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_IEC61937_AC3;
    format.WaveFormatExt.SubFormat = KSDATAFORMAT_SUBTYPE_IEC61937_AC3;
    format.WaveFormatExt.dwChannelMask = 0;
    sim::RenderSession passThrough(*machine_);
    ASSERT_EQ(passThrough.Open(link, format, sim::RenderSession::kPassThroughPin), STATUS_SUCCESS);
    size_t written = passThrough.Write(bursts.data(), bursts.size());
    ASSERT_EQ(passThrough.Start(), STATUS_SUCCESS);
    std::vector<ULONGLONG> positions;
    for (int wakes = 0; wakes < 200; ++wakes) {
        written += passThrough.Write(bursts.data() + written, bursts.size() - written);
        Wait(10);
        KSAUDIO_POSITION position{};
        ASSERT_EQ(passThrough.Position(&position), STATUS_SUCCESS);
        positions.push_back(position.PlayOffset);
        if (position.PlayOffset >= bursts.size() + 9600)
            break;
    }
    ASSERT_EQ(passThrough.Stop(), STATUS_SUCCESS);
    passThrough.Close();
    EXPECT_EQ(written, bursts.size());
    ASSERT_FALSE(positions.empty());
    EXPECT_GE(positions.back(), bursts.size());
    for (size_t i = 1; i < positions.size(); ++i)
        EXPECT_GE(positions[i], positions[i - 1]) << i;

    // The engine's link takes the stream back.
    Wait(50);
    ASSERT_EQ(engine.Stop(), STATUS_SUCCESS);
    engine.Close();

    const auto blocks = Received();
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_FALSE(blocks[0].nonPcm);
    EXPECT_FALSE(blocks[2].nonPcm);
    // The engine's link plays at its stored output format (44.1 kHz until a client sets one).
    EXPECT_EQ(blocks[0].rate, 44100u);
    EXPECT_EQ(blocks[2].rate, 44100u);
    EXPECT_FALSE(blocks[2].bytes.empty());
    EXPECT_TRUE(blocks[1].nonPcm);
    EXPECT_EQ(blocks[1].rate, 48000u);

    // The bursts arrived whole, in order and from the first: the file's bytes exactly, then the
    // buffer's silence.
    const Bytes& received = blocks[1].bytes;
    ASSERT_GE(received.size(), bursts.size());
    EXPECT_TRUE(std::equal(bursts.begin(), bursts.end(), received.begin()));
    const std::vector<Burst> found = FindBursts(received);
    ASSERT_EQ(found.size(), frames.size());
    for (size_t i = 0; i < found.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(found[i].offset, i * kAc3BurstBytes);
        EXPECT_EQ(found[i].pc & 0x1F, 1);  // AC-3
        EXPECT_EQ(found[i].pd, frames[i].size() * 8);
        EXPECT_EQ(found[i].payload, frames[i]);
    }
    ASSERT_EQ(machine_->Unplug(), STATUS_SUCCESS);
}

}  // namespace
