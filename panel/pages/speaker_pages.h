// The speaker pages of the main window: the speaker setting with the speaker test
// ("SpeakerSetting") and the virtual speakers ("SpeakerVirtual"). Registering them puts their
// handlers under their page names and their default initialisers with the device binding, beside
// those of the other pages.
#pragma once

void RegisterSpeakerPages();
