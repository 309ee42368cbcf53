// vornaLib's exports: one connection to the machine's gateway (its socket in the machine's root),
// the endpoint list, the property map, test tones and listen-to-device, and the driver's
// notifications turned into device events for the caller's callback.
//
// Calls into the library are serialised; the callback is called on the library's reader thread
// (or its retry thread) and must not call back into the library.
//
// A server that goes away (the machine stopped) is told as a lost connection; the library then
// tries to reach it again on a thread of its own, quickly at first and then every few seconds,
// until it is back or the library is uninitialised. Once back it watches devices again and tells
// a device arrival, so that its caller lists the endpoints afresh and enables their events anew.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>

#include "outside/gateway/gateway_client.h"
#include "outside/vornalib/endpoint_list.h"
#include "outside/vornalib/ks_link.h"
#include "outside/vornalib/node_level_cache.h"
#include "outside/vornalib/node_range_cache.h"
#include "outside/vornalib/property_map.h"
#include "outside/vornalib/test_tone.h"
#include "outside/vornalib/vorna_lib.h"
#include "platform/common/machine_root.h"
#include "platform/common/utf.h"

namespace {

using namespace vorna;

// Cookies of the events the library enables: the data flow of the volume that changed in the
// lowest bit, and above it the serial by which the kept levels know the node.
constexpr uint32_t kRenderVolumeCookie = 0;
constexpr uint32_t kCaptureVolumeCookie = 1;
constexpr uint32_t kFlowOfCookie = 1;
constexpr int kSerialShift = 1;

// The waits between attempts to reach a server that went away: short first, for a machine that
// is restarting, then doubling up to the longest, so that a machine that stays away costs little.
constexpr std::chrono::milliseconds kFirstRetry{50};
constexpr std::chrono::milliseconds kLongestRetry{2000};
// How long Init waits for a gateway that is there but has no place for this program yet (its
// other clients hold every one): a place usually frees up soon, and a caller that is told at
// once that the driver cannot be reached finds no devices at its start. The pauses between its
// tries are the gateway client's.
constexpr std::chrono::milliseconds kInitPatience{10000};

class Library final : public DefaultEndpoints {
public:
    ~Library() { StopRetries(); }
    int Init(const GUID* interfaceClass);
    int UnInit();
    int CreateDeviceList();
    int Count(uint32_t flow, uint32_t* count);
    int Entry(uint32_t flow, uint32_t index, VornaDeviceEntry* entry);
    int Property(DeviceIdentity* identity, const char16_t* name, void** value, void** parameter,
                 int set);
    int Register(VornaEventCallback callback, void* context) {
        // A caller that registers while the driver cannot be reached (the library was started
        // before anything served it) hears of the loss as one registered before it did; under
        // retryLock_, so that a return being told comes after it.
        std::lock_guard<std::mutex> guard(retryLock_);
        context_ = context;
        callback_ = callback;
        if (toldLost_ && !retryStop_)
            Raise(kVornaEventConnection, kVornaConnectionLost);
        return kVornaOk;
    }
    int PlayTone(const char16_t* path, uint32_t mask, DeviceIdentity* identity);
    int StopTone();
    int Listen(DeviceIdentity* identity, bool on);

    std::u16string Get(uint32_t flow) override;
    bool Set(uint32_t flow, const std::u16string& link) override;

private:
    void Notified(const gateway::Notification& n);
    // Connects and watches devices; lock_ held. The endpoints of an earlier connection are
    // forgotten: their handles belonged to the server's session that ended with it. One try:
    // a refusal is waited out by Init, without the lock. *why: the reason it failed.
    bool ConnectLocked(std::string* why = nullptr);
    // The reader's end of a connection the server closed; the retry thread takes it from there.
    void ConnectionLost();
    void RetryUntilBack();
    void StartRetries();
    void StopRetries();
    void Raise(int type, int kind) {
        if (VornaEventCallback callback = callback_.load())
            callback(context_.load(), nullptr, type, kind);
    }
    const Endpoint* Find(const DeviceIdentity* identity) const;
    int Usable() const;
    // A failure that came from the connection's end is told as such.
    int Lost(int result) const {
        return result != kVornaOk && !client_.Connected() ? kVornaNoConnection : result;
    }
    void EnableVolumeEvents(const Endpoint& e);
    int StopToneLocked();
    NTSTATUS SetPinState(uint64_t pin, KSSTATE state);
    // The most channels the endpoint's stream pin takes; 0 when it does not say.
    uint32_t MaximumChannels(const Endpoint& e);

    // What the library keeps of the devices is forgotten: they may have changed.
    void ForgetDevices() {
        ranges_.Forget();
        levels_.Forget();
    }

    std::mutex lock_;
    // Before the client: its reader thread forgets ranges and levels until the client is gone.
    NodeRangeCache ranges_;
    NodeLevelCache levels_;
    gateway::GatewayClient client_;
    GatewayKsLink ks_{client_};
    bool initialised_ = false;
    std::vector<Endpoint> endpoints_;
    std::atomic<VornaEventCallback> callback_{nullptr};
    std::atomic<void*> context_{nullptr};
    std::atomic<uint64_t> tonePin_{0};
    // The device the tone plays on: when it goes, the tone has ended with it (no drain comes).
    std::mutex toneDeviceLock_;
    std::u16string toneDevice_;

    // The retry thread lives from the first Init to UnInit; it sleeps until a connection is lost.
    std::mutex retryLock_;
    std::condition_variable retryWake_;
    std::thread retry_;
    bool retryStop_ = false;
    bool lost_ = false;
    bool toldLost_ = false;  // the caller heard of the loss and not yet of the return
};

Library& TheLibrary() {
    static Library library;
    return library;
}

int Library::Init(const GUID* interfaceClass) {
    const auto until = std::chrono::steady_clock::now() + kInitPatience;
    std::chrono::milliseconds pause = gateway::GatewayClient::kFirstRefusedPause;
    for (;;) {
        std::string why;
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (interfaceClass == nullptr ||
                !IsEqualGUID(*interfaceClass, GUID_EnumPrivateInterface))
                return kVornaInvalidArgument;
            if (initialised_ && client_.Connected())
                return kVornaOk;
            // Initialised even when the driver cannot be reached yet: calls say there is no
            // connection, and the retries tell when there is one.
            initialised_ = true;
            StartRetries();  // before the connection, whose end it must hear of
            if (ConnectLocked(&why))
                return kVornaOk;
            if (!client_.Refused() || std::chrono::steady_clock::now() + pause > until)
                break;
        }
        // The program is told meanwhile what it waits for: it has no driver until then. The
        // wait holds no lock, so the caller's other calls are answered (no connection), and
        // UnInit ends it.
        std::fprintf(stderr, "vornaLib: no driver yet: %s; asking again in %lld ms\n", why.c_str(),
                     static_cast<long long>(pause.count()));
        {
            std::unique_lock<std::mutex> guard(retryLock_);
            if (retryWake_.wait_for(guard, pause, [&] { return retryStop_; }))
                return kVornaNoConnection;
        }
        pause = std::min(pause * 2, gateway::GatewayClient::kLongestRefusedPause);
    }
    ConnectionLost();
    return kVornaNoConnection;
}

bool Library::ConnectLocked(std::string* why) {
    if (client_.Connected())
        return true;  // an Init of the caller's came first
    std::string error;
    const std::string socket = plat::MachineRoot() + "/" + gateway::kSocketName;
    if (!client_.Connect(
            socket, [this](const gateway::Notification& n) { Notified(n); }, &error,
            [this] { ConnectionLost(); })) {
        if (why != nullptr)
            *why = error;
        return false;
    }
    endpoints_.clear();
    tonePin_ = 0;
    // A new connection may reach another machine's devices, changed while none was heard.
    ranges_.Forget();
    levels_.Reset();
    gateway::Request watch;
    watch.op = gateway::Op::WatchDevices;
    watch.guid = GUID_EnumPrivateInterface;
    client_.Call(watch);
    return client_.Connected();
}

void Library::StartRetries() {
    std::lock_guard<std::mutex> guard(retryLock_);
    if (retry_.joinable())
        return;
    retryStop_ = false;
    lost_ = false;
    toldLost_ = false;
    retry_ = std::thread([this] { RetryUntilBack(); });
}

void Library::StopRetries() {
    {
        std::lock_guard<std::mutex> guard(retryLock_);
        retryStop_ = true;
        retryWake_.notify_all();
    }
    if (retry_.joinable())
        retry_.join();
}

// The events of the connection are raised under retryLock_, so that the caller hears of a loss
// and of the return in the order they happened.
void Library::ConnectionLost() {
    levels_.Forget();  // no change is heard until the connection is back
    std::lock_guard<std::mutex> guard(retryLock_);
    if (retryStop_)
        return;
    lost_ = true;
    retryWake_.notify_all();
    if (!toldLost_)
        Raise(kVornaEventConnection, kVornaConnectionLost);
    toldLost_ = true;
}

void Library::RetryUntilBack() {
    std::unique_lock<std::mutex> guard(retryLock_);
    while (!retryStop_) {
        retryWake_.wait(guard, [&] { return retryStop_ || lost_; });
        std::chrono::milliseconds wait = kFirstRetry;
        while (!retryStop_ && lost_) {
            if (retryWake_.wait_for(guard, wait, [&] { return retryStop_; }))
                break;
            wait = std::min(wait * 2, kLongestRetry);
            // A connection that ends while it is being made sets lost_ again.
            lost_ = false;
            guard.unlock();
            bool back;
            {
                std::lock_guard<std::mutex> calls(lock_);
                back = ConnectLocked();
            }
            guard.lock();
            if (!back)
                lost_ = true;
            if (lost_ || retryStop_)
                continue;
            toldLost_ = false;
            Raise(kVornaEventConnection, kVornaConnectionRestored);
            Raise(kVornaEventDevice, kVornaKindArrival);
        }
    }
}

int Library::UnInit() {
    StopRetries();
    std::lock_guard<std::mutex> guard(lock_);
    StopToneLocked();
    CloseEndpoints(ks_, &endpoints_);
    ranges_.Forget();
    levels_.Reset();
    client_.Close();
    initialised_ = false;
    return kVornaOk;
}

int Library::Usable() const {
    if (!initialised_)
        return kVornaNotInitialised;
    return client_.Connected() ? kVornaOk : kVornaNoConnection;
}

void Library::EnableVolumeEvents(const Endpoint& e) {
    std::vector<ULONG> nodes = e.volumeNodes;
    nodes.insert(nodes.end(), e.muteNodes.begin(), e.muteNodes.end());
    for (ULONG node : nodes) {
        gateway::Request enable;
        enable.op = gateway::Op::EnableEvent;
        enable.handle = e.topology;
        enable.cookie = (e.identity.dataFlow ? kCaptureVolumeCookie : kRenderVolumeCookie) |
                        levels_.Watch(e.topology, node) << kSerialShift;
        enable.data = plat::KsEventRequest(KSEVENTSETID_AudioControlChange, KSEVENT_CONTROL_CHANGE,
                                           KSEVENT_TYPE_ENABLE, node);
        client_.Call(enable);  // a node without the event simply raises none
    }
}

int Library::CreateDeviceList() {
    std::lock_guard<std::mutex> guard(lock_);
    const int usable = Usable();
    if (usable != kVornaOk)
        return usable;
    StopToneLocked();
    CloseEndpoints(ks_, &endpoints_);
    ranges_.Forget();
    levels_.Reset();
    endpoints_ = DiscoverEndpoints(ks_);
    for (const Endpoint& e : endpoints_)
        EnableVolumeEvents(e);
    return client_.Connected() ? kVornaOk : kVornaNoConnection;
}

int Library::Count(uint32_t flow, uint32_t* count) {
    std::lock_guard<std::mutex> guard(lock_);
    if (count == nullptr || flow > 1)
        return kVornaInvalidArgument;
    *count = 0;
    for (const Endpoint& e : endpoints_)
        *count += e.identity.dataFlow == flow;
    return kVornaOk;
}

int Library::Entry(uint32_t flow, uint32_t index, VornaDeviceEntry* entry) {
    std::lock_guard<std::mutex> guard(lock_);
    if (entry == nullptr || flow > 1)
        return kVornaInvalidArgument;
    uint32_t seen = 0;
    for (const Endpoint& e : endpoints_) {
        if (e.identity.dataFlow != flow || seen++ != index)
            continue;
        *entry = VornaDeviceEntry{};
        entry->identity = e.identity;
        const size_t n = std::min<size_t>(e.displayName.size(), kVornaDisplayNameChars - 1);
        std::memcpy(entry->displayName, e.displayName.data(), n * sizeof(char16_t));
        return kVornaOk;
    }
    return kVornaInvalidArgument;
}

const Endpoint* Library::Find(const DeviceIdentity* identity) const {
    if (identity == nullptr)
        return nullptr;
    for (const Endpoint& e : endpoints_)
        if (e.identity.key == identity->key)
            return &e;
    return nullptr;
}

int Library::Property(DeviceIdentity* identity, const char16_t* name, void** value,
                      void** parameter, int set) {
    std::lock_guard<std::mutex> guard(lock_);
    const int usable = Usable();
    if (usable != kVornaOk)
        return usable;
    const Endpoint* endpoint = Find(identity);
    if (endpoint == nullptr || name == nullptr)
        return kVornaInvalidArgument;
    // The caller's buffers are kVornaBufferBytes each; a name is bounded like any text.
    size_t length = 0;
    while (length < gateway::kMaxTextChars && name[length])
        ++length;
    if (length == gateway::kMaxTextChars)
        return kVornaInvalidArgument;
    const std::u16string property(name, length);
    const auto* parameterBytes =
        parameter && *parameter ? static_cast<const uint8_t*>(*parameter) : nullptr;
    const size_t parameterSize = parameterBytes ? kVornaBufferBytes : 0;
    PropertyContext context{ks_, *this, &ranges_, &levels_};
    int result;
    if (set) {
        const auto* bytes = value && *value ? static_cast<const uint8_t*>(*value) : nullptr;
        result = WriteProperty(context, *endpoint, property, bytes, bytes ? kVornaBufferBytes : 0,
                               parameterBytes, parameterSize);
    } else if (value == nullptr || *value == nullptr) {
        return kVornaInvalidArgument;
    } else {
        result = ReadProperty(context, *endpoint, property, parameterBytes, parameterSize,
                              static_cast<char16_t*>(*value), kVornaBufferBytes / sizeof(char16_t));
    }
    return Lost(result);
}

std::u16string Library::Get(uint32_t flow) {
    gateway::Request get;
    get.op = gateway::Op::GetDefault;
    get.code = flow;
    auto answer = client_.Call(get);
    return answer && !answer->texts.empty() ? answer->texts.front() : std::u16string();
}

bool Library::Set(uint32_t flow, const std::u16string& link) {
    gateway::Request set;
    set.op = gateway::Op::SetDefault;
    set.code = flow;
    set.text = link;
    auto answer = client_.Call(set);
    return answer && NT_SUCCESS(answer->status);
}

uint32_t Library::MaximumChannels(const Endpoint& e) {
    std::vector<uint8_t> answer(4096);
    uint32_t returned = 0;
    if (!NT_SUCCESS(ks_.Send(e.wave,
                             plat::KsPinPropertyRequest(KSPROPSETID_Pin, KSPROPERTY_PIN_DATARANGES,
                                                        KSPROPERTY_TYPE_GET, e.streamPin),
                             &answer, &returned)))
        return 0;
    // The first range after the list's header, when it is an audio range.
    KSMULTIPLE_ITEM list{};
    KSDATARANGE_AUDIO range{};
    if (returned < sizeof(list) + sizeof(range))
        return 0;
    std::memcpy(&list, answer.data(), sizeof(list));
    std::memcpy(&range, answer.data() + sizeof(list), sizeof(range));
    if (list.Count == 0 || range.DataRange.FormatSize < sizeof(range))
        return 0;
    return range.MaximumChannels;
}

NTSTATUS Library::SetPinState(uint64_t pin, KSSTATE state) {
    std::vector<uint8_t> value(sizeof(state));
    std::memcpy(value.data(), &state, sizeof(state));
    return ks_.Send(pin,
                    plat::KsPropertyRequest(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE,
                                            KSPROPERTY_TYPE_SET),
                    &value);
}

int Library::PlayTone(const char16_t* path, uint32_t mask, DeviceIdentity* identity) {
    std::lock_guard<std::mutex> guard(lock_);
    const int usable = Usable();
    if (usable != kVornaOk)
        return usable;
    const Endpoint* endpoint = Find(identity);
    if (endpoint == nullptr || endpoint->identity.dataFlow != 0 || path == nullptr)
        return kVornaInvalidArgument;
    std::ifstream file(HostPathOf(path), std::ios::binary);
    // Wave files of test tones are small; reading stops past the largest one allowed.
    std::vector<uint8_t> bytes;
    const size_t limit = 64 + size_t(192000) * 8 * 2 * kMaxToneSeconds;
    char chunk[65536];
    while (file && bytes.size() <= limit) {
        file.read(chunk, sizeof(chunk));
        bytes.insert(bytes.end(), chunk, chunk + file.gcount());
    }
    WaveSamples wave;
    std::string error;
    if (bytes.empty() || bytes.size() > limit || !ParseWave(bytes, &wave, &error))
        return kVornaInvalidArgument;

    const uint16_t channels = ToneChannels(mask, MaximumChannels(*endpoint));
    std::vector<uint8_t> frames;
    if (channels == 0 || !ToneFrames(wave, mask, channels, &frames))
        return kVornaInvalidArgument;

    StopToneLocked();
    KSDATAFORMAT_WAVEFORMATEX data{};
    data.DataFormat.FormatSize = sizeof(data);
    data.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    data.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    data.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    data.WaveFormatEx.wFormatTag = WAVE_FORMAT_PCM;
    data.WaveFormatEx.nChannels = channels;
    data.WaveFormatEx.nSamplesPerSec = wave.rate;
    data.WaveFormatEx.wBitsPerSample = 16;
    data.WaveFormatEx.nBlockAlign = WORD(channels * 2);
    data.WaveFormatEx.nAvgBytesPerSec = wave.rate * channels * 2;
    data.DataFormat.SampleSize = data.WaveFormatEx.nBlockAlign;
    gateway::Request open;
    open.op = gateway::Op::OpenPin;
    open.handle = endpoint->wave;
    open.code = endpoint->streamPin;
    open.data.assign(reinterpret_cast<const uint8_t*>(&data),
                     reinterpret_cast<const uint8_t*>(&data) + sizeof(data));
    auto opened = client_.Call(open);
    if (!opened || !NT_SUCCESS(opened->status))
        return Lost(kVornaFailed);
    const uint64_t pin = opened->handle;
    {
        std::lock_guard<std::mutex> device(toneDeviceLock_);
        toneDevice_ = endpoint->deviceId;
    }
    tonePin_ = pin;
    gateway::Request write;
    write.op = gateway::Op::WriteStream;
    write.handle = pin;
    // A stream that is not running holds only the first seconds of a tone: once it takes no
    // more, it runs, and the rest goes in as it plays. A running stream holds a whole tone of the
    // bound; what it does not take then (its program's share is held by its other streams, the
    // machine has no room) would be played cut and said to end: the tone is refused instead,
    // with the audio stack's words.
    bool running = false;
    for (size_t at = 0; at < frames.size();) {
        const size_t n = std::min<size_t>(gateway::kMaxDataBytes, frames.size() - at);
        write.data.assign(frames.begin() + ptrdiff_t(at), frames.begin() + ptrdiff_t(at + n));
        auto taken = client_.Call(write);
        if (!taken) {
            StopToneLocked();
            return Lost(kVornaFailed);
        }
        at += std::min<size_t>(taken->returned, n);
        if (taken->returned >= n)
            continue;
        if (!running && NT_SUCCESS(SetPinState(pin, KSSTATE_RUN))) {
            running = true;
            continue;
        }
        std::fprintf(stderr,
                     "vornaLib: the test tone is not played: the audio stack took %zu of "
                     "its %zu bytes: %s\n",
                     at, frames.size(),
                     taken->texts.empty() ? "it said no more"
                                          : plat::Utf16ToUtf8(taken->texts.front()).c_str());
        StopToneLocked();
        return Lost(kVornaFailed);
    }
    write.data.clear();  // the end: the gateway says when the pin has played it all
    client_.Call(write);
    if (!running && !NT_SUCCESS(SetPinState(pin, KSSTATE_RUN))) {
        StopToneLocked();
        return Lost(kVornaFailed);
    }
    return kVornaOk;
}

int Library::StopToneLocked() {
    const uint64_t pin = tonePin_.exchange(0);
    if (pin == 0)
        return kVornaOk;
    SetPinState(pin, KSSTATE_STOP);
    ks_.Close(pin);
    return kVornaOk;
}

int Library::StopTone() {
    std::lock_guard<std::mutex> guard(lock_);
    return StopToneLocked();
}

int Library::Listen(DeviceIdentity* identity, bool on) {
    std::lock_guard<std::mutex> guard(lock_);
    const int usable = Usable();
    if (usable != kVornaOk)
        return usable;
    const Endpoint* endpoint = Find(identity);
    if (endpoint == nullptr || endpoint->identity.dataFlow != 1)
        return kVornaInvalidArgument;
    // The audio stack plays the recording on its default playback endpoint, as Windows does
    // for a listen whose playback device is the default one.
    gateway::Request listen;
    listen.op = gateway::Op::Listen;
    listen.code = on ? 1 : 0;
    listen.text = endpoint->waveLink;
    const auto answer = client_.Call(listen);
    if (!answer)
        return Lost(kVornaFailed);
    return NT_SUCCESS(answer->status) ? kVornaOk : kVornaFailed;
}

void Library::Notified(const gateway::Notification& n) {
    switch (n.kind) {
        // What the library kept is forgotten before the caller hears of the change, so that
        // whatever it reads or writes after hearing is what the devices there are now hold.
        case gateway::Push::Event:
            levels_.EventFired(n.cookie >> kSerialShift);
            Raise((n.cookie & kFlowOfCookie) == kCaptureVolumeCookie ? kVornaEventCaptureVolume
                                                                     : kVornaEventVolume,
                  0);
            return;
        case gateway::Push::DeviceArrived:
            ForgetDevices();
            Raise(kVornaEventDevice, kVornaKindArrival);
            return;
        case gateway::Push::DeviceRemoved: {
            ForgetDevices();
            Raise(kVornaEventDevice, kVornaKindRemoval);
            // A tone whose device went has ended there, cut short: its caller hears so rather
            // than waiting for a drain that never comes.
            bool toneCut = false;
            if (tonePin_.load() != 0) {
                std::lock_guard<std::mutex> device(toneDeviceLock_);
                toneCut = !toneDevice_.empty() && DeviceIdOfLink(n.text) == toneDevice_;
                if (toneCut)
                    toneDevice_.clear();
            }
            if (toneCut)
                Raise(kVornaEventToneEnd, kVornaKindRemoval);
            return;
        }
        case gateway::Push::DefaultChanged:
            Raise(kVornaEventDevice, kVornaKindDefaultChanged);
            return;
        case gateway::Push::StreamDrained:
            if (n.handle == tonePin_.load())
                Raise(kVornaEventToneEnd, 0);
            return;
        case gateway::Push::VolumeChanged:  // a program's set or the audio stack's own change
            levels_.VolumeSet();
            Raise(n.cookie == 1 ? kVornaEventCaptureVolume : kVornaEventVolume, 0);
            return;
        case gateway::Push::SettingChanged:
            Raise(kVornaEventSettings, 0);
            return;
        case gateway::Push::HidReport:  // the button library's; this library opens no HID
        case gateway::Push::Accepted:   // the connection's first word, read by Connect
        case gateway::Push::Refused:
            return;
    }
}

}  // namespace

extern "C" {

int VornaLibInitWithGUID(const GUID* interfaceClass) {
    return TheLibrary().Init(interfaceClass);
}

int VornaLibUnInit() {
    return TheLibrary().UnInit();
}

int CreateDeviceList() {
    return TheLibrary().CreateDeviceList();
}

int GetDeviceCount(uint32_t dataFlow, uint32_t* count) {
    return TheLibrary().Count(dataFlow, count);
}

int GetDeviceById(uint32_t dataFlow, uint32_t index, VornaDeviceEntry* entry) {
    return TheLibrary().Entry(dataFlow, index, entry);
}

int PropertyControl(DeviceIdentity* identity, const char16_t* name, void** value, void** parameter,
                    int set) {
    return TheLibrary().Property(identity, name, value, parameter, set);
}

int RegisterCallbackFunction(VornaEventCallback callback, void* context) {
    return TheLibrary().Register(callback, context);
}

int PlayTestSound(const char16_t* wavePath, uint32_t speakerMask, DeviceIdentity* identity) {
    return TheLibrary().PlayTone(wavePath, speakerMask, identity);
}

int StopTestSound() {
    return TheLibrary().StopTone();
}

int CloseTestSound() {
    return TheLibrary().StopTone();
}

// This system has no ASIO control panel to show.
int ShowAsioPanel(const GUID*) {
    return kVornaNotSupported;
}

int RunListen2Device(DeviceIdentity* identity) {
    return TheLibrary().Listen(identity, true);
}

int StopListen2Device(DeviceIdentity* identity) {
    return TheLibrary().Listen(identity, false);
}

}  // extern "C"
