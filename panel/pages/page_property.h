// The device reads and writes of the effect pages: one 32-bit integer property of an endpoint
// type through the device binding, with the value kind the page passes (kinds 0 and 1 both mean
// a 32-bit integer; the size is the kind's own). A page that reads keeps the answer in the
// property cache; the change checks read the device without keeping it and the cache alone.
#pragma once

#include <cstdint>
#include <string>

#include "panel/shell/driver_instance.h"

class CBaseHandler;

namespace page_property {

// Where a read answers from and whether it updates the cache.
enum class Read {
    Keep,    // the device, kept in the cache
    Live,    // the device, the cache left alone
    Cached,  // the cache
};

// True with the value when the device (or the cache) answered; the value is left alone
// otherwise.
bool ReadInt(int32_t endpointType, const char16_t* name, int kind, int32_t* value,
             Read from = Read::Keep);
// The binding's result: 0 when the device took the value.
int WriteInt(int32_t endpointType, const char16_t* name, int kind, int32_t value);
// A write the user asked for on the page: as WriteInt, and when the device refuses it the page's
// message box says why (SayWhyRefused).
int WriteAsked(CBaseHandler* page, int32_t endpointType, const char16_t* name, int kind,
               int32_t value);
// Tells the user in the skinned message box why the device did not take what was asked: the
// endpoint is not there, the device does not offer the setting, cannot take the value, or
// refused it. Nothing for a success, and nothing while the driver is out of reach (the main
// window's line says so already) or while another such box is open. Whether a box was shown.
bool SayWhyRefused(CBaseHandler* page, int result);
// A slider reports each step of a drag with this reason and its release (or a single step by key,
// wheel or click) with kFinalPosition.
inline constexpr int kDragStep = 0;
inline constexpr int kFinalPosition = 1;
// The refusals of the levels the user asks for with a slider or a typed value: a drag writes at
// every step, so the first refusal of a drag is kept and said once, when the thumb is let go; a
// typed level or a single step is said at once.
class CRefusedLevel {
public:
    // Keeps the binding's result when it is a refusal and none is kept yet; whether it was one.
    bool Note(int result);
    // Says the kept refusal (SayWhyRefused) and forgets it, unless the report is a step of a drag.
    void Say(CBaseHandler* page, int reason = kFinalPosition);
    // A level slider's write answered with the binding's result: a refusal is kept and the page's
    // slider goes back to `held`, the level the device holds; then Say with the slider's reason.
    void Settle(CBaseHandler* page, const std::u16string& sliderName, int result, float held,
                int reason);

private:
    int unsaid = 0;
};
// The language key of the reason SayWhyRefused gives for a binding's result; null when it gives
// none.
const char16_t* RefusalTextKey(int result);
// Reads the property live and from the cache into the two values, each of which keeps what it
// held when its read fails; whether they differ.
bool LiveDiffersFromKept(int32_t endpointType, const char16_t* name, int kind, int32_t* live,
                         int32_t* kept);

// Tells the page's main handler that the property changed (status 1 also updates the status
// panel); nothing without one.
void Notify(CBaseHandler* page, const std::u16string& text, int status);

// Shows the skinned message box over the page's window with the title and text of the language
// keys; its result (6 is Yes), -1 without an application.
int ShowMessage(CBaseHandler* page, const char16_t* titleKey, const char16_t* textKey, int type);

// A page's own text of a language key.
std::u16string LanguageText(const char16_t* key);

}  // namespace page_property
