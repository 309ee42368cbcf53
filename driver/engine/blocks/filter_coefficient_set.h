// The records of the filter-coefficient file, read once when the engine is created and read-only
// afterwards. The set owns its records; a set filled by CopyFrom shares another set's records
// and never frees them. The records' meaning belongs to the HRTF convolver.
//
// The file comes from outside the driver, so it is checked as it is read: a record length below
// the header or past the end of the file, a record larger than any of ours, a failed or short
// read, or a failed allocation makes the whole file count as missing. The engine then runs
// without the set.
#pragma once

#include "driver/engine/blocks/coefficient_file_format.h"

class FilterCoefficientSet {
public:
    FilterCoefficientSet() { Init(); }
    ~FilterCoefficientSet() { Free(); }
    FilterCoefficientSet(const FilterCoefficientSet&) = delete;
    FilterCoefficientSet& operator=(const FilterCoefficientSet&) = delete;

    static void* operator new(size_t size) noexcept;
    static void operator delete(void* block) noexcept;

    // Empty, owning nothing.
    void Init();
    // Reads the 13 records of name, looked up in "System" under the system root and then in
    // "System32". 1 when the set holds them (at once when it already held a set), else 0 with
    // the set empty.
    ULONG LoadFromFile(PCSTR name, const char* key = kCoefficientFileKey);
    // Shares this set's records with destination: 1 when there are records to share, else
    // destination is cleared and 0.
    ULONG CopyFrom(FilterCoefficientSet* destination) const;
    // Frees the records this set owns and clears every pointer.
    void Free();

    bool IsLoaded() const { return m_records[0] != nullptr; }
    // Record k, its 11-byte header included; null when the set is empty.
    const UCHAR* GetRecord(ULONG k) const {
        return k < kCoefficientRecordCount ? m_records[k] : nullptr;
    }
    // The record's length from its header; 0 for a missing record.
    ULONG GetRecordLength(ULONG k) const;

private:
    ULONG ReadRecords(class CKernelFile& file, const char* key);

    UCHAR* m_records[kCoefficientRecordCount];
    bool m_shared;
};
