// Drives the kernel's registry functions with names, lengths and buffer sizes taken from the
// input: every call must answer with a status and never read or write outside its buffers.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/kernel/registry.h"
#include "platform/registry/registry_store.h"

namespace {

class Reader {
public:
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool More() const { return pos_ < size_; }
    uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    uint16_t Word() { return static_cast<uint16_t>(Byte() | (Byte() << 8)); }
    // A name of up to 40 units; a few common pieces keep the paths close to real ones.
    std::u16string Name() {
        static const char16_t* const kPieces[] = {
            u"\\Registry\\Machine\\", u"\\Registry\\User\\", u"SOFTWARE", u"\\", u"Settings", u"a"};
        std::u16string name;
        size_t parts = Byte() % 6;
        for (size_t i = 0; i < parts; ++i) {
            uint8_t pick = Byte();
            if (pick < 6 * 32)
                name += kPieces[pick % 6];
            else
                name += static_cast<char16_t>(Word());
        }
        return name.substr(0, 40);
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

struct Counted {
    explicit Counted(std::u16string text, uint8_t damage) : text_(std::move(text)) {
        us.Length = static_cast<USHORT>(text_.size() * 2);
        us.MaximumLength = us.Length;
        us.Buffer = text_.data();
        // Malformed counted strings: odd lengths, a length beyond the maximum.
        if (damage == 1)
            us.Length |= 1;
        if (damage == 2)
            us.MaximumLength = us.Length / 2;
    }
    std::u16string text_;
    UNICODE_STRING us{};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An in-memory database keeps the runs fast; the calls above it are the same.
    static std::shared_ptr<plat::CRegistryStore> store = [] {
        std::shared_ptr<plat::CRegistryStore> opened;
        plat::CRegistryStore::Open(plat::CRegistryStore::kInMemory, &opened);
        plat::SetRegistryStore(opened);
        return opened;
    }();
    if (!store)
        return 0;
    Reader in(data, size);
    HANDLE handles[4] = {};
    for (int step = 0; step < 24 && in.More(); ++step) {
        uint8_t op = in.Byte();
        HANDLE& slot = handles[op >> 6];
        HANDLE other = handles[in.Byte() & 3];
        switch (op % 8) {
            case 0:
            case 1: {
                Counted name(in.Name(), in.Byte() % 8);
                OBJECT_ATTRIBUTES oa;
                InitializeObjectAttributes(&oa, &name.us, OBJ_KERNEL_HANDLE,
                                           (in.Byte() & 1) ? other : nullptr, nullptr);
                HANDLE key = nullptr;
                NTSTATUS status =
                    op % 8 == 0 ? ZwOpenKey(&key, KEY_ALL_ACCESS, &oa)
                                : ZwCreateKey(&key, KEY_ALL_ACCESS, &oa, 0, nullptr, 0, nullptr);
                if (NT_SUCCESS(status)) {
                    if (slot)
                        ZwClose(slot);
                    slot = key;
                }
                break;
            }
            case 2: {
                Counted name(in.Name(), in.Byte() % 8);
                std::vector<uint8_t> bytes(in.Byte() * 3);
                for (auto& b : bytes)
                    b = in.Byte();
                ZwSetValueKey(slot, &name.us, 0, in.Byte() % 12, bytes.data(),
                              static_cast<ULONG>(bytes.size()));
                break;
            }
            case 3:
            case 4: {
                // The buffer is exactly as long as the length given, so a write past it is caught.
                ULONG length = in.Byte();
                std::vector<uint8_t> buffer(length);
                ULONG result = 0;
                // Any number, not only the listed classes: callers choose it.
                const int infoClass = static_cast<int8_t>(in.Byte());
                if (op % 8 == 3) {
                    Counted name(in.Name(), in.Byte() % 8);
                    ZwQueryValueKey(slot, &name.us, (KEY_VALUE_INFORMATION_CLASS)infoClass,
                                    buffer.data(), length, &result);
                } else {
                    ZwEnumerateValueKey(slot, in.Byte() % 4, (KEY_VALUE_INFORMATION_CLASS)infoClass,
                                        buffer.data(), length, &result);
                }
                break;
            }
            case 5: {
                ULONG length = in.Byte();
                std::vector<uint8_t> buffer(length);
                ULONG result = 0;
                const int infoClass = static_cast<int8_t>(in.Byte());
                if (in.Byte() & 1)
                    ZwQueryKey(slot, (KEY_INFORMATION_CLASS)infoClass, buffer.data(), length,
                               &result);
                else
                    ZwEnumerateKey(slot, in.Byte() % 4, (KEY_INFORMATION_CLASS)infoClass,
                                   buffer.data(), length, &result);
                break;
            }
            case 6: {
                Counted name(in.Name(), in.Byte() % 8);
                ZwDeleteValueKey(slot, &name.us);
                break;
            }
            case 7:
                if (in.Byte() & 1) {
                    ZwDeleteKey(slot);
                } else if (slot) {
                    ZwClose(slot);
                    slot = nullptr;
                }
                break;
        }
    }
    for (HANDLE h : handles) {
        if (h)
            ZwClose(h);
    }
    // Each input starts from empty hives.
    store->ClearKey(plat::CRegistryStore::HiveRoot(plat::RegHive::Machine));
    store->ClearKey(plat::CRegistryStore::HiveRoot(plat::RegHive::Users));
    return 0;
}
