// CRateCrossing: turns the bytes of transfers made in one format (the device's, while another
// client owns the USB stream) into the same duration in bytes of another (the link's). Both byte
// rates are split into whole bytes per millisecond and thousandths; the device bytes short of a
// whole millisecond and both formats' fractions are carried from one transfer to the next, so a
// long run of transfers adds up to the exact duration in either format.
#pragma once

#include "platform/kernel/ntdef.h"

class CRateCrossing {
public:
    // The link's byte rate; its fraction starts again.
    void SetLink(ULONG BytesPerSecond) {
        m_LinkBytesPerMs = BytesPerSecond / 1000;
        m_LinkRemainder = BytesPerSecond % 1000;
        m_LinkFraction = 0;
    }
    // The device's byte rate; what was carried in the old one is dropped.
    void SetDevice(ULONG BytesPerSecond) {
        m_DeviceBytesPerMs = BytesPerSecond / 1000;
        m_DeviceRemainder = BytesPerSecond % 1000;
        m_DeviceFraction = 0;
        m_Residual = 0;
    }
    // The link bytes of the whole milliseconds that DeviceBytes (with what was carried) make.
    ULONG ToLinkBytes(ULONG DeviceBytes) {
        if (!m_DeviceBytesPerMs)
            return 0;
        const ULONG ms = ULONG((LONGLONG(m_Residual) + DeviceBytes) / m_DeviceBytesPerMs);
        const ULONG d = m_DeviceRemainder * ms + m_DeviceFraction;
        m_Residual =
            LONG(LONGLONG(m_Residual) + DeviceBytes - LONGLONG(m_DeviceBytesPerMs) * ms - d / 1000);
        m_DeviceFraction = d % 1000;
        const ULONG l = m_LinkRemainder * ms + m_LinkFraction;
        m_LinkFraction = l % 1000;
        return m_LinkBytesPerMs * ms + l / 1000;
    }

private:
    LONG m_Residual = 0;
    ULONG m_LinkBytesPerMs = 0;
    ULONG m_LinkRemainder = 0;
    ULONG m_LinkFraction = 0;
    ULONG m_DeviceBytesPerMs = 0;
    ULONG m_DeviceRemainder = 0;
    ULONG m_DeviceFraction = 0;
};
