// Hashes of a signal path's output, for tests that pin a stage to the bit against values recorded
// before its code was changed (FNV-1a, 64 bits). The recorded values were taken in two forms that
// both stay: over every byte of each value, low byte first (`CByteHash`), and over each 32-bit
// word at once (`CWordHash`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace ptest {

inline constexpr uint64_t kFnvOffset = 0xcbf29ce484222325ull;
inline constexpr uint64_t kFnvPrime = 0x100000001b3ull;

// FNV-1a over the bytes of the values as they lie in memory (low byte first here).
class CByteHash {
public:
    void AddBytes(const void* data, size_t size) {
        const auto* bytes = static_cast<const unsigned char*>(data);
        for (size_t i = 0; i < size; ++i)
            value = (value ^ bytes[i]) * kFnvPrime;
    }
    template <typename T>
    void Add(T v) {
        AddBytes(&v, sizeof v);
    }
    template <typename T>
    void Add(const T* values, size_t count) {
        AddBytes(values, count * sizeof(T));
    }
    template <typename T>
    void Add(const std::vector<T>& values) {
        Add(values.data(), values.size());
    }

    uint64_t value = kFnvOffset;
};

// FNV-1a taking each float's 32 bits as one word.
class CWordHash {
public:
    void Add(float v) {
        uint32_t bits = 0;
        std::memcpy(&bits, &v, sizeof bits);
        value = (value ^ bits) * kFnvPrime;
    }
    void Add(const float* values, size_t count) {
        for (size_t i = 0; i < count; ++i)
            Add(values[i]);
    }
    void Add(const std::vector<float>& values) { Add(values.data(), values.size()); }

    uint64_t value = kFnvOffset;
};

}  // namespace ptest
