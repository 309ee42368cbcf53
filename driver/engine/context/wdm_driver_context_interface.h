// The main interface of the effects engine of one render endpoint, as the wave miniport sees
// it. The entry order is fixed: the miniport calls it by position.
#pragma once

#include "driver/engine/core/engine_host_interface.h"

// {DD8CF725-08D5-45E4-A2E5-36AF3AEA85E4}
inline constexpr GUID IID_IWdmDriverContext = {
    0xDD8CF725, 0x08D5, 0x45E4, {0xA2, 0xE5, 0x36, 0xAF, 0x3A, 0xEA, 0x85, 0xE4}};

struct IWdmDriverContext : IUnknown {
    virtual HRESULT OpenStreamManager(ULONG outputRate, ULONG speakerConfig,
                                      ULONG internalRate) = 0;  // 3
    virtual HRESULT CloseStreamManager() = 0;                   // 4
    // Ten words: voice limit, 3D voice limit, option bit 0, option bit 4, stored word,
    // environment on, deferred voices, maximum source frequency, output-rate class, main-bus ms.
    virtual HRESULT SetEngineConfig(ULONG maxVoices, ULONG max3DVoices, ULONG option0,
                                    ULONG option4, ULONG storedWord, ULONG environmentOn,
                                    ULONG deferredVoices, ULONG maxSourceFrequency,
                                    ULONG outputRateClass, ULONG mainBusMs) = 0;  // 5
    virtual HRESULT CreateSoundBuffer(IUnknown** out, IVoiceDataSource* source,
                                      const WAVEFORMATEX* format, ULONG is3D, ULONG flags,
                                      IUnknown* outer) = 0;                      // 6
    virtual HRESULT RenderTick() = 0;                                            // 7
    virtual HRESULT SetSpeakerConfig(ULONG speakerConfig) = 0;                   // 8
    virtual HRESULT SetOutputFormat(ULONG speakerConfig, ULONG outputRate) = 0;  // 9
    virtual HRESULT SetSpeakerParameters(const LONG* levels) = 0;                // 10: 8 x 16.16 dB
    virtual HRESULT SetChannelMap(const ULONG* map) = 0;                         // 11
    virtual HRESULT Reserved12() = 0;                                            // 12
    virtual HRESULT SetBassManagement(ULONG mode, ULONG subMode) = 0;            // 13
    virtual HRESULT SetBassCornerFrequency(ULONG frequency) = 0;                 // 14
    virtual HRESULT Reserved15() = 0;                                            // 15
    // The render mixer's direct inputs read the stream given as second argument.
    virtual HRESULT CreateStereoInput(IUnknown** out, IVoiceDataSource* source,
                                      const WAVEFORMATEX* format,
                                      ULONG ignored) = 0;            // 16
    virtual HRESULT GetPeakMeters(USHORT* meters, ULONG count) = 0;  // 17
    virtual HRESULT SetChannelCount(ULONG count) = 0;                // 18
    virtual HRESULT CreateMagicSound(IUnknown** out) = 0;            // 19
    virtual HRESULT EnableEnvironment(ULONG on) = 0;                 // 20
    virtual HRESULT SetEnvironment(const ULONG* record) = 0;         // 21: 3 words
    virtual HRESULT SetMixerOption(ULONG option) = 0;                // 22
    virtual HRESULT SetOutputSampleFormat(ULONG format) = 0;         // 23
    virtual HRESULT EnableLevelMeters(ULONG on) = 0;                 // 24
    virtual HRESULT GetLevelMeters(LONG* meters) = 0;                // 25: 10 x 16.16 dB
    virtual HRESULT SetLfeMute(ULONG on) = 0;                        // 26
    virtual HRESULT SetBassManagementBypass(ULONG on) = 0;           // 27
    virtual HRESULT CreateMultichannelBuffer(IUnknown** out, IVoiceDataSource* source,
                                             const WAVEFORMATEX* format,
                                             IUnknown* outer) = 0;  // 28
    virtual HRESULT EnableDither(ULONG on) = 0;                     // 29
    virtual HRESULT GetVersionInfo(UCHAR* area) = 0;                // 30: 128 bytes
    virtual HRESULT EnableOutputBoost(ULONG on) = 0;                // 31
    virtual HRESULT EnableWideSurround(ULONG on) = 0;               // 32
    virtual HRESULT EnableUpmix(ULONG mode) = 0;                    // 33
    virtual HRESULT EnableHighRatePath(ULONG on) = 0;               // 34
    virtual HRESULT SetRolloffScale(float scale) = 0;               // 35
    virtual HRESULT CreateStereoBuffer(IUnknown** out, IVoiceDataSource* source,
                                       const WAVEFORMATEX* format,
                                       IUnknown* outer) = 0;  // 36
    virtual HRESULT CreateOutputRateInput(IUnknown** out, IVoiceDataSource* source,
                                          const WAVEFORMATEX* format,
                                          ULONG ignored) = 0;  // 37
    virtual HRESULT CreateMicVoiceEffect(IUnknown** out) = 0;  // 38
    virtual HRESULT SetOutputGain(LONG gainDb) = 0;            // 39: 16.16 dB
};

// Creates the engine of one endpoint for host (kept without a reference), aggregated into
// outer when one is given. 0, E_OUTOFMEMORY or E_FAIL.
HRESULT CreateWdmDriverContext(IWdmDriverContext** out, IEngineHost* host, IUnknown* outer);
