// The frame of the filter-coefficient file "QziFltr.dll", shared by the engine's reader and the
// tool that writes such files. Despite its name the file holds no code: after 24752 bytes that
// are not read come 13 records back to back. Each record is an 11-byte header (byte 0 and bytes
// 5 to 10 belong to the record's user; bytes 1 to 4 are the record's whole length, header
// included, little-endian) and a body. Every byte of the records is scrambled with a 29-character
// key: byte XOR (key[i] + p), with i running over the key across all records and p counting the
// passes over it. The scrambling only keeps the file from being read as plain tables; it
// protects nothing, so the key is an ordinary setting of ours, shared with the writer.
#pragma once

#include "platform/kernel/ntdef.h"

inline constexpr ULONG kCoefficientRecordCount = 13;
inline constexpr ULONG kCoefficientDataOffset = 24752;
inline constexpr ULONG kCoefficientHeaderBytes = 11;
inline constexpr ULONG kCoefficientLengthOffset = 1;
inline constexpr ULONG kCoefficientKeyLength = 29;
// A record larger than this is not one of ours (the largest filter record is under 100 KB); the
// bound keeps a damaged length field from asking the pool for gigabytes.
inline constexpr ULONG kCoefficientMaxRecordBytes = 1u << 20;
inline constexpr char kCoefficientFileName[] = "QziFltr.dll";
inline constexpr char kCoefficientFileKey[kCoefficientKeyLength + 1] =
    "Tolvan MZ4 coefficient frames";
static_assert(sizeof(kCoefficientFileKey) == kCoefficientKeyLength + 1);

// The scrambling is its own inverse: the same pass scrambles and descrambles. The counters run
// on across calls, so the records of a file are processed in file order by one scrambler.
class CoefficientScrambler {
public:
    explicit CoefficientScrambler(const char* key = kCoefficientFileKey) : m_key(key) {}
    void Apply(UCHAR* bytes, ULONG count) {
        for (ULONG n = 0; n < count; ++n) {
            bytes[n] ^= static_cast<UCHAR>(static_cast<UCHAR>(m_key[m_index]) + m_pass);
            if (++m_index == kCoefficientKeyLength) {
                m_index = 0;
                ++m_pass;
            }
        }
    }
    ULONG GetPass() const { return m_pass; }

private:
    const char* m_key;
    ULONG m_index = 0;
    ULONG m_pass = 0;
};

inline ULONG ReadLittleEndian32(const UCHAR* bytes) {
    return ULONG{bytes[0]} | (ULONG{bytes[1]} << 8) | (ULONG{bytes[2]} << 16) |
           (ULONG{bytes[3]} << 24);
}
