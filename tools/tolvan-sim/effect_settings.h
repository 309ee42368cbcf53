// tolvan-sim --effects NAME=VALUE,...: the speaker's and the microphone's effects switched and
// tuned before the programme plays and the microphone records, as a configuration client does
// it: through the gateway, with the driver's private property set on the endpoint's wave filter
// (the names of the microphone's begin with "mic."). Each name is one field of one of the
// driver's records (the equaliser's bands, the enhancer records, the room virtualiser, the
// global reverb, the microphone effect, the array's voice functions...); a record addressed by a
// selector is written with its selector, any other record is read, changed in that field and
// written back whole, so the other fields keep what the driver holds.
//
// Values are decimal numbers ("on" and "off" for switches); each name has its range, and a name the
// tool does not know or a value outside its range is refused before anything reaches the driver,
// with the names or the range it accepts. What the driver refuses (an effect the headset does not
// offer) is reported with the driver's status.
#pragma once

#include <string>
#include <vector>

#include "sim/machine/machine.h"

namespace sim {

struct EffectValue {
    size_t setting = 0;  // index in the table of names
    double value = 0;
};

// Parses "NAME=VALUE,NAME=VALUE"; false with a message naming what is wrong and what is
// accepted. A name given twice with two values is refused.
bool ParseEffectSettings(const std::string& list, std::vector<EffectValue>* values,
                         std::string* error);
// The same, adding to what earlier lists gave (--effects given more than once): a name already
// there with the same value is taken once, with another value refused.
bool AddEffectSettings(const std::string& list, std::vector<EffectValue>* values,
                       std::string* error);

// Every name with its range and what it does, one per line.
std::string AcceptedEffectSettings();
std::string EffectSettingName(size_t setting);

// Applies the values through the machine's gateway to the headset's speaker or microphone
// filter, in the order given except that each effect's master switch goes after its parts: a
// master switch keeps only what it can apply (the microphone effect on with neither of its
// effects on is off), so it is written when its parts hold what the user asked for.
// Each applied value is described in *applied ("eq.band3 = 6: equaliser band 3 (dB)"). False with
// a message at the first value the driver refuses.
bool ApplyEffectSettings(Machine& machine, const std::vector<EffectValue>& values,
                         std::vector<std::string>* applied, std::string* error);

// The order ApplyEffectSettings writes the values in.
std::vector<EffectValue> WriteOrder(const std::vector<EffectValue>& values);

// A switch as the driver holds it after all writes; or a level that is the effect itself (the
// reverb's preset, bass management's mode, smart volume's level: 0 off), with its values.
struct SwitchState {
    std::string name;
    bool asked = false;  // the value written
    bool on = false;     // the value read back
    bool master = false;
    bool level = false;
    double askedValue = 0;
    double value = 0;  // read back
};
// The switches and levels among `values` (the last value of each), in the order written, read
// back; false with a message when the driver refuses a read.
bool ReadSwitches(Machine& machine, const std::vector<EffectValue>& values,
                  std::vector<SwitchState>* states, std::string* error);
// "effects on after all writes: NAME, NAME=LEVEL", then the switches asked on that read off.
std::string DescribeSwitches(const std::vector<SwitchState>& states);
// Every switch and level the headset offers that the driver holds on (what earlier runs stored
// for the headset, or the driver's defaults), in the table's order.
std::vector<SwitchState> EffectsOn(Machine& machine);
// "NAME" for a switch, "NAME=LEVEL" for a level.
std::string NameOf(const SwitchState& state);

// Reads one setting's value back from the driver, as a configuration client reads it; false with
// a message when the driver refuses.
bool ReadEffectSetting(Machine& machine, size_t setting, double* value, std::string* error);
// The index of a name in the table (the table's size when there is none).
size_t EffectSettingIndex(const std::string& name);

}  // namespace sim
