// QZHID_X64's exports: one connection to the machine's gateway (its socket in the machine's
// root), on which the library opens the headset's HID interface through the machine's HID class
// and receives its input reports. The connection's reader thread turns a report into button
// presses and hands them to the library's own callback thread, so that the caller may use the
// connection (the notify function sends an output report) from inside its callback.
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "outside/gateway/gateway_client.h"
#include "outside/qzhid/hid_buttons.h"
#include "outside/qzhid/qzhid.h"
#include "platform/common/machine_root.h"

namespace {

using namespace qzhid;

class Library {
public:
    ~Library() { Close(); }

    int Start(HidButtonCallback callback, const char16_t* vendor, const char16_t* product);
    int Close();
    HRESULT Describe(void* buffer, uint32_t* size);
    void Notify(const HidButtonRecord* record);

private:
    void Reported(const gateway::Notification& n);
    void Dispatch();
    // The LEDs as the states last reported ask for them.
    uint8_t LedsLocked() const;

    std::mutex lock_;  // the connection's life and the states
    gateway::GatewayClient client_;
    uint64_t handle_ = 0;
    uint32_t states_[kButtonCount] = {};

    std::mutex queueLock_;  // the presses waiting for the callback thread
    std::condition_variable queued_;
    std::deque<size_t> presses_;
    bool stop_ = false;
    uint8_t previous_ = 0;  // the last input report (reader thread only)
    HidButtonCallback callback_ = nullptr;
    std::thread dispatcher_;
};

Library& TheLibrary() {
    static Library library;
    return library;
}

int Library::Start(HidButtonCallback callback, const char16_t* vendor, const char16_t* product) {
    const std::optional<uint16_t> vendorId = ParseIdText(vendor);
    const std::optional<uint16_t> productId = ParseIdText(product);
    if (callback == nullptr || !vendorId || !productId)
        return kQzhidInvalidArgument;
    Close();
    std::lock_guard<std::mutex> guard(lock_);
    std::string error;
    const std::string socket = plat::MachineRoot() + "/" + gateway::kSocketName;
    if (!client_.Connect(
            socket, [this](const gateway::Notification& n) { Reported(n); }, &error))
        return kQzhidNoConnection;
    gateway::Request list;
    list.op = gateway::Op::ListInterfaces;
    list.guid = gateway::kHidInterfaceClass;
    const auto links = client_.Call(list);
    if (!links) {
        client_.Close();
        return kQzhidNoConnection;
    }
    for (const std::u16string& link : links->texts) {
        gateway::Request open;
        open.op = gateway::Op::OpenHid;
        open.text = link;
        const auto opened = client_.Call(open);
        if (!opened || opened->status < 0)  // an NTSTATUS
            continue;
        const auto& a = opened->data;
        const bool ours = a.size() >= 4 && uint16_t(a[0] | a[1] << 8) == *vendorId &&
                          uint16_t(a[2] | a[3] << 8) == *productId;
        if (ours) {
            handle_ = opened->handle;
            break;
        }
        gateway::Request close;
        close.op = gateway::Op::Close;
        close.handle = opened->handle;
        client_.Call(close);
    }
    if (handle_ == 0) {
        const bool connected = client_.Connected();
        client_.Close();
        return connected ? kQzhidNoDevice : kQzhidNoConnection;
    }
    {
        std::lock_guard<std::mutex> queue(queueLock_);
        callback_ = callback;
        stop_ = false;
        presses_.clear();
    }
    dispatcher_ = std::thread([this] { Dispatch(); });
    return kQzhidOk;
}

int Library::Close() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        client_.Close();  // the reader thread is gone when this returns
        handle_ = 0;
        // The states are what the caller reported for the device it had open; the next device
        // opened starts from none, as the library does when it is first loaded.
        std::fill(std::begin(states_), std::end(states_), 0u);
    }
    {
        std::lock_guard<std::mutex> queue(queueLock_);
        stop_ = true;
        presses_.clear();
    }
    queued_.notify_all();
    if (dispatcher_.joinable()) {
        // Closed from inside the callback: the thread ends when the callback returns.
        if (dispatcher_.get_id() == std::this_thread::get_id())
            dispatcher_.detach();
        else
            dispatcher_.join();
    }
    previous_ = 0;
    return kQzhidOk;
}

HRESULT Library::Describe(void* buffer, uint32_t* size) {
    if (size == nullptr)
        return E_POINTER;
    const uint32_t needed = uint32_t(kButtonCount * sizeof(HidButtonRecord));
    if (buffer == nullptr) {
        *size = needed;
        return E_INVALIDARG;
    }
    if (*size < needed) {
        *size = needed;
        return kQzhidBufferTooSmall;
    }
    std::lock_guard<std::mutex> guard(lock_);
    auto* records = static_cast<HidButtonRecord*>(buffer);
    for (size_t i = 0; i < kButtonCount; ++i) {
        const HidButtonRecord record = RecordOf(kButtons[i], states_[i]);
        std::memcpy(records + i, &record, sizeof(record));
    }
    *size = needed;
    return S_OK;
}

uint8_t Library::LedsLocked() const {
    uint8_t leds = 0;
    for (size_t i = 0; i < kButtonCount; ++i)
        if (states_[i])
            leds |= kButtons[i].ledBit;
    return leds;
}

void Library::Notify(const HidButtonRecord* record) {
    if (record == nullptr)
        return;
    const ButtonInfo* button = ButtonOf(*record);
    if (button == nullptr)
        return;
    std::lock_guard<std::mutex> guard(lock_);
    states_[size_t(button - kButtons)] = record->state ? 1 : 0;
    if (handle_ == 0)
        return;
    gateway::Request output;
    output.op = gateway::Op::WriteHid;
    output.handle = handle_;
    output.data = {LedsLocked()};
    client_.Call(output);  // a headset that refuses keeps its LEDs; the state is kept here
}

void Library::Reported(const gateway::Notification& n) {
    if (n.kind != gateway::Push::HidReport || n.data.empty())
        return;
    const std::vector<const ButtonInfo*> pressed = Pressed(previous_, n.data[0]);
    previous_ = n.data[0];
    if (pressed.empty())
        return;
    {
        std::lock_guard<std::mutex> queue(queueLock_);
        for (const ButtonInfo* button : pressed)
            presses_.push_back(size_t(button - kButtons));
    }
    queued_.notify_all();
}

void Library::Dispatch() {
    std::unique_lock<std::mutex> queue(queueLock_);
    for (;;) {
        queued_.wait(queue, [&] { return stop_ || !presses_.empty(); });
        if (stop_)
            return;
        const size_t index = presses_.front();
        presses_.pop_front();
        const HidButtonCallback callback = callback_;
        queue.unlock();
        uint32_t state;
        {
            std::lock_guard<std::mutex> guard(lock_);
            state = states_[index];
        }
        // The caller fills in the feature's new state and may hand the record to notify.
        HidButtonRecord record = RecordOf(kButtons[index], state);
        callback(&record);
        queue.lock();
    }
}

void NotifyButtonState(HidButtonRecord* record, int) {
    TheLibrary().Notify(record);
}

}  // namespace

extern "C" {

int StartDevice(HidButtonCallback callback, const char16_t* vendorId, const char16_t* productId) {
    return TheLibrary().Start(callback, vendorId, productId);
}

int CloseDevice() {
    return TheLibrary().Close();
}

HRESULT GetButtonDescription(void* buffer, uint32_t* size) {
    return TheLibrary().Describe(buffer, size);
}

int GetCallBack(void** place) {
    if (place == nullptr)
        return kQzhidInvalidArgument;
    *place = reinterpret_cast<void*>(&NotifyButtonState);
    return kQzhidOk;
}

}  // extern "C"
