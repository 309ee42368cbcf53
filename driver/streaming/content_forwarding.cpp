/*
 * Borrows the endpoint's IUsbStreamDrm interface for the length of one call to pass on a content
 * id and its rights, and returns the query's failure or the stream's own answer.
 */
#include "driver/streaming/content_forwarding.h"

#include "driver/streaming/usb_audio_stream_interface.h"

NTSTATUS ForwardContentId(IStreamEngine* Endpoint, ULONG ContentId, PCDRMRIGHTS DrmRights) {
    if (!Endpoint)
        return STATUS_INVALID_DEVICE_STATE;
    PVOID face = nullptr;
    const NTSTATUS status = Endpoint->QueryInterface(IID_IUsbStreamDrm, &face);
    if (!NT_SUCCESS(status))
        return status;
    auto* drm = static_cast<IUsbStreamDrm*>(face);
    const NTSTATUS forwarded = drm->SetContentId(ContentId, const_cast<PDRMRIGHTS>(DrmRights));
    drm->Release();
    return forwarded;
}
