/*
 * Builds, copies, compares, converts and releases counted UTF-16 and byte strings, and offers a
 * second family that works on zero-terminated wide text with an explicit buffer size. In the
 * counted family Length and MaximumLength are bytes held in a USHORT, so sizes are worked out in
 * size_t and checked or cut before they are narrowed. Functions that allocate take paged pool
 * under one tag, and the two RtlFree functions give it back under that same tag. In the
 * zero-terminated family the Cb functions turn bytes into characters and lead to the Cch logic,
 * where the checks and the termination are done.
 */
#include "platform/kernel/rtl_string.h"

#include <cstring>

#include "platform/common/printf_engine.h"
#include "platform/common/utf.h"
#include "platform/common/wide_case.h"

namespace {

// A null string counts as empty, and an odd last byte is dropped: a Length of 5 gives 2
// characters.
size_t Chars(PCUNICODE_STRING s) {
    return s ? s->Length / sizeof(WCHAR) : 0;
}

// Buffers made here must go back through RtlFreeUnicodeString, which frees with the same tag. The
// memory is pageable, so it must not be touched at DISPATCH_LEVEL or above.
PWSTR AllocateWide(size_t bytes) {
    return static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, bytes, plat::kRtlStringTag));
}

}  // namespace

// Nothing is copied: the string points at the caller's text, which must outlive it and must not be
// passed to RtlFreeUnicodeString. The const is cast away only to fit the field type, so writing
// through Buffer writes to the source.
VOID RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString) {
    DestinationString->Buffer = const_cast<PWSTR>(SourceString);
    if (!SourceString) {
        DestinationString->Length = DestinationString->MaximumLength = 0;
        return;
    }
    // A longer text is cut to what a counted string can hold.
    size_t bytes = plat::WideLength(SourceString) * sizeof(WCHAR);
    // The limit leaves one character free, so that MaximumLength, which counts the terminator,
    // still stays within the maximum. "abc" gives Length 6 and MaximumLength 8.
    if (bytes > UNICODE_STRING_MAX_BYTES - sizeof(WCHAR))
        bytes = UNICODE_STRING_MAX_BYTES - sizeof(WCHAR);
    DestinationString->Length = static_cast<USHORT>(bytes);
    DestinationString->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
}

VOID RtlInitAnsiString(PANSI_STRING DestinationString, PCSTR SourceString) {
    DestinationString->Buffer = const_cast<PCHAR>(SourceString);
    if (!SourceString) {
        DestinationString->Length = DestinationString->MaximumLength = 0;
        return;
    }
    size_t bytes = std::strlen(SourceString);
    // 0xFFFE is the longest length whose terminator still fits: MaximumLength becomes 0xFFFF, and
    // one byte more would wrap it to 0.
    if (bytes > 0xFFFE)
        bytes = 0xFFFE;
    DestinationString->Length = static_cast<USHORT>(bytes);
    DestinationString->MaximumLength = static_cast<USHORT>(bytes + 1);
}

// Makes a private copy that the caller frees with RtlFreeUnicodeString. Unlike
// RtlInitUnicodeString it refuses a text that is too long instead of cutting it, and on either
// failure DestinationString is left as it was.
BOOLEAN RtlCreateUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString) {
    // The terminator is part of this size, so the copy below brings it along, and Length later
    // takes it off again.
    const size_t bytes = (plat::WideLength(SourceString) + 1) * sizeof(WCHAR);
    if (bytes > UNICODE_STRING_MAX_BYTES)
        return FALSE;
    PWSTR buffer = AllocateWide(bytes);
    if (!buffer)
        return FALSE;
    std::memcpy(buffer, SourceString ? SourceString : u"", bytes);
    DestinationString->Buffer = buffer;
    DestinationString->Length = static_cast<USHORT>(bytes - sizeof(WCHAR));
    DestinationString->MaximumLength = static_cast<USHORT>(bytes);
    return TRUE;
}

// Copies what fits and reports no truncation; a caller that cares must compare the lengths itself.
// Buffer and MaximumLength of the destination must be set beforehand and are not changed.
VOID RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString) {
    if (!SourceString || !SourceString->Buffer) {
        DestinationString->Length = 0;
        return;
    }
    USHORT bytes = SourceString->Length;
    // Rounded down to an even number so that no character is split. With MaximumLength 7 and a
    // source of 10 bytes, 6 are copied, and since 6 + 2 is more than 7 no terminator is written.
    if (bytes > DestinationString->MaximumLength)
        bytes = DestinationString->MaximumLength & ~USHORT(1);
    if (bytes)
        std::memmove(DestinationString->Buffer, SourceString->Buffer, bytes);
    DestinationString->Length = bytes;
    if (bytes + sizeof(WCHAR) <= DestinationString->MaximumLength)
        DestinationString->Buffer[bytes / sizeof(WCHAR)] = 0;
}

// Compares by character code, not by any language's sorting order. The first difference decides,
// otherwise the shorter string comes first: "ab" against "abc" gives 2 - 3 = -1. Ignoring case,
// "a" against "B" gives 65 - 66 = -1, while with case it gives 97 - 66 = 31.
LONG RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                             BOOLEAN CaseInSensitive) {
    const size_t n1 = Chars(String1), n2 = Chars(String2);
    const size_t n = n1 < n2 ? n1 : n2;
    for (size_t i = 0; i < n; ++i) {
        WCHAR a = String1->Buffer[i], b = String2->Buffer[i];
        if (CaseInSensitive) {
            a = RtlUpcaseUnicodeChar(a);
            b = RtlUpcaseUnicodeChar(b);
        }
        if (a != b)
            return LONG(a) - LONG(b);
    }
    return LONG(n1) - LONG(n2);
}

// Differing lengths settle the answer without reading the text.
BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                              BOOLEAN CaseInSensitive) {
    if (Chars(String1) != Chars(String2))
        return FALSE;
    return RtlCompareUnicodeString(String1, String2, CaseInSensitive) == 0;
}

// Tells whether String1 is the beginning of String2; an empty String1 matches.
BOOLEAN RtlPrefixUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                               BOOLEAN CaseInSensitive) {
    const size_t n1 = Chars(String1);
    if (n1 > Chars(String2))
        return FALSE;
    // A shortened view of String2 on the stack that shares its buffer. Only this copy's Length
    // changes, so the caller's string stays intact.
    UNICODE_STRING head = *String2;
    head.Length = static_cast<USHORT>(n1 * sizeof(WCHAR));
    return RtlCompareUnicodeString(String1, &head, CaseInSensitive) == 0;
}

WCHAR RtlUpcaseUnicodeChar(WCHAR SourceCharacter) {
    return plat::UpcaseChar(SourceCharacter);
}

WCHAR RtlDowncaseUnicodeChar(WCHAR SourceCharacter) {
    return plat::DowncaseChar(SourceCharacter);
}

// Each character maps to exactly one, so the result has the source's length and the conversion can
// run in place. With allocation the previous destination Buffer is replaced, not freed, and the
// new one belongs to the caller.
NTSTATUS RtlUpcaseUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString,
                                BOOLEAN AllocateDestinationString) {
    if (!DestinationString || !SourceString)
        return STATUS_INVALID_PARAMETER;
    const USHORT bytes = SourceString->Length;
    const WCHAR* from = SourceString->Buffer;  // the source may be the destination itself
    PWSTR target;
    if (AllocateDestinationString) {
        target = AllocateWide(bytes + sizeof(WCHAR));
        if (!target)
            return STATUS_NO_MEMORY;
        DestinationString->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
        DestinationString->Buffer = target;
    } else {
        if (DestinationString->MaximumLength < bytes)
            return STATUS_BUFFER_OVERFLOW;
        target = DestinationString->Buffer;
    }
    for (size_t i = 0; i < bytes / sizeof(WCHAR); ++i)
        target[i] = RtlUpcaseUnicodeChar(from[i]);
    DestinationString->Length = bytes;
    if (bytes + sizeof(WCHAR) <= DestinationString->MaximumLength)
        target[bytes / sizeof(WCHAR)] = 0;
    return STATUS_SUCCESS;
}

// Appends all of the source or nothing: when it does not fit, the destination is unchanged.
NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source) {
    if (!Source || Source->Length == 0)
        return STATUS_SUCCESS;
    // Added as size_t because a USHORT sum could wrap and pass the check. With Length 6,
    // MaximumLength 10 and a source of 4 bytes the total of 10 fits, but no room is left for a
    // terminator.
    const size_t total = size_t(Destination->Length) + Source->Length;
    if (total > Destination->MaximumLength)
        return STATUS_BUFFER_TOO_SMALL;
    // memmove, because the source may lie in the same buffer, as when a string is appended to
    // itself.
    std::memmove(reinterpret_cast<char*>(Destination->Buffer) + Destination->Length, Source->Buffer,
                 Source->Length);
    Destination->Length = static_cast<USHORT>(total);
    if (total + sizeof(WCHAR) <= Destination->MaximumLength)
        Destination->Buffer[total / sizeof(WCHAR)] = 0;
    return STATUS_SUCCESS;
}

NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source) {
    if (!Source)
        return STATUS_SUCCESS;
    const size_t bytes = plat::WideLength(Source) * sizeof(WCHAR);
    // Checked before the narrowing below, which would otherwise turn an overlong text into a short
    // one and append the wrong part.
    if (bytes > UNICODE_STRING_MAX_BYTES)
        return STATUS_BUFFER_TOO_SMALL;
    UNICODE_STRING source{static_cast<USHORT>(bytes), static_cast<USHORT>(bytes),
                          const_cast<PWSTR>(Source)};
    return RtlAppendUnicodeStringToString(Destination, &source);
}

// The byte string produced is UTF-8, so one character can take several bytes and the size has to
// be measured first.
NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING DestinationString, PCUNICODE_STRING SourceString,
                                      BOOLEAN AllocateDestinationString) {
    if (!DestinationString || !SourceString)
        return STATUS_INVALID_PARAMETER;
    const size_t chars = Chars(SourceString);
    const size_t needed = plat::Utf16ToUtf8(SourceString->Buffer, chars, nullptr, 0);
    // The terminator must fit in MaximumLength too, so at most 0xFFFE bytes of text are accepted.
    if (needed + 1 > 0xFFFF)
        return STATUS_INVALID_PARAMETER_2;
    PCHAR target;
    if (AllocateDestinationString) {
        target =
            static_cast<PCHAR>(ExAllocatePoolWithTag(PagedPool, needed + 1, plat::kRtlStringTag));
        if (!target)
            return STATUS_NO_MEMORY;
        DestinationString->Buffer = target;
        DestinationString->MaximumLength = static_cast<USHORT>(needed + 1);
    } else {
        // The terminator is required here, unlike in the conversion to UTF-16: "abc" needs a
        // MaximumLength of at least 4.
        if (DestinationString->MaximumLength < needed + 1)
            return STATUS_BUFFER_OVERFLOW;
        target = DestinationString->Buffer;
    }
    plat::Utf16ToUtf8(SourceString->Buffer, chars, target, needed);
    target[needed] = 0;
    DestinationString->Length = static_cast<USHORT>(needed);
    return STATUS_SUCCESS;
}

// Reads the source as UTF-8, measuring in a first pass and writing in a second. The destination's
// fields are set only after the size and allocation checks, so a failure leaves them alone.
NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING DestinationString, PCANSI_STRING SourceString,
                                      BOOLEAN AllocateDestinationString) {
    if (!DestinationString || !SourceString)
        return STATUS_INVALID_PARAMETER;
    const size_t bytesIn = SourceString->Buffer ? SourceString->Length : 0;
    const size_t chars = plat::Utf8ToUtf16(SourceString->Buffer, bytesIn, nullptr, 0);
    const size_t bytes = chars * sizeof(WCHAR);
    if (bytes + sizeof(WCHAR) > UNICODE_STRING_MAX_BYTES)
        return STATUS_INVALID_PARAMETER_2;
    PWSTR target;
    if (AllocateDestinationString) {
        target = AllocateWide(bytes + sizeof(WCHAR));
        if (!target)
            return STATUS_NO_MEMORY;
        DestinationString->Buffer = target;
        DestinationString->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
    } else {
        // Only the text must fit; the terminator is added below when there is space. Three
        // characters are accepted with a MaximumLength of 6 and terminated from 8 on.
        if (DestinationString->MaximumLength < bytes)
            return STATUS_BUFFER_OVERFLOW;
        target = DestinationString->Buffer;
    }
    plat::Utf8ToUtf16(SourceString->Buffer, bytesIn, target, chars);
    DestinationString->Length = static_cast<USHORT>(bytes);
    if (bytes + sizeof(WCHAR) <= DestinationString->MaximumLength)
        target[chars] = 0;
    return STATUS_SUCCESS;
}

// For strings whose buffer was allocated here. Clearing the fields makes a second call on the same
// string harmless, but other copies of the structure still hold the freed pointer.
VOID RtlFreeUnicodeString(PUNICODE_STRING UnicodeString) {
    if (!UnicodeString)
        return;
    if (UnicodeString->Buffer)
        ExFreePoolWithTag(UnicodeString->Buffer, plat::kRtlStringTag);
    UnicodeString->Buffer = nullptr;
    UnicodeString->Length = UnicodeString->MaximumLength = 0;
}

VOID RtlFreeAnsiString(PANSI_STRING AnsiString) {
    if (!AnsiString)
        return;
    if (AnsiString->Buffer)
        ExFreePoolWithTag(AnsiString->Buffer, plat::kRtlStringTag);
    AnsiString->Buffer = nullptr;
    AnsiString->Length = AnsiString->MaximumLength = 0;
}

// ---- safe string functions -------------------------------------------------------------------

NTSTATUS RtlStringCchVPrintfW(PWSTR pszDest, size_t cchDest, PCWSTR pszFormat, va_list argList) {
    if (!pszDest || cchDest == 0 || cchDest > NTSTRSAFE_MAX_CCH)
        return STATUS_INVALID_PARAMETER;
    if (!pszFormat) {
        pszDest[0] = 0;
        return STATUS_INVALID_PARAMETER;
    }
    // One character is held back for the terminator. With cchDest 8, a text of 10 characters keeps
    // its first 7, gets its zero at index 7 and returns STATUS_BUFFER_OVERFLOW.
    const int length = plat::FormatWideV(pszDest, cchDest - 1, pszFormat, argList);
    if (length < 0) {
        pszDest[0] = 0;
        return STATUS_INVALID_PARAMETER;
    }
    if (size_t(length) > cchDest - 1) {
        pszDest[cchDest - 1] = 0;
        return STATUS_BUFFER_OVERFLOW;
    }
    pszDest[length] = 0;
    return STATUS_SUCCESS;
}

NTSTATUS RtlStringCbVPrintfW(PWSTR pszDest, size_t cbDest, PCWSTR pszFormat, va_list argList) {
    // The division rounds down, so an odd byte is ignored and a size of 0 or 1 becomes 0
    // characters, which is refused.
    return RtlStringCchVPrintfW(pszDest, cbDest / sizeof(WCHAR), pszFormat, argList);
}

NTSTATUS RtlStringCbPrintfW(PWSTR pszDest, size_t cbDest, PCWSTR pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    const NTSTATUS status = RtlStringCchVPrintfW(pszDest, cbDest / sizeof(WCHAR), pszFormat, args);
    va_end(args);
    return status;
}

NTSTATUS RtlStringCchPrintfW(PWSTR pszDest, size_t cchDest, PCWSTR pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    const NTSTATUS status = RtlStringCchVPrintfW(pszDest, cchDest, pszFormat, args);
    va_end(args);
    return status;
}

namespace {

// Copies src behind dest[0..used) within cch characters, truncating and terminating.
NTSTATUS CopyAt(PWSTR dest, size_t cch, size_t used, PCWSTR src) {
    size_t i = used;
    if (src) {
        for (; i < cch - 1 && src[i - used]; ++i)
            dest[i] = src[i - used];
        // A full buffer is an overflow only if source text remains. With cch 5 and used 3, "x"
        // fits exactly, while "xyz" is cut to "x" and reported.
        if (i == cch - 1 && src[i - used]) {
            dest[i] = 0;
            return STATUS_BUFFER_OVERFLOW;
        }
    }
    dest[i] = 0;
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS RtlStringCchCopyW(PWSTR pszDest, size_t cchDest, PCWSTR pszSrc) {
    if (!pszDest || cchDest == 0 || cchDest > NTSTRSAFE_MAX_CCH)
        return STATUS_INVALID_PARAMETER;
    return CopyAt(pszDest, cchDest, 0, pszSrc);
}

NTSTATUS RtlStringCbCopyW(PWSTR pszDest, size_t cbDest, PCWSTR pszSrc) {
    return RtlStringCchCopyW(pszDest, cbDest / sizeof(WCHAR), pszSrc);
}

NTSTATUS RtlStringCchCatW(PWSTR pszDest, size_t cchDest, PCWSTR pszSrc) {
    if (!pszDest || cchDest == 0 || cchDest > NTSTRSAFE_MAX_CCH)
        return STATUS_INVALID_PARAMETER;
    const size_t used = plat::WideLength(pszDest, cchDest);
    // No terminator was found within the buffer, so there is no valid end to append to, and
    // nothing is written.
    if (used == cchDest)
        return STATUS_INVALID_PARAMETER;
    return CopyAt(pszDest, cchDest, used, pszSrc);
}

NTSTATUS RtlStringCbCatW(PWSTR pszDest, size_t cbDest, PCWSTR pszSrc) {
    return RtlStringCchCatW(pszDest, cbDest / sizeof(WCHAR), pszSrc);
}

// cchMax counts the terminator as well: "abc" succeeds with 4 and fails with 3. On failure the
// reported length is 0, not the number of characters scanned.
NTSTATUS RtlStringCchLengthW(PCWSTR psz, size_t cchMax, size_t* pcchLength) {
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    size_t length = 0;
    if (psz && cchMax != 0 && cchMax <= NTSTRSAFE_MAX_CCH) {
        length = plat::WideLength(psz, cchMax);
        if (length < cchMax)
            status = STATUS_SUCCESS;
        else
            length = 0;
    }
    if (pcchLength)
        *pcchLength = length;
    return status;
}

NTSTATUS RtlStringCbLengthW(PCWSTR psz, size_t cbMax, size_t* pcbLength) {
    size_t chars = 0;
    const NTSTATUS status = RtlStringCchLengthW(psz, cbMax / sizeof(WCHAR), &chars);
    if (pcbLength)
        *pcbLength = chars * sizeof(WCHAR);
    return status;
}
