/*
 * Tests how a filter coefficient file is loaded, and the kernel file reader beside it. The tests
 * write files into a scratch machine root, load them by name and compare the records with the
 * bytes that went in. MakeCoefficientFile plays the writer, so a match shows that the reader
 * undoes the scrambling across record borders. The fixture compares the pool after each test,
 * which makes the failure cases leak checks too.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/engine/blocks/filter_coefficient_set.h"
#include "driver/engine/blocks/kernel_file.h"
#include "driver/engine/core/dsp_alloc.h"
#include "driver/engine/testing/coefficient_file_maker.h"
#include "platform/kernel/pool.h"
#include "platform/testing/scratch_root.h"

namespace {

// Thirteen records of different sizes: an empty body, bodies that are not multiples of the
// key's length, and one long enough to take the scrambling counters over many passes.
std::vector<std::string> SampleRecords() {
    std::vector<std::string> records;
    for (size_t k = 0; k < kCoefficientRecordCount; ++k) {
        // Record 1 gets 37 bytes and record 12 gets 444; record 5 gets 185 + 3000 = 3185.
        std::string body(k == 0 ? 0 : (k * 37 + (k == 5 ? 3000 : 0)), '\0');
        // The pattern depends on both position and record, so a shifted body or one from another
        // record doesn't match.
        for (size_t i = 0; i < body.size(); ++i)
            body[i] = static_cast<char>((i * 7 + k * 13) & 0xFF);
        records.push_back(etest::CoefficientRecordInput(static_cast<unsigned char>(2),
                                                        std::string(6, char(k)), body));
    }
    return records;
}

// The inputs lack the four-byte length field, so each record takes 4 bytes more in the file than
// its input has.
std::vector<size_t> LengthsOf(const std::vector<std::string>& records) {
    std::vector<size_t> lengths;
    for (const std::string& r : records)
        lengths.push_back(r.size() + 4);
    return lengths;
}

class FilterCoefficientFile : public ::testing::Test {
protected:
    void SetUp() override { m_before = plat::TakePoolSnapshot(); }
    void TearDown() override {
        // Must come before the comparison, or the records still held would count as leaks.
        set.Free();
        EXPECT_EQ(plat::PoolLeakReport(m_before), "");
    }

    void Place(const std::string& relative, const std::string& bytes) {
        root.WriteBytes("C/Windows/" + relative, bytes);
    }

    // The record as the reader must hand it over: the header with its length, then the body.
    static std::string Expected(const std::string& input) {
        // The length covers the whole record, itself included, and follows the first byte with its
        // low byte first: an input of 300 bytes gives 304, or 0x130, stored as 30 01 00 00.
        const size_t length = input.size() + 4;
        std::string frame(1, input[0]);
        for (int b = 0; b < 4; ++b)
            frame.push_back(static_cast<char>((length >> (8 * b)) & 0xFF));
        return frame + input.substr(1);
    }

    void ExpectHolds(const FilterCoefficientSet& s, const std::vector<std::string>& records) {
        ASSERT_TRUE(s.IsLoaded());
        for (size_t k = 0; k < records.size(); ++k) {
            const std::string expected = Expected(records[k]);
            // Asserted before the comparison, which reads expected.size() bytes from the record's
            // pointer.
            ASSERT_EQ(s.GetRecordLength(static_cast<ULONG>(k)), expected.size()) << k;
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.GetRecord(static_cast<ULONG>(k))),
                                  expected.size()),
                      expected)
                << "record " << k;
        }
    }

    ptest::ScratchMachineRoot root{"coefficient-test"};
    FilterCoefficientSet set;

private:
    plat::PoolSnapshot m_before;
};

TEST_F(FilterCoefficientFile, RecordsComeBackAsWrittenWithCountersRunningAcrossRecords) {
    const auto records = SampleRecords();
    Place("System/QziFltr.dll", etest::MakeCoefficientFile(records));
    ASSERT_EQ(set.LoadFromFile(kCoefficientFileName), 1u);
    ExpectHolds(set, records);

    // The scrambler's pass counter after the whole file is the bytes read over the key length.
    size_t total = 0;
    for (size_t length : LengthsOf(records))
        total += length;
    CoefficientScrambler scrambler;
    std::string copy(total, '\0');
    scrambler.Apply(reinterpret_cast<UCHAR*>(copy.data()), static_cast<ULONG>(total));
    // The integer division drops a last, incomplete run through the key, which does not count as a
    // pass.
    EXPECT_EQ(scrambler.GetPass(), total / kCoefficientKeyLength);
}

TEST_F(FilterCoefficientFile, IsLookedUpInSystemThenInSystem32IgnoringCase) {
    auto first = SampleRecords();
    auto second = SampleRecords();
    // One changed byte tells the two files apart, so the comparison shows which of them was read.
    second[3][7] ^= 0x5A;
    Place("SYSTEM32/qzifltr.DLL", etest::MakeCoefficientFile(second));
    ASSERT_EQ(set.LoadFromFile(kCoefficientFileName), 1u);
    ExpectHolds(set, second);

    // Both folders now hold a file and the one in System must win. This needs a fresh set, since a
    // loaded one would not read again.
    FilterCoefficientSet preferred;
    Place("system/QZIFLTR.dll", etest::MakeCoefficientFile(first));
    ASSERT_EQ(preferred.LoadFromFile(kCoefficientFileName), 1u);
    ExpectHolds(preferred, first);
}

TEST_F(FilterCoefficientFile, ALoadedSetReadsNothingAgainAndSharesItsRecords) {
    const auto records = SampleRecords();
    Place("System/QziFltr.dll", etest::MakeCoefficientFile(records));
    ASSERT_EQ(set.LoadFromFile(kCoefficientFileName), 1u);
    // The file is now useless, so the next load can succeed only from what the set already holds.
    Place("System/QziFltr.dll", "gone");
    EXPECT_EQ(set.LoadFromFile(kCoefficientFileName), 1u);
    ExpectHolds(set, records);

    FilterCoefficientSet shared;
    // The argument is the destination: the records of set go to shared. The pointers must be equal
    // and not just the bytes, so set has to outlive the use of shared.
    ASSERT_EQ(set.CopyFrom(&shared), 1u);
    for (ULONG k = 0; k < kCoefficientRecordCount; ++k)
        EXPECT_EQ(shared.GetRecord(k), set.GetRecord(k));
    // A sharing set forgets the records without freeing them (the sanitizer sees a double free).
    shared.Free();
    ExpectHolds(set, records);

    FilterCoefficientSet empty;
    // Fills shared again, so that the failed copy from an empty set can be seen to clear its
    // destination.
    ASSERT_EQ(set.CopyFrom(&shared), 1u);
    EXPECT_EQ(empty.CopyFrom(&shared), 0u);
    EXPECT_FALSE(shared.IsLoaded());
}

TEST_F(FilterCoefficientFile, ADamagedFileCountsAsMissing) {
    const auto records = SampleRecords();
    const auto lengths = LengthsOf(records);
    const std::string good = etest::MakeCoefficientFile(records);
    struct Case {
        const char* what;
        std::string bytes;
    };
    // Starts from the intact file each time, so a case built with it has one wrong length and no
    // other damage.
    auto withLength = [&](size_t k, unsigned long length) {
        std::string file = good;
        etest::PatchRecordLength(file, lengths, k, length);
        return file;
    };
    // The header takes 11 bytes (one, four of length, six more), so 10 is just too short.
    // 0xFFFFFFF0 catches a bounds check whose 32-bit sum of offset and length would wrap.
    const Case cases[] = {
        {"shorter than its leading bytes", good.substr(0, kCoefficientDataOffset - 1)},
        {"cut inside a header", good.substr(0, kCoefficientDataOffset + 5)},
        {"cut inside the last body", good.substr(0, good.size() - 1)},
        {"a length below the header", withLength(4, 10)},
        {"a length of zero", withLength(0, 0)},
        {"a length past the end", withLength(12, lengths[12] + 1)},
        {"a length far past the end", withLength(2, 0xFFFFFFF0ul)},
        {"a length above any record of ours", withLength(12, kCoefficientMaxRecordBytes + 1)},
    };
    // One set goes through all cases, so each failed load has to leave it empty and ready for the
    // next. Damage near the end also shows that records read before it are given up.
    for (const Case& c : cases) {
        Place("System/QziFltr.dll", c.bytes);
        EXPECT_EQ(set.LoadFromFile(kCoefficientFileName), 0u) << c.what;
        EXPECT_FALSE(set.IsLoaded()) << c.what;
        for (ULONG k = 0; k < kCoefficientRecordCount; ++k)
            EXPECT_EQ(set.GetRecord(k), nullptr) << c.what;
    }
    // Nowhere at all.
    FilterCoefficientSet missing;
    EXPECT_EQ(missing.LoadFromFile("NotThere.dll"), 0u);
    // A name that tries to leave the system folder is refused by the file layer.
    EXPECT_EQ(missing.LoadFromFile("..\\..\\QziFltr.dll"), 0u);
}

TEST_F(FilterCoefficientFile, AFailedRecordAllocationFreesWhatWasRead) {
    Place("System/QziFltr.dll", etest::MakeCoefficientFile(SampleRecords()));
    // With the name as block 1, these fail on the first, fourth and thirteenth record, when 0, 3
    // and 12 records are already held.
    for (ULONG nth : {2u, 5u, 14u}) {
        plat::ScopedPoolFailures failures;
        // The first engine block is the file's name, then one per record.
        plat::FailNthPoolAllocation(kDspPoolTag, nth);
        EXPECT_EQ(set.LoadFromFile(kCoefficientFileName), 0u) << nth;
        EXPECT_FALSE(set.IsLoaded()) << nth;
    }
    // The failure scope has ended, and the same set must load normally after three failed tries.
    EXPECT_EQ(set.LoadFromFile(kCoefficientFileName), 1u);
}

TEST_F(FilterCoefficientFile, KernelFileSeeksFromEachOriginAndReadsShortAtTheEnd) {
    Place("System/data.bin", "0123456789");
    CKernelFile file;
    ASSERT_EQ(file.Open("System\\data.bin", 1, 1), 1u);
    // Seek returns the new absolute position: 3 before the end of 10 bytes is 7.
    EXPECT_EQ(file.Seek(-3, CKernelFile::kEnd), 7u);
    char bytes[8] = {};
    ULONG read = 0;
    // Asks for 8 bytes where 3 are left. A short read still returns 1, so callers have to look at
    // the count.
    EXPECT_EQ(file.Read(bytes, sizeof(bytes), &read), 1u);
    EXPECT_EQ(read, 3u);
    EXPECT_EQ(std::string(bytes, read), "789");
    EXPECT_EQ(file.Seek(2, CKernelFile::kBegin), 2u);
    // Counts from where the last seek ended: 2 + 3 = 5.
    EXPECT_EQ(file.Seek(3, CKernelFile::kCurrent), 5u);
    EXPECT_EQ(file.Read(bytes, 2, &read), 1u);
    EXPECT_EQ(std::string(bytes, read), "56");
    EXPECT_EQ(file.Close(), 1u);
    // Closing a file that is already closed also reports success.
    EXPECT_EQ(file.Close(), 1u);
    EXPECT_EQ(file.Open("System\\none.bin", 1, 1), 0u);
}

}  // namespace
