/*
 * Imports a settings file into the settings store when the file's version number is above the
 * stored one. ImportIniSettings gets the hardware id and the path, then runs one reader over one
 * file source up to three times: for the version, for a check without a sink, and for the writes,
 * which go through WriteEntry. The reader keeps the position and asks the source for bytes by
 * offset, so IniOpen on the reader is what starts a new pass. The new version is stored last,
 * after a pass in which no write failed.
 */
#include "driver/device/ini_import.h"

#include <new>

#include "driver/device/settings_store.h"
#include "platform/kernel/debug.h"
#include "platform/kernel/file.h"
#include "platform/kernel/pnp_power.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/rtl_string.h"
#include "platform/registry/registry_defs.h"

namespace {

constexpr ULONG kIniTag = plat::PoolTag("Temp");
constexpr ULONG kHardwareIdBytes = 1000;
constexpr WCHAR kDefaultModuleName[] = u"TOLVANMZ4.INI";
constexpr ULONG kModuleNameBytes = 100;

struct ImportContext {
    PDEVICE_OBJECT device;
    bool writeFailed;
};

// Sink of the writing pass. The length goes to the store as parsed, so text is stored without a
// terminator; BuildPath allows for that when it reads such a value back.
VOID WriteEntry(PVOID context, PCWSTR subkey, const IniEntry* entry) {
    auto* import = static_cast<ImportContext*>(context);
    // A failed write does not stop the rest of the file.
    NTSTATUS status =
        AccessSettingsValue(import->device, kSettingsWrite, subkey, entry->name, entry->type,
                            const_cast<UCHAR*>(entry->data), entry->length);
    if (!NT_SUCCESS(status))
        import->writeFailed = true;
}

// The device's first hardware id, upper-cased, as single-byte text.
bool ReadHardwareId(PDEVICE_OBJECT DeviceObject, PCHAR id, ULONG idSize) {
    auto* ids = static_cast<PWCHAR>(
        ExAllocatePoolWithTag(PagedPool, kHardwareIdBytes + sizeof(WCHAR), kIniTag));
    if (ids == nullptr)
        return false;
    // The call returns the bottom device of the stack with a reference. It is dropped right after
    // the query, before the status is looked at, so success and failure both release it.
    PDEVICE_OBJECT physical = IoGetDeviceAttachmentBaseRef(DeviceObject);
    ULONG length = 0;
    NTSTATUS status =
        IoGetDeviceProperty(physical, DevicePropertyHardwareID, kHardwareIdBytes, ids, &length);
    ObDereferenceObject(physical);
    bool ok = NT_SUCCESS(status);
    if (ok) {
        // The returned length is capped at 1000 bytes, so the index is at most 500, the extra
        // element of the 501 allocated. The property is a list of zero-ended strings, and the loop
        // below stops after the first.
        ids[(length < kHardwareIdBytes ? length : kHardwareIdBytes) / sizeof(WCHAR)] = 0;
        ULONG n = 0;
        // The last byte is kept for the terminator: a 100-byte buffer takes 99 characters, and a
        // longer id is cut.
        for (; ids[n] != 0 && n + 1 < idSize; ++n) {
            WCHAR c = ids[n];
            if (c >= u'a' && c <= u'z')
                c = static_cast<WCHAR>(c - u'a' + u'A');
            id[n] = c < 0x80 ? static_cast<CHAR>(c) : '?';
        }
        id[n] = 0;
        ok = n != 0;
    }
    ExFreePoolWithTag(ids, kIniTag);
    return ok;
}

// "\SystemRoot\" + the module name; false when the name would leave the system folder or make
// the path too long.
bool BuildPath(PDEVICE_OBJECT DeviceObject, PWCHAR path, ULONG pathChars) {
    // The read fills at most 50 characters and the 51st stays zero, so the length loop below ends.
    WCHAR name[kModuleNameBytes / sizeof(WCHAR) + 1] = {};
    // Read into zeros: the stored text carries no terminator when the file wrote it, and it must
    // not run on into the default's tail.
    NTSTATUS status = AccessSettingsValue(DeviceObject, kSettingsRead, nullptr, u"ModuleName",
                                          REG_SZ, name, kModuleNameBytes);
    if (!NT_SUCCESS(status) || name[0] == 0)
        RtlStringCbCopyW(name, sizeof(name), kDefaultModuleName);
    ULONG length = 0;
    while (name[length] != 0)
        ++length;
    // The prefix takes 12 of the 49 characters, which leaves 37 for the name; the default name
    // needs 13.
    if (!IniIsPlainFileName(name, length) || kIniPathPrefixLength + length > kIniPathMax) {
        DbgPrint("TOLVANMZ4: settings file name refused\n");
        return false;
    }
    return NT_SUCCESS(RtlStringCchPrintfW(path, pathChars, u"%s%s", kIniPathPrefix, name));
}

}  // namespace

// Closes a file that is still open first, so a second Open does not lose its handle. FILE_OPEN
// fails for a missing file instead of creating one.
NTSTATUS CIniFileSource::Open(PCWSTR path) {
    Close();
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, path);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE,
                               nullptr, nullptr);
    IO_STATUS_BLOCK ioStatus;
    return ZwCreateFile(&file_, GENERIC_READ, &attributes, &ioStatus, nullptr,
                        FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ, FILE_OPEN,
                        FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
}

VOID CIniFileSource::Close() {
    if (file_ != nullptr)
        ZwClose(file_);
    file_ = nullptr;
}

NTSTATUS CIniFileSource::Read(ULONG position, PVOID buffer, ULONG length, PULONG read) {
    *read = 0;
    if (file_ == nullptr)
        return STATUS_INVALID_HANDLE;
    IO_STATUS_BLOCK ioStatus = {};
    LARGE_INTEGER offset;
    offset.QuadPart = position;
    NTSTATUS status =
        ZwReadFile(file_, nullptr, nullptr, nullptr, &ioStatus, buffer, length, &offset, nullptr);
    // The end of the file is an ordinary result: success with *read at 0, which the reader takes
    // as the end.
    if (status == STATUS_END_OF_FILE)
        return STATUS_SUCCESS;
    if (!NT_SUCCESS(status))
        return status;
    *read = static_cast<ULONG>(ioStatus.Information);
    return STATUS_SUCCESS;
}

VOID ImportIniSettings(PDEVICE_OBJECT DeviceObject) {
    plat::CheckIrqlAtMost(PASSIVE_LEVEL, "ImportIniSettings");
    CHAR hardwareId[kIniHardwareIdMax + 1];
    if (!ReadHardwareId(DeviceObject, hardwareId, sizeof(hardwareId)))
        return;
    WCHAR path[kIniPathMax + 1];
    if (!BuildPath(DeviceObject, path, RTL_NUMBER_OF(path)))
        return;

    // The reader's state is large (a line buffer and an entry); keep it off the stack.
    auto* source = static_cast<CIniFileSource*>(
        ExAllocatePoolWithTag(PagedPool, sizeof(CIniFileSource), kIniTag));
    auto* reader =
        static_cast<CIniReader*>(ExAllocatePoolWithTag(PagedPool, sizeof(CIniReader), kIniTag));
    if (source == nullptr || reader == nullptr) {
        if (source != nullptr)
            ExFreePoolWithTag(source, kIniTag);
        if (reader != nullptr)
            ExFreePoolWithTag(reader, kIniTag);
        return;
    }
    // Pool memory is raw, so the objects are built in place and need the explicit destructor calls
    // before it is freed.
    new (source) CIniFileSource();
    new (reader) CIniReader(source, hardwareId);

    ULONG fileVersion = 0;
    // A file that does not open leaves the version at 0, which is never above the stored one, so
    // nothing is imported.
    if (NT_SUCCESS(source->Open(path)) && reader->IniReadVersion(&fileVersion) != STATUS_SUCCESS) {
        fileVersion = 0;  // a malformed version entry: the file is refused
    }
    source->Close();
    ULONG storedVersion = 0;
    AccessSettingsValue(DeviceObject, kSettingsRead, nullptr, u"IniVersion", REG_BINARY,
                        &storedVersion, sizeof(storedVersion));
    // Strictly greater: with 3 stored, a file of version 3 is skipped and one of version 4 is
    // imported.
    if (fileVersion > storedVersion) {
        // First a pass that only reads, so a file malformed anywhere changes nothing; then the
        // pass that writes.
        ImportContext context{DeviceObject, false};
        // One Open serves both passes. Until Close, others may open the file only for reading, so
        // the writing pass reads what the first pass checked.
        NTSTATUS status = source->Open(path);
        if (NT_SUCCESS(status)) {
            reader->IniOpen();
            status = IniImportDeviceSections(reader, nullptr, nullptr);
        }
        if (NT_SUCCESS(status)) {
            reader->IniOpen();
            status = IniImportDeviceSections(reader, WriteEntry, &context);
        }
        // A device without a section line ends with STATUS_UNSUCCESSFUL: no version is stored and
        // no message is printed.
        if (NT_SUCCESS(status) && !context.writeFailed) {
            AccessSettingsValue(DeviceObject, kSettingsWrite, nullptr, u"IniVersion", REG_BINARY,
                                &fileVersion, sizeof(fileVersion));
        } else if (context.writeFailed) {
            // Keep the old version so the next start writes the lost settings again.
            DbgPrint("TOLVANMZ4: a setting of the settings file could not be stored\n");
        } else if (status == STATUS_INVALID_PARAMETER) {
            DbgPrint("TOLVANMZ4: settings file is malformed and was not imported\n");
        }
        source->Close();
    }
    reader->~CIniReader();
    source->~CIniFileSource();
    ExFreePoolWithTag(reader, kIniTag);
    ExFreePoolWithTag(source, kIniTag);
}
