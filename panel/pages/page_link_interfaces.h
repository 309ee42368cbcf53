// What the main page handler asks of the pages it drives beyond the handler interface: the
// profile panel (which profile the device settings equal), the status panel (a changed
// property) and the volume pages (whether the device's volume state moved). The pages implement
// these next to their handler classes; the main handler finds them on the handlers it holds,
// and a handler without the interface is left alone.
#pragma once

#include <string>

struct IProfilePanelLink {
    // Whether the current profile's match changed for the property key.
    virtual bool UpdateMatchForProperty(const std::u16string& key) = 0;
    virtual void SelectCurrentProfile(bool redraw) = 0;
    // The first property whose device value differs from the profile, filtered by feature
    // (empty: any); empty when none.
    virtual std::u16string FindChangedProperty(const std::u16string& featureFilter) = 0;
    virtual void ClearCurrentProfile() = 0;
    virtual void SetRecheckNeeded() = 0;
    virtual bool ApplyFactoryDefault() = 0;

protected:
    ~IProfilePanelLink() = default;
};

struct IStatusPanelLink {
    virtual void OnStatusPropertyChanged(const std::u16string& propertyName) = 0;

protected:
    ~IStatusPanelLink() = default;
};

struct IVolumePageLink {
    virtual bool HasVolumeStateChanged() = 0;

protected:
    ~IVolumePageLink() = default;
};
