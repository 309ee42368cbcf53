// A scratch machine with the device binding's two outside libraries replaced by their test
// doubles, installed where the binding loads them from: "Driver/x64/vista/vornaLib.dll" and
// "Driver/QZHID/QZHID_X64.dll" under the program folder. The test reaches the doubles' state
// through their extra exports; the binding is made when the test has set the device up.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "doubles/qzhid_double.h"
#include "doubles/vorna_lib_double.h"
#include "panel/shell/driver_instance.h"
#include "panel/testing/temp_folder.h"

// The ids of the simulated headset in the form the library reports them.
inline constexpr char16_t kHeadsetId[] = u"USB\\VID_3C77&PID_0240&MI_00\\6&2e7a0c1&0&0000";
inline constexpr char16_t kPlainFeatures[] = u"0,0,0,0,0,0,0,0";

// The key under which the library double keeps a property read with a parameter.
inline std::u16string ParameterKey(const std::string& name, long parameter) {
    std::string key = name;
    key += '@';
    key += std::to_string(parameter);
    return std::u16string(key.begin(), key.end());
}
// The double's key of "IsSupportFormat" for a channel count at 16 bits.
inline std::u16string FormatKey(int channels) {
    return ParameterKey("IsSupportFormat", (16 << 16) | channels);
}

class BindingTest : public ::testing::Test {
protected:
    void SetUp() override {
        vornaModule = Install(VORNA_LIB_DOUBLE, "Program/Driver/x64/vista/vornaLib.dll");
        hidModule = Install(QZHID_DOUBLE, "Program/Driver/QZHID/QZHID_X64.dll");
        ASSERT_NE(vornaModule, nullptr) << dlerror();
        ASSERT_NE(hidModule, nullptr) << dlerror();
        vorna =
            reinterpret_cast<VornaDoubleState* (*)()>(dlsym(vornaModule, "VornaLibTestDouble"))();
        hid = reinterpret_cast<QzhidDoubleState* (*)()>(dlsym(hidModule, "QzhidTestDouble"))();
        std::filesystem::create_directories(folder.Native("Data"));
        vorna->types = {{u"VolumeScalarControl", 2},   {u"VolumeControl", 2},
                        {u"AAVolumeScalarControl", 2}, {u"AAVolumeControl", 2},
                        {u"AAVolumeControlEx", 2},     {u"DevBitDepthControl", 5}};
    }
    void TearDown() override {
        binding.reset();
        if (vornaModule)
            dlclose(vornaModule);
        if (hidModule)
            dlclose(hidModule);
    }

    void* Install(const char* built, const std::string& where) {
        const std::filesystem::path target = folder.Native(where);
        std::filesystem::create_directories(target.parent_path());
        std::filesystem::copy_file(built, target);
        return dlopen(target.c_str(), RTLD_NOW);
    }

    // The usual headset: speaker and headphones on the render side, microphone on the capture
    // side, each active.
    void AddHeadset(const std::u16string& features = kPlainFeatures) {
        vorna->Add(0, EndpointType_Speaker, 1, kHeadsetId, features);
        vorna->Add(1, EndpointType_MicIn, 1, kHeadsetId, features);
    }

    CDriverInstance& Bind(bool enumerate = true) {
        binding.reset();
        binding = std::make_unique<CDriverInstance>(folder.Folder() + u"Program\\",
                                                    folder.Folder() + u"Data\\", 1);
        if (enumerate)
            binding->EnumerateDevices();
        return *binding;
    }

    // Writes and reads of one endpoint type, in the binding's own call forms.
    int SetFloat(int32_t type, const std::u16string& name, float value, int channel,
                 int compare = 0) {
        return binding->SetProperty(type, name, &value, PropertyValue_Float, 4, &channel,
                                    PropertyValue_Integer, 4, compare);
    }
    int SetInt(int32_t type, const std::u16string& name, int32_t value) {
        return binding->SetProperty(type, name, &value, PropertyValue_Integer, 4, nullptr, 0, 0, 0);
    }
    int GetFloat(int32_t type, const std::u16string& name, int channel, float* value,
                 int fromCache = 0) {
        void* place = value;
        void* parameter = &channel;
        return binding->GetProperty(type, name, &place, PropertyValue_Float, 4, &parameter,
                                    PropertyValue_Integer, 4, 1, fromCache);
    }
    int GetInt(int32_t type, const std::u16string& name, int32_t* value, int fromCache = 0) {
        void* place = value;
        return binding->GetProperty(type, name, &place, PropertyValue_Integer, 4, nullptr, 0, 0, 1,
                                    fromCache);
    }

    // The writes that reached the library, as "name@parameter=value".
    std::vector<std::string> Writes() const {
        std::vector<std::string> writes;
        for (const VornaDoubleCall& call : vorna->calls) {
            if (!call.set)
                continue;
            std::string text(call.name.begin(), call.name.end());
            if (call.hasParameter)
                text += "@" + std::to_string(call.parameter[0]);
            text += "=" + std::string(call.valueText.begin(), call.valueText.end());
            writes.push_back(text);
        }
        return writes;
    }

    TempFolder folder;
    void* vornaModule = nullptr;
    void* hidModule = nullptr;
    VornaDoubleState* vorna = nullptr;
    QzhidDoubleState* hid = nullptr;
    std::unique_ptr<CDriverInstance> binding;
};
