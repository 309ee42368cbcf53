// The common interface of every windowless skin control; each control kind's own interface
// comes on top of it as a virtual base.
#pragma once

#include <string>
#include <vector>

#include "panel/skin/layer_wnd.h"
#include "panel/skin/offscreen_surface.h"
#include "panel/skin/skin_object.h"
#include "panel/skin/skin_types.h"
#include "platform/win32/windef.h"

class CDC;
namespace Gdiplus {
class Graphics;
}

struct IxSkinCtrl {
    virtual int Create(const RECT* rect, CLayerWnd* parent, int id) = 0;
    virtual void Draw(CDC* dc, const RECT* clip) = 0;
    virtual int SaveBackground(CDC* dc) = 0;
    virtual int IsContainer() = 0;
    virtual void Redraw(int full) = 0;
    virtual void Update() = 0;
    virtual void SetRotateAngle(double degrees, bool redraw) = 0;
    virtual void SetScale(double x, double y, bool redraw) = 0;
    // The name every listener event of the control carries.
    virtual void SetName(const std::u16string& name) = 0;
    virtual std::u16string GetName() = 0;
    virtual void SetLeft(int left) = 0;
    virtual void SetTop(int top) = 0;
    virtual void SetWidth(int width) = 0;
    virtual void SetHeight(int height) = 0;
    virtual void SetText(const std::u16string& text) = 0;
    // Also marks the background as painted.
    virtual void SetBackColor(ARGB color) = 0;
    virtual void SetForeColor(ARGB color) = 0;
    virtual void SetDisabledForeColor(ARGB color) = 0;
    // 0 to 200; any other size throws CxSkinControlsException and keeps the old one.
    virtual void SetFontSize(double size) = 0;
    // GDI+ style bits: bold 1, italic 2, underline 4.
    virtual void SetFontStyle(int style) = 0;
    virtual void SetFontFamily(const std::u16string& family) = 0;
    virtual void SetTag(const std::u16string& tag) = 0;
    virtual std::u16string GetTag() = 0;
    virtual void SetTooltip(const std::u16string& text) = 0;
    virtual void SetTransparency(int percent) = 0;
    // 0 left or top, 1 centre, 2 right or bottom.
    virtual void SetTextHAlign(int align) = 0;
    virtual void SetTextVAlign(int align) = 0;
    virtual void SetScaleX(double scale) = 0;
    virtual void SetScaleY(double scale) = 0;
    virtual void SetCursor(const char16_t* cursorId, int system) = 0;
    // A frozen control ignores the mouse.
    virtual void SetFreeze(int freeze) = 0;
    virtual void Enable(int enable, int redraw) = 0;
    // Above 179 degrees: no clip shape.
    virtual void SetClipAngle(int degrees, int redraw) = 0;

protected:
    ~IxSkinCtrl() = default;
};

// Draws a part of a control (its slider, its text box) at the part's place: the paint origin is
// absolute, so it moves by the part's position from the control's own.
void DrawPart(CDC* dc, CLayerWnd* part, const RECT* clip);

// One step of a language switch for a text shown from a language key, `key` being the key it was
// shown from (empty when unknown). Back to a key (toDisplay 0): the kept key while it still gives
// the text, else the language table's key of the text, which is kept; on to the new language (1):
// the key's new text, the key being kept. Empty when the text is to stay as it is.
std::u16string RetranslateText(const std::u16string& shown, std::u16string& key, int toDisplay);
// Deletes a control that another one owns (a list's scroll parts, a combo's text box), taking it
// out of the owner's children first when it was made a layer there. Null does nothing.
void DeleteOwnedControl(CLayerWnd* owner, CLayerWnd* part);

// The base of every windowless control: a layer, a skin object and the common control interface.
// The fields below are the ones the markup layer and the pages write directly.
class CxSkinCtrl : public CLayerWnd, public CxSkinObject, public virtual IxSkinCtrl {
public:
    CxSkinCtrl();
    ~CxSkinCtrl() override;

    // IxSkinObject: creates the layer from the stored geometry under the parent's layer.
    int Create() override;
    std::u16string GetTypeName() override;
    void SetId(int id) override;
    void SetParent(IxSkinObject* parent) override;

    int Create(const RECT* rect, CLayerWnd* parent, int id) override;
    void Draw(CDC* dc, const RECT* clip) override;
    int SaveBackground(CDC* dc) override;
    int IsContainer() override;
    void Redraw(int full) override;
    void Update() override;
    void SetRotateAngle(double degrees, bool redraw) override;
    void SetScale(double x, double y, bool redraw) override;
    void SetName(const std::u16string& name) override;
    std::u16string GetName() override;
    void SetLeft(int left) override;
    void SetTop(int top) override;
    void SetWidth(int width) override;
    void SetHeight(int height) override;
    void SetText(const std::u16string& text) override;
    void SetBackColor(ARGB color) override;
    void SetForeColor(ARGB color) override;
    void SetDisabledForeColor(ARGB color) override;
    void SetFontSize(double size) override;
    void SetFontStyle(int style) override;
    void SetFontFamily(const std::u16string& family) override;
    void SetTag(const std::u16string& tag) override;
    std::u16string GetTag() override;
    void SetTooltip(const std::u16string& text) override;
    void SetTransparency(int percent) override;
    void SetTextHAlign(int align) override;
    void SetTextVAlign(int align) override;
    void SetScaleX(double scale) override;
    void SetScaleY(double scale) override;
    void SetCursor(const char16_t* cursorId, int system) override;
    void SetFreeze(int freeze) override;
    void Enable(int enable, int redraw) override;
    void SetClipAngle(int degrees, int redraw) override;

    // CLayerWnd: a control's own answers.
    void SetRect(const RECT* rect, bool redraw) override;
    void GetWindowRect(RECT* out) override;
    void OnLButtonDown(UINT flags, POINT point) override;
    void OnRButtonDown(UINT flags, POINT point) override;
    BOOL HitTest(POINT point, int mode) override;

    virtual CxSkinCtrl* Clone();
    virtual void CopyStyleTo(CxSkinCtrl* target);
    // A language switch: 0 turns displayed texts back into keys, 1 keys into the new texts.
    virtual void Localize(int toDisplay);
    // The attributes a markup element does not know; 0 when not handled.
    virtual int SetExtraAttribute(const std::u16string& name, const std::u16string& value);
    virtual std::u16string GetText();
    virtual void AutoSize();
    virtual void ApplyCursor(int useOwn);

    // The layer from the stored geometry and id under the parent's layer, without Update.
    int CreateLayer();
    // Moves the top-left corner to (x, y) in the parent, keeping the size; no redraw.
    void MoveTo(int x, int y);
    void UpdateTooltipText(const std::u16string& text);

    IxSkinObject* parentObject = nullptr;
    // While set, a language change re-translates the text and the tool tip.
    int localize = 1;
    // The language keys the text and the tool tip were last shown from (empty when unknown): two
    // keys can share a text in one language and not in another ("Mikrofon" for both a tab and a
    // title that read "Mic" and "Microphone" in English), so a language switch turns a text back
    // into the key it came from whenever that key still gives it, and asks the language table
    // only otherwise.
    std::u16string languageKey;
    std::u16string tooltipLanguageKey;
    // GDI+ style bits, read back by the font attributes.
    int fontStyle = 0;
    // GDI+ unit of the font size: 2 pixel, 3 point.
    int fontUnit = 2;
    double transformOriginX = 0.5;
    double transformOriginY = 0.5;
    double shearX = 0;
    double shearY = 0;
    // Set by SetBackColor; cleared for a transparent background.
    int hasBackColor = 0;
    // A static's text glow, tagged-text drawing and antialiasing ("TextLighting", "TextHtml",
    // "AntiAliasDrawing").
    int textLighting = 0;
    int markupText = 0;
    int antialias = 1;

    // Read access for the controls built on the base and for the pages.
    int GetPendingId() const { return pendingId; }
    int GetLeft() const { return left; }
    int GetTop() const { return top; }
    int GetWidth() const { return width; }
    int GetHeight() const { return height; }
    double GetRotateAngle() const { return rotateAngle; }
    double GetScaleX() const { return scaleX; }
    double GetScaleY() const { return scaleY; }
    int GetTransparency() const { return transparency; }
    int GetClipAngle() const { return clipAngle; }
    // The clip shape's corners in the control's coordinates; empty without a clip.
    const std::vector<POINT>& GetClipPolygon() const { return clipPolygon; }
    std::u16string GetTooltip() const { return tooltip; }
    ARGB GetBackColor() const { return backColor; }
    ARGB GetForeColor() const { return foreColor; }
    ARGB GetDisabledForeColor() const { return disabledForeColor; }
    double GetFontSize() const { return fontSize; }
    std::u16string GetFontFamily() const { return fontFamily; }
    int GetTextHAlign() const { return textHAlign; }
    int GetTextVAlign() const { return textVAlign; }
    int GetTextTrimming() const { return textTrimming; }
    int GetFormatFlags() const { return formatFlags; }
    int IsFrozen() const { return frozen; }
    HCURSOR GetCursorHandle() const { return cursor; }
    int IsCursorApplied() const { return cursorApplied; }
    void GetTextMargins(int* marginLeft, int* marginTop, int* marginRight, int* marginBottom) const;
    // Rotation, scale or shear beyond their thresholds.
    bool HasTransform() const;
    // The control's transform as m11, m12, m21, m22, dx, dy (identity without a transform),
    // about the control's own origin; drawing pivots it round the transform origin.
    void GetTransformElements(double out[6]) const;
    // The size the clip shape and the bounds work from: the untransformed size.
    int GetBaseWidth() const { return baseWidth; }
    int GetBaseHeight() const { return baseHeight; }

    // Every control's Draw starts with PrepareGraphics (quality modes, and the control's
    // transform about its transform origin) and ends with ResetGraphicsTransform.
    void PrepareGraphics(Gdiplus::Graphics* graphics);
    void ResetGraphicsTransform(Gdiplus::Graphics* graphics);
    // The text's size in the font (GDI+ style bits and unit) as the host measures it, through a
    // DC of the host window; (0, 0) for an empty text or without a host.
    static SIZE MeasureText(CLayerWnd* layer, const std::u16string& text,
                            const std::u16string& family, double size, int style, int unit);
    // The pixels under the control that SaveBackground kept; null before the first save.
    CDC* GetBackgroundDC() const { return background.GetDC(); }
    // Recomputes the rectangle as the bounding box of the transformed control.
    void RecomputeBounds(int redraw);
    // The library's default face: "黑体" when the user-interface language is Chinese, else
    // "Arial"; chosen on first use.
    static std::u16string DefaultFontFamily();
    static std::u16string DefaultFontFamilyFor(const std::u16string& language);
    // The process-wide arrow cursor every control starts with.
    static HCURSOR SharedArrowCursor();

protected:
    int pendingId = 1;
    int left = 0;
    int top = 0;
    int width = 0;
    int height = 0;
    // The size before any transform; a transformed control's width and height are its bounds.
    int baseWidth = 0;
    int baseHeight = 0;
    double rotateAngle = 0;
    double scaleX = 1.0;
    double scaleY = 1.0;
    int transparency = 0;
    std::vector<POINT> clipPolygon;
    int clipAngle = 361;
    HCURSOR cursor = nullptr;
    int cursorApplied = 0;
    std::u16string tooltip;
    std::u16string tag;
    std::u16string text;
    int autoSize = 0;
    int frozen = 0;
    ARGB backColor = 0xFF000000;
    ARGB foreColor = 0xFFD3D3D3;
    ARGB disabledForeColor = 0xFF808080;
    double fontSize = 12.0;
    std::u16string fontFamily;
    int textHAlign = 1;
    int textVAlign = 1;
    int textTrimming = 3;
    int formatFlags = 0x1000;
    int textMargins[4] = {0, 0, 0, 0};
    CLayerWnd* parentLayer = nullptr;
    OffscreenSurface background;
};
