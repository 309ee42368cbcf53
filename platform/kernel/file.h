// Files under \SystemRoot for kernel code: open for reading, read at a byte offset, query the size,
// close. The machine's disk is read-only to the kernel: writing access and dispositions that
// create or overwrite are refused with STATUS_ACCESS_DENIED.
//
// "\SystemRoot\..." is the Windows folder of the machine's system drive, the host folder
// <machine root>/C/Windows (see plat::MachineRoot); each component is matched ignoring case.
// Names are checked before anything touches the host: "." and ".." components, empty
// components, and characters that Windows does not allow in names (including '/') make
// STATUS_OBJECT_NAME_INVALID, so a name can never reach outside \SystemRoot. Other roots
// ("\??\C:\...", "\Device\...") give STATUS_OBJECT_PATH_NOT_FOUND.
//
// Handles come from the object manager (ZwClose closes them). Their objects are of the type
// plat::DiskFileObjectType, not I/O-manager file objects: nothing below a file system driver
// exists here.
#pragma once

#include <string>

#include "platform/kernel/object.h"

// Access rights of files.
#define FILE_READ_DATA 0x0001
#define FILE_LIST_DIRECTORY 0x0001
#define FILE_WRITE_DATA 0x0002
#define FILE_APPEND_DATA 0x0004
#define FILE_READ_EA 0x0008
#define FILE_WRITE_EA 0x0010
#define FILE_EXECUTE 0x0020
#define FILE_READ_ATTRIBUTES 0x0080
#define FILE_WRITE_ATTRIBUTES 0x0100
#define FILE_GENERIC_READ \
    (STANDARD_RIGHTS_READ | FILE_READ_DATA | FILE_READ_ATTRIBUTES | FILE_READ_EA | SYNCHRONIZE)

#define FILE_SHARE_READ 0x00000001
#define FILE_SHARE_WRITE 0x00000002
#define FILE_SHARE_DELETE 0x00000004

#define FILE_ATTRIBUTE_READONLY 0x00000001
#define FILE_ATTRIBUTE_NORMAL 0x00000080

// Create dispositions.
#define FILE_SUPERSEDE 0x00000000
#define FILE_OPEN 0x00000001
#define FILE_CREATE 0x00000002
#define FILE_OPEN_IF 0x00000003
#define FILE_OVERWRITE 0x00000004
#define FILE_OVERWRITE_IF 0x00000005

// Create options.
#define FILE_DIRECTORY_FILE 0x00000001
#define FILE_WRITE_THROUGH 0x00000002
#define FILE_SEQUENTIAL_ONLY 0x00000004
#define FILE_SYNCHRONOUS_IO_ALERT 0x00000010
#define FILE_SYNCHRONOUS_IO_NONALERT 0x00000020
#define FILE_NON_DIRECTORY_FILE 0x00000040
#define FILE_RANDOM_ACCESS 0x00000800
#define FILE_DELETE_ON_CLOSE 0x00001000

// IO_STATUS_BLOCK.Information after a create.
#define FILE_SUPERSEDED 0x00000000
#define FILE_OPENED 0x00000001
#define FILE_CREATED 0x00000002
#define FILE_OVERWRITTEN 0x00000003
#define FILE_EXISTS 0x00000004
#define FILE_DOES_NOT_EXIST 0x00000005

// A ByteOffset that means "at the file's current position" (synchronous handles).
#define FILE_USE_FILE_POINTER_POSITION 0xfffffffe

// Any int is a value of the type, as on Windows: a caller's number outside the list is refused,
// not undefined.
typedef enum _FILE_INFORMATION_CLASS : int {
    FileDirectoryInformation = 1,
    FileBasicInformation = 4,
    FileStandardInformation = 5,
    FilePositionInformation = 14,
    FileEndOfFileInformation = 20,
} FILE_INFORMATION_CLASS,
    *PFILE_INFORMATION_CLASS;

typedef struct _FILE_STANDARD_INFORMATION {
    LARGE_INTEGER AllocationSize;
    LARGE_INTEGER EndOfFile;
    ULONG NumberOfLinks;
    BOOLEAN DeletePending;
    BOOLEAN Directory;
} FILE_STANDARD_INFORMATION, *PFILE_STANDARD_INFORMATION;

typedef struct _FILE_POSITION_INFORMATION {
    LARGE_INTEGER CurrentByteOffset;
} FILE_POSITION_INFORMATION, *PFILE_POSITION_INFORMATION;

using PIO_APC_ROUTINE = VOID (*)(PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock, ULONG Reserved);

// Opens an existing file for reading (see above). Errors: STATUS_OBJECT_NAME_INVALID,
// STATUS_OBJECT_PATH_NOT_FOUND, STATUS_OBJECT_NAME_NOT_FOUND, STATUS_FILE_IS_A_DIRECTORY,
// STATUS_ACCESS_DENIED, STATUS_NOT_SUPPORTED (directory opens, extended attributes, a
// RootDirectory), STATUS_INVALID_PARAMETER (null arguments), STATUS_INSUFFICIENT_RESOURCES.
NTSTATUS ZwCreateFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess,
                      POBJECT_ATTRIBUTES ObjectAttributes, PIO_STATUS_BLOCK IoStatusBlock,
                      PLARGE_INTEGER AllocationSize, ULONG FileAttributes, ULONG ShareAccess,
                      ULONG CreateDisposition, ULONG CreateOptions, PVOID EaBuffer, ULONG EaLength);
NTSTATUS ZwOpenFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess,
                    POBJECT_ATTRIBUTES ObjectAttributes, PIO_STATUS_BLOCK IoStatusBlock,
                    ULONG ShareAccess, ULONG OpenOptions);

// Reads up to Length bytes at ByteOffset (or, for a handle opened with a FILE_SYNCHRONOUS_IO_*
// option, at the current position when ByteOffset is null or FILE_USE_FILE_POINTER_POSITION).
// The read completes before the call returns; Event and ApcRoutine are not used. A read that
// starts at or past the end gives STATUS_END_OF_FILE with 0 bytes; a shorter read near the end
// succeeds with the bytes there (IoStatusBlock->Information).
NTSTATUS ZwReadFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                    PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length,
                    PLARGE_INTEGER ByteOffset, PULONG Key);

// FileStandardInformation and FilePositionInformation; STATUS_INFO_LENGTH_MISMATCH for a short
// buffer, STATUS_INVALID_INFO_CLASS for other classes.
NTSTATUS ZwQueryInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock,
                                PVOID FileInformation, ULONG Length,
                                FILE_INFORMATION_CLASS FileInformationClass);

namespace plat {

// The type of the objects behind ZwCreateFile's handles.
POBJECT_TYPE DiskFileObjectType();

// The host folder that \SystemRoot stands for (it need not exist yet).
std::string SystemRootHostPath();

}  // namespace plat
