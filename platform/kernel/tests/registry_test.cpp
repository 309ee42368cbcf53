/*
 * Checks the Zw registry calls against a real store: statuses, returned sizes, record layouts and
 * the lifetime of key objects. The fixture opens a database in a scratch folder and installs it as
 * the store that the calls use. Open, Create and MakePath collect their handles in handles_, and
 * teardown closes these before it compares the number of live key blocks with the one taken at
 * setup. A handle obtained by a direct call therefore has to be added to handles_ or closed by the
 * test itself.
 */
#include "platform/kernel/registry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/common/utf.h"
#include "platform/kernel/pool.h"
#include "platform/registry/registry_store.h"
#include "platform/testing/scratch_root.h"

namespace {

// A counted string that owns its text.
struct Name {
    // Lengths are in bytes and leave out the terminator, so an 11-character name gets Length 22.
    // Buffer points into text_, which means the Name must outlive the call that reads it.
    explicit Name(std::u16string text) : text_(std::move(text)) {
        us.Length = static_cast<USHORT>(text_.size() * 2);
        us.MaximumLength = us.Length;
        us.Buffer = text_.data();
    }
    // A copy's Buffer would still point at the text of the original. Deleting the copy constructor
    // also keeps the compiler from supplying a move.
    Name(const Name&) = delete;
    std::u16string text_;
    UNICODE_STRING us{};
};

// Each test runs on its own registry database; no key object may outlive a test.
class ZwRegistryTest : public ::testing::Test {
protected:
    // If the database cannot be opened, the ASSERT returns before a store is installed and the
    // test body is not run.
    void SetUp() override {
        ASSERT_EQ(plat::CRegistryStore::Open(root_.Host("registry.db"), &store_),
                  plat::RegResult::Ok);
        plat::SetRegistryStore(store_);
        // Key objects are allocated under the pool tag "Key", so the number of its live blocks is
        // the number of live key objects.
        keysBefore_ = plat::QueryPoolTag(plat::PoolTag("Key")).blocks;
    }
    // The handles are closed first because an open one keeps its key object alive and would be
    // reported as a leak. The store is uninstalled before the fixture drops its own reference to
    // it.
    void TearDown() override {
        for (HANDLE h : handles_)
            EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
        EXPECT_EQ(plat::QueryPoolTag(plat::PoolTag("Key")).blocks, keysBefore_)
            << "a key object leaked";
        plat::SetRegistryStore(nullptr);
        store_.reset();
    }

    // Opens or creates a key by absolute path or relative to `root`; the test closes it.
    NTSTATUS Open(std::u16string path, HANDLE* key, HANDLE root = nullptr) {
        Name name(std::move(path));
        OBJECT_ATTRIBUTES oa;
        InitializeObjectAttributes(&oa, &name.us, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, root,
                                   nullptr);
        NTSTATUS status = ZwOpenKey(key, KEY_ALL_ACCESS, &oa);
        // Just a successful open yields a handle to close; recording a failed one would make the
        // ZwClose in TearDown fail.
        if (NT_SUCCESS(status))
            handles_.push_back(*key);
        return status;
    }
    // Works like Open but creates a missing last level. The class argument is null, so a test that
    // needs a key class calls ZwCreateKey itself.
    NTSTATUS Create(std::u16string path, HANDLE* key, HANDLE root = nullptr,
                    ULONG* disposition = nullptr) {
        Name name(std::move(path));
        OBJECT_ATTRIBUTES oa;
        InitializeObjectAttributes(&oa, &name.us, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, root,
                                   nullptr);
        NTSTATUS status =
            ZwCreateKey(key, KEY_ALL_ACCESS, &oa, 0, nullptr, REG_OPTION_NON_VOLATILE, disposition);
        if (NT_SUCCESS(status))
            handles_.push_back(*key);
        return status;
    }
    // Creates the missing levels on the way as well, which ZwCreateKey does not do. A key that
    // already exists is simply opened, so tests also use this to get a second handle.
    HANDLE MakePath(const std::u16string& path) {
        Name name(path);
        HANDLE key = nullptr;
        // EXPECT is used because the ASSERT macros return without a value and cannot stand in a
        // function that returns a handle.
        EXPECT_EQ(plat::CreateRegistryKeyPath(&name.us, KEY_ALL_ACCESS, OBJ_KERNEL_HANDLE, &key),
                  STATUS_SUCCESS);
        handles_.push_back(key);
        return key;
    }
    // The size is in bytes. The cast is needed because ZwSetValueKey takes a pointer to non-const
    // data.
    static NTSTATUS Set(HANDLE key, std::u16string name, ULONG type, const void* data, ULONG size) {
        Name n(std::move(name));
        return ZwSetValueKey(key, &n.us, 0, type, const_cast<void*>(data), size);
    }
    // Fills the buffer with 0xCD and makes it 8 bytes longer than the length passed on, so a
    // caller can look at buffer[length] for a write past the end. A length of 0 is sent with a
    // null pointer, as a caller asking just for the size would do.
    static NTSTATUS Query(HANDLE key, std::u16string name, KEY_VALUE_INFORMATION_CLASS cls,
                          std::vector<UCHAR>* buffer, ULONG length, ULONG* result) {
        Name n(std::move(name));
        buffer->assign(length + 8, 0xCD);
        return ZwQueryValueKey(key, &n.us, cls, length ? buffer->data() : nullptr, length, result);
    }

    ptest::ScratchFolder root_{"zwreg"};
    std::shared_ptr<plat::CRegistryStore> store_;
    // Handles that TearDown closes; a test that closes one of them itself has to take it out
    // first.
    std::vector<HANDLE> handles_;
    SIZE_T keysBefore_ = 0;
};

TEST_F(ZwRegistryTest, CreateOpensTheLastLevelOnlyAndReportsTheDisposition) {
    HANDLE key = nullptr;
    ULONG disposition = 0;
    // SYSTEM does not exist yet in the new database, and a create call supplies the last level
    // alone, so the missing parent makes it fail.
    EXPECT_EQ(
        Create(u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet", &key, nullptr, &disposition),
        STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(key, nullptr);
    ASSERT_EQ(Create(u"\\Registry\\Machine\\SYSTEM", &key, nullptr, &disposition), STATUS_SUCCESS);
    EXPECT_EQ(disposition, (ULONG)REG_CREATED_NEW_KEY);
    // The same path in other letter case must find the key made above, which the disposition
    // proves.
    ASSERT_EQ(Create(u"\\REGISTRY\\MACHINE\\system", &key, nullptr, &disposition), STATUS_SUCCESS);
    EXPECT_EQ(disposition, (ULONG)REG_OPENED_EXISTING_KEY);
    HANDLE child = nullptr;
    ASSERT_EQ(Create(u"CurrentControlSet", &child, key, &disposition), STATUS_SUCCESS);
    EXPECT_EQ(disposition, (ULONG)REG_CREATED_NEW_KEY);
    HANDLE again = nullptr;
    // A key created relative to a handle is reachable by its absolute path too.
    EXPECT_EQ(Open(u"\\Registry\\Machine\\System\\currentcontrolset", &again), STATUS_SUCCESS);
}

TEST_F(ZwRegistryTest, BadNamesAndHandles) {
    MakePath(u"\\Registry\\Machine\\SOFTWARE\\Present");
    HANDLE root = MakePath(u"\\Registry\\Machine\\SOFTWARE");
    // Built in pieces because a conversion from a literal would stop at the embedded zero. The
    // counted string carries the full length, so the call sees the zero and the text after it.
    std::u16string withNul = u"\\Registry\\Machine\\SOFTWARE\\a";
    withNul += u'\0';
    withNul += u"b";
    struct Case {
        std::u16string path;
        HANDLE root;
        NTSTATUS open;
    };
    // Without a root a path must start with a backslash, and with a root it must not. An empty
    // path opens the root itself, or is a syntax error when there is no root. One trailing
    // backslash is tolerated, while a doubled one in the middle, a 256-character level and an
    // embedded zero are invalid names.
    const Case cases[] = {
        {u"\\Registry\\Machine\\SOFTWARE\\Missing", nullptr, STATUS_OBJECT_NAME_NOT_FOUND},
        {u"\\Registry\\Machine\\Missing\\Deeper", nullptr, STATUS_OBJECT_NAME_NOT_FOUND},
        {u"Registry\\Machine\\SOFTWARE", nullptr, STATUS_OBJECT_PATH_SYNTAX_BAD},
        {u"", nullptr, STATUS_OBJECT_PATH_SYNTAX_BAD},
        {u"\\Device\\Foo", nullptr, STATUS_OBJECT_NAME_NOT_FOUND},
        {u"\\Registry\\Other\\X", nullptr, STATUS_OBJECT_NAME_NOT_FOUND},
        {u"\\Registry", nullptr, STATUS_OBJECT_NAME_NOT_FOUND},
        {u"\\Registry\\Machine\\SOFTWARE\\\\Present", nullptr, STATUS_OBJECT_NAME_INVALID},
        {u"\\Registry\\Machine\\" + std::u16string(256, u'k'), nullptr, STATUS_OBJECT_NAME_INVALID},
        {withNul, nullptr, STATUS_OBJECT_NAME_INVALID},
        {u"\\Present", root, STATUS_OBJECT_PATH_SYNTAX_BAD},
        {u"Present", reinterpret_cast<HANDLE>(0x7777), STATUS_INVALID_HANDLE},
        {u"PRESENT", root, STATUS_SUCCESS},
        {u"", root, STATUS_SUCCESS},
        {u"\\Registry\\Machine\\SOFTWARE\\Present\\", nullptr, STATUS_SUCCESS},
    };
    for (const auto& c : cases) {
        // A non-null start value makes the null check below prove that a failed open clears the
        // output handle.
        HANDLE key = reinterpret_cast<HANDLE>(1);
        // The message is cut to 60 characters because one path holds a level of 256.
        EXPECT_EQ(Open(c.path, &key, c.root), c.open) << plat::U8(c.path.substr(0, 60));
        if (!NT_SUCCESS(c.open)) {
            EXPECT_EQ(key, nullptr);
        }
    }

    // Malformed counted strings and missing arguments.
    HANDLE key = nullptr;
    WCHAR text[] = u"\\Registry\\Machine";
    // The fields are Length, MaximumLength and Buffer. A Length of 3 is not a whole number of
    // 2-byte characters, 8 exceeds the maximum of 4, and a Length of 4 needs a buffer.
    UNICODE_STRING odd{3, 4, text};
    UNICODE_STRING over{8, 4, text};
    UNICODE_STRING noBuffer{4, 4, nullptr};
    for (UNICODE_STRING* us : {&odd, &over, &noBuffer}) {
        OBJECT_ATTRIBUTES oa;
        InitializeObjectAttributes(&oa, us, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
        EXPECT_EQ(ZwOpenKey(&key, KEY_READ, &oa), STATUS_OBJECT_NAME_INVALID);
    }
    // A missing name pointer is a parameter error, unlike a name that is present but malformed.
    OBJECT_ATTRIBUTES noName;
    InitializeObjectAttributes(&noName, nullptr, 0, nullptr, nullptr);
    EXPECT_EQ(ZwOpenKey(&key, KEY_READ, &noName), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ZwOpenKey(&key, KEY_READ, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ZwOpenKey(nullptr, KEY_READ, &noName), STATUS_INVALID_PARAMETER);
    Name volatileName(u"\\Registry\\Machine\\Volatile");
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &volatileName.us, 0, nullptr, nullptr);
    // Volatile keys are refused outright, although the path itself could be created.
    EXPECT_EQ(ZwCreateKey(&key, KEY_ALL_ACCESS, &oa, 0, nullptr, REG_OPTION_VOLATILE, nullptr),
              STATUS_INVALID_PARAMETER);

    // A handle of another type is not a key.
    PVOID other = nullptr;
    ASSERT_EQ(plat::CreateObject(*ExEventObjectType, 16, nullptr, &other), STATUS_SUCCESS);
    HANDLE event = nullptr;
    ASSERT_EQ(plat::InsertHandle(other, GENERIC_ALL, OBJ_KERNEL_HANDLE, &event), STATUS_SUCCESS);
    // Drops the creator's reference; the handle holds its own, so the object lives until the
    // ZwClose below.
    ObDereferenceObject(other);
    ULONG result = 0;
    KEY_BASIC_INFORMATION info;
    // The handle is valid but refers to an event, so the status must differ from the one for an
    // unknown handle.
    EXPECT_EQ(ZwQueryKey(event, KeyBasicInformation, &info, sizeof info, &result),
              STATUS_OBJECT_TYPE_MISMATCH);
    // Closed here because this handle was not recorded in handles_.
    EXPECT_EQ(ZwClose(event), STATUS_SUCCESS);
}

// The partial record is what the driver's settings code reads; the rules for short buffers are
// what it relies on to tell a too-long value from a missing one.
TEST_F(ZwRegistryTest, QueryValueRecordsAndShortBuffers) {
    HANDLE key = MakePath(u"\\Registry\\Machine\\SYSTEM\\Settings");
    const UCHAR data[6] = {1, 2, 3, 4, 5, 6};
    ASSERT_EQ(Set(key, u"Unit05_ 1_0", REG_BINARY, data, sizeof data), STATUS_SUCCESS);
    const ULONG partialFixed = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);  // 12
    const ULONG fullFixed = offsetof(KEY_VALUE_FULL_INFORMATION, Name);        // 20
    // Eleven characters of two bytes each.
    const ULONG nameBytes = 22;
    // The data follows the name at the next multiple of 4: 20 + 22 = 42, which rounds up to 44.
    const ULONG fullDataOffset = (fullFixed + nameBytes + 3) & ~3u;  // 44
    struct Case {
        KEY_VALUE_INFORMATION_CLASS cls;
        ULONG length;
        NTSTATUS status;
        ULONG result;
    };
    // Each class has three ranges. Below the fixed part the call reports too small; from there up
    // to one byte short of the full record it reports overflow; from the full size on it succeeds.
    // The result is the full size in all of them: 12 + 6 = 18 for partial, 12 + 22 = 34 for basic
    // and 44 + 6 = 50 for full.
    const Case cases[] = {
        {KeyValuePartialInformation, 0, STATUS_BUFFER_TOO_SMALL, partialFixed + 6},
        {KeyValuePartialInformation, partialFixed - 1, STATUS_BUFFER_TOO_SMALL, partialFixed + 6},
        {KeyValuePartialInformation, partialFixed, STATUS_BUFFER_OVERFLOW, partialFixed + 6},
        {KeyValuePartialInformation, partialFixed + 5, STATUS_BUFFER_OVERFLOW, partialFixed + 6},
        {KeyValuePartialInformation, partialFixed + 6, STATUS_SUCCESS, partialFixed + 6},
        {KeyValuePartialInformation, 100, STATUS_SUCCESS, partialFixed + 6},
        {KeyValueBasicInformation, 11, STATUS_BUFFER_TOO_SMALL, 12 + nameBytes},
        {KeyValueBasicInformation, 12, STATUS_BUFFER_OVERFLOW, 12 + nameBytes},
        {KeyValueBasicInformation, 12 + nameBytes, STATUS_SUCCESS, 12 + nameBytes},
        {KeyValueFullInformation, fullFixed - 1, STATUS_BUFFER_TOO_SMALL, fullDataOffset + 6},
        {KeyValueFullInformation, fullDataOffset, STATUS_BUFFER_OVERFLOW, fullDataOffset + 6},
        {KeyValueFullInformation, fullDataOffset + 6, STATUS_SUCCESS, fullDataOffset + 6},
    };
    for (const auto& c : cases) {
        std::vector<UCHAR> buffer;
        ULONG result = 0;
        // The value was stored as "Unit05_ 1_0", so the lower-case name here also covers the
        // case-insensitive lookup.
        EXPECT_EQ(Query(key, u"unit05_ 1_0", c.cls, &buffer, c.length, &result), c.status)
            << c.cls << " " << c.length;
        EXPECT_EQ(result, c.result) << c.cls << " " << c.length;
        // Nothing is written past the caller's length.
        EXPECT_EQ(buffer[c.length], 0xCD) << c.cls << " " << c.length;
        // With this status the fixed part did not fit, so there are no fields to look at.
        if (c.status == STATUS_BUFFER_TOO_SMALL)
            continue;
        switch (c.cls) {
            case KeyValuePartialInformation: {
                auto* info = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buffer.data());
                EXPECT_EQ(info->Type, (ULONG)REG_BINARY);
                // The whole length is reported even on overflow, so a caller can tell that the
                // data was cut off.
                EXPECT_EQ(info->DataLength, 6u);
                if (c.status == STATUS_SUCCESS) {
                    EXPECT_EQ(std::memcmp(info->Data, data, 6), 0);
                }
                break;
            }
            case KeyValueBasicInformation: {
                auto* info = reinterpret_cast<KEY_VALUE_BASIC_INFORMATION*>(buffer.data());
                EXPECT_EQ(info->NameLength, nameBytes);
                // On overflow the name may be incomplete, so its text is compared on success
                // alone. NameLength holds the full length either way.
                if (c.status == STATUS_SUCCESS) {
                    EXPECT_EQ(std::u16string(info->Name, nameBytes / 2), u"Unit05_ 1_0");
                }
                break;
            }
            case KeyValueFullInformation: {
                auto* info = reinterpret_cast<KEY_VALUE_FULL_INFORMATION*>(buffer.data());
                // The length of 44 ends exactly where the data would begin, and the offset must be
                // right even then.
                EXPECT_EQ(info->DataOffset, fullDataOffset);
                EXPECT_EQ(info->DataLength, 6u);
                if (c.status == STATUS_SUCCESS) {
                    EXPECT_EQ(std::u16string(info->Name, nameBytes / 2), u"Unit05_ 1_0");
                    EXPECT_EQ(std::memcmp(buffer.data() + info->DataOffset, data, 6), 0);
                }
                break;
            }
        }
    }

    std::vector<UCHAR> buffer;
    // Starts at 99 so the check for 0 shows that a missing value resets the result.
    ULONG result = 99;
    EXPECT_EQ(Query(key, u"Missing", KeyValuePartialInformation, &buffer, 64, &result),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(result, 0u);
    Name n(u"x");
    // No value named "x" exists, so these three calls also show that bad parameters are refused
    // before the lookup: no result pointer, no buffer for a non-zero length, and an unlisted
    // class.
    EXPECT_EQ(ZwQueryValueKey(key, &n.us, KeyValuePartialInformation, buffer.data(), 64, nullptr),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ZwQueryValueKey(key, &n.us, KeyValuePartialInformation, nullptr, 64, &result),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(
        ZwQueryValueKey(key, &n.us, (KEY_VALUE_INFORMATION_CLASS)7, buffer.data(), 64, &result),
        STATUS_INVALID_PARAMETER);
}

TEST_F(ZwRegistryTest, SetDeleteAndEnumerateValues) {
    HANDLE key = MakePath(u"\\Registry\\Machine\\SYSTEM\\Values");
    const char16_t friendly[] = u"Tolvan Skarrow KD240";
    ULONG one = 1;
    // sizeof includes the terminating zero, so 21 characters make 42 bytes of data.
    ASSERT_EQ(Set(key, u"FriendlyName", REG_SZ, friendly, sizeof friendly), STATUS_SUCCESS);
    ASSERT_EQ(Set(key, u"Done", REG_DWORD, &one, 4), STATUS_SUCCESS);
    // A null pointer is accepted with size 0 and stores an empty value; with a non-zero size it is
    // refused, as the next call shows.
    ASSERT_EQ(Set(key, u"Empty", REG_BINARY, nullptr, 0), STATUS_SUCCESS);
    EXPECT_EQ(Set(key, u"Bad", REG_BINARY, nullptr, 4), STATUS_INVALID_PARAMETER);
    // One character more than the store's limit.
    EXPECT_EQ(Set(key, std::u16string(plat::CRegistryStore::kMaxValueNameLength + 1, u'v'),
                  REG_BINARY, &one, 4),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ZwSetValueKey(key, nullptr, 0, REG_DWORD, &one, 4), STATUS_INVALID_PARAMETER);

    std::vector<std::u16string> names;
    // The index rises until STATUS_NO_MORE_ENTRIES ends the loop; a different failure stops the
    // test through the ASSERT, so the loop cannot run on.
    for (ULONG i = 0;; ++i) {
        UCHAR buffer[128];
        ULONG result = 0;
        NTSTATUS status =
            ZwEnumerateValueKey(key, i, KeyValueBasicInformation, buffer, sizeof buffer, &result);
        if (status == STATUS_NO_MORE_ENTRIES)
            break;
        ASSERT_EQ(status, STATUS_SUCCESS);
        auto* info = reinterpret_cast<KEY_VALUE_BASIC_INFORMATION*>(buffer);
        names.emplace_back(info->Name, info->NameLength / 2);
    }
    // Values come back in the order they were set, not sorted by name.
    EXPECT_EQ(names, (std::vector<std::u16string>{u"FriendlyName", u"Done", u"Empty"}));
    // Eight bytes are less than the 12-byte fixed part. The result still gives the size needed: 12
    // + 42 = 54.
    UCHAR small[8];
    ULONG result = 0;
    EXPECT_EQ(ZwEnumerateValueKey(key, 0, KeyValuePartialInformation, small, sizeof small, &result),
              STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(result, 12u + sizeof friendly);

    // The name differs in case from the one set. The second delete shows that the first really
    // removed the value.
    Name done(u"DONE");
    EXPECT_EQ(ZwDeleteValueKey(key, &done.us), STATUS_SUCCESS);
    EXPECT_EQ(ZwDeleteValueKey(key, &done.us), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(ZwRegistryTest, QueryAndEnumerateKeys) {
    // The device key the I/O manager hands out is asked for its name.
    HANDLE device = MakePath(
        u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_1234&PID_5678\\6&1a2b3c&0&"
        u"2");
    HANDLE sub = nullptr;
    Name cls(u"AudioClass");
    Name subName(u"Device Parameters");
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &subName.us, OBJ_KERNEL_HANDLE, device, nullptr);
    // Called directly because the Create helper cannot pass a class; the handle is therefore
    // recorded by hand on the next line.
    ASSERT_EQ(ZwCreateKey(&sub, KEY_ALL_ACCESS, &oa, 0, &cls.us, 0, nullptr), STATUS_SUCCESS);
    handles_.push_back(sub);
    ULONG four = 4;
    ASSERT_EQ(Set(device, u"Mfg", REG_DWORD, &four, 4), STATUS_SUCCESS);

    UCHAR buffer[512];
    ULONG result = 0;
    ASSERT_EQ(ZwQueryKey(device, KeyBasicInformation, buffer, sizeof buffer, &result),
              STATUS_SUCCESS);
    auto* basic = reinterpret_cast<KEY_BASIC_INFORMATION*>(buffer);
    // Basic information holds just the last level of the path, not the whole of it.
    EXPECT_EQ(std::u16string(basic->Name, basic->NameLength / 2), u"6&1a2b3c&0&2");
    EXPECT_EQ(result, offsetof(KEY_BASIC_INFORMATION, Name) + basic->NameLength);
    EXPECT_GT(basic->LastWriteTime.QuadPart, 0);

    ASSERT_EQ(ZwQueryKey(device, KeyNameInformation, buffer, sizeof buffer, &result),
              STATUS_SUCCESS);
    auto* full = reinterpret_cast<KEY_NAME_INFORMATION*>(buffer);
    // The first two levels come back in upper case although the key was made with
    // "Registry\\Machine"; the levels below keep the case they were created with.
    EXPECT_EQ(std::u16string(full->Name, full->NameLength / 2),
              u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_1234&PID_5678\\"
              u"6&1a2b3c&0&2");

    ASSERT_EQ(ZwQueryKey(device, KeyFullInformation, buffer, sizeof buffer, &result),
              STATUS_SUCCESS);
    auto* counts = reinterpret_cast<KEY_FULL_INFORMATION*>(buffer);
    // The maxima describe the children, in bytes: "Device Parameters" is 17 * 2 = 34, "AudioClass"
    // 10 * 2 = 20 and "Mfg" 3 * 2 = 6. The offset of all ones says that the device key itself has
    // no class.
    EXPECT_EQ(counts->SubKeys, 1u);
    EXPECT_EQ(counts->Values, 1u);
    EXPECT_EQ(counts->MaxNameLen, 34u);
    EXPECT_EQ(counts->MaxClassLen, 20u);
    EXPECT_EQ(counts->MaxValueNameLen, 6u);
    EXPECT_EQ(counts->MaxValueDataLen, 4u);
    EXPECT_EQ(counts->ClassOffset, 0xFFFFFFFFu);

    EXPECT_EQ(ZwQueryKey(device, KeyBasicInformation, buffer, 4, &result), STATUS_BUFFER_TOO_SMALL);
    // Sixteen bytes hold the fixed part but none of the name. The result adds the 12 characters of
    // "6&1a2b3c&0&2", so it is 16 + 24 = 40.
    EXPECT_EQ(ZwQueryKey(device, KeyBasicInformation, buffer, 16, &result), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(result, 16u + 24u);

    ASSERT_EQ(ZwEnumerateKey(device, 0, KeyNodeInformation, buffer, sizeof buffer, &result),
              STATUS_SUCCESS);
    auto* node = reinterpret_cast<KEY_NODE_INFORMATION*>(buffer);
    EXPECT_EQ(std::u16string(node->Name, node->NameLength / 2), u"Device Parameters");
    EXPECT_EQ(node->ClassLength, 20u);
    // ClassOffset counts from the start of the record, and the 20 bytes there are 10 characters
    // without a terminator.
    EXPECT_EQ(std::u16string(reinterpret_cast<WCHAR*>(buffer + node->ClassOffset), 10),
              u"AudioClass");
    ASSERT_EQ(ZwEnumerateKey(device, 0, KeyFullInformation, buffer, sizeof buffer, &result),
              STATUS_SUCCESS);
    EXPECT_EQ(reinterpret_cast<KEY_FULL_INFORMATION*>(buffer)->ClassLength, 20u);
    // There is one subkey, so index 1 is already past the end.
    EXPECT_EQ(ZwEnumerateKey(device, 1, KeyBasicInformation, buffer, sizeof buffer, &result),
              STATUS_NO_MORE_ENTRIES);
    // The full-path class is accepted by ZwQueryKey, as above, but not when enumerating.
    EXPECT_EQ(ZwEnumerateKey(device, 0, KeyNameInformation, buffer, sizeof buffer, &result),
              STATUS_INVALID_PARAMETER);

    // A class is a number the caller picks: one outside the list is refused, whatever it is.
    for (int number : {-1, 4, 5, 0x7FFFFFFF, int(0x80000000)}) {
        // The same number is tried as both kinds of class. The negative ones matter because a
        // check against an upper bound alone would let them through if the comparison is signed.
        const auto infoClass = static_cast<KEY_INFORMATION_CLASS>(number);
        const auto valueClass = static_cast<KEY_VALUE_INFORMATION_CLASS>(number);
        // This value exists, so the refusal can come from the class and not from a failed lookup.
        Name name(u"Mfg");
        EXPECT_EQ(ZwQueryKey(device, infoClass, buffer, sizeof buffer, &result),
                  STATUS_INVALID_PARAMETER)
            << number;
        EXPECT_EQ(ZwEnumerateKey(device, 0, infoClass, buffer, sizeof buffer, &result),
                  STATUS_INVALID_PARAMETER)
            << number;
        EXPECT_EQ(ZwQueryValueKey(device, &name.us, valueClass, buffer, sizeof buffer, &result),
                  STATUS_INVALID_PARAMETER)
            << number;
        EXPECT_EQ(ZwEnumerateValueKey(device, 0, valueClass, buffer, sizeof buffer, &result),
                  STATUS_INVALID_PARAMETER)
            << number;
    }
}

TEST_F(ZwRegistryTest, DeletedKeysAndHandleLifetimes) {
    HANDLE parent = MakePath(u"\\Registry\\Machine\\SOFTWARE\\Gone");
    HANDLE child = MakePath(u"\\Registry\\Machine\\SOFTWARE\\Gone\\Child");
    // A key that still has a subkey cannot be deleted; the same call succeeds further down once
    // the child is gone.
    EXPECT_EQ(ZwDeleteKey(parent), STATUS_CANNOT_DELETE);
    ASSERT_EQ(ZwDeleteKey(child), STATUS_SUCCESS);
    ULONG one = 1;
    // The handle outlives the key: it stays open, and TearDown can close it normally, but
    // operations on it report the deletion instead of an invalid handle.
    EXPECT_EQ(Set(child, u"v", REG_DWORD, &one, 4), STATUS_KEY_DELETED);
    UCHAR buffer[64];
    ULONG result = 0;
    EXPECT_EQ(ZwQueryKey(child, KeyBasicInformation, buffer, sizeof buffer, &result),
              STATUS_KEY_DELETED);
    EXPECT_EQ(ZwDeleteKey(child), STATUS_KEY_DELETED);
    ASSERT_EQ(ZwDeleteKey(parent), STATUS_SUCCESS);
    HANDLE hive = nullptr;
    ASSERT_EQ(Open(u"\\Registry\\Machine", &hive), STATUS_SUCCESS);
    // The top-level key is protected, so the refusal is about access and not about its contents.
    EXPECT_EQ(ZwDeleteKey(hive), STATUS_ACCESS_DENIED);

    // A closed handle is no longer a key.
    HANDLE temp = nullptr;
    ASSERT_EQ(Open(u"\\Registry\\Machine", &temp), STATUS_SUCCESS);
    // Open put this handle at the end of the list. It is closed by hand next, and leaving it there
    // would make TearDown close it a second time.
    handles_.pop_back();
    ASSERT_EQ(ZwClose(temp), STATUS_SUCCESS);
    EXPECT_EQ(Set(temp, u"v", REG_DWORD, &one, 4), STATUS_INVALID_HANDLE);
}

TEST_F(ZwRegistryTest, KeyObjectsComeFromPoolAndFailCleanly) {
    // With allocations under this tag refused, opening a key that exists must report the shortage
    // and leave no handle behind.
    plat::FailAllPoolAllocations(plat::PoolTag("Key"));
    HANDLE key = nullptr;
    EXPECT_EQ(Open(u"\\Registry\\Machine", &key), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(key, nullptr);
    // The rule lasts until it is cleared, so the next open would fail as well without this.
    plat::ClearPoolFailures();
    ASSERT_EQ(Open(u"\\Registry\\Machine", &key), STATUS_SUCCESS);
    // One block more than at setup: the successful open owns it, and the refused one left nothing
    // counted.
    EXPECT_EQ(plat::QueryPoolTag(plat::PoolTag("Key")).blocks, keysBefore_ + 1);
}

TEST_F(ZwRegistryTest, RegistryCallsAreForPassiveLevel) {
    HANDLE key = MakePath(u"\\Registry\\Machine\\SOFTWARE");
    ULONG one = 1;
    // The key is opened first at the normal level, so the raised IRQL is what stops the call. The
    // expected text is the name of the routine in the bugcheck message.
    EXPECT_DEATH(
        {
            plat::ScopedIrql dispatch(DISPATCH_LEVEL);
            Set(key, u"v", REG_DWORD, &one, 4);
        },
        "ZwSetValueKey");
}

}  // namespace
