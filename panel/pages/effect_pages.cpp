/*
 * Hooks the effect pages into the program: each class function called here registers its page's
 * handler, and the page's defaults routine joins the shared set of initialisers.
 */
#include "panel/pages/effect_pages.h"

#include "panel/pages/em_handler.h"
#include "panel/pages/eq_handler.h"
#include "panel/pages/karaoke_handler.h"
#include "panel/pages/mic_karaoke_handler.h"
#include "panel/pages/ombrel_handler.h"
#include "panel/shell/driver_instance.h"

void RegisterEffectPages() {
    SpeakerEQHandlerClass();
    SpeakerEMHandlerClass();
    SpeakerKaraokeHandlerClass();
    MicInKaraokeHandlerClass();
    OmbrelHandlerClass();
    // Starts from the set in force, because writing back a fresh one would drop the entries of the
    // other pages.
    FeatureDefaultInitialisers initialisers = GetFeatureDefaultInitialisers();
    initialisers.equaliser = CEQHandler::InitDefaults;
    initialisers.environment = CEMHandler::InitDefaults;
    initialisers.karaoke = CKaraokeHandler::InitDefaults;
    initialisers.microphoneKaraoke = CMicInKaraokeHandler::InitDefaults;
    initialisers.bassManagement = COmbrelHandler::InitDefaults;
    SetFeatureDefaultInitialisers(initialisers);
}
