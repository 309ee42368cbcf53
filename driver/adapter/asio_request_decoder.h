// The ASIO client's device-control requests: each request's buffers are checked against the
// record it carries before the adapter's IAsioPrivate operation is called, 32-bit callers' handles
// and addresses are widened and narrowed, and the answer's length is reported.
//
// A request whose buffers are too short for its record gets STATUS_BUFFER_TOO_SMALL (an answer
// that does not fit) or STATUS_INVALID_PARAMETER (a question that is not all there) and reaches
// nothing; an unknown code gets STATUS_NOT_SUPPORTED.
#pragma once

#include "driver/device/asio_private_interface.h"

struct AsioRequest {
    PFILE_OBJECT fileObject;
    ULONG code;
    PVOID buffer;  // the system buffer: max(inputLength, outputLength) bytes, or null
    ULONG inputLength;
    ULONG outputLength;
    bool is32Bit;  // the caller is a 32-bit process
    PIRP irp;      // for a stop request that waits for the device (may be null)
};

// The request's status; *Information gets the bytes of the answer.
NTSTATUS DecodeAsioRequest(IAsioPrivate* Asio, const AsioRequest& Request, ULONG_PTR* Information);
