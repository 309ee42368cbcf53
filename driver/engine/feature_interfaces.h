// The engine's feature interfaces, reached by QueryInterface on the engine object. Entry order
// is fixed: the miniport and its effect items call them by position.
#pragma once

#include "platform/kernel/ntdef.h"

// {D5D02360-CC29-11D4-AF01-0050044F07BE}, also answered for
// {681CE8B0-1798-4463-B036-EA39489D2998}.
inline constexpr GUID IID_IStreamOptionsControl = {0xD5D02360, 0xCC29, 0x11D4, {0xAF, 0x01, 0x00, 0x50, 0x04, 0x4F, 0x07, 0xBE}};
inline constexpr GUID IID_IStreamOptionsControl2 = {0x681CE8B0, 0x1798, 0x4463, {0xB0, 0x36, 0xEA, 0x39, 0x48, 0x9D, 0x29, 0x98}};
// {432B19AE-C5E0-4FF1-B6C9-481A02F44A34}
inline constexpr GUID IID_IVoiceOptionsControl = {0x432B19AE, 0xC5E0, 0x4FF1, {0xB6, 0xC9, 0x48, 0x1A, 0x02, 0xF4, 0x4A, 0x34}};

// Three stored stream options, reset to 0 when the stream manager opens; no stage reads them.
struct IStreamOptionsControl : IUnknown {
    virtual HRESULT SetStreamOptionA(ULONG option) = 0;
    virtual HRESULT SetStreamOptionB(ULONG option) = 0;
    virtual HRESULT SetStreamOptionC(ULONG option) = 0;
};

// The voice option every voice copies when it is made; 1 after each open.
struct IVoiceOptionsControl : IUnknown {
    virtual HRESULT SetVoiceOption(ULONG option) = 0;
};
