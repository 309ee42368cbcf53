/*
 * Builds a 61-byte USB configuration set in memory and checks the descriptor parsers, the
 * validator, the select-configuration builder and the inline request builders against offsets and
 * sizes worked out by hand. Search results are turned from pointers into byte offsets, with
 * SIZE_MAX for "not found", so every expectation can be read off the byte table. Each test makes
 * its own copy of the set, because several of them damage it. The parsers get their limit from
 * wTotalLength or an explicit size, so the buffer, that field and the offset constants have to
 * change together.
 */
#include "platform/usb/usbd.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/kernel/pool.h"
#include "platform/usb/audio_descriptors.h"

namespace {

using Bytes = std::vector<UCHAR>;

// A small configuration: AudioControl interface 0 with an interrupt endpoint, AudioStreaming
// interface 1 with alternate settings 0 and 1 (one isochronous endpoint), and interface 3 (HID)
// so that the interface numbers have a gap.
Bytes SmallConfiguration() {
    // Each row is one descriptor: its length, its type, then the fields in wire order, with 16-bit
    // values low byte first. The isochronous packet size 0xC4, 0 is therefore 196.
    Bytes b = {
        9, 2, 0,    0, 3,    1, 0,  0x80, 50,  // configuration, wTotalLength patched below
        9, 4, 0,    0, 1,    1, 1,  0,    0,   // interface 0 alt 0, AudioControl
        7, 5, 0x81, 3, 2,    0, 32,            // interrupt IN, 2 bytes
        9, 4, 1,    0, 0,    1, 2,  0,    0,   // interface 1 alt 0, AudioStreaming
        9, 4, 1,    1, 1,    1, 2,  0,    0,   // interface 1 alt 1
        9, 5, 0x01, 9, 0xC4, 0, 1,  0,    0,   // isochronous OUT, 196 bytes
        9, 4, 3,    0, 0,    3, 0,  0,    0,   // interface 3 alt 0, HID
    };
    // The total is 9 + 9 + 7 + 9 + 9 + 9 + 9 = 61, so the low byte becomes 61 and the high byte 0.
    // Patching it here keeps the field right when a row is added.
    b[2] = UCHAR(b.size());
    b[3] = UCHAR(b.size() >> 8);
    return b;
}

// Running sums of the row lengths in SmallConfiguration: 9, 9 + 9 = 18, 18 + 7 = 25, and so on.
// Inserting or resizing a row shifts every constant after it.
constexpr size_t kAcOffset = 9;
constexpr size_t kInterruptEndpointOffset = 18;
constexpr size_t kAsAlt0Offset = 25;
constexpr size_t kAsAlt1Offset = 34;
constexpr size_t kIsoEndpointOffset = 43;
constexpr size_t kHidOffset = 52;

// The result points into the vector, so it must be fetched again after an erase, resize or
// push_back that may move the storage.
PUSB_CONFIGURATION_DESCRIPTOR AsConfig(Bytes& b) {
    return reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(b.data());
}

// p must be null or point into b, since the subtraction has no meaning across two buffers.
// SIZE_MAX cannot collide with a real offset.
size_t OffsetOf(const Bytes& b, const void* p) {
    return p == nullptr ? SIZE_MAX : size_t(static_cast<const UCHAR*>(p) - b.data());
}

// Offset of the first interface matching the arguments, SIZE_MAX when none is found.
size_t Find(Bytes& b, LONG number, LONG alt, LONG cls, LONG sub, LONG proto, size_t start = 0) {
    // A criterion of -1 matches anything. The call takes no buffer size, so the walk is bounded by
    // wTotalLength in the configuration descriptor; start is an offset at which a descriptor
    // begins.
    return OffsetOf(b, USBD_ParseConfigurationDescriptorEx(AsConfig(b), b.data() + start, number,
                                                           alt, cls, sub, proto));
}

TEST(UsbDescriptors, StructuresMatchTheWireLayout) {
    const UCHAR device[18] = {18,   1,    0x10, 0x01, 0,    0, 0, 64, 0x34,
                              0x12, 0x78, 0x56, 0x00, 0x01, 1, 2, 3,  1};
    USB_DEVICE_DESCRIPTOR d;
    // Copying the raw bytes over the structure works only if it has no padding and the host is
    // little-endian: 0x10, 0x01 then reads as 0x0110.
    std::memcpy(&d, device, sizeof(d));
    EXPECT_EQ(d.bcdUSB, 0x0110);
    EXPECT_EQ(d.idVendor, 0x1234);
    EXPECT_EQ(d.idProduct, 0x5678);
    EXPECT_EQ(d.iManufacturer, 1);
    EXPECT_EQ(d.iProduct, 2);
    EXPECT_EQ(d.bNumConfigurations, 1);

    Bytes b = SmallConfiguration();
    EXPECT_EQ(size_t(AsConfig(b)->wTotalLength), b.size());
    auto* ep = reinterpret_cast<PUSB_AUDIO_ENDPOINT_DESCRIPTOR>(b.data() + kIsoEndpointOffset);
    EXPECT_EQ(USHORT(ep->wMaxPacketSize), 196);
    EXPECT_EQ(ep->bInterval, 1);

    // Byte 5 is the size of one control mask and the masks start at byte 6, followed by one string
    // index byte. The count is (10 - 7) / 1 = 3: entry 0 is the master channel, entries 1 and 2
    // are the left and right channels.
    const UCHAR fu[] = {10, 0x24, 6, 5, 4, 1, 0x01, 0x02, 0x02, 0};
    auto* feature = reinterpret_cast<const USB_AUDIO_FEATURE_UNIT_DESCRIPTOR*>(fu);
    EXPECT_EQ(UsbAudioFeatureUnitEntryCount(feature), 3u);
    EXPECT_EQ(UsbAudioFeatureUnitControls(feature, 0),
              USB_AUDIO_FU_CONTROL_BIT(USB_AUDIO_MUTE_CONTROL));
    EXPECT_EQ(UsbAudioFeatureUnitControls(feature, 2),
              USB_AUDIO_FU_CONTROL_BIT(USB_AUDIO_VOLUME_CONTROL));

    // With two-byte masks the count is (13 - 7) / 2 = 3. Entry 1 starts at byte 6 + 2 = 8, where
    // 0x03, 0x02 reads as 0x0203.
    const UCHAR wide[] = {13, 0x24, 6, 5, 4, 2, 0x01, 0x00, 0x03, 0x02, 0x03, 0x02, 0};
    auto* wideUnit = reinterpret_cast<const USB_AUDIO_FEATURE_UNIT_DESCRIPTOR*>(wide);
    EXPECT_EQ(UsbAudioFeatureUnitEntryCount(wideUnit), 3u);
    EXPECT_EQ(UsbAudioFeatureUnitControls(wideUnit, 1), 0x0203u);  // loudness + mute, volume

    // A mask size of 0 would be a division by zero in the count, and a length of 7 leaves no room
    // for a single two-byte mask. Both must give zero entries.
    const UCHAR noSize[] = {8, 0x24, 6, 5, 4, 0, 0x01, 0};
    const UCHAR tooShort[] = {7, 0x24, 6, 5, 4, 2, 0x01};
    EXPECT_EQ(UsbAudioFeatureUnitEntryCount(
                  reinterpret_cast<const USB_AUDIO_FEATURE_UNIT_DESCRIPTOR*>(noSize)),
              0u);
    EXPECT_EQ(UsbAudioFeatureUnitEntryCount(
                  reinterpret_cast<const USB_AUDIO_FEATURE_UNIT_DESCRIPTOR*>(tooShort)),
              0u);

    // Audio class sample rates are three bytes, low byte first. 44100 is 0xAC44, hence 0x44, 0xAC,
    // 0x00, and reading them back must return the same rate.
    UCHAR rate[3];
    UsbAudioWriteSampleRate(rate, 44100);
    EXPECT_EQ(rate[0], 0x44);
    EXPECT_EQ(rate[1], 0xAC);
    EXPECT_EQ(rate[2], 0x00);
    EXPECT_EQ(UsbAudioReadSampleRate(rate), 44100u);
}

TEST(UsbdParse, FindsInterfacesByEveryCriterion) {
    Bytes b = SmallConfiguration();
    EXPECT_EQ(Find(b, -1, -1, 1, 1, -1), kAcOffset);
    EXPECT_EQ(Find(b, -1, -1, 1, 2, -1), kAsAlt0Offset);
    EXPECT_EQ(Find(b, 1, 1, -1, -1, -1), kAsAlt1Offset);
    EXPECT_EQ(Find(b, 3, 0, -1, -1, -1), kHidOffset);
    EXPECT_EQ(Find(b, 2, 0, -1, -1, -1), SIZE_MAX);    // the gap in the numbering
    EXPECT_EQ(Find(b, -1, -1, 1, 1, 0x20), SIZE_MAX);  // no class 2.0 control interface
    EXPECT_EQ(Find(b, -1, -1, 3, -1, -1), kHidOffset);
    // A search continues from the given position: the next AudioStreaming setting.
    EXPECT_EQ(Find(b, -1, -1, 1, 2, -1, kAsAlt0Offset + 9), kAsAlt1Offset);
    // Offset 34 + 9 = 43 is the isochronous endpoint. Only that and the HID interface remain, so
    // the search ends without a match.
    EXPECT_EQ(Find(b, -1, -1, 1, 2, -1, kAsAlt1Offset + 9), SIZE_MAX);

    // Interface numbers 0, 1 and 3 with alternate setting 0: the adapter's search finds all three.
    int found = 0;
    // The loop probes 0, 1, 2 and 3. Number 2 is missing and must not end the search, so the loop
    // runs on the count of hits and not on the first miss.
    for (LONG n = 0; n < 256 && found < 3; ++n)
        if (Find(b, n, 0, -1, -1, -1) != SIZE_MAX)
            ++found;
    EXPECT_EQ(found, 3);

    // Starting at alternate setting 1 must give that setting's own endpoint, while a start at
    // offset 0 below gives the interrupt endpoint that comes first in the buffer.
    EXPECT_EQ(OffsetOf(b, USBD_ParseDescriptors(b.data(), ULONG(b.size()), b.data() + kAsAlt1Offset,
                                                USB_ENDPOINT_DESCRIPTOR_TYPE)),
              kIsoEndpointOffset);
    EXPECT_EQ(OffsetOf(b, USBD_ParseDescriptors(b.data(), ULONG(b.size()), b.data(),
                                                USB_ENDPOINT_DESCRIPTOR_TYPE)),
              kInterruptEndpointOffset);
    EXPECT_EQ(USBD_ParseDescriptors(b.data(), ULONG(b.size()), b.data(), USB_AUDIO_CS_INTERFACE),
              nullptr);
    // A start outside the buffer finds nothing.
    EXPECT_EQ(USBD_ParseDescriptors(b.data(), ULONG(b.size()), b.data() + b.size(),
                                    USB_INTERFACE_DESCRIPTOR_TYPE),
              nullptr);
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(AsConfig(b), b.data() + b.size() + 4, -1, -1, -1,
                                                  -1, -1),
              nullptr);
    EXPECT_TRUE(plat::IsConfigurationDescriptorValid(b.data(), ULONG(b.size())));
}

// How a broken set changes the buffer; the walk must stop at the fault without reading past the
// buffer (AddressSanitizer watches the exact-size vector).
struct BrokenSet {
    const char* name;
    // A lambda without captures converts to this plain function pointer. It may also change the
    // size of the vector, so pointers into it must be taken after the call.
    void (*breakIt)(Bytes&);
    // Offsets are those in the changed buffer. A descriptor ahead of the fault is still found at
    // its usual place, one behind it is not.
    size_t firstAs;  // where the first AudioStreaming interface is found (SIZE_MAX: not found)
    size_t hid;      // where interface 3 is found
};

// Sets the length field alone and leaves the buffer size as it is, so a case can make the two
// disagree.
void SetTotal(Bytes& b, size_t total) {
    b[2] = UCHAR(total);
    b[3] = UCHAR(total >> 8);
}

const BrokenSet kBrokenSets[] = {
    {"zero length before the streaming interface",
     [](Bytes& b) { b[kInterruptEndpointOffset] = 0; }, SIZE_MAX, SIZE_MAX},
    {"length 1", [](Bytes& b) { b[kInterruptEndpointOffset] = 1; }, SIZE_MAX, SIZE_MAX},
    {"endpoint shorter than its fixed part",
     [](Bytes& b) {
         // Removes the last three bytes of the seven-byte endpoint and sets its length to 4. The
         // lengths still add up, 58 in all, so the set can be refused only by comparing the length
         // with the minimum for an endpoint.
         b.erase(b.begin() + kInterruptEndpointOffset + 4,
                 b.begin() + kInterruptEndpointOffset + 7);
         b[kInterruptEndpointOffset] = 4;
         SetTotal(b, b.size());
     },
     SIZE_MAX, SIZE_MAX},
    {"interface shorter than its fixed part", [](Bytes& b) { b[kAsAlt0Offset] = 5; }, SIZE_MAX,
     SIZE_MAX},
    {"zero length after the streaming interfaces", [](Bytes& b) { b[kHidOffset] = 0; },
     kAsAlt0Offset, SIZE_MAX},
    {"last descriptor runs past the end", [](Bytes& b) { b[kHidOffset] = 12; }, kAsAlt0Offset,
     SIZE_MAX},
    {"wTotalLength too small: the last interface is cut",
     [](Bytes& b) { SetTotal(b, b.size() - 4); }, kAsAlt0Offset, SIZE_MAX},
    {"wTotalLength too large: zero padding follows",
     [](Bytes& b) {
         // The buffer grows to 77 bytes before the total is raised, so the walk stays inside real
         // memory. Both interfaces lie before the padding and are found; the zero length at offset
         // 61 still makes the set invalid.
         b.resize(b.size() + 16, 0);
         SetTotal(b, b.size());
     },
     kAsAlt0Offset, kHidOffset},
    {"wTotalLength below a configuration descriptor", [](Bytes& b) { SetTotal(b, 8); }, SIZE_MAX,
     SIZE_MAX},
    {"configuration descriptor with a short bLength", [](Bytes& b) { b[0] = 4; }, SIZE_MAX,
     SIZE_MAX},
};

TEST(UsbdParse, BrokenSetsStopTheWalkAndAreRefused) {
    for (const BrokenSet& c : kBrokenSets) {
        Bytes b = SmallConfiguration();
        c.breakIt(b);
        // Validation is stricter than searching: it refuses every set in the table, even those in
        // which a search still finds one or both interfaces.
        EXPECT_FALSE(plat::IsConfigurationDescriptorValid(b.data(), ULONG(b.size()))) << c.name;
        EXPECT_EQ(Find(b, -1, -1, 1, 2, -1), c.firstAs) << c.name;
        EXPECT_EQ(Find(b, 3, 0, -1, -1, -1), c.hid) << c.name;
    }
}

TEST(UsbdParse, ValidationNeedsTheWholeConfiguration) {
    Bytes b = SmallConfiguration();
    // 60 bytes are passed while wTotalLength says 61, as after a partial read of the descriptor.
    // The next call passes 8 bytes, less than the 9 of a configuration descriptor.
    EXPECT_FALSE(
        plat::IsConfigurationDescriptorValid(b.data(), ULONG(b.size() - 1)));  // short read
    EXPECT_FALSE(plat::IsConfigurationDescriptorValid(b.data(), 8));
    EXPECT_FALSE(plat::IsConfigurationDescriptorValid(nullptr, 100));
    b[1] = USB_DEVICE_DESCRIPTOR_TYPE;
    EXPECT_FALSE(plat::IsConfigurationDescriptorValid(b.data(), ULONG(b.size())));
    // Extra bytes after wTotalLength are not part of the configuration.
    Bytes longer = SmallConfiguration();
    // The buffer is now 62 bytes against a total of 61, and the extra zero must not be taken for a
    // descriptor of length 0.
    longer.push_back(0);
    EXPECT_TRUE(plat::IsConfigurationDescriptorValid(longer.data(), ULONG(longer.size())));
}

TEST(UsbdCreateConfigurationRequest, OneRecordPerInterfaceWithItsPipes) {
    Bytes b = SmallConfiguration();
    plat::PoolSnapshot before = plat::TakePoolSnapshot();
    // The entry with a null descriptor ends the list. The builder writes the address of each
    // interface's record into the second member, which the loop below reads.
    USBD_INTERFACE_LIST_ENTRY list[] = {
        {reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(b.data() + kAcOffset), nullptr},
        {reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(b.data() + kAsAlt1Offset), nullptr},
        {reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(b.data() + kHidOffset), nullptr},
        {nullptr, nullptr},
    };
    PURB urb = USBD_CreateConfigurationRequestEx(AsConfig(b), list);
    ASSERT_NE(urb, nullptr);
    // 40 bytes of request head, then 24 + 24 n per interface with n pipes: 1, 1, 0.
    EXPECT_EQ(urb->UrbHeader.Length, 40 + 48 + 48 + 24);
    // The macro must agree with the sum above: 88 + 2 * 48 + (2 - 3) * 24 = 160.
    EXPECT_EQ(urb->UrbHeader.Length, GET_SELECT_CONFIGURATION_REQUEST_SIZE(3, 2));
    EXPECT_EQ(urb->UrbHeader.Function, URB_FUNCTION_SELECT_CONFIGURATION);
    EXPECT_EQ(urb->UrbSelectConfiguration.ConfigurationDescriptor, AsConfig(b));
    EXPECT_EQ(urb->UrbSelectConfiguration.ConfigurationHandle, nullptr);

    const auto* base = reinterpret_cast<const UCHAR*>(urb);
    // Each record starts where the one before it ends: 40 + 48 = 88 and 88 + 48 = 136. The last
    // has no pipes and takes 24 bytes, so the request ends at 160.
    const struct {
        size_t offset;
        USHORT length;
        UCHAR number;
        UCHAR alt;
        ULONG pipes;
    } kExpected[] = {{40, 48, 0, 0, 1}, {88, 48, 1, 1, 1}, {136, 24, 3, 0, 0}};
    for (size_t i = 0; i < 3; ++i) {
        PUSBD_INTERFACE_INFORMATION info = list[i].Interface;
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(size_t(reinterpret_cast<const UCHAR*>(info) - base), kExpected[i].offset);
        EXPECT_EQ(info->Length, kExpected[i].length);
        EXPECT_EQ(info->InterfaceNumber, kExpected[i].number);
        EXPECT_EQ(info->AlternateSetting, kExpected[i].alt);
        EXPECT_EQ(info->NumberOfPipes, kExpected[i].pipes);
        for (ULONG p = 0; p < info->NumberOfPipes; ++p) {
            EXPECT_EQ(info->Pipes[p].MaximumTransferSize,
                      ULONG(USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE));
            EXPECT_EQ(info->Pipes[p].PipeHandle, nullptr);
        }
    }
    // The interface records lie inside the request block, so this one call releases them too and
    // the pointers in list must not be used afterwards.
    ExFreePool(urb);
    EXPECT_EQ(plat::PoolLeakReport(before), "");
}

TEST(UsbdCreateConfigurationRequest, RefusesBadListsAndReportsAllocationFailure) {
    Bytes b = SmallConfiguration();
    USBD_INTERFACE_LIST_ENTRY empty[] = {{nullptr, nullptr}};
    EXPECT_EQ(USBD_CreateConfigurationRequestEx(AsConfig(b), empty), nullptr);
    EXPECT_EQ(USBD_CreateConfigurationRequestEx(AsConfig(b), nullptr), nullptr);

    // An interface descriptor that is not inside the configuration.
    Bytes other = SmallConfiguration();
    // The bytes are the same as in b but live in another vector, so the refusal has to rest on the
    // address and not on the contents.
    USBD_INTERFACE_LIST_ENTRY foreign[] = {
        {reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(other.data() + kAcOffset), nullptr},
        {nullptr, nullptr}};
    EXPECT_EQ(USBD_CreateConfigurationRequestEx(AsConfig(b), foreign), nullptr);

    USBD_INTERFACE_LIST_ENTRY list[] = {
        {reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(b.data() + kAcOffset), nullptr},
        {nullptr, nullptr}};
    plat::ScopedPoolFailures failures;
    plat::FailNthPoolAllocation(USBD_POOL_TAG, 1);
    EXPECT_EQ(USBD_CreateConfigurationRequestEx(AsConfig(b), list), nullptr);
    // The member began as null and must stay so, or the caller would hold a record pointer into a
    // request that was not created.
    EXPECT_EQ(list[0].Interface, nullptr);
}

TEST(UsbRequestBuilders, SizesAndFieldsOfTheRequestsDriversBuild) {
    EXPECT_EQ(GET_SELECT_INTERFACE_REQUEST_SIZE(0), 56);
    EXPECT_EQ(GET_SELECT_INTERFACE_REQUEST_SIZE(1), 80);
    EXPECT_EQ(GET_SELECT_INTERFACE_REQUEST_SIZE(3), 128);
    EXPECT_EQ(GET_USBD_INTERFACE_SIZE(0), 24);
    EXPECT_EQ(GET_ISO_URB_SIZE(1), 152u);
    EXPECT_EQ(GET_ISO_URB_SIZE(10), 260u);

    // Two pipes need 56 + 2 * 24 = 104 bytes, less than the 152 of the whole URB union, so the
    // builder may touch nothing beyond its own request type.
    std::vector<UCHAR> storage(GET_SELECT_INTERFACE_REQUEST_SIZE(2), 0);
    auto* urb = reinterpret_cast<PURB>(storage.data());
    int handle = 0;
    UsbBuildSelectInterfaceRequest(urb, USHORT(storage.size()), &handle, 1, 2);
    EXPECT_EQ(urb->UrbHeader.Function, URB_FUNCTION_SELECT_INTERFACE);
    // The interface record begins after the 24-byte header and the 8-byte handle: 104 - 32 = 72,
    // which is 24 + 2 * 24.
    EXPECT_EQ(urb->UrbSelectInterface.Interface.Length, storage.size() - 32);
    EXPECT_EQ(urb->UrbSelectInterface.Interface.InterfaceNumber, 1);
    EXPECT_EQ(urb->UrbSelectInterface.Interface.AlternateSetting, 2);
    EXPECT_EQ(urb->UrbSelectInterface.ConfigurationHandle, &handle);

    URB request{};
    UCHAR buffer[2];
    // For an audio class request the value holds the control selector above the channel number,
    // and the index holds the unit above the interface: 0x0201 is volume on channel 1, 0x0500 is
    // unit 5 of interface 0.
    UsbBuildVendorRequest(&request, URB_FUNCTION_CLASS_INTERFACE,
                          sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                          USBD_TRANSFER_DIRECTION_IN, 0, USB_AUDIO_GET_CUR, 0x0201, 0x0500, buffer,
                          nullptr, sizeof(buffer), nullptr);
    EXPECT_EQ(request.UrbHeader.Length, 136);
    EXPECT_EQ(request.UrbControlVendorClassRequest.Request, 0x81);
    EXPECT_EQ(request.UrbControlVendorClassRequest.Value, 0x0201);
    EXPECT_EQ(request.UrbControlVendorClassRequest.Index, 0x0500);
    EXPECT_EQ(request.UrbControlVendorClassRequest.TransferBufferLength, 2u);

    // The same block is used again without clearing, so the checks below also show that the
    // builder replaces the function and descriptor fields left by the previous request.
    UsbBuildGetDescriptorRequest(&request, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST),
                                 USB_STRING_DESCRIPTOR_TYPE, 0x50, USB_LANGUAGE_ENGLISH_US, buffer,
                                 nullptr, sizeof(buffer), nullptr);
    EXPECT_EQ(request.UrbHeader.Function, URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE);
    EXPECT_EQ(request.UrbControlDescriptorRequest.DescriptorType, USB_STRING_DESCRIPTOR_TYPE);
    EXPECT_EQ(request.UrbControlDescriptorRequest.Index, 0x50);
    EXPECT_EQ(request.UrbControlDescriptorRequest.LanguageId, 0x0409);
}

}  // namespace
