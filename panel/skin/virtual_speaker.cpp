/*
 * Shows speakers on a circle around a head and lets the pointer drag them one by one or as a ring,
 * or a timer spin them. The angles and distances arrays are the record of where each speaker is;
 * PlaceObject turns an entry into a pixel centre, and a drag in manual mode turns pixels back into
 * an entry. Angles are radians, 0 straight up and growing clockwise, and distance 1 is the
 * circle's edge. Images and tooltips are kept by index until Create makes the objects and measures
 * the circle. Changes go to the listener, if there is one.
 */
#include "panel/skin/virtual_speaker.h"

#include <algorithm>
#include <cmath>

#include "panel/skin/base_obj.h"
#include "panel/skin/event_listener_interfaces.h"
#include "panel/skin/skin_drawing.h"
#include "panel/skin/skin_exception.h"
#include "panel/skin/skin_shell_services_interface.h"
#include "panel/skin/skin_utilities.h"
#include "platform/gdiplus/afx_gdi.h"
#include "platform/gdiplus/gdiplus.h"
#include "platform/win32user/winuser.h"

namespace {

constexpr float kPi = 3.14159265f;
// A quarter turn as the room's geometry has always computed it.
constexpr float kQuarterTurn = 1.570795f;
// The directions the images are drawn for: C, L, Lb, Ls, R, Rb, Rs, Sw, head.
constexpr float kDefaultAngles[CPanelVirtualSpeaker::kObjectCount] = {
    0, -kPi / 4, -3 * kPi / 4, -kPi / 2, kPi / 4, 3 * kPi / 4, kPi / 2, kPi / 12, 0};
// The least distance a drag can reach, as a share of the circle's radius.
constexpr float kNearest = 0.38f;
// In radians, about 1.1 degrees: a smaller turn is drawn without rotating the image.
constexpr float kRotateThreshold = 0.02f;
constexpr float kDegreesPerRadian = 57.3f;
constexpr float kRedrawStep = 0.05f;

bool Inside(const RECT& outer, const RECT& inner) {
    return inner.left >= outer.left && inner.top >= outer.top && inner.right <= outer.right &&
           inner.bottom <= outer.bottom;
}

}  // namespace

CPanelVirtualSpeaker::CPanelVirtualSpeaker() {
    for (int i = 0; i < kObjectCount; ++i) {
        // The page places every speaker; until then each sits on the circle at its default.
        angles[i] = kDefaultAngles[i];
        distances[i] = 1.0f;
    }
}

// The control owns its speaker objects; the timer is stopped first so that no step is started on
// deleted ones.
CPanelVirtualSpeaker::~CPanelVirtualSpeaker() {
    timer.Stop();
    for (CBaseObj*& object : objects) {
        delete object;
        object = nullptr;
    }
}

void CPanelVirtualSpeaker::DestroyChildren() {
    StopAnimation();
    CxSkinCtrl::DestroyChildren();
}

// Needs the parent layer set beforehand. The objects must exist before the circle can be measured,
// and the circle must be known before PlaceObject has any effect, so positions set earlier wait in
// the arrays until the last loop here.
int CPanelVirtualSpeaker::Create() {
    if (!parentLayer)
        throw new CxSkinControlsException(
            u"CPanelVirtualSpeaker::Create: pParent is NULL, Create failed!");
    const int result = CreateLayer();
    if (!result)
        return result;
    RECT client;
    GetClientRect(&client);
    CreateObjects(client);
    parent->BringChildToTop(this);
    if (parentObject)
        listener = GetEventListener(this);
    Update();
    int inset = 0;
    for (int i = 0; i < kSpeakerCount; ++i) {
        const RECT o = objects[i]->GetObjectRect();
        inset = std::max({inset, int(o.right - o.left) / 2, int(o.bottom - o.top) / 2});
    }
    // Drawing the circle in by half the largest icon keeps a speaker at distance 1 inside the left
    // and right edges. With a client 300 wide and a largest icon of 40, the inset is 20 and the
    // circle runs from 20 to 280; a speaker at its right end reaches exactly 300.
    circle =
        RECT{client.left + inset, client.top + inset, client.right - inset, client.bottom - inset};
    backgroundRect = client;
    for (int i = 0; i < kObjectCount; ++i)
        PlaceObject(i);
    return result;
}

void CPanelVirtualSpeaker::CreateObjects(const RECT& client) {
    auto make = [&](int index, POINT at) {
        auto* object = new CBaseObj;
        object->Init(this, index, at);
        object->SetTooltip(tooltips[index]);
        try {
            object->setSkinImages(imagePaths[index], u"Null", disabledPaths[index], u"Null",
                                  u"Null", POINT{-1, -1});
        } catch (CxSkinControlsException* e) {
            // A speaker without its picture stays invisible and cannot be grabbed.
            delete e;
        }
        // Stored even when the picture failed to load, because Create reads the size of each
        // speaker without a null check.
        objects[index] = object;
    };
    if (!imagePaths[kHead].empty())
        make(kHead, POINT{(client.left + client.right) / 2, (client.top + client.bottom) / 2});
    // The corner is a stand-by position: the circle depends on the icon sizes, which are known
    // once the images are loaded.
    for (int i = 0; i < kSpeakerCount; ++i)
        make(i, POINT{0, 0});
}

void CPanelVirtualSpeaker::SetBarNormalSkin(const std::u16string& path) {
    LoadSkinBitmapInto(&background, path,
                       u"CPanelVirtualSpeaker::SetBarNormalSkin: failed to load skin (%s)!");
}

void CPanelVirtualSpeaker::SetBarDisableSkin(const std::u16string& path) {
    LoadSkinBitmapInto(&backgroundDisabled, path,
                       u"CPanelVirtualSpeaker::SetBarNormalSkin: failed to load skin (%s)!");
}

// Keeps just the path; CreateObjects loads the picture, so the path has to be set before Create.
bool CPanelVirtualSpeaker::SetSpeakerImage(int index, const std::u16string& path) {
    if (!ValidIndex(index))
        return false;
    imagePaths[index] = path;
    return true;
}

bool CPanelVirtualSpeaker::SetSpeakerDisableImage(int index, const std::u16string& path) {
    if (!ValidIndex(index))
        return false;
    disabledPaths[index] = path;
    return true;
}

bool CPanelVirtualSpeaker::SetSpeakerTooltip(int index, const std::u16string& text) {
    if (!ValidIndex(index))
        return false;
    tooltips[index] = text;
    // Before Create there is no object yet; CreateObjects then passes on the stored text.
    if (objects[index])
        objects[index]->SetTooltip(text);
    return true;
}

// Takes the values as given, without the limits a drag is held to, and tells the listener nothing.
void CPanelVirtualSpeaker::SetSpeakerPosition(int index, float angle, float distance) {
    if (!ValidIndex(index))
        return;
    angles[index] = angle;
    distances[index] = distance;
    PlaceObject(index);
}

void CPanelVirtualSpeaker::SetSpeakerDistance(int index, float distance) {
    if (!ValidIndex(index))
        return;
    distances[index] = distance;
    PlaceObject(index);
}

// The flag lives in the speaker object, so a call before Create is without effect.
void CPanelVirtualSpeaker::SetSpeakerFixed(int index, int fixed) {
    if (ValidIndex(index) && objects[index])
        objects[index]->fixed = fixed;
}

float CPanelVirtualSpeaker::GetAngle(int index) const {
    return ValidIndex(index) ? angles[index] : 0.0f;
}

float CPanelVirtualSpeaker::GetDistance(int index) const {
    return ValidIndex(index) ? distances[index] : 0.0f;
}

CBaseObj* CPanelVirtualSpeaker::GetObject(int index) const {
    return ValidIndex(index) ? objects[index] : nullptr;
}

void CPanelVirtualSpeaker::PlaceObject(int index) {
    // The head keeps the middle; it is placed once, when it is made.
    if (index == kHead || !objects[index] || circle.right <= circle.left)
        return;
    objects[index]->SetCenter(PolarToPoint(angles[index], distances[index]));
}

// Turns the clockwise-from-the-top angle into the usual mathematical one and scales by half the
// circle's width on both axes, so the path is round even when the rectangle is not square. With a
// circle from 0 to 200 both ways, angle 0 at distance 1 gives (100, 0), a quarter turn gives (200,
// 100), and -kPi / 4 gives (30, 30), the offset 70.7 being cut to 70.
POINT CPanelVirtualSpeaker::PolarToPoint(float angle, float distance) const {
    const int w = circle.right - circle.left;
    const float phi = kQuarterTurn - angle;
    const int x =
        (circle.left + circle.right) / 2 - int(std::cos(phi) * distance * float(w) * -0.5f);
    const int y =
        (circle.top + circle.bottom) / 2 - int(std::sin(phi) * distance * float(w) * 0.5f);
    return POINT{x, y};
}

// The inverse of PolarToPoint, up to its rounding. The angle comes out between about -π/2 and
// 3π/2, so a place at the lower left that was set as -3π/4 reads back as 5π/4, the same direction
// one turn on.
void CPanelVirtualSpeaker::PointToPolar(POINT point, float* angle, float* distance) const {
    const int w = circle.right - circle.left;
    // Without a width there is no scale, and the divisions below would be by zero.
    if (w <= 0) {
        *angle = 0;
        *distance = 0;
        return;
    }
    const float nx = float(point.x - (circle.left + circle.right) / 2) * 2.0f / float(w);
    const float ny = float(point.y - (circle.top + circle.bottom) / 2) * -2.0f / float(w);
    *angle = kQuarterTurn - std::atan2(ny, nx);
    *distance = std::sqrt(nx * nx + ny * ny);
}

// Keeps the direction and brings the distance into the range from kNearest to 1. The exact middle
// has no direction; atan2 answers zero there, which puts the speaker to the right of the head.
POINT CPanelVirtualSpeaker::ClampPoint(POINT point, bool clamp) const {
    if (!clamp)
        return point;
    float angle = 0, distance = 0;
    PointToPolar(point, &angle, &distance);
    if (distance > 1.0f)
        distance = 1.0f;
    else if (distance <= kNearest)
        distance = kNearest;
    return PolarToPoint(angle, distance);
}

// The record lives on the stack, so the pointer is good only during the call. Speaker i has its
// angle at i and its distance at kObjectCount + i.
void CPanelVirtualSpeaker::ReportAngles() {
    if (!listener)
        return;
    // The listener gets its own copy: the angles, then the distances.
    float record[2 * kObjectCount];
    std::copy(angles, angles + kObjectCount, record);
    std::copy(distances, distances + kObjectCount, record + kObjectCount);
    listener->OnSpeakerAnglesChanged(record, 0);
}

void CPanelVirtualSpeaker::RedrawAfterChange() {
    if (!timer.IsRunning() && (animationState == VirtualSpeaker_Clockwise ||
                               animationState == VirtualSpeaker_CounterClockwise))
        return;
    Redraw(0);
}

void CPanelVirtualSpeaker::StartAnimation(int state) {
    if (state == animationState)
        return;
    // Stored before the timer starts, because RotationStep reads the direction from it.
    animationState = state;
    if (state == VirtualSpeaker_Manual || state == VirtualSpeaker_Ring) {
        StopAnimation();
        return;
    }
    if (state != VirtualSpeaker_Clockwise && state != VirtualSpeaker_CounterClockwise)
        return;
    // A running spin simply follows the new direction.
    if (timer.IsRunning())
        return;
    if (!timer.Start(this, kAnimationStepMessage, kStepPeriod))
        return;
    // The first step comes at once.
    RotationStep();
}

void CPanelVirtualSpeaker::StopAnimation() {
    timer.Stop();
}

LRESULT CPanelVirtualSpeaker::OnControlMessage(UINT message, LPARAM lParam, int reserved) {
    if (message == kAnimationStepMessage) {
        // A tick that was on its way when the spin stopped does nothing.
        timer.RunTick(lParam, [this] { RotationStep(); });
        return 0;
    }
    return CxSkinCtrl::OnControlMessage(message, lParam, reserved);
}

// Turns the ring by one step. The subwoofer stays where it is, and distances do not change. Angles
// are not wrapped and may grow past a full turn, which sine and cosine in PolarToPoint take in
// their stride.
void CPanelVirtualSpeaker::RotationStep() {
    float step = 0;
    if (animationState == VirtualSpeaker_Clockwise)
        step = kStepAngle;
    else if (animationState == VirtualSpeaker_CounterClockwise)
        step = -kStepAngle;
    else
        return;
    for (int i = 0; i < kSpeakerCount; ++i) {
        if (i == kSubwoofer)
            continue;
        angles[i] += step;
        PlaceObject(i);
    }
    ReportAngles();
    if (listener)
        listener->OnSpeakerAnimationStep();
}

// Thins out repaints during a spin: answers 1 once the ring has turned kRedrawStep since the last
// such answer, and uses up the request by storing the new angle. From 0, an angle of 0.03 answers
// 0 and 0.06 answers 1; the next 1 then comes at about 0.11. One speaker can stand for the ring
// because a spin moves its members equally.
int CPanelVirtualSpeaker::TakeRedrawRequest() {
    if (!timer.IsRunning())
        return 0;
    if (std::fabs(angles[0] - lastReportedAngle) < kRedrawStep)
        return 0;
    lastReportedAngle = angles[0];
    return 1;
}

void CPanelVirtualSpeaker::Draw(CDC* dc, const RECT*) {
    if (!dc)
        return;
    Gdiplus::Graphics graphics(dc->GetSafeHdc());
    PrepareGraphics(&graphics);
    const bool enabled = IsEnabled(1) != FALSE;
    if (enabled) {
        if (background)
            DrawImageStretched(&graphics, background, backgroundRect, 0, 0, 0);
    } else if (backgroundDisabled) {
        DrawImageStretched(&graphics, backgroundDisabled, backgroundRect, 0, 0, 0);
    } else if (background) {
        // With no picture for the disabled state, the normal one is greyed.
        DrawImageGreyed(&graphics, background, backgroundRect, 1.0f);
    }
    for (CBaseObj* object : objects) {
        if (object)
            object->SetState(enabled ? 0 : CBaseObj::kDisabledState);
    }
    auto draw = [&](int index) {
        CBaseObj* object = objects[index];
        if (!object)
            return;
        // The images are drawn for their default directions, so just the difference is turned. The
        // left speaker moved from -kPi / 4 to 0 is rotated by 45 degrees clockwise.
        const float turn = angles[index] - kDefaultAngles[index];
        if (!rotateImages || std::fabs(turn) <= kRotateThreshold) {
            object->DrawObject(&graphics);
            return;
        }
        Gdiplus::Matrix saved;
        graphics.GetTransform(&saved);
        const POINT c = object->GetCenter();
        // GDI+ puts each new transform in front of the earlier ones, so these calls act on the
        // image in reverse: its centre goes to the origin, it is turned, and it goes back.
        graphics.TranslateTransform(Gdiplus::REAL(c.x), Gdiplus::REAL(c.y));
        graphics.RotateTransform(turn * kDegreesPerRadian);
        graphics.TranslateTransform(Gdiplus::REAL(-c.x), Gdiplus::REAL(-c.y));
        object->DrawObject(&graphics);
        graphics.SetTransform(&saved);
    };
    draw(kHead);
    for (int i = 0; i < kSpeakerCount; ++i) {
        if (i != draggedObject)
            draw(i);
    }
    // The speaker in the hand lies on top.
    if (draggedObject >= 0)
        draw(draggedObject);
    ResetGraphicsTransform(&graphics);
}

void CPanelVirtualSpeaker::OnLButtonDown(UINT flags, POINT point) {
    if (!IsEnabled(1))
        return;
    draggedObject = -1;
    // Where icons overlap, the lowest index is taken. The head is outside this loop and cannot be
    // grabbed.
    for (int i = 0; i < kSpeakerCount; ++i) {
        if (objects[i] && objects[i]->HitTestObject(point)) {
            draggedObject = i;
            ApplyCursor(1);
            break;
        }
    }
    // A ring drag works from these angles on each move, so rounding does not build up along the
    // way.
    if (animationState == VirtualSpeaker_Ring && draggedObject >= 0 && draggedObject != kSubwoofer)
        std::copy(angles, angles + kObjectCount, anglesAtPress);
    CxSkinCtrl::OnLButtonDown(flags, point);
}

void CPanelVirtualSpeaker::OnMouseMove(UINT flags, POINT point) {
    if (animationState == VirtualSpeaker_Manual || animationState == VirtualSpeaker_Ring) {
        bool overSpeaker = false;
        for (int i = 0; i < kSpeakerCount && !overSpeaker; ++i)
            overSpeaker = objects[i] && objects[i]->HitTestObject(point);
        if (overSpeaker)
            ApplyCursor(1);
        else
            ::SetCursor(::LoadCursorW(nullptr, IDC_ARROW));
    } else {
        ::SetCursor(::LoadCursorW(nullptr, IDC_ARROW));
    }
    if (draggedObject >= 0) {
        if (animationState == VirtualSpeaker_Ring && draggedObject != kSubwoofer) {
            RECT client;
            GetClientRect(&client);
            const int cx = (client.left + client.right) / 2, cy = (client.top + client.bottom) / 2;
            const float pointer =
                kQuarterTurn - std::atan2(float(-(point.y - cy)), float(point.x - cx));
            // The grabbed speaker lines up with the pointer and the others keep their angles to
            // it. If the left one was pressed at -0.785 and the pointer is now straight above the
            // middle, delta is 0.785 and a speaker at 0.785 goes to 1.57.
            const float delta = pointer - anglesAtPress[draggedObject];
            for (int i = 0; i < kSpeakerCount; ++i) {
                if (i == kSubwoofer)
                    continue;
                angles[i] = anglesAtPress[i] + delta;
                PlaceObject(i);
            }
            ReportAngles();
            RedrawAfterChange();
        } else if (animationState == VirtualSpeaker_Manual) {
            CBaseObj* object = objects[draggedObject];
            const RECT o = object->GetObjectRect();
            const int w = o.right - o.left, h = o.bottom - o.top;
            // The right and bottom edges are built from the left and top, so an odd size is not
            // lost in halving: 33 wide around 100 gives 84 to 117.
            const RECT there = {point.x - w / 2, point.y - h / 2, point.x - w / 2 + w,
                                point.y - h / 2 + h};
            RECT client;
            GetClientRect(&client);
            // A place where the icon would stick out of the panel is not taken.
            if (Inside(client, there)) {
                const POINT clamped = ClampPoint(point, true);
                // Read back from the whole pixel rather than from the limits, so the record
                // matches the icon. In a circle 190 wide the nearest distance straight up is 36.1
                // pixels, cut to 36 and stored as about 0.379.
                PointToPolar(clamped, &angles[draggedObject], &distances[draggedObject]);
                object->SetCenter(clamped);
                RedrawAfterChange();
                if (listener)
                    listener->OnSpeakerMoved(draggedObject, angles[draggedObject],
                                             distances[draggedObject], 1);
            }
        }
    }
    CLayerWnd::OnMouseMove(flags, point);
}

void CPanelVirtualSpeaker::OnLButtonUp(UINT flags, POINT point) {
    draggedObject = -1;
    // With nothing held any more, the speaker goes back to its place in the drawing order.
    RedrawAfterChange();
    CLayerWnd::OnLButtonUp(flags, point);
}

// Leaves draggedObject alone, so a drag is not ended by the pointer leaving the control.
int CPanelVirtualSpeaker::OnMouseLeave() {
    hovered = 0;
    ::SetCursor(::LoadCursorW(nullptr, IDC_ARROW));
    return 0;
}

// Unlike the search for a speaker to grab, this one takes in the head too; a point on none of the
// objects belongs to the control itself.
CLayerWnd* CPanelVirtualSpeaker::ChildFromPoint(const POINT* point) {
    if (!point)
        return nullptr;
    for (CBaseObj* object : objects) {
        if (object && object->HitTestObject(*point))
            return object;
    }
    return this;
}

// An empty translation keeps the old text. A found one replaces the stored tooltip, so the next
// call translates from that text.
void CPanelVirtualSpeaker::Localize(int toDisplay) {
    CxSkinCtrl::Localize(toDisplay);
    for (int i = 0; i < kObjectCount; ++i) {
        if (!objects[i] || tooltips[i].empty())
            continue;
        const std::u16string text = GetSkinShellServices()->TranslateText(tooltips[i], toDisplay);
        if (!text.empty()) {
            tooltips[i] = text;
            objects[i]->SetTooltip(text);
        }
    }
}
