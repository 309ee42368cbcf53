// Feeds arbitrary bytes to the profile reader as the profile panel reads a profile file: the file
// is parsed, checked against the profile vocabulary and the device, and when it passes it is
// collected into entries, matched against a device double and applied to it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "panel/markup/profile_control.h"
#include "panel/pages/profile_walker.h"
#include "panel/testing/driver_instance_double.h"
#include "panel/testing/temp_folder.h"

namespace {

class TreeListener : public IProfileControllerListener {
public:
    void OnProfileLoaded(IXmlObject* r) override { root = r; }
    IXmlObject* root = nullptr;
};

struct Machine {
    Machine() {
        driver.listed = 1;
        driver.endpointTypes = {EndpointType_Speaker, EndpointType_MicIn};
        for (const char16_t* feature :
             {u"SpeakerEQ", u"SpeakerVol", u"SpeakerVirtual", u"MicInMagicVoice", u"MicInVol"})
            driver.features[feature] = 1;
        driver.integers[u"1.Enable_EQ_GFX"] = 1;
        driver.floats[u"1.VolumeControl"] = -20;
        walker.BuildPropertyMap();
    }
    TempFolder folder;
    panel_test::DriverInstanceDouble driver;
    CProfileWalker walker;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Machine machine;
    machine.folder.Write("fuzz.profile", std::string(reinterpret_cast<const char*>(data), size));
    TreeListener listener;
    CProfileControl* control = GetProfileControl();
    control->SetListener(&listener);
    control->Load(machine.folder.Path("fuzz.profile"));
    if (listener.root == nullptr)
        return 0;
    ProfileRecord record(listener.root);
    if (CheckProfileTree(record.root).fault != ProfileFault::None)
        return 0;
    CheckProfileFitsDevice(record.root);
    machine.walker.ClearAttributes();
    machine.walker.Walk(record.root, CProfileWalker::Collect, &record);
    AddMissingSwitches(machine.walker, record);
    EntriesMatchDevice(record);
    machine.walker.ClearAttributes();
    machine.walker.Walk(record.root, CProfileWalker::Apply, nullptr);
    // The device double keeps what was applied; the next input starts from a tidy one.
    machine.driver.writes.clear();
    machine.driver.writeParameters.clear();
    machine.driver.reads.clear();
    return 0;
}
