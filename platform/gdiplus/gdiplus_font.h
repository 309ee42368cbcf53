// Fonts and text layout options. Windows face names are mapped onto the fonts this machine has
// ("Arial" is drawn with Liberation Sans, the Chinese UI faces with WenQuanYi Zen Hei).
#pragma once

#include <string>

#include "platform/gdiplus/gdiplus_types.h"
#include "platform/gdiplus/wingdi.h"

namespace Gdiplus {

class Graphics;
using LANGID = WORD;
using UINT16 = uint16_t;

class FontFamily {
public:
    FontFamily() = default;
    // FontFamilyNotFound (GetLastStatus) when no installed font answers to the name.
    explicit FontFamily(const WCHAR* name, void* fontCollection = nullptr);
    FontFamily* Clone() const { return new FontFamily(*this); }
    static const FontFamily* GenericSansSerif();
    static const FontFamily* GenericSerif();
    static const FontFamily* GenericMonospace();

    Status GetFamilyName(WCHAR name[LF_FACESIZE], LANGID language = 0) const;
    BOOL IsAvailable() const { return status_ == Ok; }
    UINT16 GetEmHeight(INT style) const { return 2048; }
    UINT16 GetCellAscent(INT style) const;
    UINT16 GetCellDescent(INT style) const;
    UINT16 GetLineSpacing(INT style) const;
    Status GetLastStatus() const { return status_; }
    const std::u16string& Name() const { return name_; }

private:
    std::u16string name_;
    Status status_ = InvalidParameter;
};

// A font that could not be made (a family that was not found, a size that is not positive)
// is not available: its status is InvalidParameter, and drawing or measuring text with it
// fails with InvalidParameter. By name, a family that is not installed falls back to the
// generic sans-serif family and the font is made.
class Font {
public:
    Font(const FontFamily* family, REAL emSize, INT style = FontStyleRegular,
         Unit unit = UnitPoint);
    Font(const WCHAR* familyName, REAL emSize, INT style = FontStyleRegular, Unit unit = UnitPoint,
         void* fontCollection = nullptr);
    Font(HDC dc, const LOGFONTW* logfont);
    // A null or stale font handle gives the font selected into the DC.
    Font(HDC dc, HFONT font);
    Font* Clone() const { return new Font(*this); }

    REAL GetSize() const { return size_; }
    INT GetStyle() const { return style_; }
    Unit GetUnit() const { return unit_; }
    Status GetFamily(FontFamily* family) const;
    // Line spacing in pixels.
    REAL GetHeight(const Graphics* g) const;
    REAL GetHeight(REAL dpi) const;
    Status GetLogFontW(const Graphics* g, LOGFONTW* logfont) const;
    BOOL IsAvailable() const { return !face_.empty(); }
    Status GetLastStatus() const { return status_; }

    // The face actually drawn with and the em size in pixels.
    const std::u16string& Face() const { return face_; }
    double PixelSize() const;

private:
    void FromLogFont(const LOGFONTW* logfont);

    std::u16string face_;
    REAL size_ = 0;
    INT style_ = FontStyleRegular;
    Unit unit_ = UnitPoint;
    Status status_ = Ok;
};

class StringFormat {
public:
    explicit StringFormat(INT flags = 0, LANGID language = 0) : flags_(flags) {}
    StringFormat* Clone() const { return new StringFormat(*this); }
    static const StringFormat* GenericDefault();
    static const StringFormat* GenericTypographic();

    Status SetAlignment(StringAlignment align);
    StringAlignment GetAlignment() const { return align_; }
    Status SetLineAlignment(StringAlignment align);
    StringAlignment GetLineAlignment() const { return lineAlign_; }
    Status SetTrimming(StringTrimming trimming);
    StringTrimming GetTrimming() const { return trimming_; }
    Status SetFormatFlags(INT flags);
    INT GetFormatFlags() const { return flags_; }
    Status SetHotkeyPrefix(HotkeyPrefix prefix);
    HotkeyPrefix GetHotkeyPrefix() const { return hotkey_; }
    Status GetLastStatus() const { return Ok; }
    // Typographic formats measure without the padding that generic formats add round text.
    bool IsTypographic() const { return typographic_; }

private:
    INT flags_;
    StringAlignment align_ = StringAlignmentNear;
    StringAlignment lineAlign_ = StringAlignmentNear;
    StringTrimming trimming_ = StringTrimmingCharacter;
    HotkeyPrefix hotkey_ = HotkeyPrefixNone;
    bool typographic_ = false;
};

}  // namespace Gdiplus
