/*
 * Registers both speaker handler classes, then fetches the set of default initialisers, fills in
 * the two speaker entries and stores it back, keeping its other entries.
 */
#include "panel/pages/speaker_pages.h"

#include "panel/pages/speaker_setting_handler.h"
#include "panel/pages/virtual_handler.h"
#include "panel/shell/driver_instance.h"

void RegisterSpeakerPages() {
    SpeakerSettingHandlerClass();
    SpeakerVirtualHandlerClass();
    FeatureDefaultInitialisers initialisers = GetFeatureDefaultInitialisers();
    initialisers.setting = CSettingHandler::InitDefaults;
    initialisers.virtualSpeaker = CVirtualHandler::InitDefaults;
    SetFeatureDefaultInitialisers(initialisers);
}
