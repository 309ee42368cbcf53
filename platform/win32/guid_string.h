// Class identifiers as text: "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}", as the registry, INI files
// and device-interface links write them.
#pragma once

#include "platform/win32/windef.h"

#ifndef CO_E_CLASSSTRING
#define CO_E_CLASSSTRING ((HRESULT)0x800401F3L)
#endif

// S_OK with the identifier, or CO_E_CLASSSTRING (and *clsid untouched) for a text that is not
// exactly one identifier in braces; hex digits in either case.
HRESULT CLSIDFromString(LPCWSTR text, GUID* clsid);
