// The content identifier of protected audio, as the port hands it to a pin stream
// (IDrmAudioStream::SetContentId): every pin stream of an endpoint, playback or recording, passes
// it on to the endpoint's USB stream, which tells the USB stack under its data pipe.
#pragma once

#include "driver/device/stream_engine.h"
#include "platform/portcls/portcls.h"

// STATUS_INVALID_DEVICE_STATE without an endpoint; the USB stream's status otherwise.
NTSTATUS ForwardContentId(IStreamEngine* Endpoint, ULONG ContentId, PCDRMRIGHTS DrmRights);
