/*
 * Plays the private ASIO interface for tests with no device behind it. An operation first uses its
 * arguments, by touching a buffer, writing a fixed answer or keeping a value in lastValue, and
 * then ends in Called, which logs the name and supplies the status. The arguments are therefore
 * used even when answer is set to a failure. lastValue holds just the latest value, so a test
 * reads it before the next call that sets it.
 */
#include "driver/adapter/testing/asio_private_double.h"

#include <cstring>

namespace {

// Reads and writes every byte of a buffer the caller promised.
void Touch(PVOID buffer, ULONG bytes) {
    // Volatile keeps the compiler from dropping these accesses. A byte is read and written back
    // one higher, so a zeroed buffer returns with 1 in each byte, and 0xFF wraps to 0.
    auto* p = static_cast<volatile UCHAR*>(buffer);
    for (ULONG i = 0; i < bytes; ++i)
        p[i] = UCHAR(p[i] + 1);
}

}  // namespace

NTSTATUS CAsioPrivateDouble::Called(const char* name) {
    calls.emplace_back(name);
    return answer;
}

NTSTATUS CAsioPrivateDouble::Open(PFILE_OBJECT) {
    return Called("Open");
}
NTSTATUS CAsioPrivateDouble::Close(PFILE_OBJECT) {
    return Called("Close");
}
NTSTATUS CAsioPrivateDouble::GetDriverName(PFILE_OBJECT, PCHAR Name, PULONG Length) {
    // With a null Name, Length is not read; otherwise *Length must hold the buffer's size on
    // entry, and it is left unchanged.
    if (Name)
        Touch(Name, *Length);
    return Called("GetDriverName");
}
NTSTATUS CAsioPrivateDouble::GetChannelCounts(PFILE_OBJECT, asio::ChannelCounts* Counts) {
    Touch(Counts, sizeof(*Counts));
    return Called("GetChannelCounts");
}
NTSTATUS CAsioPrivateDouble::GetChannelInfo(PFILE_OBJECT, asio::ChannelInfo* Info) {
    Touch(Info, sizeof(*Info));
    return Called("GetChannelInfo");
}
NTSTATUS CAsioPrivateDouble::SetNotifyEvent(PFILE_OBJECT, PHANDLE Event) {
    lastValue = reinterpret_cast<ULONG_PTR>(*Event);
    return Called("SetNotifyEvent");
}
NTSTATUS CAsioPrivateDouble::ReleaseNotifyEvent(PFILE_OBJECT) {
    return Called("ReleaseNotifyEvent");
}
NTSTATUS CAsioPrivateDouble::IsBufferOwned(PFILE_OBJECT, PULONG Owned) {
    *Owned = 1;
    return Called("IsBufferOwned");
}
NTSTATUS CAsioPrivateDouble::GetSampleTypes(PFILE_OBJECT, PVOID Buffer, PULONG Length) {
    if (Buffer)
        Touch(Buffer, *Length);
    return Called("GetSampleTypes");
}
NTSTATUS CAsioPrivateDouble::GetLatencyTable(PFILE_OBJECT, PVOID Buffer, PULONG Length) {
    if (Buffer)
        Touch(Buffer, *Length);
    return Called("GetLatencyTable");
}
NTSTATUS CAsioPrivateDouble::SetSampleType(PFILE_OBJECT, LONG SampleType) {
    // The cast to ULONG comes before the widening to 64 bits, so -1 is kept as 0xFFFFFFFF, without
    // sign extension.
    lastValue = ULONG(SampleType);
    return Called("SetSampleType");
}
NTSTATUS CAsioPrivateDouble::SetLatency(PFILE_OBJECT, LONG LatencyIndex) {
    lastValue = ULONG(LatencyIndex);
    return Called("SetLatency");
}
NTSTATUS CAsioPrivateDouble::GetBufferSizes(PFILE_OBJECT, asio::BufferSizes* Sizes) {
    Touch(Sizes, sizeof(*Sizes));
    return Called("GetBufferSizes");
}
// The rate is fixed: a SetSampleRate of 44100 shows in lastValue, but this still gives 48000.
NTSTATUS CAsioPrivateDouble::GetSampleRate(PFILE_OBJECT, PULONG Rate) {
    *Rate = 48000;
    return Called("GetSampleRate");
}
NTSTATUS CAsioPrivateDouble::CanSampleRate(PFILE_OBJECT, ULONG Rate) {
    lastValue = Rate;
    return Called("CanSampleRate");
}
NTSTATUS CAsioPrivateDouble::SetSampleRate(PFILE_OBJECT, ULONG Rate) {
    lastValue = Rate;
    return Called("SetSampleRate");
}
NTSTATUS CAsioPrivateDouble::GetBufferSizeRange(PFILE_OBJECT, asio::BufferSizeRange* Range) {
    Touch(Range, sizeof(*Range));
    return Called("GetBufferSizeRange");
}
NTSTATUS CAsioPrivateDouble::CreateBuffers(PFILE_OBJECT, const VOID* Request, PVOID Reply,
                                           ULONG InputLength, ULONG ReplyLength) {
    // Reads the whole request as the adapter does before it answers.
    asio::BufferRequestHeader header{};
    // The header is copied whole whatever InputLength says, so the request must hold at least
    // sizeof(header) bytes.
    std::memcpy(&header, Request, sizeof(header));
    volatile UCHAR sum = 0;
    for (ULONG i = 0; i < InputLength; ++i)
        sum = UCHAR(sum + static_cast<const UCHAR*>(Request)[i]);
    requestEntriesRead = header.entries;
    // Touched last, because the touch changes bytes: if Reply shares memory with Request, the
    // request has been read in full by now.
    Touch(Reply, ReplyLength);
    return Called("CreateBuffers");
}
NTSTATUS CAsioPrivateDouble::DisposeBuffers(PFILE_OBJECT) {
    return Called("DisposeBuffers");
}
NTSTATUS CAsioPrivateDouble::Start(PFILE_OBJECT, PHANDLE BufferSwitchEvent) {
    lastValue = reinterpret_cast<ULONG_PTR>(*BufferSwitchEvent);
    return Called("Start");
}
NTSTATUS CAsioPrivateDouble::Stop(PFILE_OBJECT, PIRP) {
    return Called("Stop");
}
NTSTATUS CAsioPrivateDouble::CanSetDataMode(PFILE_OBJECT, ULONG Mode) {
    lastValue = Mode;
    return Called("CanSetDataMode");
}
NTSTATUS CAsioPrivateDouble::SetDataMode(PFILE_OBJECT, ULONG Mode) {
    lastValue = Mode;
    return Called("SetDataMode");
}
NTSTATUS CAsioPrivateDouble::GetDataMode(PFILE_OBJECT, PULONG Mode) {
    *Mode = 0;
    return Called("GetDataMode");
}
