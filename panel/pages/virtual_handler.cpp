/*
 * Drives the page that places eight virtual speakers in a room. The device properties hold the
 * state: clicks, drags and the room's animation write angles and distances there, and a refresh
 * reads them back into the room, the bars and the texts. The driver converts between distances and
 * levels; small functions here convert the room's angles and ratios. Changes may arrive on a
 * thread other than the page's, so their announcements wait in a locked queue that later page
 * events deliver. A refresh must place the speakers before it starts the stored rotation, because
 * a turning room is not repositioned.
 */
#include "panel/pages/virtual_handler.h"

#include <algorithm>
#include <cmath>

#include "panel/pages/main_handler.h"
#include "panel/pages/page_property.h"
#include "panel/shell/driver_instance.h"
#include "panel/skin/class_registry.h"
#include "panel/skin/skin_button.h"
#include "panel/skin/skin_radio_button.h"
#include "panel/skin/skin_slider.h"
#include "panel/skin/skin_utilities.h"
#include "panel/skin/virtual_speaker.h"
#include "platform/win32/thread.h"

namespace {

using page_property::ReadInt;
using page_property::WriteAsked;
using page_property::WriteInt;

const char16_t kEnabled[] = u"Enable_SS_LFX";
const char16_t kChannelCopy[] = u"Enable_Channel_COPY_LFX";
const char16_t kRoom[] = u"PanelVSRoom";
// Not among kPageControls, so GetControlEnabled leaves it usable while the effect is off;
// otherwise the effect could not be switched on again from the page.
const char16_t kEnableButton[] = u"BtnEnableSpeakerVirtual";
// The device side's constant of the two conversion queries.
constexpr int32_t kShiftQuery = 28;
// Where a speaker stands when its distance cannot be read.
constexpr int32_t kUnreadDistance = 30;

// The speakers in the page's order (the room's objects 0..7 are the same).
struct Speaker {
    // Property names are string literals that live as long as the program, which lets Announce
    // queue the bare pointers.
    const char16_t* angle;
    const char16_t* distance;
    const char16_t* bar;
    const char16_t* text;
    int32_t degrees;  // the default direction
    float radians;    // the same as the room's default
};
// The index is shared with the room's objects and with the angles array of OnSpeakerAnglesChanged,
// so a changed order here would move the wrong speaker.
const Speaker kSpeakerTable[CVirtualHandler::kSpeakers] = {
    {u"SS_C_ANGLE", u"SS_C_DIST", u"C_dB_Bar", u"C_dB", 0, 0.0f},
    {u"SS_LF_ANGLE", u"SS_LF_DIST", u"LF_dB_Bar", u"LF_dB", -45, -0.7854f},
    {u"SS_LB_ANGLE", u"SS_LB_DIST", u"LB_dB_Bar", u"LB_dB", -135, -2.35619f},
    {u"SS_LS_ANGLE", u"SS_LS_DIST", u"LS_dB_Bar", u"LS_dB", -90, -1.5708f},
    {u"SS_RF_ANGLE", u"SS_RF_DIST", u"RF_dB_Bar", u"RF_dB", 45, 0.7854f},
    {u"SS_RB_ANGLE", u"SS_RB_DIST", u"RB_dB_Bar", u"RB_dB", 135, 2.35619f},
    {u"SS_RS_ANGLE", u"SS_RS_DIST", u"RS_dB_Bar", u"RS_dB", 90, 1.5708f},
    {u"SS_LFE_ANGLE", u"SS_LFE_DIST", u"W_dB_Bar", u"W_dB", 15, 0.2618f},
};

// The controls that follow the effect switch.
const char16_t* const kPageControls[] = {
    u"Clockwise",   u"CounterClockwise", u"WiseArround", u"Manual",
    u"Reset",       u"BtnSubdB",         u"BtnAdddB",    u"IMG_VOLUME",
    u"ChannelCopy", u"ChannelCopyTB",    u"PanelVSRoom", u"LF_title",
    u"LF_dB",       u"LF_dB_text",       u"LF_dB_Bar",   u"RF_title",
    u"RF_dB",       u"RF_dB_text",       u"RF_dB_Bar",   u"C_title",
    u"C_dB",        u"C_dB_text",        u"C_dB_Bar",    u"W_title",
    u"W_dB",        u"W_dB_text",        u"W_dB_Bar",    u"LB_title",
    u"LB_dB",       u"LB_dB_text",       u"LB_dB_Bar",   u"RB_title",
    u"RB_dB",       u"RB_dB_text",       u"RB_dB_Bar",   u"LS_title",
    u"LS_dB",       u"LS_dB_text",       u"LS_dB_Bar",   u"RS_title",
    u"RS_dB",       u"RS_dB_text",       u"RS_dB_Bar"};

// The rotation modes: the radio button, the mode's number and its stored pseudo property, in the
// order the stored modes are written and read.
const struct {
    const char16_t* button;
    int mode;
    // Holds 1 for the chosen mode and 0 for the others, as SetRotationMode writes all four
    // together.
    const char16_t* stored;
} kModes[] = {{u"Clockwise", VirtualSpeaker_Clockwise, u"__Clockwise"},
              {u"CounterClockwise", VirtualSpeaker_CounterClockwise, u"__CounterClockwise"},
              {u"WiseArround", VirtualSpeaker_Ring, u"__WiseArround"},
              {u"Manual", VirtualSpeaker_Manual, u"__Manual"}};

// The ring does not count as animated, so its speakers are still placed from the stored values. A
// missing room counts as manual, which means a true result also proves that the room is not null.
bool Animates(CPanelVirtualSpeaker* room) {
    const int state = room ? room->GetAnimationState() : VirtualSpeaker_Manual;
    return state == VirtualSpeaker_Clockwise || state == VirtualSpeaker_CounterClockwise;
}

// The device's level of a distance, or distance of a level: the query's record is the device
// side's constant and the value.
int32_t Shift(int32_t endpointType, const char16_t* query, int32_t value) {
    IDriverInstance* driver = GetDriverInstance();
    int32_t record[2] = {kShiftQuery, value};
    int32_t answer = 0;
    void* place = &answer;
    void* parameter = record;
    // Without a driver, or when the query returns anything but 0, the result is 0 and whatever was
    // put in the answer is dropped.
    if (driver == nullptr || driver->GetProperty(endpointType, query, &place, PropertyValue_Integer,
                                                 4, &parameter, 4, sizeof(record), 1, 0) != 0)
        return 0;
    return answer;
}

}  // namespace

float DegreesToRoomRadians(int32_t degrees) {
    // The factor is a rounded pi/180. Multiplied by the 57.3 of RoomRadiansToDegrees it gives
    // 1.00275, a little above 1, so the truncation there does not lose a degree: 45 becomes
    // 0.7875, then 45.12, then 45 again.
    return float(double(degrees) * 0.0175);
}

int32_t RoomRadiansToDegrees(float radians) {
    // No turn of the room comes near; a value that is not an angle faces ahead.
    if (!(std::fabs(radians) < 1e6f))
        return 0;
    // The product is negated and then subtracted from 180, so the sign comes out as it went in:
    // 0.7854 gives d = -45, 225 % 360 = 225, and 45. Past half a turn, 3.5 gives d = -200, 380 %
    // 360 = 20, and -160.
    const auto d = int32_t(std::trunc(double(radians) * -57.3));
    // C++'s remainder keeps the dividend's sign, so only the positive side wraps.
    return (180 - d) % 360 - 180;
}

float DistanceToRoomRatio(int32_t distance) {
    // A distance of 50 is the ratio 1.0, and the fallback distance 30 is 0.6.
    return float(double(distance) * 0.02);
}

int32_t RoomRatioToDistance(float ratio) {
    // The limit below is the largest float under 2^31. Its negated comparison also catches NaN,
    // which compares false with everything.
    const float distance = ratio * 50.0f;
    // A ratio far outside the room must not overflow the conversion.
    if (!(distance < 2147483520.0f))
        return INT32_MAX;
    // No distance below 19 is returned: a ratio of 0.2 gives 10 and is raised to 19, while 0.6
    // gives 30 and stays.
    return std::max<int32_t>(int32_t(std::trunc(distance)), 19);
}

// The counterpart of DistanceToLevel; like it, gives 0 when the driver cannot answer.
int32_t DistanceForLevel(int32_t endpointType, int32_t level) {
    return Shift(endpointType, u"GetSpeakerShiftDistanceByDB", level);
}

CDynamicClass* SpeakerVirtualHandlerClass() {
    // The static local registers the class on the first call only; later calls return the same
    // entry.
    static CDynamicClass* entry =
        RegisterHandlerClass(u"SpeakerVirtual", CreateHandlerObject<CSpeakerVirtualHandler>);
    return entry;
}

// The handler has to be constructed on the page's own thread, because Announce and
// OnSpeakerAnglesChanged compare the calling thread with the one recorded here.
CVirtualHandler::CVirtualHandler() : userInterfaceThread(GetCurrentThreadId()) {
    name = u"VirtualHandler";
}

CPanelVirtualSpeaker* CVirtualHandler::Room() {
    // Before OnMarkupLoaded has stored the pointer, the control is looked up by name on each call
    // and the result is not kept.
    return roomControl ? roomControl : dynamic_cast<CPanelVirtualSpeaker*>(FindControl(kRoom));
}

int32_t CVirtualHandler::DistanceToLevel(int32_t distance) {
    return Shift(GetEndpointType(), u"GetSpeakerShiftVolumeLevel", distance);
}

void CVirtualHandler::Announce(const std::vector<const char16_t*>& properties) {
    if (properties.empty())
        return;
    // Off the page's thread nothing is notified directly: the names are queued, and the next page
    // event that calls DeliverAnnouncements passes them on.
    if (GetCurrentThreadId() != userInterfaceThread) {
        std::lock_guard<std::mutex> hold(waitingLock);
        waiting.insert(waiting.end(), properties.begin(), properties.end());
        return;
    }
    // Queued names go out first, so the main handler hears of older changes before these.
    DeliverAnnouncements();
    if (IMainHandler* main = GetMainHandlerInterface())
        for (const char16_t* property : properties)
            main->NotifyPropertyChanged(property, 0);
}

void CVirtualHandler::DeliverAnnouncements() {
    std::vector<const char16_t*> taken;
    {
        // The queue is emptied under the lock but announced after its release. A notification that
        // leads back into Announce would otherwise lock the same non-recursive mutex twice, and
        // the swap keeps it from delivering the same names again.
        std::lock_guard<std::mutex> hold(waitingLock);
        taken.swap(waiting);
    }
    if (taken.empty())
        return;
    if (IMainHandler* main = GetMainHandlerInterface())
        for (const char16_t* property : taken)
            main->NotifyPropertyChanged(property, 0);
}

// The index is not checked and must be below kSpeakers. The text is updated only when the bar
// exists. With redraw false the caller has to repaint, as the callers here do by invalidating the
// root panel.
void CVirtualHandler::ShowLevel(int index, int32_t level, bool redraw) {
    const Speaker& speaker = kSpeakerTable[index];
    auto* bar = dynamic_cast<CxSkinSlider*>(FindControl(speaker.bar));
    if (bar == nullptr)
        return;
    bar->SetPos(float(level), redraw);
    if (CxSkinCtrl* text = FindControl(speaker.text)) {
        text->SetText(FormatString(u"%d", level));
        if (redraw)
            text->Redraw(0);
    }
}

void CVirtualHandler::Refresh(bool) {
    DeliverAnnouncements();
    // The order matters: UpdateControls may start a stored rotation, and LoadSpeakerLayout leaves
    // the positions of a turning room alone, so the other way round the speakers would not be
    // placed.
    LoadSpeakerLayout();
    UpdateControls();
    if (rootPanel != nullptr)
        rootPanel->Invalidate(1);
}

void CVirtualHandler::LoadSpeakerLayout() {
    const int32_t type = GetEndpointType();
    float ratios[kSpeakers];
    for (int i = 0; i < kSpeakers; ++i) {
        int32_t distance = kUnreadDistance;
        // The fallback is set again after a failed read, so it holds even if the read changed the
        // variable.
        if (!ReadInt(type, kSpeakerTable[i].distance, PropertyValue_Integer, &distance))
            distance = kUnreadDistance;
        ratios[i] = DistanceToRoomRatio(distance);
        ShowLevel(i, DistanceToLevel(distance), false);
    }
    CPanelVirtualSpeaker* room = Room();
    // While the room turns, it produces the angles itself and reports them through
    // OnSpeakerAnglesChanged; stored ones would pull the speakers back. The level bars above are
    // refreshed in either case.
    if (room != nullptr && !Animates(room)) {
        for (int i = 0; i < kSpeakers; ++i) {
            int32_t degrees = kSpeakerTable[i].degrees;
            if (!ReadInt(type, kSpeakerTable[i].angle, PropertyValue_Integer, &degrees))
                degrees = kSpeakerTable[i].degrees;
            room->SetSpeakerPosition(i, DegreesToRoomRadians(degrees), ratios[i]);
        }
    }
    ShowChannelCopy(u"SurroundMax", u"ChannelCopyTB", false);
}

void CVirtualHandler::UpdateControls() {
    const int32_t type = GetEndpointType();
    int32_t enabled = 0;
    if (!ReadInt(type, kEnabled, PropertyValue_Integer, &enabled))
        enabled = 0;
    if (auto* button = dynamic_cast<CxSkinButton2*>(FindControl(kEnableButton)))
        button->SetCheckState(enabled, 1);
    for (const char16_t* name : kPageControls)
        if (CxSkinCtrl* control = FindControl(name))
            control->Enable(GetControlEnabled(name) ? 1 : 0, 0);
    if (CPanelVirtualSpeaker* room = Room()) {
        // A later stored mode overrides an earlier one; the turning modes need the effect on,
        // the ring does not.
        int mode = VirtualSpeaker_Manual;
        // With __Clockwise and __WiseArround both 1, the ring wins as the later entry. With only
        // __Clockwise set and the effect off, the mode stays manual although the stored value
        // remains, so switching the effect on starts the turning.
        for (const auto& m : kModes) {
            int32_t set = 0;
            const bool turns =
                m.mode == VirtualSpeaker_Clockwise || m.mode == VirtualSpeaker_CounterClockwise;
            if (ReadInt(type, m.stored, PropertyValue_Integer, &set) && set == 1 &&
                (enabled || !turns))
                mode = m.mode;
        }
        room->StartAnimation(mode);
    }
    // Has to follow StartAnimation, since the button is chosen from the room's current state and
    // not from the stored modes.
    if (enabled)
        SelectRotationButton(false);
}

void CVirtualHandler::SelectRotationButton(bool redraw) {
    CPanelVirtualSpeaker* room = Room();
    const int state = room ? room->GetAnimationState() : VirtualSpeaker_Manual;
    for (const auto& m : kModes)
        if (m.mode == state)
            if (auto* radio = dynamic_cast<CxSkinRadioButton*>(FindControl(m.button)))
                radio->Select(redraw ? 1 : 0);
}

bool CVirtualHandler::GetControlEnabled(const std::u16string& controlName) {
    for (const char16_t* name : kPageControls)
        if (controlName == name) {
            int32_t enabled = 0;
            // An unreadable switch counts as off and disables the listed controls; names not in
            // the list are enabled.
            return ReadInt(GetEndpointType(), kEnabled, PropertyValue_Integer, &enabled) &&
                   enabled != 0;
        }
    return true;
}

int CVirtualHandler::OnButtonClick(const std::u16string& controlName) {
    DeliverAnnouncements();
    for (const auto& m : kModes)
        if (controlName == m.button) {
            SetRotationMode(m.mode);
            return 1;
        }
    if (controlName == kEnableButton) {
        SetEnabled();
    } else if (controlName == u"Reset") {
        // The rotation is stopped before the reset so that a turning room does not move the
        // speakers away from their defaults again. The radio button comes last because it follows
        // the room's state.
        SetRotationMode(VirtualSpeaker_Manual);
        ResetRoom();
        SelectRotationButton(true);
    } else if (controlName == u"BtnSubdB") {
        LowerSpeakerLevel();
    } else if (controlName == u"BtnAdddB") {
        RaiseSpeakerLevel();
    } else if (controlName == u"ChannelCopy") {
        SetChannelCopy();
    }
    return 1;
}

int CVirtualHandler::SetEnabled() {
    const int32_t type = GetEndpointType();
    int32_t enabled = 0;
    // Inverts the stored value, with an unreadable one taken as off, so the first click on a fresh
    // endpoint writes 1.
    const int32_t now =
        ReadInt(type, kEnabled, PropertyValue_Integer, &enabled) && enabled != 0 ? 0 : 1;
    WriteInt(type, kEnabled, PropertyValue_Integer, now);
    // Reads the switch back from the property, so it has to come after the write; the button then
    // shows what is stored, not what was clicked.
    UpdateControls();
    if (rootPanel != nullptr)
        rootPanel->Invalidate(1);
    if (IMainHandler* main = GetMainHandlerInterface())
        main->NotifyPropertyChanged(kEnabled, 1);
    return 1;
}

int CVirtualHandler::SetRotationMode(int mode) {
    CPanelVirtualSpeaker* room = Room();
    if (room == nullptr)
        return 0;
    // Pressing the direction that turns stops it.
    if (Animates(room) && mode == room->GetAnimationState()) {
        // Stopped here already because SelectRotationButton reads the room's state. Clockwise
        // pressed during a clockwise turn thus selects Manual, and the loop below stores
        // __Clockwise as 0 and __Manual as 1.
        room->StartAnimation(VirtualSpeaker_Manual);
        SelectRotationButton(true);
        mode = VirtualSpeaker_Manual;
    }
    const int32_t type = GetEndpointType();
    for (const auto& m : kModes)
        WriteInt(type, m.stored, PropertyValue_Integer0, m.mode == mode ? 1 : 0);
    room->StartAnimation(mode);
    return 1;
}

int CVirtualHandler::ResetRoom() {
    CPanelVirtualSpeaker* room = Room();
    if (room == nullptr)
        return 0;
    const int32_t type = GetEndpointType();
    std::vector<const char16_t*> written;
    for (int i = 0; i < kSpeakers; ++i) {
        const Speaker& speaker = kSpeakerTable[i];
        // WriteInt returns 0 on success, so only properties that were really written are
        // announced.
        if (WriteInt(type, speaker.angle, PropertyValue_Integer0, speaker.degrees) == 0)
            written.push_back(speaker.angle);
        const int32_t distance = DistanceForLevel(type, kResetLevel);
        if (WriteInt(type, speaker.distance, PropertyValue_Integer0, distance) == 0)
            written.push_back(speaker.distance);
        ShowLevel(i, kResetLevel, false);
        room->SetSpeakerPosition(i, DegreesToRoomRadians(speaker.degrees),
                                 DistanceToRoomRatio(distance));
    }
    room->SetSpeakerPosition(kHead, 0, 0);
    // Announced once after the loop, when all speakers have been written and placed, so a listener
    // that reads back does not meet a half-finished reset.
    Announce(written);
    if (rootPanel != nullptr)
        rootPanel->Invalidate(1);
    return 1;
}

int CVirtualHandler::RaiseSpeakerLevel() {
    StepSpeakerLevels(+1);
    if (rootPanel != nullptr)
        rootPanel->Invalidate(1);
    return 1;
}

int CVirtualHandler::LowerSpeakerLevel() {
    StepSpeakerLevels(-1);
    if (rootPanel != nullptr)
        rootPanel->Invalidate(1);
    return 1;
}

void CVirtualHandler::StepSpeakerLevels(int step) {
    const int32_t type = GetEndpointType();
    std::vector<const char16_t*> written;
    {
        // The same lock guards the angle writes of OnSpeakerAnglesChanged, which may run on
        // another thread. It is released before Announce, so no notification runs while it is
        // held.
        CCritSecHold hold(speakerLock);
        CPanelVirtualSpeaker* room = Room();
        for (int i = 0; i < kSpeakers; ++i) {
            const Speaker& speaker = kSpeakerTable[i];
            int32_t distance = 0;
            if (!ReadInt(type, speaker.distance, PropertyValue_Integer, &distance))
                distance = 0;
            const int32_t level = DistanceToLevel(distance);
            // A speaker already at the limit is skipped while the others still move, so repeated
            // steps bring all levels together at the limit. A level read from outside the range is
            // pulled to the nearest bound.
            const int32_t stepped = std::clamp(level + step, kLowestLevel, kHighestLevel);
            if (stepped == level)
                continue;
            ShowLevel(i, stepped, false);
            const int32_t moved = DistanceForLevel(type, stepped);
            if (WriteInt(type, speaker.distance, PropertyValue_Integer0, moved) == 0)
                written.push_back(speaker.distance);
            // The room is moved directly, by distance only, so the step also shows while the room
            // is turning and the angle is left as it is.
            if (room != nullptr)
                room->SetSpeakerDistance(i, DistanceToRoomRatio(moved));
        }
    }
    Announce(written);
}

// Stores and shows one speaker but announces nothing; that is left to OnSpeakerMoved. The level
// shown comes from the converted distance, so a ratio of 0.2 shows the level of distance 19.
int CVirtualHandler::SetSpeakerPosition(int index, float angle, float ratio, int redraw) {
    if (index < 0 || index >= kSpeakers)
        return 0;
    const int32_t type = GetEndpointType();
    const Speaker& speaker = kSpeakerTable[index];
    const int32_t distance = RoomRatioToDistance(ratio);
    WriteInt(type, speaker.angle, PropertyValue_Integer0, RoomRadiansToDegrees(angle));
    WriteInt(type, speaker.distance, PropertyValue_Integer0, distance);
    ShowLevel(index, DistanceToLevel(distance), redraw != 0);
    return 1;
}

int CVirtualHandler::SetChannelCopy() {
    const int32_t type = GetEndpointType();
    int32_t on = 0;
    const int32_t now = ReadInt(type, kChannelCopy, PropertyValue_Integer, &on) && on != 0 ? 0 : 1;
    // Any result but 0 ends the switch here: nothing is announced and the matrix decoders are left
    // alone. They are disabled only when the copy goes on, not when it goes off.
    if (WriteAsked(this, type, kChannelCopy, PropertyValue_Integer, now) != 0)
        return 0;
    Announce({kChannelCopy});
    if (now == 1)
        DisableMatrixDecoders();
    return 1;
}

int CVirtualHandler::OnSpeakerMoved(int index, float angle, float ratio, int flag) {
    if (index < 0 || index >= kSpeakers)
        return 1;
    // Changes queued earlier by another thread are announced before this speaker's own.
    DeliverAnnouncements();
    SetSpeakerPosition(index, angle, ratio, flag);
    Announce({kSpeakerTable[index].distance});
    return 1;
}

// Takes one angle in radians for each speaker, so the array must hold at least kSpeakers values.
// It may be called off the page's thread: Announce then queues the names, and the repaint is
// skipped because the panel is touched only on its own thread.
int CVirtualHandler::OnSpeakerAnglesChanged(const float* angles, int redraw) {
    if (angles == nullptr)
        return 1;
    std::vector<const char16_t*> written;
    {
        CCritSecHold hold(speakerLock);
        for (int i = 0; i < kSpeakers; ++i)
            if (WriteInt(EndpointOfAngles(), kSpeakerTable[i].angle, PropertyValue_Integer0,
                         RoomRadiansToDegrees(angles[i])) == 0)
                written.push_back(kSpeakerTable[i].angle);
    }
    Announce(written);
    if (redraw && rootPanel != nullptr && GetCurrentThreadId() == userInterfaceThread)
        rootPanel->Invalidate(1);
    return 1;
}

void CVirtualHandler::OnSpeakerAnimationStep() {
    if (rootPanel == nullptr || !rootPanel->visible || roomControl == nullptr)
        return;
    // The redraw is posted, so this step does not paint itself. The pointer is cast to CLayerWnd
    // before it becomes an integer, because the receiver can only cast it back correctly to that
    // same type.
    roomControl->PostToHost(kRedrawControlMessage,
                            reinterpret_cast<WPARAM>(static_cast<CLayerWnd*>(roomControl)), 0);
}

void CVirtualHandler::OnDeactivate() {
    CPanelVirtualSpeaker* room = Room();
    if (!Animates(room))
        return;
    // The stored mode stays: the next refresh turns the room again.
    room->StartAnimation(VirtualSpeaker_Manual);
    SelectRotationButton(true);
}

void CVirtualHandler::OnMarkupLoaded() {
    // Kept because the animation step uses this pointer directly, without a lookup, and does
    // nothing while it is null.
    roomControl = dynamic_cast<CPanelVirtualSpeaker*>(FindControl(kRoom));
    if (roomControl != nullptr)
        roomControl->SetSpeakerFixed(kHead, 1);
}

int CVirtualHandler::IsDeviceStateChanged() {
    DeliverAnnouncements();
    const int32_t type = GetEndpointType();
    // What the device says now against what the page last read; an unreadable value is 0.
    auto changed = [&](const char16_t* property, int32_t* live) {
        int32_t cached = 0;
        *live = 0;
        return page_property::LiveDiffersFromKept(type, property, PropertyValue_Integer, live,
                                                  &cached);
    };
    int32_t live = 0;
    // The switch is compared first. If it is unchanged and off, the rest is not compared.
    if (changed(kEnabled, &live))
        return 1;
    if (live == 0)
        return 0;
    CPanelVirtualSpeaker* room = Room();
    const bool animates = Animates(room);
    // A turning room keeps writing new angles itself, so a difference there would not mean that
    // something else changed them.
    if (!animates)
        for (const Speaker& speaker : kSpeakerTable)
            if (changed(speaker.angle, &live))
                return 1;
    for (int i = 0; i < kSpeakers; ++i)
        if (changed(kSpeakerTable[i].distance, &live)) {
            // LoadSpeakerLayout does not place speakers while the room turns, so the new distance
            // is handed to the room here. The pointer needs no check, as a missing room never
            // counts as animated.
            if (animates)
                room->SetSpeakerDistance(i, DistanceToRoomRatio(live));
            return 1;
        }
    return changed(kChannelCopy, &live) ? 1 : 0;
}

void CVirtualHandler::InitDefaults(int32_t endpointType) {
    int32_t enabled = 0;
    // A readable switch marks an endpoint that already has its settings, and nothing of it is
    // overwritten.
    if (ReadInt(endpointType, kEnabled, PropertyValue_Integer, &enabled))
        return;
    WriteInt(endpointType, kEnabled, PropertyValue_Integer, 0);
    // One query serves all speakers, since they share the same reset level. No rotation mode is
    // written; UpdateControls takes unreadable modes as manual.
    const int32_t distance = DistanceForLevel(endpointType, kResetLevel);
    for (const Speaker& speaker : kSpeakerTable) {
        WriteInt(endpointType, speaker.angle, PropertyValue_Integer0, speaker.degrees);
        WriteInt(endpointType, speaker.distance, PropertyValue_Integer0, distance);
    }
}
