/*
 * Keeps the state shared by skin controls on top of CLayerWnd: geometry, text style, cursor, tool
 * tip, translation and an affine transform. Many setters just store a value; Create() then builds
 * the layer from the stored rectangle, parent and id, and Update fits the bounds to the transform
 * and registers the tool tip. Two sizes are kept: baseWidth and baseHeight before the transform,
 * width and height after it. ControlMatrix feeds both RecomputeBounds and PrepareGraphics, so
 * layout and drawing share one matrix. The free functions at the end delete and draw parts held by
 * another layer.
 */
#include "panel/skin/skin_ctrl.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "panel/skin/skin_drawing.h"
#include "panel/skin/skin_exception.h"
#include "panel/skin/skin_shell_services_interface.h"
#include "panel/skin/skin_tool_tip.h"
#include "platform/common/printf_engine.h"
#include "platform/gdiplus/gdiplus.h"
#include "platform/win32/file_api.h"
#include "platform/win32user/winuser.h"

namespace {

// Tolerance for scale and shear: a scale of 1.0005 still counts as 1, so such a control takes the
// untransformed paths.
constexpr double kTransformEpsilon = 0.001;

double Radians(double degrees) {
    return degrees / 180 * std::numbers::pi;
}

// Row-vector affine transform: x' = x*m11 + y*m21 + dx, y' = x*m12 + y*m22 + dy.
struct Affine {
    double m11 = 1, m12 = 0, m21 = 0, m22 = 1, dx = 0, dy = 0;

    // `op` is applied to points before this transform.
    void Prepend(const Affine& op) {
        // Matrix product op * this, built in a separate object because each result field needs old
        // values of several fields. A scale by 2 prepended to a 90 degree rotation sends (1, 0)
        // first to (2, 0) and then to (0, 2).
        Affine r;
        r.m11 = op.m11 * m11 + op.m12 * m21;
        r.m12 = op.m11 * m12 + op.m12 * m22;
        r.m21 = op.m21 * m11 + op.m22 * m21;
        r.m22 = op.m21 * m12 + op.m22 * m22;
        r.dx = op.dx * m11 + op.dy * m21 + dx;
        r.dy = op.dx * m12 + op.dy * m22 + dy;
        *this = r;
    }
    void Apply(double x, double y, double* ox, double* oy) const {
        *ox = x * m11 + y * m21 + dx;
        *oy = x * m12 + y * m22 + dy;
    }
};

std::u16string g_defaultFamily;
// A flag of its own, so the choice counts as made whatever string came back.
bool g_defaultFamilyChosen = false;
HCURSOR g_arrow = nullptr;

}  // namespace

// Searching backwards from position 0 can match only at the start, so this is a prefix test: "zh"
// and "zh-CN" match, "en-zh" does not.
std::u16string CxSkinCtrl::DefaultFontFamilyFor(const std::u16string& language) {
    return language.rfind(u"zh", 0) == 0 ? std::u16string(u"\u9ED1\u4F53")
                                         : std::u16string(u"Arial");
}

// The language is asked for once and the answer kept for the process. Controls built after a later
// language change still start with the first family.
std::u16string CxSkinCtrl::DefaultFontFamily() {
    if (!g_defaultFamilyChosen) {
        g_defaultFamily = DefaultFontFamilyFor(GetSkinShellServices()->GetCurrentLanguage());
        g_defaultFamilyChosen = true;
    }
    return g_defaultFamily;
}

// Loaded on first use and compared by handle elsewhere to tell whether a control has a cursor of
// its own. A failed load leaves null, so the next call tries again.
HCURSOR CxSkinCtrl::SharedArrowCursor() {
    if (g_arrow == nullptr)
        g_arrow = LoadCursorW(nullptr, IDC_ARROW);
    return g_arrow;
}

CxSkinCtrl::CxSkinCtrl() {
    // A control is its own owner layer; SetParent of a child reads this field to find the layer it
    // belongs under.
    ownerLayer = this;
    fontFamily = DefaultFontFamily();
    cursor = SharedArrowCursor();
}

CxSkinCtrl::~CxSkinCtrl() {
    // A control that dies while its handler still listens raises nothing more; the tool tip
    // forgets every record of it, so none is left pointing at freed memory.
    if (CxSkinToolTip* tip = GetToolTip()) {
        while (tip->HasTool(this, id))
            tip->RemoveTool(this, id);
    }
    // The pointer may still show this control's cursor, and after destruction no call of
    // ApplyCursor would put the arrow back.
    if (cursorApplied && cursor != SharedArrowCursor())
        ::SetCursor(SharedArrowCursor());
    // The host's focus and capture are cleared only when this control holds them; another
    // control being edited keeps its focus when an unrelated one is destroyed.
    if (CLayerWnd* root = GetRootLayer()) {
        if (root->GetFocusLayer() == this)
            root->SetFocusLayer(nullptr);
        if (root->GetCaptureLayer() == this)
            root->SetCaptureLayer(nullptr);
        if (root->GetHoverLayer() == this)
            root->SetHoverLayer(nullptr);
    }
}

// Position, size, parent and id have to be stored before this call, because the layer is created
// from them.
int CxSkinCtrl::CreateLayer() {
    RECT r = {left, top, left + width, top + height};
    return Create(&r, parentLayer, pendingId);
}

// Update runs only once the layer exists, and a failed creation skips it and returns 0.
int CxSkinCtrl::Create() {
    const int result = CreateLayer();
    if (result)
        Update();
    return result;
}

std::u16string CxSkinCtrl::GetTypeName() {
    return u"control";
}

void CxSkinCtrl::SetId(int newId) {
    pendingId = newId;
}

// A null parent is ignored and the earlier one kept. A parent that is not a CxSkinObject is
// stored, but leaves parentLayer null.
void CxSkinCtrl::SetParent(IxSkinObject* parentSkin) {
    if (parentSkin == nullptr)
        return;
    parentObject = parentSkin;
    // A dialog contributes its root layer and a control itself: both are the owner layer.
    auto* object = dynamic_cast<CxSkinObject*>(parentSkin);
    parentLayer = object != nullptr ? object->ownerLayer : nullptr;
}

int CxSkinCtrl::Create(const RECT* r, CLayerWnd* parentLayerArg, int newId) {
    int result = CLayerWnd::Create(r, parentLayerArg, newId);
    // The given rectangle is taken as the untransformed size, so both size pairs start equal. This
    // happens even when the layer could not be created.
    if (r != nullptr) {
        width = r->right - r->left;
        height = r->bottom - r->top;
        baseWidth = width;
        baseHeight = height;
    }
    return result;
}

void CxSkinCtrl::Draw(CDC*, const RECT*) {}

// Copies the pixels under the control's rectangle to the origin of its own bitmap. It has to run
// before the control paints on dc, or the copy would include the control itself. Returns 0 for a
// null dc or when the bitmap cannot be made.
int CxSkinCtrl::SaveBackground(CDC* dc) {
    if (dc == nullptr)
        return 0;
    RECT r;
    GetRect(&r);
    int w = r.right - r.left;
    int h = r.bottom - r.top;
    if (!background.Create(dc, w, h))
        return 0;
    background.GetDC()->BitBlt(0, 0, w, h, dc, r.left, r.top, SRCCOPY);
    return 1;
}

int CxSkinCtrl::IsContainer() {
    return 0;
}

void CxSkinCtrl::Redraw(int full) {
    Invalidate(full);
}

void CxSkinCtrl::Update() {
    // Creation used the plain rectangle, so a rotation or scale set earlier reaches the bounds
    // here.
    if (HasTransform())
        RecomputeBounds(0);
    // Registered under this control and its id, the same pair the destructor uses to remove it.
    if (!tooltip.empty()) {
        if (CxSkinToolTip* tip = GetToolTip())
            tip->AddTool(this, tooltip, nullptr, id);
    }
}

void CxSkinCtrl::SetRotateAngle(double degrees, bool redraw) {
    if (degrees == rotateAngle)
        return;
    rotateAngle = degrees;
    RecomputeBounds(redraw ? 1 : 0);
}

void CxSkinCtrl::SetScale(double x, double y, bool redraw) {
    // Both factors must be nearly unchanged to skip the work; going from 1 to 1.0005 on both axes
    // is dropped without being stored.
    if (std::fabs(x - scaleX) <= kTransformEpsilon && std::fabs(y - scaleY) <= kTransformEpsilon)
        return;
    scaleX = x;
    scaleY = y;
    RecomputeBounds(redraw ? 1 : 0);
}

void CxSkinCtrl::SetName(const std::u16string& value) {
    name = value;
}
std::u16string CxSkinCtrl::GetName() {
    return name;
}
// Stores the coordinate without moving an existing layer; MoveTo does that through SetRect.
void CxSkinCtrl::SetLeft(int value) {
    left = value;
}
void CxSkinCtrl::SetTop(int value) {
    top = value;
}

// Sets the size before the transform as well, since RecomputeBounds starts from the base size.
void CxSkinCtrl::SetWidth(int value) {
    width = value;
    baseWidth = value;
}

void CxSkinCtrl::SetHeight(int value) {
    height = value;
    baseHeight = value;
}

void CxSkinCtrl::SetText(const std::u16string& value) {
    text = value;
}

void CxSkinCtrl::SetBackColor(ARGB color) {
    backColor = color;
    hasBackColor = 1;
}

void CxSkinCtrl::SetForeColor(ARGB color) {
    foreColor = color;
}
void CxSkinCtrl::SetDisabledForeColor(ARGB color) {
    disabledForeColor = color;
}

void CxSkinCtrl::SetFontSize(double size) {
    // Both limits are allowed: 0 and 200 pass. Otherwise the old size stays and the exception is
    // thrown as a pointer, so a handler has to catch a pointer and dispose of it.
    if (!(size >= 0 && size <= 200)) {
        std::u16string message =
            plat::FormatWide(u"CxSkinCtrl::SetFontSize: font size is invalid (nFontSize=%d)!",
                             static_cast<int>(size));
        throw new CxSkinControlsException(message.c_str());
    }
    fontSize = size;
}

void CxSkinCtrl::SetFontStyle(int style) {
    fontStyle = style;
}
void CxSkinCtrl::SetFontFamily(const std::u16string& family) {
    fontFamily = family;
}
void CxSkinCtrl::SetTag(const std::u16string& value) {
    tag = value;
}
std::u16string CxSkinCtrl::GetTag() {
    return tag;
}
void CxSkinCtrl::SetTooltip(const std::u16string& value) {
    tooltip = value;
}
void CxSkinCtrl::SetTransparency(int percent) {
    transparency = percent;
}
void CxSkinCtrl::SetTextHAlign(int align) {
    textHAlign = align;
}
void CxSkinCtrl::SetTextVAlign(int align) {
    textVAlign = align;
}
// Unlike SetScale, this leaves the bounds alone; they follow at the next Update or
// RecomputeBounds.
void CxSkinCtrl::SetScaleX(double scale) {
    scaleX = scale;
}
void CxSkinCtrl::SetScaleY(double scale) {
    scaleY = scale;
}

void CxSkinCtrl::SetCursor(const char16_t* cursorId, int system) {
    HCURSOR arrow = SharedArrowCursor();
    // Compares the identifier itself, not text: IDC_ARROW is a resource number carried in a
    // pointer.
    if (cursorId == IDC_ARROW) {
        cursor = arrow;
        return;
    }
    HINSTANCE instance = system ? nullptr : GetModuleHandleW(nullptr);
    HCURSOR loaded = LoadCursorW(instance, cursorId);
    // If the load fails, the previous cursor stays, so this call never leaves the control without
    // one.
    if (loaded != nullptr)
        cursor = loaded;
}

void CxSkinCtrl::SetFreeze(int freeze) {
    frozen = freeze;
}

void CxSkinCtrl::Enable(int enable, int redraw) {
    // Reduced to 0 or 1 first, so that enabling with 1 and then with 5 is seen as no change.
    enable = enable ? 1 : 0;
    if (enabled == enable)
        return;
    enabled = enable;
    // A disabled control must not leave its own cursor showing, so the arrow returns at once.
    if (!enable)
        ApplyCursor(0);
    if (redraw)
        Redraw(1);
}

void CxSkinCtrl::SetClipAngle(int degrees, int redraw) {
    if (degrees == clipAngle)
        return;
    clipAngle = degrees;
    // An angle above 179 degrees empties the polygon. Smaller angles build a wedge whose tip is at
    // the middle of the bottom edge.
    if (degrees > 179) {
        clipPolygon.clear();
    } else if (degrees >= 0) {
        RECT client;
        GetClientRect(&client);
        double w = client.right - client.left;
        double h = client.bottom - client.top;
        double d = std::tan(Radians((180 - degrees) * 0.5));
        POINT apex = {width / 2, height};
        if (d * w > h) {
            double e = std::tan(Radians(degrees * 0.5));
            int f = static_cast<int>(w) / 2;
            // The sides run from the tip to the top edge, each half the angle away from the
            // vertical. At 60 degrees on a 200 by 100 client, e is about 0.577, so the top corners
            // lie at x = 42 and x = 158.
            clipPolygon = {POINT{static_cast<LONG>(std::lround(f - e * h)), 0}, apex,
                           POINT{static_cast<LONG>(std::lround(f + e * h)), 0}};
        } else {
            LONG g = static_cast<LONG>(std::lround(h - d * w));
            LONG wi = static_cast<LONG>(w);
            clipPolygon = {POINT{0, 0}, POINT{0, g}, apex, POINT{wi, g}, POINT{wi, 0}};
        }
    }
    if (redraw)
        Redraw(0);
}

void CxSkinCtrl::SetRect(const RECT* r, bool redraw) {
    if (r == nullptr)
        return;
    width = r->right - r->left;
    height = r->bottom - r->top;
    // Under a transform the rectangle is the transformed bounds; the size before it stays.
    if (!HasTransform()) {
        baseWidth = width;
        baseHeight = height;
    }
    CLayerWnd::SetRect(r, redraw);
}

// A transformed control reports its untransformed size placed at left and top; otherwise the
// layer's rectangle is returned.
void CxSkinCtrl::GetWindowRect(RECT* out) {
    if (out == nullptr)
        return;
    if (HasTransform()) {
        *out = RECT{left, top, left + baseWidth, top + baseHeight};
    } else {
        GetRect(out);
    }
}

// Takes focus and capture on the root before the base class handles the press. The destructor
// gives both up if they are still held. A right press takes focus without capture.
void CxSkinCtrl::OnLButtonDown(UINT flags, POINT point) {
    if (CLayerWnd* root = GetRootLayer()) {
        root->SetFocusLayer(this);
        root->SetCaptureLayer(this);
    }
    CLayerWnd::OnLButtonDown(flags, point);
}

void CxSkinCtrl::OnRButtonDown(UINT flags, POINT point) {
    if (CLayerWnd* root = GetRootLayer())
        root->SetFocusLayer(this);
    CLayerWnd::OnRButtonDown(flags, point);
}

// A frozen control reports no hit at any point, before the base class is asked.
BOOL CxSkinCtrl::HitTest(POINT point, int mode) {
    if (frozen)
        return FALSE;
    return CLayerWnd::HitTest(point, mode);
}

// This class offers no copy of itself, so a caller must be ready for null.
CxSkinCtrl* CxSkinCtrl::Clone() {
    return nullptr;
}

void CxSkinCtrl::CopyStyleTo(CxSkinCtrl* target) {
    if (target == nullptr)
        return;
    RECT r;
    GetRect(&r);
    // Create comes first because it sets the target's sizes from the bounds; the base sizes copied
    // further down would otherwise be overwritten.
    target->Create(&r, parent, 1);
    target->name = name;
    target->text = text;
    IxSkinCtrl* face = target;
    face->SetForeColor(foreColor);
    face->SetFontSize(fontSize);
    face->SetFontFamily(fontFamily);
    face->SetFontStyle(fontStyle);
    face->SetTextHAlign(textHAlign);
    face->SetTextVAlign(textVAlign);
    target->textTrimming = textTrimming;
    target->left = left;
    target->top = top;
    target->width = width;
    target->height = height;
    target->baseWidth = baseWidth;
    target->baseHeight = baseHeight;
    target->tooltip = tooltip;
    target->cursor = cursor;  // shared, never destroyed by either control
}

// Translates between displayed text and language key. With toDisplay set, shown is taken as a key,
// and it is remembered only if a translation exists. With 0 the key is returned, and may be empty
// when the reverse lookup finds nothing.
std::u16string RetranslateText(const std::u16string& shown, std::u16string& key, int toDisplay) {
    ISkinShellServices* shell = GetSkinShellServices();
    if (toDisplay == 0) {
        // Several keys can share one displayed text, so a remembered key that still translates to
        // the shown text is kept. The reverse lookup is used only when there is no such key, for
        // example after the text was changed.
        if (key.empty() || shell->TranslateText(key, 1) != shown)
            key = shell->TranslateText(shown, 0);
        return key;
    }
    std::u16string translated = shell->TranslateText(shown, 1);
    if (!translated.empty())
        key = shown;
    return translated;
}

void CxSkinCtrl::Localize(int toDisplay) {
    // Walks a copy of the list, so a child list changed during the nested calls does not
    // invalidate the loop. Localize(0) turns texts into keys and Localize(1) turns keys into
    // texts, so a language switch needs the first before it and the second after it.
    for (CLayerWnd* child : std::vector<CLayerWnd*>(children)) {
        if (auto* control = dynamic_cast<CxSkinCtrl*>(child))
            control->Localize(toDisplay);
    }
    // A text written in the markup as it is shown stays; its tool tip, which may come from the
    // language table, is still the language's.
    if (localize && !text.empty()) {
        std::u16string translated = RetranslateText(text, languageKey, toDisplay);
        // An empty result means no translation, and the current text stays rather than being
        // blanked.
        if (!translated.empty()) {
            static_cast<IxSkinCtrl*>(this)->SetText(translated);
            if (toDisplay && autoSize)
                AutoSize();
        }
    }
    if (!tooltip.empty()) {
        std::u16string translated = RetranslateText(tooltip, tooltipLanguageKey, toDisplay);
        if (!translated.empty()) {
            static_cast<IxSkinCtrl*>(this)->SetTooltip(translated);
            if (toDisplay)
                UpdateTooltipText(translated);
        }
    }
}

int CxSkinCtrl::SetExtraAttribute(const std::u16string&, const std::u16string&) {
    return 0;
}

std::u16string CxSkinCtrl::GetText() {
    return text;
}

// Keeps the top left corner and takes the size of the measured text. Empty text, or a layer with
// no device context, measures 0 by 0 and collapses the control.
void CxSkinCtrl::AutoSize() {
    SIZE size = MeasureText(this, text, fontFamily, fontSize, fontStyle, fontUnit);
    width = size.cx;
    height = size.cy;
    RECT r;
    GetRect(&r);
    RECT sized = {r.left, r.top, r.left + width, r.top + height};
    SetRect(&sized, false);
}

SIZE CxSkinCtrl::MeasureText(CLayerWnd* layer, const std::u16string& value,
                             const std::u16string& family, double size, int style, int unit) {
    if (value.empty() || layer == nullptr)
        return SIZE{0, 0};
    CDC* dc = layer->GetHostDC();
    if (dc == nullptr)
        return SIZE{0, 0};
    SIZE measured = {0, 0};
    {
        // The inner scope destroys the Graphics object before the device context it draws on is
        // released below. A family that is not installed falls back to the generic sans serif one.
        Gdiplus::FontFamily face(family.c_str());
        const Gdiplus::FontFamily* used =
            face.IsAvailable() ? &face : Gdiplus::FontFamily::GenericSansSerif();
        Gdiplus::Font font(used, static_cast<Gdiplus::REAL>(size), style,
                           static_cast<Gdiplus::Unit>(unit));
        Gdiplus::Graphics graphics(dc->GetSafeHdc());
        measured =
            MeasureString(&graphics, value.c_str(), static_cast<int>(value.size()), &font, 5);
    }
    layer->ReleaseHostDC(dc);
    return measured;
}

void CxSkinCtrl::ApplyCursor(int useOwn) {
    HCURSOR arrow = SharedArrowCursor();
    // A control that uses the shared arrow never touches the system cursor, so cursorApplied stays
    // as it was.
    if (cursor == arrow)
        return;
    ::SetCursor(useOwn ? cursor : arrow);
    cursorApplied = useOwn;
}

void CxSkinCtrl::MoveTo(int x, int y) {
    RECT r;
    GetRect(&r);
    RECT moved = {x, y, x + (r.right - r.left), y + (r.bottom - r.top)};
    SetRect(&moved, false);
}

void CxSkinCtrl::UpdateTooltipText(const std::u16string& value) {
    if (CxSkinToolTip* tip = GetToolTip())
        tip->UpdateToolText(value, this);
}

void CxSkinCtrl::GetTextMargins(int* marginLeft, int* marginTop, int* marginRight,
                                int* marginBottom) const {
    if (marginLeft != nullptr)
        *marginLeft = textMargins[0];
    if (marginTop != nullptr)
        *marginTop = textMargins[1];
    if (marginRight != nullptr)
        *marginRight = textMargins[2];
    if (marginBottom != nullptr)
        *marginBottom = textMargins[3];
}

// Only a positive angle counts as rotation. ControlMatrix makes the same tests with the same
// tolerance, so the two have to change together; otherwise a control could be laid out as
// transformed but drawn with an identity matrix.
bool CxSkinCtrl::HasTransform() const {
    return rotateAngle > 0 || std::fabs(scaleX - 1) > kTransformEpsilon ||
           std::fabs(scaleY - 1) > kTransformEpsilon || std::fabs(shearX) > kTransformEpsilon ||
           std::fabs(shearY) > kTransformEpsilon;
}

namespace {

// Every step is prepended, so a point meets them in reverse order: shear, then scale, then
// rotation. With angle 90 and sx 2, (1, 0) becomes (2, 0) and then (0, 2). No translation is
// added; callers handle the pivot themselves.
Affine ControlMatrix(double angle, double sx, double sy, double shx, double shy) {
    Affine m;
    const double eps = kTransformEpsilon;
    if (angle > 0) {
        double rad = Radians(angle);
        m.Prepend(Affine{std::cos(rad), std::sin(rad), -std::sin(rad), std::cos(rad), 0, 0});
    }
    if (std::fabs(sx - 1) > eps || std::fabs(sy - 1) > eps)
        m.Prepend(Affine{sx, 0, 0, sy, 0, 0});
    if (std::fabs(shx) > eps || std::fabs(shy) > eps)
        m.Prepend(Affine{1, shy, shx, 1, 0, 0});
    return m;
}

}  // namespace

// The order is that of a GDI+ matrix: m11, m12, m21, m22, dx, dy. The last two are 0, as
// ControlMatrix adds no offset.
void CxSkinCtrl::GetTransformElements(double out[6]) const {
    Affine m = ControlMatrix(rotateAngle, scaleX, scaleY, shearX, shearY);
    out[0] = m.m11;
    out[1] = m.m12;
    out[2] = m.m21;
    out[3] = m.m22;
    out[4] = m.dx;
    out[5] = m.dy;
}

void CxSkinCtrl::RecomputeBounds(int redraw) {
    // The untransformed size is kept apart from the bounds, so recomputing a rotated or
    // scaled control again gives the same bounds instead of growing it each time.
    RECT r;
    GetRect(&r);
    // The centre of the current rectangle is the fixed point from which the untransformed box is
    // rebuilt. A 100 by 50 control at (0, 0), turned 90 degrees about its middle, gets the bounds
    // (25, -25) to (75, 75).
    int cx = (r.left + r.right) / 2;
    int cy = (r.top + r.bottom) / 2;
    int c = cx - baseWidth / 2;
    int d = cy - baseHeight / 2;
    RECT box = {c, d, c + baseWidth, d + baseHeight};
    if (HasTransform()) {
        double px = baseWidth * transformOriginX + c;
        double py = baseHeight * transformOriginY + d;
        Affine m = ControlMatrix(rotateAngle, scaleX, scaleY, shearX, shearY);
        const double xs[2] = {box.left - px, box.right - px};
        const double ys[2] = {box.top - py, box.bottom - py};
        double minX = 0, minY = 0, maxX = 0, maxY = 0;
        bool first = true;
        // An affine map keeps edges straight, so the four corners are enough to find the extent.
        // The first corner seeds the limits, because starting from 0 would be wrong for a box
        // lying wholly on one side of the pivot.
        for (double x : xs) {
            for (double y : ys) {
                double tx, ty;
                m.Apply(x, y, &tx, &ty);
                if (first || tx < minX)
                    minX = tx;
                if (first || ty < minY)
                    minY = ty;
                if (first || tx > maxX)
                    maxX = tx;
                if (first || ty > maxY)
                    maxY = ty;
                first = false;
            }
        }
        // Whole pixels that cover the transformed box; the epsilon keeps rounding noise of the
        // trigonometry (cos 90 degrees is not exactly 0) from adding a pixel.
        const double eps = 1e-6;
        box = RECT{static_cast<LONG>(std::floor(minX + px + eps)),
                   static_cast<LONG>(std::floor(minY + py + eps)),
                   static_cast<LONG>(std::ceil(maxX + px - eps)),
                   static_cast<LONG>(std::ceil(maxY + py - eps))};
    }
    // The base size has to outlast SetRect, as the next recomputation starts from it.
    int keepWidth = baseWidth, keepHeight = baseHeight;
    SetRect(&box, false);
    baseWidth = keepWidth;
    baseHeight = keepHeight;
    if (redraw)
        Redraw(0);
}

void CxSkinCtrl::PrepareGraphics(Gdiplus::Graphics* graphics) {
    if (graphics == nullptr)
        return;
    graphics->SetInterpolationMode(Gdiplus::InterpolationModeHighQualityBicubic);
    graphics->SetSmoothingMode(Gdiplus::SmoothingModeAntiAlias);
    if (!text.empty())
        graphics->SetTextRenderingHint(Gdiplus::TextRenderingHintAntiAlias);
    if (!HasTransform())
        return;
    double m[6];
    GetTransformElements(m);
    Gdiplus::Matrix matrix(static_cast<Gdiplus::REAL>(m[0]), static_cast<Gdiplus::REAL>(m[1]),
                           static_cast<Gdiplus::REAL>(m[2]), static_cast<Gdiplus::REAL>(m[3]), 0,
                           0);
    // Width and height are the transformed bounds here. For bounds of 50 by 100 and an origin of
    // one half on each axis, the pivot is (25, 50).
    auto px = static_cast<Gdiplus::REAL>(width * transformOriginX);
    auto py = static_cast<Gdiplus::REAL>(height * transformOriginY);
    // Each step is prepended: points move to the pivot, take the matrix and move back.
    graphics->TranslateTransform(px, py);
    graphics->MultiplyTransform(&matrix);
    graphics->TranslateTransform(-px, -py);
}

// Counterpart of PrepareGraphics, for when the same Graphics goes on to draw something
// untransformed. It clears the whole world transform, including anything set before
// PrepareGraphics.
void CxSkinCtrl::ResetGraphicsTransform(Gdiplus::Graphics* graphics) {
    if (graphics != nullptr)
        graphics->ResetTransform();
}

void DeleteOwnedControl(CLayerWnd* owner, CLayerWnd* part) {
    if (part == nullptr)
        return;
    // Unlinked first, so the parent's list does not keep a pointer to the deleted part. A null
    // owner accepts whatever parent the part has.
    if (part->parent != nullptr && (owner == nullptr || part->parent == owner))
        part->parent->RemoveChild(part);
    // The children go while the part is still a complete object, before its destructor begins.
    part->DestroyChildren();
    delete part;
}

void DrawPart(CDC* dc, CLayerWnd* part, const RECT* clip) {
    if (dc == nullptr || part == nullptr || !part->created || !part->visible)
        return;
    RECT r;
    part->GetRect(&r);
    // Rectangles that merely touch do not overlap: a part ending at x = 100 is skipped for a clip
    // starting at 100. The clip must use the same coordinates as the part's rectangle.
    if (clip != nullptr && (r.right <= clip->left || clip->right <= r.left ||
                            r.bottom <= clip->top || clip->bottom <= r.top))
        return;
    // The origin is shifted so the part can paint from its own (0, 0): a saved x of 10 and a part
    // at left 30 give 40. It is put back afterwards, or the next part drawn on this dc would be
    // displaced.
    const POINT saved = part->GetPaintOrigin(dc);
    part->SetPaintOrigin(dc, POINT{saved.x + r.left, saved.y + r.top});
    part->Draw(dc, nullptr);
    part->SetPaintOrigin(dc, saved);
}
