/*
 * Shows the state of the default playback and recording endpoints: their names, the channel count,
 * the sample rate, one indicator per audio feature and a smart volume check box. Static tables tie
 * control names to driver properties and feature names, and the update methods walk them, set
 * visibility from support and the enabled look from the value read. Ordinary reads also store the
 * value in the driver's property cache, and IsDeviceStateChanged later compares the device with
 * that cache to learn whether the panel is out of date. Feature visibility has to be settled
 * before the groups are laid out, because layout packs just the visible items.
 */
#include "panel/pages/panel_status_handler.h"

#include <cstring>
#include <vector>

#include "panel/pages/main_handler.h"
#include "panel/pages/page_property.h"
#include "panel/shell/driver_instance.h"
#include "panel/skin/class_registry.h"
#include "panel/skin/skin_button.h"
#include "panel/skin/skin_ctrl.h"
#include "panel/skin/skin_utilities.h"
#include "platform/common/printf_engine.h"

namespace {

using Item = CPanelStatusHandler::StatusItem;

// The first five are recording items, the rest playback items.
const Item kItems[] = {
    {u"Enable_MICECHO", u"SF", u"Karaoke", true},
    {u"Enable_MAGICVOICE", u"MV", u"TovuMagicVoice", true},
    {u"Enable_MICARRAY_LFX", u"BF", u"BeamForming", true},
    {u"HWENCControl", u"ENC", u"ENC", true},
    {u"Enable_AEC_LFX", u"AEC", u"AEC", true},
    {u"Enable_EQ_GFX", u"EQ", u"EQ", false},
    {u"Enable_RFX_GFX", u"EM", u"EM", false},
    {u"Enable_SS_LFX", u"VSS", u"Virtual", false},
    {u"Enable_KEYSHIFT_GFX", u"KS", u"Karaoke", false},
    {u"Enable_VOCALCANCEL_GFX", u"VF", u"Karaoke", false},
    {u"Enable_BM_GFX", u"OB", u"Ombrel", false},
    {u"Enable_VERDIK_HPSPK_LFX", u"TVS", u"TovuSurroundSpeakers", false},
    {u"Enable_VERDIK_HPSPK_LFX", u"TVH", u"TovuSurroundHeadPhone", false},
    {u"Enable_Channel_COPY_LFX", u"SMX", u"SurroundMax", false},
    {u"Enable_CLARIVEX_LFX", u"CX", u"TovuClarivex", false},
    {u"Enable_VIRTUALBASS_LFX", u"DB", u"TovuDynamicBass", false},
    {u"Enable_ADAPTIVEVOLUME_GFX", u"SVN", u"TovuSmartVolume", false},
    {u"Enable_VOICECLARITY_LFX", u"VC", u"TovuVoiceClarity", false},
    {u"Enable_DHDVS_LFX", u"DS", u"VantorHPVX", false},
    {u"Enable_MXIIX_LFX", u"MXIIX", u"VantorMXIIx", false},
    {u"VantorLiveEncodeControl", u"DL", u"IsSupportVantorLiveEncode", false},
    {u"VantorPCXv4Control", u"Vantor", u"VantorPCXv4", false},
    {u"Enable_SURRSPACE_LFX", u"SS", u"OrvixSS", false},
    {u"Enable_NEXAPC_LFX", u"Nexa:PC", u"OrvixNexaPC", false},
    {u"OrvixInteractiveControl", u"Interactive", u"IsSupportOrvixInteractive", false},
    {u"Enable_WidePCIIPlus", u"WidePCII", u"OrvixWidePCII", false},
};

// Each `items` string is split at "|" into control names, and their order is the order of
// placement. MV is not listed under "In" because it shares the slot of SF; LayoutFeatureGroups
// handles the pair.
const struct {
    const char16_t* header;
    const char16_t* items;
    const char16_t* wrapPanel;
} kGroups[] = {
    {u"Out", u"EQ|EM|VSS|OB|KS|VF|TVS|TVH|CX|DB|SVN|VC|SMX", u"OutWrapPanel"},
    {u"In", u"SF|ENC|AEC|BF", u"InWrapPanel"},
    {u"Vantor", u"DS|MXIIX|DL|HXV4", u"VantorWrapPanel"},
    {u"orvix", u"SS|Nexa:PC|Interactive|WidePCII", u"OrvixWrapPanel"},
};
// Index into kGroups of the "Vantor" row, so reordering or inserting rows there means changing
// this number too.
constexpr size_t kHiddenGroup = 2;

// Matched against the driver's endpoint name exactly; an endpoint not listed leaves the text
// control as it was.
const struct {
    const char16_t* endpoint;
    const char16_t* text;
} kEndpointTexts[] = {
    {u"Speaker", u"Speakers Out"}, {u"HeadPhone", u"Headphone"},
    {u"SPDIFOut", u"SPDIF Out"},   {u"HDMI", u"HDMI"},
    {u"MicIn", u"Mic In"},         {u"SPDIFIn", u"SPDIF In"},
    {u"LineIn", u"Line In"},       {u"StereoMix", u"Stereo Mix"},
    {u"AuxIn", u"Aux In"},
};

// The channel items: the count as text, the item's control and the separator before it.
const struct {
    // Compared as text with the formatted channel count, so it must be the plain decimal number: 6
    // channels match "6" although the control is named "5.1".
    const char16_t* count;
    const char16_t* control;
    // Null for the first item, which has nothing before it.
    const char16_t* separator;
} kChannelItems[] = {
    {u"2", u"2", nullptr},
    {u"4", u"4", u"2/"},
    {u"6", u"5.1", u"4/"},
    {u"8", u"7.1", u"5.1/"},
};

// The unit label placed after a rate's number, by the rate in hundreds of hertz.
const struct {
    // The rate divided by 100: 44100 Hz is "441", 192000 Hz is "1920".
    const char16_t* rate;
    // Several rates share a label: 48 and 96 use KHz3, 44.1, 88.2 and 192 use KHz2, and 176.4 uses
    // KHz. UpdateSampleRate has to allow for these repeats.
    const char16_t* unit;
} kRateUnits[] = {
    {u"441", u"KHz2"}, {u"480", u"KHz3"}, {u"882", u"KHz2"},
    {u"960", u"KHz3"}, {u"1764", u"KHz"}, {u"1920", u"KHz2"},
};
// Each unit label once, for hiding them all when no rate can be read.
constexpr const char16_t* kUnitLabels[] = {u"KHz", u"KHz2", u"KHz3"};
constexpr char16_t kRateValue[] = u"KHzVaule";

// Whether each rate label stands moved to the right, for the program's life; one record is
// shared by any other name.
struct ShiftRecord {
    // Compared by content with the control name in ShiftOf.
    const char16_t* label;
    bool shifted = false;
    RECT rect = {};
};
// The last record is the fallback that ShiftOf returns by its fixed index 4, so a new label must
// go before it and the index must follow.
ShiftRecord g_shifts[] = {{kRateValue}, {u"KHz"}, {u"KHz2"}, {u"KHz3"}, {u""}};

// Returns a reference into g_shifts, so what the caller changes in the record is still there at
// the next call.
ShiftRecord& ShiftOf(const std::u16string& label) {
    for (ShiftRecord& record : g_shifts)
        if (label == record.label)
            return record;
    return g_shifts[4];
}

constexpr char16_t kSmartVolume[] = u"Enable_SMART_VOLUME_GFX";

// An integer of the default playback (or recording) endpoint; by default read from the device
// and kept in the property cache.
bool ReadDefault(IDriverInstance* driver, bool recording, const std::u16string& property,
                 int valueSize, int32_t* value, int store = 1, int fromCache = 0) {
    // Zeroed first because a two-byte read fills just part of it. The short is then widened as
    // unsigned, so 0xFFFF would give 65535 and not -1.
    int32_t read = 0;
    // The driver is handed the address of this pointer, while the result is taken from `read`; the
    // value is expected in the buffer supplied here.
    void* place = &read;
    const int valueType = valueSize == 2 ? PropertyValue_Short : PropertyValue_Integer;
    const int result =
        recording ? driver->GetDefaultCaptureProperty(property, &place, valueType, valueSize,
                                                      nullptr, 0, 0, store, fromCache)
                  : driver->GetDefaultRenderProperty(property, &place, valueType, valueSize,
                                                     nullptr, 0, 0, store, fromCache);
    // On failure *value is left untouched, so a default the caller put there beforehand survives.
    // GetStatusItemState relies on this.
    if (result != 0)
        return false;
    *value = valueSize == 2 ? int32_t(uint16_t(read)) : read;
    return true;
}

// The same by endpoint type, as the change check reads it.
bool ReadByType(IDriverInstance* driver, int32_t type, const std::u16string& property,
                int32_t* value, int fromCache) {
    // Unlike ReadDefault, this passes 0 for storing, so a live read does not overwrite the cached
    // value it is about to be compared with.
    void* place = value;
    return driver->GetProperty(type, property, &place, PropertyValue_Integer, 4, nullptr, 0, 0, 0,
                               fromCache) == 0;
}

// Falls back to stereo when the count cannot be read. The read also refreshes the cached count,
// which IsDeviceStateChanged later takes as the one shown.
int32_t ChannelCount(IDriverInstance* driver) {
    int32_t channels = 2;
    if (!ReadDefault(driver, false, u"DevChannelNumControl", 2, &channels))
        channels = 2;
    return channels;
}

}  // namespace

// The local static registers the class on the first call; later calls return the same entry
// without registering again.
CDynamicClass* PanelStatusHandlerClass() {
    static CDynamicClass* entry =
        RegisterHandlerClass(u"PanelStatus", CreateHandlerObject<CPanelStatusHandler>);
    return entry;
}

// Hands out the static table itself, valid for the program's life; `count` must not be null.
const CPanelStatusHandler::StatusItem* CPanelStatusHandler::Items(size_t* count) {
    *count = std::size(kItems);
    return kItems;
}

// Support is asked first, under a name with the endpoint as prefix, such as
// "SPDIFOutIsSupportVantorLiveEncode", and the control is read only if that holds. Just the value
// 1 counts as on; no driver or a failed read counts as off.
bool CPanelStatusHandler::IsVantorLiveEncodeOn() {
    IDriverInstance* driver = GetDriverInstance();
    if (driver == nullptr)
        return false;
    const std::u16string render = driver->GetDefaultRenderName();
    int32_t value = 0;
    return driver->IsFeatureSupported(render + u"IsSupportVantorLiveEncode") != 0 &&
           ReadDefault(driver, false, u"VantorLiveEncodeControl", 4, &value) && value == 1;
}

// Without a default endpoint the text is blanked.
void CPanelStatusHandler::UpdateMethodTexts() {
    IDriverInstance* driver = GetDriverInstance();
    if (driver == nullptr)
        return;
    for (const bool recording : {false, true}) {
        CxSkinCtrl* text = FindControl(recording ? u"Capture_Method" : u"Render_Method");
        if (text == nullptr)
            continue;
        const std::u16string endpoint =
            recording ? driver->GetDefaultCaptureName() : driver->GetDefaultRenderName();
        if (endpoint.empty()) {
            text->SetText(u"");
            continue;
        }
        for (const auto& entry : kEndpointTexts) {
            if (endpoint != entry.endpoint)
                continue;
            std::u16string shown = entry.text;
            // Three texts are possible for this output: the encoder on gives "SPDIF Out Vantor
            // Digital", supported but off gives "SPDIF Out PCM", and no support keeps the plain
            // table text.
            if (!recording && endpoint == u"SPDIFOut") {
                if (IsVantorLiveEncodeOn())
                    shown = u"SPDIF Out Vantor Digital";
                else if (driver->IsFeatureSupported(u"SPDIFOutIsSupportVantorLiveEncode"))
                    shown = u"SPDIF Out PCM";
            }
            text->SetText(shown);
        }
    }
}

// Returns the last channel control found in the panel, whether or not it is the current or a
// visible one, or null when there is none; OnStatusPropertyChanged redraws it.
CxSkinCtrl* CPanelStatusHandler::UpdateChannelCount(bool redraw) {
    IDriverInstance* driver = GetDriverInstance();
    if (driver == nullptr)
        return nullptr;
    const int32_t channels = ChannelCount(driver);
    const uint32_t max = driver->GetMaxChannels();
    const bool encoded = driver->GetDefaultRenderName() == u"SPDIFOut" && IsVantorLiveEncodeOn();
    const std::u16string current = plat::FormatWide(u"%d", channels);
    CxSkinCtrl* last = nullptr;
    for (size_t i = 0; i < std::size(kChannelItems); ++i) {
        // Entries stand two channels apart, so half the maximum is how many are offered: a maximum
        // of 6 gives 3, which covers "2", "4" and "5.1" but not "7.1".
        const bool offered = i < max / 2;
        if (CxSkinCtrl* item = FindControl(kChannelItems[i].control)) {
            last = item;
            item->SetVisible(offered && !encoded ? 1 : 0, redraw ? 1 : 0);
            // The enabled state marks the current count; the other offered counts stay visible but
            // disabled.
            item->Enable(current == kChannelItems[i].count ? 1 : 0, redraw ? 1 : 0);
        }
        if (kChannelItems[i].separator != nullptr)
            if (CxSkinCtrl* separator = FindControl(kChannelItems[i].separator))
                separator->SetVisible(offered ? 1 : 0, redraw ? 1 : 0);
    }
    return last;
}

// Moves a label right by kRateLabelShift while SPDIF with live encode support is the default
// output, and back otherwise. The record's flag lets each move happen once, so repeated calls do
// not push the label further.
void CPanelStatusHandler::ShiftRateLabel(const std::u16string& labelName) {
    IDriverInstance* driver = GetDriverInstance();
    CxSkinCtrl* label = FindControl(labelName);
    if (driver == nullptr || label == nullptr)
        return;
    ShiftRecord& record = ShiftOf(labelName);
    const bool shift = driver->GetDefaultRenderName() == u"SPDIFOut" &&
                       driver->IsFeatureSupported(u"SPDIFOutIsSupportVantorLiveEncode") != 0;
    if (shift && !record.shifted) {
        label->GetRect(&record.rect);
        label->MoveTo(record.rect.left + kRateLabelShift, record.rect.top);
        record.shifted = true;
    } else if (!shift && record.shifted) {
        // The way back starts from the label's present position and not from the saved rectangle.
        RECT now;
        label->GetRect(&now);
        label->MoveTo(now.left - kRateLabelShift, now.top);
        record.shifted = false;
    }
}

// Returns the control that holds the number, or null without a driver or that control. If the rate
// cannot be read, the number is blanked and the units are hidden.
CxSkinCtrl* CPanelStatusHandler::UpdateSampleRate() {
    IDriverInstance* driver = GetDriverInstance();
    if (driver == nullptr)
        return nullptr;
    int32_t read = 0;
    CxSkinCtrl* value = FindControl(kRateValue);
    if (!ReadDefault(driver, false, u"DevSampleRateControl", 4, &read)) {
        for (const char16_t* unit : kUnitLabels)
            if (CxSkinCtrl* label = FindControl(unit))
                label->SetVisible(0, 0);
        if (value != nullptr)
            value->SetText(u"");
        return value;
    }
    if (value == nullptr)
        return nullptr;
    const uint32_t rate = uint32_t(read);
    const std::u16string hundreds = plat::FormatWide(u"%ld", long(rate / 100));
    CxSkinCtrl* shown = nullptr;
    for (const auto& row : kRateUnits) {
        CxSkinCtrl* unit = FindControl(row.unit);
        if (unit != nullptr) {
            if (hundreds == row.rate) {
                unit->SetVisible(1, 0);
                // Remembered because the label can come up again in later rows. At 44100 Hz the
                // first row shows KHz2, and the 882 and 1920 rows would hide it again without the
                // test against `shown`. A rate outside the table, such as 32000, ends with every
                // unit hidden.
                shown = unit;
            } else if (unit != shown) {
                unit->SetVisible(0, 0);
            }
        }
        // Runs once per row, so a shared label is passed more than once; the shift flag makes the
        // repeats harmless.
        ShiftRateLabel(row.unit);
    }
    // One decimal is kept: 44100 gives 441, tenths 1 and "44.1"; 48000 gives 480, tenths 0 and
    // "48". Anything below 100 Hz is dropped.
    const uint32_t tenths = (rate / 100) % 10;
    value->SetText(tenths == 0 ? plat::FormatWide(u"%ld", long(rate / 1000))
                               : plat::FormatWide(u"%ld.%d", long(rate / 1000), int(tenths)));
    ShiftRateLabel(kRateValue);
    return value;
}

// The driver's feature names start with the endpoint, for example "Speaker" + "EQ". With no
// default endpoint there is nothing to ask about, and the item counts as unsupported.
bool CPanelStatusHandler::IsStatusItemSupported(const StatusItem& item) {
    IDriverInstance* driver = GetDriverInstance();
    if (driver == nullptr)
        return false;
    const std::u16string endpoint =
        item.recording ? driver->GetDefaultCaptureName() : driver->GetDefaultRenderName();
    return !endpoint.empty() && driver->IsFeatureSupported(endpoint + item.featureSuffix) != 0;
}

// Gives nonzero when the indicator should look on. A missing driver or a failed read of the item's
// property gives 0; some items also depend on other properties or on the channel count.
int CPanelStatusHandler::GetStatusItemState(const StatusItem& item) {
    IDriverInstance* driver = GetDriverInstance();
    int32_t value = 0;
    if (driver == nullptr || !ReadDefault(driver, item.recording, item.property, 4, &value))
        return 0;
    const std::u16string control = item.control;
    if (item.recording) {
        // SF also lights when magic voice is on. If that second read fails, the value stays 0.
        if (value == 0 && control == u"SF")
            ReadDefault(driver, true, u"Enable_MAGICVOICE", 4, &value);
        return value;
    }
    if (value == 0)
        return 0;
    const int32_t channels = ChannelCount(driver);
    // Both items share one enable property, and VERDIK_HPSPK_USEHP picks between them: 1 lights
    // TVH, any other value lights TVS, so they are never on together. With more than two channels,
    // or if the choice cannot be read, both are off.
    if (control == u"TVS" || control == u"TVH") {
        int32_t useHeadphones = 0;
        if (channels != 2 || !ReadDefault(driver, false, u"VERDIK_HPSPK_USEHP", 4, &useHeadphones))
            return 0;
        return control == u"TVH" ? (useHeadphones == 1 ? 1 : 0) : (useHeadphones != 1 ? 1 : 0);
    }
    // In stereo SMX counts as on only along with the surround switch; a failed read of that switch
    // leaves the item's own value standing.
    if (control == u"SMX" && channels == 2) {
        int32_t surround = 0;
        if (ReadDefault(driver, false, u"Enable_VERDIK_HPSPK_LFX", 4, &surround) && surround == 0)
            return 0;
    }
    return value;
}

// Visible means the endpoint supports the feature, enabled means it is switched on. The state of
// an unsupported item is not read at all.
void CPanelStatusHandler::UpdateFeatureItems(bool redraw) {
    for (const StatusItem& item : kItems) {
        CxSkinCtrl* control = FindControl(item.control);
        if (control == nullptr)
            continue;
        const bool visible = IsStatusItemSupported(item);
        control->SetVisible(visible ? 1 : 0, redraw ? 1 : 0);
        if (visible)
            control->Enable(GetStatusItemState(item) != 0 ? 1 : 0, redraw ? 1 : 0);
    }
}

// Packs the visible items of each group column by column, so hidden ones leave no gaps. It reads
// the visibility that UpdateFeatureItems sets and must run after it.
void CPanelStatusHandler::LayoutFeatureGroups() {
    for (size_t group = 0; group < std::size(kGroups); ++group) {
        const std::vector<std::u16string> names = SplitString(kGroups[group].items, u"|");
        CxSkinCtrl* wrap = FindControl(kGroups[group].wrapPanel);
        RECT area = {};
        if (wrap != nullptr) {
            wrap->GetRect(&area);
            // This group is hidden as a whole, and the jump also skips placing its items and
            // touching its header.
            if (group == kHiddenGroup) {
                wrap->SetVisible(0, 1);
                continue;
            }
        }
        const int rowHeight = (area.bottom - area.top) / kRowsPerColumn;
        int x = 0, row = 0;
        bool placed = false;
        for (const std::u16string& name : names) {
            CxSkinCtrl* control = FindControl(name);
            CxSkinCtrl* magicVoice = name == u"SF" ? FindControl(u"MV") : nullptr;
            // The slot of SF is taken when either SF or MV is visible, so the items after it do
            // not move up into the place the two share.
            const bool takes = (control != nullptr && control->visible) ||
                               (magicVoice != nullptr && magicVoice->visible);
            if (!takes)
                continue;
            if (control != nullptr)
                control->MoveTo(x, rowHeight * row);
            placed = true;
            // Rows fill downwards first; after kRowsPerColumn items the next one starts at the top
            // of a new column, kColumnPitch further right.
            if (++row == kRowsPerColumn) {
                row = 0;
                x += kColumnPitch;
            }
        }
        // A header without any item under it is hidden.
        if (CxSkinCtrl* header = FindControl(kGroups[group].header))
            header->SetVisible(placed ? 1 : 0, 0);
    }
}

// Shows the check box only where the default playback endpoint supports "SVN", then brings its
// check mark in line with the device.
void CPanelStatusHandler::UpdateSmartVolume() {
    auto* box = dynamic_cast<CxSkinButton2*>(FindControl(u"EnableSmartVol"));
    IDriverInstance* driver = GetDriverInstance();
    if (box == nullptr || driver == nullptr)
        return;
    const std::u16string render = driver->GetDefaultRenderName();
    if (render.empty() || driver->IsFeatureSupported(render + u"SVN") == 0) {
        if (box->visible)
            box->SetVisible(0, 0);
        return;
    }
    box->SetVisible(1, 0);
    int32_t value = 0;
    if (!ReadDefault(driver, false, kSmartVolume, 4, &value)) {
        // When the property cannot be read, it is written as off and the box is cleared to match.
        // The result of the write is not looked at.
        const int32_t off = 0;
        driver->SetProperty(driver->EndpointTypeFromPrefix(render), kSmartVolume, &off,
                            PropertyValue_Integer, 4, nullptr, 0, 0, 0);
        if (box->GetCheckState() != 0)
            box->SetCheckState(0, 1);
    } else if ((box->GetCheckState() != 0) != (value != 0)) {
        // Reached only when box and device disagree as on or off, so an unchanged box is not set
        // again.
        box->SetCheckState(value != 0 ? 1 : 0, 1);
    }
}

// The parts are updated without redrawing one by one, and a single invalidation of the root panel
// at the end repaints them together. The feature items come before the layout, which needs their
// visibility.
void CPanelStatusHandler::Refresh(bool) {
    UpdateMethodTexts();
    UpdateChannelCount(false);
    UpdateSampleRate();
    UpdateFeatureItems(false);
    LayoutFeatureGroups();
    UpdateSmartVolume();
    if (rootPanel != nullptr)
        rootPanel->Invalidate(1);
}

int CPanelStatusHandler::OnButtonClick(const std::u16string& controlName) {
    auto* box = dynamic_cast<CxSkinButton2*>(FindControl(controlName));
    IDriverInstance* driver = GetDriverInstance();
    if (controlName != u"EnableSmartVol" || box == nullptr || driver == nullptr)
        return 1;
    // The box's present check state is the value to be written, so it must already show what the
    // user chose.
    const int32_t on = box->GetCheckState() != 0 ? 1 : 0;
    const int result = driver->SetProperty(GetEndpointType(), kSmartVolume, &on,
                                           PropertyValue_Integer, 4, nullptr, 0, 0, 0);
    // The main window hears of the change only after the driver accepted it; a refusal is
    // explained to the user instead.
    if (result == 0) {
        Initialize();
        if (IMainHandler* main = GetMainHandlerInterface())
            main->NotifyPropertyChanged(kSmartVolume, 1);
    } else {
        page_property::SayWhyRefused(this, result);
        Initialize();  // the box shows the device's state again
    }
    return 1;
}

// Updates just what depends on the named property; an empty name stands for everything.
void CPanelStatusHandler::OnStatusPropertyChanged(const std::u16string& propertyName) {
    if (propertyName.empty()) {
        Initialize();
    } else if (propertyName == u"DevChannelNumControl") {
        CxSkinCtrl* item = UpdateChannelCount(true);
        // The channel count decides whether TVS, TVH and SMX look on, so the feature items are
        // evaluated again with it.
        UpdateFeatureItems(true);
        if (item != nullptr)
            item->Redraw(1);
    } else if (propertyName == u"DevSampleRateControl") {
        UpdateSampleRate();
        if (CxSkinCtrl* value = FindControl(kRateValue))
            value->Redraw(1);
    } else if (propertyName == kSmartVolume) {
        UpdateSmartVolume();
    } else {
        CxSkinCtrl* last = nullptr;
        for (const StatusItem& item : kItems) {
            if (propertyName != item.property)
                continue;
            CxSkinCtrl* control = FindControl(item.control);
            if (control != nullptr) {
                control->Enable(GetStatusItemState(item) != 0 ? 1 : 0, 0);
                last = control;
            }
            // Enable_VERDIK_HPSPK_LFX drives two entries, TVS and then TVH, so the search goes on
            // past TVS. For other properties the first match ends it, which means TVH must stay
            // after TVS in kItems.
            if (std::u16string(item.featureSuffix) != u"TovuSurroundSpeakers")
                break;
        }
        if (last != nullptr)
            last->Redraw(1);
    }
}

// Returns 1 at the first difference between the device and the property cache, otherwise 0. It
// changes no control and stores nothing, so the difference is still there until something reads
// the values anew.
int CPanelStatusHandler::IsDeviceStateChanged() {
    IDriverInstance* driver = GetDriverInstance();
    if (driver == nullptr)
        return 0;
    // The device's value against the one the panel last read; an unanswered read counts as 0.
    auto formatChanged = [&](const std::u16string& property, int size) {
        // If the device went from 2 to 6 channels since the last update, live is 6 and shown is 2.
        // Both start at 0, so two unanswered reads count as unchanged.
        int32_t live = 0, shown = 0;
        ReadDefault(driver, false, property, size, &live, 0, 0);
        ReadDefault(driver, false, property, size, &shown, 0, 1);
        return live != shown;
    };
    if (formatChanged(u"DevChannelNumControl", 2) || formatChanged(u"DevSampleRateControl", 4))
        return 1;
    const int32_t renderType = driver->EndpointTypeFromName(driver->GetDefaultRenderName());
    const int32_t captureType = driver->EndpointTypeFromName(driver->GetDefaultCaptureName());
    auto switchChanged = [&](int32_t type, const std::u16string& property) {
        int32_t live = 0, shown = 0;
        ReadByType(driver, type, property, &live, 0);
        ReadByType(driver, type, property, &shown, 1);
        return live != shown;
    };
    for (const StatusItem& item : kItems) {
        // Items without a control in the panel or without support are not shown, so a change in
        // their property does not matter here.
        if (FindControl(item.control) == nullptr || !IsStatusItemSupported(item))
            continue;
        const int32_t type = item.recording ? captureType : renderType;
        if (switchChanged(type, item.property))
            return 1;
        // SF's look depends on magic voice as well, so that property is compared too.
        if (std::u16string(item.control) == u"SF" && switchChanged(type, u"Enable_MAGICVOICE"))
            return 1;
    }
    return 0;
}
