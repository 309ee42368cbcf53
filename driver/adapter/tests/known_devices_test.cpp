/*
 * Checks the chip and device tables two ways: fixed vendor strings and ids with known answers, and
 * a walk over the rows that looks each one up by its own key.
 */
#include "driver/adapter/functions/known_devices.h"

#include <gtest/gtest.h>

#include <string>

#include "driver/adapter/functions/device_strings.h"

namespace {

const ChipRow* Find(const std::u16string& vendor) {
    // The length counts UTF-16 characters, not bytes.
    return FindChip(vendor.data(), ULONG(vendor.size()));
}

TEST(KnownDevicesTest, ChipsAreFoundByTheirVendorStrings) {
    // Some chips match on a leading part, so "QZE4 rev 2" still finds kChipE, while "QZF601" must
    // match whole: one character more or less finds no row.
    const struct {
        std::u16string vendor;
        const char16_t* chip;  // null: no row
    } cases[] = {
        {u"QZE4", chip::kChipE},
        {u"QZE4 rev 2", chip::kChipE},
        {u"QZE", nullptr},
        {u"QZF601", chip::kChipF},
        {u"QZF6012", nullptr},
        {u"QZF60", nullptr},
        {u"QZG601", chip::kChipG},
        {u"QZDx", chip::kVariantD},
        {u"QZC4", chip::kVariantC},
        {u"QZB4abc", chip::kVariantB},
        {u"", nullptr},
        {u"ACME", nullptr},
    };
    for (const auto& c : cases) {
        const ChipRow* row = Find(c.vendor);
        ASSERT_EQ(row != nullptr, c.chip != nullptr)
            << std::string(c.vendor.begin(), c.vendor.end());
        if (row) {
            EXPECT_EQ(row->vendorString, c.chip);
        }
    }
}

// A row added later must not be hidden by an earlier one, nor hide one.
TEST(KnownDevicesTest, EveryChipRowIsTheRowItsOwnStringFinds) {
    for (const ChipRow& row : KnownChips()) {
        const std::u16string own(row.vendorString);
        // Comparing addresses rather than contents catches a row shadowed by an earlier one.
        EXPECT_EQ(Find(own), &row) << row.name;
    }
}

TEST(KnownDevicesTest, EveryDeviceHasOneRow) {
    for (const DeviceRow& row : KnownDevices()) {
        // Two rows with the same id pair would fail here, since a lookup returns just one of them.
        EXPECT_EQ(FindDevice(row.vendorId, row.productId), &row) << row.name;
        // A row that changes a chip's record names a chip the driver knows.
        if (row.chip) {
            EXPECT_NE(Find(row.chip), nullptr) << row.name;
        }
    }
    // An id pair without a row gives null, even under a known vendor.
    EXPECT_EQ(FindDevice(kMakerVendorId, 0x0240), nullptr);
    EXPECT_TRUE(HasQuirk(kMakerVendorId, 0x0242, kQuirkWholeRecord));
    EXPECT_FALSE(HasQuirk(kMakerVendorId, 0x0242, kQuirkNamedMaker));
}

}  // namespace
