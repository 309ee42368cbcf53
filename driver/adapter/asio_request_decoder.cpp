/*
 * Turns one device-control request into one call on the adapter's IAsioPrivate. DecodeAsioRequest
 * switches on the code, checks the lengths that code needs and passes the operation either the
 * request's own buffer or a local copy. Question and answer share that buffer, so an answer
 * overwrites the question. ReadHandle and CreateBuffersFor32Bit bridge the pointer sizes of 32-bit
 * callers, while NeedExactly and AnswerRecord hold the two rules for the size of an answer.
 * Nothing here completes the request: the status and the answer's length go back to the dispatch
 * routine, which does that unless the status is STATUS_PENDING.
 */
#include "driver/adapter/asio_request_decoder.h"

namespace {

// Pool tag of a 32-bit caller's temporary answer ("ASI3").
constexpr ULONG kThunkTag = 0x33495341;

// Checks no length itself: the caller must first have made sure that the input holds four bytes.
ULONG ReadUlong(const AsioRequest& r) {
    ULONG value = 0;
    RtlCopyMemory(&value, r.buffer, sizeof(value));
    return value;
}

// A handle the caller passed: 4 bytes from a 32-bit process, 8 from a 64-bit one. False when the
// input is too short for it.
bool ReadHandle(const AsioRequest& r, HANDLE* handle) {
    // The 32-bit value is widened with zeros, not by its sign: 0x80000004 becomes
    // 0x0000000080000004 in a 64-bit handle.
    if (r.is32Bit) {
        if (r.inputLength < sizeof(ULONG))
            return false;
        *handle = reinterpret_cast<HANDLE>(ULONG_PTR(ReadUlong(r)));
        return true;
    }
    if (r.inputLength < sizeof(ULONG64))
        return false;
    ULONG64 value = 0;
    RtlCopyMemory(&value, r.buffer, sizeof(value));
    *handle = reinterpret_cast<HANDLE>(ULONG_PTR(value));
    return true;
}

// A 32-bit caller gets 4-byte addresses: the operation answers into a buffer twice as long, and
// the low half of each address is passed on.
NTSTATUS CreateBuffersFor32Bit(IAsioPrivate* asio, const AsioRequest& r, ULONG_PTR* information) {
    // The doubling can wrap in 32 bits, and dividing back exposes it: 0x80000010 doubles to 0x20,
    // whose half is 0x10, so the request is refused before a far too small buffer is allocated. A
    // length of zero is refused too.
    const ULONG wide = r.outputLength * 2;
    if (wide == 0 || wide / 2 != r.outputLength)
        return STATUS_INVALID_PARAMETER;
    // The request's buffer has no room for the doubled answer and still holds the question, so the
    // answer gets memory of its own. It starts zeroed, so a slot the operation leaves unwritten
    // reaches the caller as zero, not as old pool contents.
    auto* answer = static_cast<UCHAR*>(ExAllocatePoolZero(NonPagedPool, wide, kThunkTag));
    if (!answer)
        return STATUS_INSUFFICIENT_RESOURCES;
    const NTSTATUS status =
        asio->CreateBuffers(r.fileObject, r.buffer, answer, r.inputLength, wide);
    if (NT_SUCCESS(status)) {
        auto* out = static_cast<UCHAR*>(r.buffer);
        // With an output of 16 bytes the wide answer has four 8-byte slots; the bytes at 0, 8, 16
        // and 24 go to 0, 4, 8 and 12. The low half comes first in memory, so copying the first
        // four bytes of a slot takes it.
        for (ULONG i = 0; i < r.outputLength / sizeof(ULONG); ++i)
            RtlCopyMemory(out + i * sizeof(ULONG), answer + i * sizeof(ULONG64), sizeof(ULONG));
        *information = r.outputLength;
    }
    ExFreePoolWithTag(answer, kThunkTag);
    return status;
}

// A record the request is answered with in place, whose question (if any) it also carries: the
// output must be exactly the record's size.
NTSTATUS NeedExactly(ULONG out, ULONG bytes) {
    if (out == bytes)
        return STATUS_SUCCESS;
    // An output one byte short gets STATUS_BUFFER_TOO_SMALL, one byte over gets
    // STATUS_INVALID_PARAMETER.
    return out < bytes ? STATUS_BUFFER_TOO_SMALL : STATUS_INVALID_PARAMETER;
}

// An answer of one record of type T: an output too short for it gets STATUS_BUFFER_TOO_SMALL and
// reaches nothing; the record Get fills is copied out when Get succeeds.
template <class T, class Get>
NTSTATUS AnswerRecord(const AsioRequest& r, ULONG out, ULONG_PTR* information, Get get) {
    if (out < sizeof(T))
        return STATUS_BUFFER_TOO_SMALL;
    // Get fills a zeroed local, so the request's buffer stays untouched if it fails. An output
    // larger than the record is accepted, unlike in NeedExactly, and just the record's size is
    // reported.
    T value{};
    const NTSTATUS status = get(&value);
    if (NT_SUCCESS(status)) {
        RtlCopyMemory(r.buffer, &value, sizeof(value));
        *information = sizeof(value);
    }
    return status;
}

}  // namespace

NTSTATUS DecodeAsioRequest(IAsioPrivate* Asio, const AsioRequest& r, ULONG_PTR* Information) {
    *Information = 0;
    // Without a buffer both lengths count as zero, so the checks made on in and out see an empty
    // request whatever lengths it states.
    const ULONG in = r.buffer ? r.inputLength : 0;
    const ULONG out = r.buffer ? r.outputLength : 0;
    PFILE_OBJECT file = r.fileObject;
    auto needIn = [&](ULONG bytes) {
        return in < bytes ? STATUS_INVALID_PARAMETER : STATUS_SUCCESS;
    };
    auto getBufferSizes = [&](asio::BufferSizes* sizes) {
        return Asio->GetBufferSizes(file, sizes);
    };
    NTSTATUS status = STATUS_SUCCESS;
    switch (r.code) {
        case asio::kGetDriverName: {
            // Carries the room in and the answer's length out. STATUS_BUFFER_OVERFLOW is a warning
            // that NT_SUCCESS rejects, so it is tested by name to have the length reported then as
            // well.
            ULONG length = out;
            status =
                Asio->GetDriverName(file, out ? static_cast<PCHAR>(r.buffer) : nullptr, &length);
            if (NT_SUCCESS(status) || status == STATUS_BUFFER_OVERFLOW)
                *Information = length;
            return status;
        }
        case asio::kGetChannelCounts:
            if (!NT_SUCCESS(status = NeedExactly(out, sizeof(asio::ChannelCounts))))
                return status;
            status = Asio->GetChannelCounts(file, static_cast<asio::ChannelCounts*>(r.buffer));
            if (NT_SUCCESS(status))
                *Information = out;
            return status;
        case asio::kGetChannelInfo:
            if (!NT_SUCCESS(status = NeedExactly(out, sizeof(asio::ChannelInfo))))
                return status;
            // The question is the record's first two fields.
            if (!NT_SUCCESS(status = needIn(2 * sizeof(LONG))))
                return status;
            status = Asio->GetChannelInfo(file, static_cast<asio::ChannelInfo*>(r.buffer));
            if (NT_SUCCESS(status))
                *Information = out;
            return status;
        case asio::kGetSampleTypes:
        case asio::kGetLatencyTable: {
            ULONG length = out;
            PVOID buffer = out ? r.buffer : nullptr;
            status = r.code == asio::kGetSampleTypes ? Asio->GetSampleTypes(file, buffer, &length)
                                                     : Asio->GetLatencyTable(file, buffer, &length);
            if (NT_SUCCESS(status) || status == STATUS_BUFFER_OVERFLOW)
                *Information = length;
            return status;
        }
        case asio::kSetNotifyEvent:
        case asio::kStart: {
            // The operation gets the address of this local, already widened, so the pointer is
            // good only until the call returns.
            HANDLE handle = nullptr;
            if (!ReadHandle(r, &handle))
                return STATUS_INVALID_PARAMETER;
            return r.code == asio::kStart ? Asio->Start(file, &handle)
                                          : Asio->SetNotifyEvent(file, &handle);
        }
        case asio::kIsBufferOwned: {
            // An empty output asks for the size and is told 4 bytes. One to three bytes go on to
            // AnswerRecord and get STATUS_BUFFER_TOO_SMALL.
            if (out == 0) {
                *Information = sizeof(ULONG);
                return STATUS_BUFFER_OVERFLOW;
            }
            return AnswerRecord<ULONG>(r, out, Information, [&](PULONG owned) {
                return Asio->IsBufferOwned(file, owned);
            });
        }
        case asio::kSetSampleType:
        case asio::kCanSampleRate:
        case asio::kSetSampleRate:
        case asio::kCheckAndSetDataMode:
        case asio::kSetDataMode: {
            if (!NT_SUCCESS(status = needIn(sizeof(ULONG))))
                return status;
            const ULONG value = ReadUlong(r);
            switch (r.code) {
                case asio::kSetSampleType:
                    return Asio->SetSampleType(file, LONG(value));
                case asio::kCanSampleRate:
                    return Asio->CanSampleRate(file, value);
                case asio::kSetSampleRate:
                    return Asio->SetSampleRate(file, value);
                case asio::kCheckAndSetDataMode:
                    // The check does not stop the request: the answer is the setting's.
                    Asio->CanSetDataMode(file, value);
                    return Asio->SetDataMode(file, value);
                // Only kSetDataMode gets here. A code added to the outer case list without a case
                // of its own in this switch would set the data mode.
                default:
                    return Asio->SetDataMode(file, value);
            }
        }
        case asio::kSetLatency: {
            if (!NT_SUCCESS(status = needIn(sizeof(ULONG))))
                return status;
            // The latency is set before the sizes are read, so they reflect it. An output too
            // small for them is no error and gets an empty answer, but if reading them fails, that
            // status is returned although the latency has already been set.
            status = Asio->SetLatency(file, LONG(ReadUlong(r)));
            // With room for it, the answer is the buffer sizes at the new latency.
            if (NT_SUCCESS(status) && out >= sizeof(asio::BufferSizes))
                status = AnswerRecord<asio::BufferSizes>(r, out, Information, getBufferSizes);
            return status;
        }
        case asio::kGetBufferSizes:
            return AnswerRecord<asio::BufferSizes>(r, out, Information, getBufferSizes);
        case asio::kGetSampleRate:
        case asio::kGetDataMode:
            return AnswerRecord<ULONG>(r, out, Information, [&](PULONG value) {
                return r.code == asio::kGetSampleRate ? Asio->GetSampleRate(file, value)
                                                      : Asio->GetDataMode(file, value);
            });
        case asio::kGetBufferSizeRange:
            return AnswerRecord<asio::BufferSizeRange>(
                r, out, Information, [&](asio::BufferSizeRange* range) {
                    return Asio->GetBufferSizeRange(file, range);
                });
        case asio::kCreateBuffers:
            if (!NT_SUCCESS(status = needIn(sizeof(asio::BufferRequestHeader))))
                return status;
            if (out == 0)
                return STATUS_BUFFER_TOO_SMALL;
            if (r.is32Bit)
                return CreateBuffersFor32Bit(Asio, r, Information);
            // Question and answer are the same memory here, so whatever the operation writes
            // replaces the request it is reading. Only the fixed header's length was checked
            // above; both lengths are passed on for the rest.
            status = Asio->CreateBuffers(file, r.buffer, r.buffer, in, out);
            if (NT_SUCCESS(status))
                *Information = out;
            return status;
        case asio::kDisposeBuffers:
            return Asio->DisposeBuffers(file);
        case asio::kStop:
            // STATUS_PENDING means the request is kept and completed later, perhaps before this
            // returns, so neither it nor its buffer may be touched after the call.
            return Asio->Stop(file, r.irp);
        case asio::kReleaseNotifyEvent:
            return Asio->ReleaseNotifyEvent(file);
        default:
            return STATUS_NOT_SUPPORTED;
    }
}
