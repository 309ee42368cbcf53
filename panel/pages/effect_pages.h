// The effect pages of the main window: the equaliser ("SpeakerEQ"), the environment
// ("SpeakerEM"), karaoke ("SpeakerKaraoke"), the microphone effects ("MicInKaraoke") and bass
// management ("SpeakerOmbrel"). Registering them puts their handlers under their page names and
// their default initialisers with the device binding, beside those of the other pages.
#pragma once

void RegisterEffectPages();
