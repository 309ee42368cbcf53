// The equaliser page ("SpeakerEQ"): the ten-band graphic equaliser of the speaker. One slider
// per band, the effect switch, a preset list of twelve built-in presets followed by the user's
// own (kept in the preset file, eq_preset_file.h), a name box and the buttons Save, Delete and
// Reset. The band levels and the switch live in the device; the page keeps the last values it
// read or wrote.
//
// The preset list's items: 0 a heading, 1 to 12 the built-in presets (item r + 1 applies row r),
// 13 a further fixed item, all from the page's markup; while the user has presets, item 14 is
// their heading and 15 on are the presets in name order, each tagged "C_" and its name.
//
// The page shows the switch as the device has it and changes it only when the user clicks it:
// showing the page never switches the equaliser on, so an equaliser switched off stays off.
#pragma once

#include <cstdint>
#include <string>

#include "panel/pages/eq_preset_file.h"
#include "panel/pages/handler.h"
#include "panel/pages/page_property.h"

struct IEQHandler {
    // 1 when the device took the new state.
    virtual int ToggleEnabled() = 0;
    // Band index 0..9; 1 when the device took the level.
    virtual int SetBand(int band, int32_t level) = 0;
    // Built-in preset row 0..11 (anything else does nothing); always 0.
    virtual int ApplyPreset(int row) = 0;
    // The user preset of the list item; always 0.
    virtual int LoadPreset(int item) = 0;
    // 1 when a user preset was deleted.
    virtual int DeletePreset(int item) = 0;
    // 0 after an error message, 1 otherwise.
    virtual int SavePreset() = 0;

protected:
    ~IEQHandler() = default;
};

struct EqBandRow {
    const char16_t* property;
    const char16_t* slider;
};
extern const EqBandRow kEqBandTable[kEqBandCount];
inline constexpr int kEqPresetRows = 12;
extern const int32_t kEqPresetTable[kEqPresetRows][kEqBandCount];
// The list's items that come from the markup, and the heading of the user presets after them.
inline constexpr int kEqMarkupItems = 14;
inline constexpr int kEqUserHeadingItem = 14;
// presetIndex of a page whose bands match no built-in row.
inline constexpr int kEqUserMode = kEqPresetRows;

class CEQHandler : public CBaseHandler, public IEQHandler {
public:
    CEQHandler() { name = u"EQHandler"; }

    // IEQHandler.
    int ToggleEnabled() override;
    int SetBand(int band, int32_t level) override;
    int ApplyPreset(int row) override;
    int LoadPreset(int item) override;
    int DeletePreset(int item) override;
    int SavePreset() override;

    // IHandler.
    void Refresh(bool redraw) override;
    void OnMarkupLoaded() override;
    int IsDeviceStateChanged() override;
    void ApplyLanguage(CLayerWnd* layer, int toDisplay) override;

    int OnButtonClick(const std::u16string& controlName) override;
    void OnComboSelChanged(const std::u16string& controlName, int index) override;
    int OnSliderPosChanged(const std::u16string& controlName, float position, int reason) override;

    void ReadDeviceState();
    void UpdateControls(bool updateSliders, bool rebuildList);
    int Reset();
    // The first built-in row equal to the bands, else kEqUserMode.
    int MatchPreset() const;

    // Fills presetFilePath by the handler name and reads the file into userPresets; a file that
    // cannot be read in full keeps what could be read and is reported once the page is built.
    void LoadPresetFile();
    // Rewrites the file from userPresets and keeps listIndex as the "EQIndex" setting; false
    // when the file could not be written (the previous file stays).
    bool SavePresetFile();

    // Defaults for an endpoint whose device cannot answer the switch: off, every band 0.
    static void InitDefaults(int32_t endpointType);

    int32_t enabled = 0;
    int32_t bands[kEqBandCount] = {};
    int32_t presetIndex = kEqUserMode;
    int32_t listIndex = -1;
    std::u16string presetFilePath;
    EqPresetTable userPresets;
    // What went wrong when the preset file was read; empty when it was read in full.
    std::string presetFileProblem;
    // The binding's result of the last band write, and a refused band level the page has not
    // said yet.
    int levelResult = 0;
    page_property::CRefusedLevel refusedLevel;

private:
    // The language key of the page variant's message (the speaker's, the headphone's or the
    // S/PDIF output's).
    const char16_t* MessageKey(const char16_t* speaker, const char16_t* headphone,
                               const char16_t* spdif) const;
    void ShowError(const char16_t* speaker, const char16_t* headphone, const char16_t* spdif);
    void NotifyBand(int band);
};

class CSpeakerEQHandler : public CEQHandler {
public:
    CSpeakerEQHandler();
};

CDynamicClass* SpeakerEQHandlerClass();
