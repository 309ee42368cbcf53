// The status strip "PanelStatus" of the main window: for the current default devices, which
// playback and recording endpoints are in use, the playback endpoint's channel count and sample
// rate, a smart-volume check box, and one small indicator per effect, grouped under "Out", "In"
// and "orvix" in grids of three rows (the fourth group, "Vantor", is always hidden). An
// indicator is hidden when the device lacks its effect, and lit or dark by the effect's switch.
// The panel reads the device and writes nothing but the smart-volume switch.
#pragma once

#include <string>

#include "panel/pages/handler.h"
#include "panel/pages/page_link_interfaces.h"

class CxSkinCtrl;

class CPanelStatusHandler : public CBaseHandler, public IStatusPanelLink {
public:
    // One indicator: the property whose switch lights it, its control, and the feature (after
    // the endpoint's name) the device must have to show it.
    struct StatusItem {
        const char16_t* property;
        const char16_t* control;
        const char16_t* featureSuffix;
        bool recording;
    };

    // Columns of indicators are this far apart.
    static constexpr int kColumnPitch = 25;
    static constexpr int kRowsPerColumn = 3;
    // The rate labels move this far to the right while an S/PDIF output carries encoded sound.
    static constexpr int kRateLabelShift = 50;

    CPanelStatusHandler() { name = u"PanelStatus"; }

    void Refresh(bool redraw) override;
    int IsDeviceStateChanged() override;
    int OnButtonClick(const std::u16string& controlName) override;

    // IStatusPanelLink: the main handler's announcement of a changed property (the name after
    // the endpoint's, or the whole text).
    void OnStatusPropertyChanged(const std::u16string& propertyName) override;

    void UpdateMethodTexts();
    // The last channel item found, or null.
    CxSkinCtrl* UpdateChannelCount(bool redraw);
    // The value label, or null.
    CxSkinCtrl* UpdateSampleRate();
    void ShiftRateLabel(const std::u16string& labelName);
    void UpdateFeatureItems(bool redraw);
    void LayoutFeatureGroups();
    void UpdateSmartVolume();

    bool IsStatusItemSupported(const StatusItem& item);
    int GetStatusItemState(const StatusItem& item);
    bool IsVantorLiveEncodeOn();

    static const StatusItem* Items(size_t* count);
};

CDynamicClass* PanelStatusHandlerClass();
