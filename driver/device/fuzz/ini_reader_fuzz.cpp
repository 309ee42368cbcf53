// Feeds arbitrary bytes to the settings-file reader as the driver would read them: the version,
// then the device's sections. Every entry handed on must respect the reader's limits.
#include <cstdint>
#include <cstdlib>

#include "driver/device/ini_reader.h"
#include "platform/registry/registry_defs.h"

namespace {

VOID CheckEntry(PVOID context, PCWSTR subkey, const IniEntry* entry) {
    ULONG nameLength = 0;
    while (nameLength <= kIniValueNameMax && entry->name[nameLength] != 0)
        ++nameLength;
    if (nameLength == 0 || nameLength > kIniValueNameMax)
        std::abort();
    if (entry->length == 0 || entry->length > kIniDataMax)
        std::abort();
    if (entry->type != REG_BINARY && entry->type != REG_SZ)
        std::abort();
    if (subkey != nullptr) {
        ULONG subkeyLength = 0;
        while (subkeyLength <= kIniSubkeyMax && subkey[subkeyLength] != 0)
            ++subkeyLength;
        if (subkeyLength == 0 || subkeyLength > kIniSubkeyMax)
            std::abort();
    }
    ++*static_cast<ULONG*>(context);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CIniMemorySource source(data, size);
    CIniReader reader(&source, "USB\\VID_1A2B&PID_0040&MI_00");
    ULONG version = 0;
    reader.IniReadVersion(&version);
    reader.IniOpen();
    ULONG entries = 0;
    NTSTATUS checked = IniImportDeviceSections(&reader, nullptr, nullptr);
    reader.IniOpen();
    NTSTATUS imported = IniImportDeviceSections(&reader, CheckEntry, &entries);
    // The checking pass and the importing pass read the same bytes and must agree.
    if (checked != imported)
        std::abort();
    return 0;
}
