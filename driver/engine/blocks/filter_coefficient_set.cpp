/*
 * Loads the scrambled coefficient records into pool memory and hands them out, to one owner or to
 * several sets that share the same blocks. LoadFromFile finds and opens the file, ReadRecords
 * walks it front to back with a single scrambler, and a failure at any record frees those already
 * read. A set is therefore either complete or empty, which is why looking at record 0 is enough to
 * tell whether it is loaded.
 */
#include "driver/engine/blocks/filter_coefficient_set.h"

#include <cstdio>
#include <cstring>

#include "driver/engine/blocks/kernel_file.h"
#include "driver/engine/core/dsp_alloc.h"

// Being noexcept, a null result makes the new expression yield null without running the
// constructor, so callers test the pointer.
void* FilterCoefficientSet::operator new(size_t size) noexcept {
    return DspAlloc(size);
}

void FilterCoefficientSet::operator delete(void* block) noexcept {
    DspFree(block);
}

void FilterCoefficientSet::Init() {
    for (UCHAR*& record : m_records)
        record = nullptr;
    m_shared = false;
}

ULONG FilterCoefficientSet::GetRecordLength(ULONG k) const {
    const UCHAR* record = GetRecord(k);
    return record != nullptr ? ReadLittleEndian32(record + kCoefficientLengthOffset) : 0;
}

ULONG FilterCoefficientSet::LoadFromFile(PCSTR name, const char* key) {
    if (IsLoaded())
        return 1;
    // The scrambler walks exactly 29 key characters, so a shorter key would be read past its end.
    if (name == nullptr || key == nullptr || std::strlen(key) != kCoefficientKeyLength)
        return 0;
    CKernelFile file;
    for (const char* folder : {"System\\", "System32\\"}) {
        char path[260];
        // snprintf returns the length it needed, so a result of 260 or more means the path was cut
        // off.
        if (std::snprintf(path, sizeof(path), "%s%s", folder, name) >=
            static_cast<int>(sizeof(path))) {
            return 0;
        }
        // The first folder that opens wins; if its file then proves bad, the second folder is not
        // tried.
        if (file.Open(path, 1, 1) != 0)
            break;
    }
    if (!file.IsOpen())
        return 0;
    const ULONG result = ReadRecords(file, key);
    file.Close();
    return result;
}

ULONG FilterCoefficientSet::ReadRecords(CKernelFile& file, const char* key) {
    Free();
    const ULONG end = file.Seek(0, CKernelFile::kEnd);
    file.Seek(static_cast<LONG>(kCoefficientDataOffset), CKernelFile::kBegin);
    // One scrambler serves all records, header before body, because its key position runs on from
    // one Apply to the next.
    CoefficientScrambler scrambler(key);
    for (ULONG k = 0; k < kCoefficientRecordCount; ++k) {
        UCHAR header[kCoefficientHeaderBytes];
        ULONG read = 0;
        const ULONG start = file.GetPosition();
        if (file.Read(header, sizeof(header), &read) == 0 || read != sizeof(header)) {
            Free();
            return 0;
        }
        scrambler.Apply(header, sizeof(header));
        const ULONG length = ReadLittleEndian32(header + kCoefficientLengthOffset);
        // The length is what the file says; it must describe a record that the file holds.
        if (length < kCoefficientHeaderBytes || length > kCoefficientMaxRecordBytes ||
            start > end || length > end - start) {
            Free();
            return 0;
        }
        auto* record = static_cast<UCHAR*>(DspAlloc(length));
        if (record == nullptr) {
            Free();
            return 0;
        }
        // Stored before the body is read, so that Free also releases this block if the read fails.
        m_records[k] = record;
        std::memcpy(record, header, sizeof(header));
        const ULONG body = length - kCoefficientHeaderBytes;
        if (file.Read(record + kCoefficientHeaderBytes, body, &read) == 0 || read != body) {
            Free();
            return 0;
        }
        scrambler.Apply(record + kCoefficientHeaderBytes, body);
    }
    return 1;
}

ULONG FilterCoefficientSet::CopyFrom(FilterCoefficientSet* destination) const {
    // Copying onto itself is refused first, since the Free below would destroy the records about
    // to be shared.
    if (destination == nullptr || destination == this)
        return 0;
    destination->Free();
    if (!IsLoaded())
        return 0;
    for (ULONG k = 0; k < kCoefficientRecordCount; ++k)
        destination->m_records[k] = m_records[k];
    // Only pointers were copied, so the set that owns the records must outlive destination's use
    // of them.
    destination->m_shared = true;
    return 1;
}

void FilterCoefficientSet::Free() {
    for (UCHAR*& record : m_records) {
        if (record != nullptr && !m_shared)
            DspFree(record);
        record = nullptr;
    }
    m_shared = false;
}
