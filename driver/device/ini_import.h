// Import of the maker's settings file into the driver's settings store at device start: when the
// file's [VERSION] is newer than "IniVersion", the entries of the device's sections are written
// to "Settings" (and its subkeys) and "IniVersion" is updated.
//
// The file is read from "\SystemRoot\" + the setting "ModuleName" (default "TOLVANMZ4.INI").
// The import is all or nothing: a file that is malformed anywhere the import reads, or a module
// name that is not a plain file name in the system folder, changes nothing.
#pragma once

#include "driver/device/ini_reader.h"
#include "platform/kernel/io.h"

// The reader's bytes from a file under \SystemRoot.
class CIniFileSource : public CIniSource {
public:
    CIniFileSource() = default;
    ~CIniFileSource() override { Close(); }
    CIniFileSource(const CIniFileSource&) = delete;
    CIniFileSource& operator=(const CIniFileSource&) = delete;

    // Opens the path for reading, shared for reading, synchronous.
    NTSTATUS Open(PCWSTR path);
    VOID Close();
    NTSTATUS Read(ULONG position, PVOID buffer, ULONG length, PULONG read) override;

private:
    HANDLE file_ = nullptr;
};

// Runs once per device start, before anything else of the start; nothing is reported (the start
// goes on whatever happens here).
VOID ImportIniSettings(PDEVICE_OBJECT DeviceObject);
