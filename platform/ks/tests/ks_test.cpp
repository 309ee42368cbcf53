/*
 * Checks the kernel-streaming records and the helpers that build them, from the side of a client
 * that reads raw bytes. One test pins sizes and offsets; the other builds requests, copies the
 * bytes into a local record with memcpy and compares fields. The copy matters because the bytes
 * come from a plain buffer or a string that need not be aligned for the record.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "platform/ks/ks_request.h"

// Clients build these records byte for byte, so their sizes and offsets are the 64-bit Windows
// ones.
TEST(KsLayout, RecordsHaveTheirWindowsSizesAndOffsets) {
    EXPECT_EQ(sizeof(KSPROPERTY), 24u);
    EXPECT_EQ(offsetof(KSNODEPROPERTY, NodeId), 24u);
    EXPECT_EQ(offsetof(KSNODEPROPERTY_AUDIO_CHANNEL, Channel), 32u);
    EXPECT_EQ(offsetof(KSP_PIN, PinId), 24u);
    EXPECT_EQ(offsetof(KSPIN_CONNECT, PinId), 48u);
    // PinId takes four bytes at 48, and the eight-byte handle must start on a multiple of eight,
    // so four bytes of padding put it at 56.
    EXPECT_EQ(offsetof(KSPIN_CONNECT, PinToHandle), 56u);
    EXPECT_EQ(offsetof(KSDATARANGE_AUDIO, MaximumChannels), 64u);
    EXPECT_EQ(offsetof(WAVEFORMATEXTENSIBLE, SubFormat), 24u);
    EXPECT_EQ(offsetof(KSDATAFORMAT_WAVEFORMATEX, WaveFormatEx), 64u);
    EXPECT_EQ(offsetof(KSPIN_DESCRIPTOR, DataFlow), 48u);
    EXPECT_EQ(offsetof(KSPROPERTY_DESCRIPTION, MembersListCount), 32u);
    EXPECT_EQ(sizeof(KSCOMPONENTID), 72u);
}

TEST(KsRequests, BuildersFillTheRecordsClientsSend) {
    const auto channel = plat::KsChannelPropertyRequest(
        KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_GET, 3, 1);
    ASSERT_EQ(channel.size(), sizeof(KSNODEPROPERTY_AUDIO_CHANNEL));
    KSNODEPROPERTY_AUDIO_CHANNEL record;
    std::memcpy(&record, channel.data(), sizeof(record));
    EXPECT_TRUE(IsEqualGUID(record.NodeProperty.Property.Set, KSPROPSETID_Audio));
    // The caller passes only the GET flag; the builder itself must add the topology flag because
    // the request addresses a node.
    EXPECT_EQ(record.NodeProperty.Property.Flags,
              ULONG(KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_TOPOLOGY));
    EXPECT_EQ(record.NodeProperty.NodeId, 3u);
    EXPECT_EQ(record.Channel, 1);

    struct FormatCase {
        WORD channels;
        DWORD rate;
        WORD bits;
        WORD blockAlign;
        DWORD bytesPerSecond;
        DWORD mask;
    };
    // Block align is channels * bits / 8 and the byte rate is that times the sample rate: 6
    // channels of 24 bits give 18 bytes, and 18 * 96000 = 1728000. Each mask has as many bits set
    // as there are channels.
    const FormatCase cases[] = {
        {2, 48000, 16, 4, 192000, 3},
        {1, 16000, 16, 2, 32000, 4},
        {6, 96000, 24, 18, 1728000, 0x3F},
        {8, 44100, 32, 32, 1411200, 0x63F},
    };
    for (const FormatCase& c : cases) {
        const auto format = plat::KsPcmFormatExtensible(c.channels, c.rate, c.bits);
        // 64 bytes of data format header plus the 40 of WAVEFORMATEXTENSIBLE.
        EXPECT_EQ(format.DataFormat.FormatSize, 104u);
        EXPECT_EQ(format.WaveFormatExt.Format.wFormatTag, WAVE_FORMAT_EXTENSIBLE);
        // Counts only the bytes after the 18-byte WAVEFORMATEX: 40 - 18 = 22.
        EXPECT_EQ(format.WaveFormatExt.Format.cbSize, 22);
        EXPECT_EQ(format.WaveFormatExt.Format.nBlockAlign, c.blockAlign) << c.channels;
        EXPECT_EQ(format.WaveFormatExt.Format.nAvgBytesPerSec, c.bytesPerSecond) << c.channels;
        EXPECT_EQ(format.WaveFormatExt.dwChannelMask, c.mask) << c.channels;
        EXPECT_TRUE(IsEqualGUID(format.WaveFormatExt.SubFormat, KSDATAFORMAT_SUBTYPE_PCM));
    }
    EXPECT_TRUE(IsEqualGUID(KsSubFormatFromTag(0x92), KSDATAFORMAT_SUBTYPE_IEC61937_AC3));

    // The pin-create name carries the connection and the format as binary data.
    const auto format = plat::KsPcmFormat(2, 48000, 16);
    const std::u16string name = plat::KsPinCreateName(4, &format, sizeof(format));
    const std::u16string prefix = KSSTRING_Pin u"\\";
    ASSERT_EQ(name.compare(0, prefix.size(), prefix), 0);
    KSPIN_CONNECT connect;
    std::memcpy(&connect, name.data() + prefix.size(), sizeof(connect));
    EXPECT_EQ(connect.PinId, 4u);
    KSDATAFORMAT_WAVEFORMATEX copy;
    // The format follows the connection directly. The cast to BYTE makes the sizeof step count
    // bytes; on the char16_t pointer it would go twice as far.
    std::memcpy(&copy, reinterpret_cast<const BYTE*>(name.data() + prefix.size()) + sizeof(connect),
                sizeof(copy));
    EXPECT_EQ(copy.WaveFormatEx.nSamplesPerSec, 48000u);
}
