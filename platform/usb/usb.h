// Everything a USB client driver uses: descriptors, audio class definitions, URBs, the internal
// requests, the bus interface and the descriptor helpers.
#pragma once

#include "platform/usb/audio_descriptors.h"
#include "platform/usb/bus_interface.h"
#include "platform/usb/descriptors.h"
#include "platform/usb/ioctl.h"
#include "platform/usb/urb.h"
#include "platform/usb/usbd.h"
