// The gateway's socket with the driver behind it: clients in other processes open the driver's
// interfaces and send it requests; a client that sends nonsense, hangs up mid-request or
// disappears costs only its own connection; a server that goes away ends its clients' calls with
// an error; the driver's notifications reach the client that asked for them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "contract/device_interface_classes.h"
#include "contract/private_property_set.h"
#include "contract/topology_property_sets.h"
#include "driver/adapter/driver_entry.h"
#include "outside/gateway/gateway_client.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/device_interface.h"
#include "platform/kernel/pool.h"
#include "platform/ks/ks_request.h"
#include "platform/ks/ks_request_records.h"
#include "platform/testing/scratch_root.h"
#include "sim/headset/audio_device10.h"
#include "sim/headset/default_headset.h"
#include "sim/machine/gateway_server.h"

namespace {

using gateway::Op;

// What a client was told, for a test to wait on. The wait is bounded only so that a lost
// notification fails the test instead of hanging it.
class Told {
public:
    void Take(const gateway::Notification& n) {
        std::lock_guard<std::mutex> guard(lock_);
        seen_.push_back(n);
        changed_.notify_all();
    }
    bool WaitFor(gateway::Push kind, size_t count = 1) {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, std::chrono::seconds(30),
                                 [&] { return CountLocked(kind) >= count; });
    }
    size_t Count(gateway::Push kind) {
        std::lock_guard<std::mutex> guard(lock_);
        return CountLocked(kind);
    }
    std::vector<gateway::Notification> Seen() {
        std::lock_guard<std::mutex> guard(lock_);
        return seen_;
    }

private:
    size_t CountLocked(gateway::Push kind) const {
        size_t seen = 0;
        for (const auto& n : seen_)
            seen += n.kind == kind;
        return seen;
    }

    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<gateway::Notification> seen_;
};

// A program of its own forked from the test: `processes` processes, the first of which forks the
// others (copies of one program), each making `connections` connections that open a driver file
// and hold it, `rounds` times over (between rounds every connection is closed and made again at
// once). Each connection's fate comes back through a pipe: 'A' served and holding its file, 'R'
// refused. The processes stay until the program is let go. Everything a child needs is made
// before the fork: a child of the threaded test allocates nothing. With `parentUser` the first
// process only forks the others and then becomes that user, before they connect.
class ForkedProgram {
public:
    ForkedProgram(const std::string& socketPath, const std::u16string& link, int processes,
                  int connections, int rounds = 1, uid_t parentUser = 0)
        : expected_(processes * connections * rounds) {
        address_.sun_family = AF_UNIX;
        std::strncpy(address_.sun_path, socketPath.c_str(), sizeof(address_.sun_path) - 1);
        gateway::Request open;
        open.op = gateway::Op::Open;
        open.sequence = 1;
        open.text = link;
        open_ = gateway::EncodeRequest(open);
        if (pipe(results_) != 0 || pipe(hold_) != 0 || int(open_.size()) > kFrameRoom)
            return;
        program_ = fork();
        if (program_ != 0)
            return;
        close(results_[0]);
        close(hold_[1]);
        if (parentUser != 0) {
            int go[2];
            if (pipe(go) != 0)
                _exit(1);
            for (int p = 0; p < processes; ++p)
                if (fork() == 0) {
                    close(go[1]);
                    char word = 0;
                    (void)!read(go[0], &word, 1);  // the parent has become the other user
                    Work(connections, rounds);
                    _exit(0);
                }
            close(go[0]);
            if (setresuid(parentUser, parentUser, parentUser) != 0)
                _exit(1);
            close(go[1]);
            while (wait(nullptr) > 0) {
            }
            _exit(0);
        }
        for (int p = 1; p < processes; ++p)
            if (fork() == 0) {
                Work(connections, rounds);
                _exit(0);
            }
        Work(connections, rounds);
        while (wait(nullptr) > 0) {
        }
        _exit(0);
    }
    ~ForkedProgram() { LetGo(); }
    // Waits (bounded) for every connection's word.
    bool Collect(int* served, int* refused) {
        *served = *refused = 0;
        char word = 0;
        while (*served + *refused < expected_) {
            pollfd fd = {results_[0], POLLIN, 0};
            if (poll(&fd, 1, 60000) != 1 || read(results_[0], &word, 1) != 1)
                return false;
            ++*(word == 'A' ? served : refused);
        }
        return true;
    }
    // Every process ends, and with it its connections.
    void LetGo() {
        if (program_ <= 0)
            return;
        close(hold_[1]);
        close(hold_[0]);
        close(results_[1]);
        close(results_[0]);
        waitpid(program_, nullptr, 0);
        program_ = 0;
    }

private:
    static constexpr int kFrameRoom = 4096;

    // Reads one whole frame into `body`; its kind, or 0 when none came.
    static uint32_t ReadFrame(int s, uint8_t* body) {
        uint8_t count[4];
        if (!gateway::ReceiveAll(s, count, 4))
            return 0;
        const uint32_t bytes = count[0] | count[1] << 8 | count[2] << 16 | uint32_t(count[3]) << 24;
        if (bytes < 4 || bytes > kFrameRoom || !gateway::ReceiveAll(s, body, bytes))
            return 0;
        return body[0] | body[1] << 8 | body[2] << 16 | uint32_t(body[3]) << 24;
    }
    void Work(int connections, int rounds) {
        int sockets[64];
        uint8_t body[kFrameRoom];
        for (int round = 0; round < rounds; ++round) {
            for (int i = 0; i < connections; ++i) {
                sockets[i] = socket(AF_UNIX, SOCK_STREAM, 0);
                char word = 'R';
                if (connect(sockets[i], reinterpret_cast<const sockaddr*>(&address_),
                            sizeof(address_)) == 0 &&
                    ReadFrame(sockets[i], body) == uint32_t(gateway::Push::Accepted) &&
                    gateway::SendAll(sockets[i], open_.data(), open_.size()) &&
                    ReadFrame(sockets[i], body) == (gateway::kResponse | uint32_t(Op::Open)))
                    word = 'A';
                (void)!write(results_[1], &word, 1);
            }
            if (round + 1 < rounds)
                for (int i = 0; i < connections; ++i)
                    close(sockets[i]);
        }
        char until = 0;
        (void)!read(hold_[0], &until, 1);  // the test closes its end
    }

    sockaddr_un address_{};
    std::vector<uint8_t> open_;
    int expected_ = 0;
    int results_[2] = {-1, -1};
    int hold_[2] = {-1, -1};
    pid_t program_ = 0;
};

class GatewayServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(machine_->LoadDriver(DriverEntry), STATUS_SUCCESS);
        ASSERT_EQ(machine_->PlugDefaultHeadset(), STATUS_SUCCESS);
        std::string error;
        ASSERT_TRUE(server_->Start(root_.Host("gateway.sock"), &error)) << error;
    }
    void TearDown() override {
        server_.reset();
        machine_.reset();
        plat::ResetDeviceInterfaceStates();
        plat::ResetKernel();
    }

    std::unique_ptr<gateway::GatewayClient> Connect(Told* told = nullptr) {
        auto client = std::make_unique<gateway::GatewayClient>();
        std::string error;
        gateway::GatewayClient::PushHandler handler;
        if (told)
            handler = [told](const gateway::Notification& n) { told->Take(n); };
        EXPECT_TRUE(client->Connect(server_->SocketPath(), handler, &error)) << error;
        return client;
    }
    // A raw connection, for clients that break the rules; the server's first frame, which
    // says that it serves the connection, is read.
    int RawConnect() {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, server_->SocketPath().c_str());
        const int s = socket(AF_UNIX, SOCK_STREAM, 0);
        EXPECT_EQ(connect(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        std::vector<uint8_t> body;
        EXPECT_TRUE(gateway::ReceiveFrame(s, &body));
        const auto first = gateway::DecodeServerFrame(body.data(), body.size());
        EXPECT_TRUE(first && !first->isResponse &&
                    first->notification.kind == gateway::Push::Accepted);
        return s;
    }
    // Whether the server closes the raw connection: its end is read within a bound that only a
    // connection the server keeps open reaches.
    static bool ClosedByServer(int s) {
        pollfd fd = {s, POLLIN, 0};
        if (poll(&fd, 1, 30000) != 1)
            return false;
        uint8_t byte = 0;
        return recv(s, &byte, 1, 0) == 0;
    }
    // Waits on a real clock (bounded) until `done` holds.
    template <class Done>
    static bool Eventually(Done done) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return done();
    }
    static gateway::Request Make(Op op) {
        gateway::Request r;
        r.op = op;
        return r;
    }
    uint64_t Open(gateway::GatewayClient& client, const GUID& category) {
        gateway::Request list = Make(Op::ListInterfaces);
        list.guid = category;
        auto links = client.Call(list);
        EXPECT_TRUE(links && !links->texts.empty());
        if (!links || links->texts.empty())
            return 0;
        gateway::Request open = Make(Op::Open);
        open.text = links->texts.front();
        auto opened = client.Call(open);
        EXPECT_TRUE(opened && opened->status == STATUS_SUCCESS);
        return opened ? opened->handle : 0;
    }
    // A kernel-streaming property request through the socket.
    std::optional<gateway::Response> Property(gateway::GatewayClient& client, uint64_t handle,
                                              const std::vector<uint8_t>& request,
                                              uint32_t outputBytes) {
        gateway::Request ioctl = Make(Op::Ioctl);
        ioctl.handle = handle;
        ioctl.code = IOCTL_KS_PROPERTY;
        ioctl.data = request;
        ioctl.outputBytes = outputBytes;
        return client.Call(ioctl);
    }
    // A stereo 16-bit 48 kHz render pin opened on the first render filter; 0 on failure. The
    // filter's handle in *filter.
    uint64_t OpenRenderPin(gateway::GatewayClient& client, uint64_t* filter = nullptr) {
        const std::vector<std::u16string> renders = machine_->Interfaces(KSCATEGORY_RENDER);
        EXPECT_FALSE(renders.empty());
        if (renders.empty())
            return 0;
        gateway::Request open = Make(Op::Open);
        open.text = renders.front();
        auto opened = client.Call(open);
        if (!opened || opened->status != STATUS_SUCCESS)
            return 0;
        if (filter)
            *filter = opened->handle;
        const auto format = plat::KsPcmFormat(2, 48000, 16);
        gateway::Request pin = Make(Op::OpenPin);
        pin.handle = opened->handle;
        pin.code = 0;
        pin.data.assign(reinterpret_cast<const uint8_t*>(&format),
                        reinterpret_cast<const uint8_t*>(&format) + sizeof(format));
        auto stream = client.Call(pin);
        EXPECT_TRUE(stream && stream->status == STATUS_SUCCESS);
        return stream && stream->status == STATUS_SUCCESS ? stream->handle : 0;
    }
    // Frames of a square wave of period 48 frames, each channel at its own level (0: silent).
    static std::vector<uint8_t> SquareWave(int frames, int16_t left, int16_t right) {
        std::vector<uint8_t> bytes;
        for (int frame = 0; frame < frames; ++frame)
            for (int16_t level : {left, right}) {
                const int16_t sample = (frame / 24) % 2 ? level : int16_t(-level);
                bytes.push_back(uint8_t(sample));
                bytes.push_back(uint8_t(sample >> 8));
            }
        return bytes;
    }
    NTSTATUS Run(gateway::GatewayClient& client, uint64_t stream) {
        std::vector<uint8_t> run(sizeof(KSSTATE));
        const KSSTATE state = KSSTATE_RUN;
        std::memcpy(run.data(), &state, sizeof(state));
        gateway::Request start = Make(Op::Ioctl);
        start.handle = stream;
        start.code = IOCTL_KS_PROPERTY;
        start.data = plat::KsPropertyRequest(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE,
                                             KSPROPERTY_TYPE_SET);
        start.outputBytes = uint32_t(run.size());
        start.value = run;
        auto answer = client.Call(start);
        return answer ? answer->status : STATUS_UNSUCCESSFUL;
    }
    // The first channel of what a speaker received, as 16-bit values whatever the packets'
    // sample size.
    static std::vector<int> LeftChannel(const sim::SpeakerSink& speaker) {
        std::vector<int> left;
        for (const auto& packet : speaker.Packets()) {
            const uint32_t align = packet.format.BlockAlign();
            const uint32_t size = packet.format.subframeSize;
            if (align == 0 || size < 2)
                continue;
            for (size_t at = 0; at + align <= packet.length; at += align) {
                const uint8_t* sample = speaker.Data().data() + packet.offset + at + size - 2;
                left.push_back(int16_t(sample[0] | sample[1] << 8));
            }
        }
        return left;
    }
    // Whether a client still gets its answers.
    void ExpectServed(gateway::GatewayClient& client) {
        gateway::Request list = Make(Op::ListInterfaces);
        list.guid = GUID_EnumPrivateInterface;
        auto answer = client.Call(list);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->texts.size(), machine_->Interfaces(GUID_EnumPrivateInterface).size());
    }

    ptest::ScratchMachineRoot root_{"gateway-server"};
    std::unique_ptr<sim::Machine> machine_ = std::make_unique<sim::Machine>();
    std::unique_ptr<sim::GatewayServer> server_ = std::make_unique<sim::GatewayServer>(*machine_);
};

TEST_F(GatewayServerTest, TheSocketIsTheOwnersAlone) {
    struct stat info {};
    ASSERT_EQ(stat(server_->SocketPath().c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(GatewayServerTest, AClientOpensTheDriversFiltersAndSendsThemRequests) {
    auto client = Connect();
    const uint64_t wave = Open(*client, GUID_EnumPrivateInterface);
    ASSERT_NE(wave, 0u);
    auto pins = Property(
        *client, wave,
        plat::KsPropertyRequest(KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, KSPROPERTY_TYPE_GET),
        sizeof(ULONG));
    ASSERT_TRUE(pins.has_value());
    EXPECT_EQ(pins->status, STATUS_SUCCESS);
    ASSERT_EQ(pins->data.size(), sizeof(ULONG));
    ULONG count = 0;
    std::memcpy(&count, pins->data.data(), sizeof(count));
    EXPECT_GE(count, 2u);
    EXPECT_EQ(machine_->ClientGateway().OpenHandles(), 1u);

    struct Case {
        const char* what;
        uint64_t handle;
        uint32_t code;
        NTSTATUS status;
    };
    const Case refusals[] = {
        {"a handle it never opened", wave + 1000, IOCTL_KS_PROPERTY, STATUS_INVALID_HANDLE},
        {"an event enabled by hand", wave, IOCTL_KS_ENABLE_EVENT, STATUS_INVALID_DEVICE_REQUEST},
        {"a method sent by hand", wave, IOCTL_KS_METHOD, STATUS_INVALID_DEVICE_REQUEST},
    };
    for (const Case& c : refusals) {
        gateway::Request ioctl = Make(Op::Ioctl);
        ioctl.handle = c.handle;
        ioctl.code = c.code;
        ioctl.data.assign(32, 0);
        ioctl.outputBytes = 32;
        auto answer = client->Call(ioctl);
        ASSERT_TRUE(answer.has_value()) << c.what;
        EXPECT_EQ(answer->status, c.status) << c.what;
    }
    gateway::Request close = Make(Op::Close);
    close.handle = wave;
    EXPECT_EQ(client->Call(close)->status, STATUS_SUCCESS);
    EXPECT_EQ(client->Call(close)->status, STATUS_INVALID_HANDLE);
    EXPECT_EQ(machine_->ClientGateway().OpenHandles(), 0u);
}

TEST_F(GatewayServerTest, ABrokenRequestCostsOnlyItsOwnConnection) {
    auto good = Connect();
    const std::vector<std::vector<uint8_t>> broken = {
        {0xFF, 0xFF, 0xFF, 0xFF},                     // a count far over the bound
        {8, 0, 0, 0, 99, 0, 0, 0, 1, 0, 0, 0},        // an unknown request
        {12, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 9, 0},  // a text past its frame, then hung up
    };
    for (const auto& bytes : broken) {
        const int s = RawConnect();
        ASSERT_EQ(send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
        if (bytes.size() == 14)
            shutdown(s, SHUT_WR);  // killed mid-request
        uint8_t answer[16];
        // The server closes the connection without an answer.
        EXPECT_EQ(recv(s, answer, sizeof(answer), 0), 0);
        close(s);
        ExpectServed(*good);
    }
}

TEST_F(GatewayServerTest, WhatAClientOpenedIsClosedWhenItGoes) {
    {
        auto client = Connect();
        ASSERT_NE(Open(*client, GUID_EnumPrivateInterface), 0u);
        ASSERT_NE(Open(*client, KSCATEGORY_TOPOLOGY), 0u);
        EXPECT_EQ(machine_->ClientGateway().OpenHandles(), 2u);
    }
    // Another client's round trip happens after the first connection's end was read; its
    // handles are gone once its thread let go of them, which the server's stop waits for.
    server_->Stop();
    EXPECT_EQ(machine_->ClientGateway().OpenHandles(), 0u);
}

TEST_F(GatewayServerTest, AServerThatGoesAwayEndsItsClientsCallsWithAnError) {
    auto client = Connect();
    ExpectServed(*client);
    server_->Stop();
    EXPECT_FALSE(client->Call(Make(Op::GetDefault)).has_value());
    EXPECT_FALSE(client->Connected());
    gateway::GatewayClient late;
    std::string error;
    EXPECT_FALSE(late.Connect(server_->SocketPath(), nullptr, &error));
    EXPECT_NE(error.find("cannot reach the gateway"), std::string::npos) << error;
}

TEST_F(GatewayServerTest, DefaultsAndDeviceChangesArePushedToWatchers) {
    Told told;
    auto watcher = Connect(&told);
    gateway::Request watch = Make(Op::WatchDevices);
    watch.guid = GUID_EnumPrivateInterface;
    ASSERT_EQ(watcher->Call(watch)->status, STATUS_SUCCESS);
    const std::vector<std::u16string> links = machine_->Interfaces(GUID_EnumPrivateInterface);
    ASSERT_FALSE(links.empty());

    gateway::Request setDefault = Make(Op::SetDefault);
    setDefault.code = 0;
    setDefault.text = u"\\??\\not#a#device";
    EXPECT_EQ(watcher->Call(setDefault)->status, STATUS_OBJECT_NAME_NOT_FOUND);
    setDefault.text = links.front();
    EXPECT_EQ(watcher->Call(setDefault)->status, STATUS_SUCCESS);
    ASSERT_TRUE(told.WaitFor(gateway::Push::DefaultChanged));
    gateway::Request getDefault = Make(Op::GetDefault);
    EXPECT_EQ(watcher->Call(getDefault)->texts, std::vector<std::u16string>{links.front()});

    ASSERT_EQ(machine_->Unplug(), STATUS_SUCCESS);
    server_->DevicesChanged();
    ASSERT_TRUE(told.WaitFor(gateway::Push::DeviceRemoved, links.size()));
    EXPECT_EQ(watcher->Call(getDefault)->texts, std::vector<std::u16string>{u""});
    ASSERT_EQ(machine_->PlugDefaultHeadset(), STATUS_SUCCESS);
    server_->DevicesChanged();
    ASSERT_TRUE(told.WaitFor(gateway::Push::DeviceArrived, links.size()));
    size_t removed = 0, arrived = 0;
    for (const auto& n : told.Seen()) {
        removed += n.kind == gateway::Push::DeviceRemoved;
        arrived += n.kind == gateway::Push::DeviceArrived;
    }
    EXPECT_EQ(removed, links.size());
    EXPECT_EQ(arrived, links.size());
}

// The server's owner is told each time a client starts listening to a recording endpoint, with
// its link, before the microphone's stream runs (the served machine begins its test signal
// there): not for a listen that is already on, nor when one is turned off.
TEST_F(GatewayServerTest, TheOwnerIsToldOfEachListenBeforeItsRecordingStarts) {
    server_.reset();
    server_ = std::make_unique<sim::GatewayServer>(*machine_);
    std::mutex lock;
    std::vector<std::u16string> told;
    std::vector<bool> microphoneIdle;
    server_->OnListenStarting([&](const std::u16string& link) {
        bool idle = false;
        machine_->Bus().WithDevice([&](plat::UsbDevice& device) {
            auto* headset = dynamic_cast<sim::AudioDevice10*>(&device);
            idle = headset && !headset->ActiveFormat(sim::default_headset::kCaptureEndpoint);
        });
        std::lock_guard guard(lock);
        told.push_back(link);
        microphoneIdle.push_back(idle);
    });
    std::string error;
    ASSERT_TRUE(server_->Start(root_.Host("gateway.sock"), &error)) << error;
    auto client = Connect();
    const std::vector<std::u16string> recorders = machine_->Interfaces(KSCATEGORY_CAPTURE);
    ASSERT_FALSE(recorders.empty());
    auto listen = [&](uint32_t on) {
        gateway::Request r = Make(Op::Listen);
        r.code = on;
        r.text = recorders.front();
        auto answer = client->Call(r);
        return answer ? answer->status : STATUS_UNSUCCESSFUL;
    };
    // The listen plays on the default playback endpoint: the first of the audio filters that a
    // listen can play on is made the default.
    bool played = false;
    for (const std::u16string& link : machine_->Interfaces(KSCATEGORY_AUDIO)) {
        gateway::Request setDefault = Make(Op::SetDefault);
        setDefault.code = 0;
        setDefault.text = link;
        if (client->Call(setDefault)->status == STATUS_SUCCESS && listen(1) == STATUS_SUCCESS) {
            played = listen(0) == STATUS_SUCCESS;
            break;
        }
    }
    ASSERT_TRUE(played);
    {
        std::lock_guard guard(lock);
        told.clear();
        microphoneIdle.clear();
    }

    ASSERT_EQ(listen(1), STATUS_SUCCESS);
    EXPECT_EQ(listen(1), STATUS_SUCCESS);  // already on
    EXPECT_EQ(listen(0), STATUS_SUCCESS);
    EXPECT_EQ(listen(0), STATUS_SUCCESS);  // already off
    EXPECT_EQ(listen(1), STATUS_SUCCESS);
    EXPECT_EQ(listen(0), STATUS_SUCCESS);
    std::lock_guard guard(lock);
    EXPECT_EQ(told, std::vector<std::u16string>(2, recorders.front()));
    EXPECT_EQ(microphoneIdle, std::vector<bool>(2, true));
}

// One program switching an effect of the driver (a set of the private property set) is told to
// the other programs that watch devices, not to itself; a read, or a set the driver refused,
// tells nobody.
TEST_F(GatewayServerTest, AClientsSettingOfTheDriverIsToldToTheOtherWatchers) {
    Told setterTold, otherTold;
    auto setter = Connect(&setterTold);
    auto other = Connect(&otherTold);
    for (auto* client : {setter.get(), other.get()}) {
        gateway::Request watch = Make(Op::WatchDevices);
        watch.guid = GUID_EnumPrivateInterface;
        ASSERT_EQ(client->Call(watch)->status, STATUS_SUCCESS);
    }
    const std::vector<std::u16string> recorders = machine_->Interfaces(KSCATEGORY_CAPTURE);
    ASSERT_FALSE(recorders.empty());
    gateway::Request open = Make(Op::Open);
    open.text = recorders.front();
    auto opened = setter->Call(open);
    ASSERT_TRUE(opened && opened->status == STATUS_SUCCESS);

    auto enc = [&](ULONG flags, std::vector<uint8_t> value) {
        gateway::Request ioctl = Make(Op::Ioctl);
        ioctl.handle = opened->handle;
        ioctl.code = IOCTL_KS_PROPERTY;
        ioctl.data = plat::KsPropertyRequest(DspPropertySet, kDspPropMicEnc, flags);
        ioctl.outputBytes = uint32_t(value.size());
        ioctl.value = std::move(value);
        auto answer = setter->Call(ioctl);
        return answer ? answer->status : STATUS_UNSUCCESSFUL;
    };
    const std::vector<uint8_t> on = {1, 0, 0, 0};
    EXPECT_EQ(enc(KSPROPERTY_TYPE_GET, {0, 0, 0, 0}), STATUS_SUCCESS);
    EXPECT_NE(enc(KSPROPERTY_TYPE_SET, {1, 0}), STATUS_SUCCESS);  // too short: refused
    ASSERT_EQ(enc(KSPROPERTY_TYPE_SET, on), STATUS_SUCCESS);
    ASSERT_TRUE(otherTold.WaitFor(gateway::Push::SettingChanged));
    // A push to the setter would have come before its answer.
    ExpectServed(*setter);
    EXPECT_EQ(setterTold.Count(gateway::Push::SettingChanged), 0u);
    EXPECT_EQ(otherTold.Count(gateway::Push::SettingChanged), 1u);
}

TEST_F(GatewayServerTest, AControlChangeOnTheHeadsetReachesTheClientThatEnabledIt) {
    Told told;
    auto client = Connect(&told);
    const uint64_t topology = Open(*client, KSCATEGORY_TOPOLOGY);
    ASSERT_NE(topology, 0u);
    size_t enabled = 0;
    for (ULONG node = 0; node < 32; ++node) {
        gateway::Request enable = Make(Op::EnableEvent);
        enable.handle = topology;
        enable.cookie = 500 + node;
        enable.data = plat::KsEventRequest(KSEVENTSETID_AudioControlChange, KSEVENT_CONTROL_CHANGE,
                                           KSEVENT_TYPE_ENABLE, node);
        auto answer = client->Call(enable);
        ASSERT_TRUE(answer.has_value());
        enabled += answer->status == STATUS_SUCCESS;
        if (enabled == sim::GatewayServer::kMaxEventsPerConnection)
            break;
    }
    ASSERT_GT(enabled, 0u);
    machine_->Bus().WithDevice([](plat::UsbDevice& d) {
        static_cast<sim::AudioDevice10&>(d).PressButton(sim::AudioDevice10::Button::VolumeDown);
    });
    plat::AdvanceTime(80 * plat::kTicksPerMs);
    ASSERT_TRUE(told.WaitFor(gateway::Push::Event));
    for (const auto& n : told.Seen())
        EXPECT_GE(n.cookie, 500u);
}

// A subscription is named by a number of the client's connection, never by anything of the
// server's: one disabled stays refused however many are made after it (the server's record of a
// later one may sit where the disabled one's did), and another client's numbers reach nothing.
TEST_F(GatewayServerTest, ASubscriptionsNumberIsNeverAnotherSubscriptions) {
    auto client = Connect();
    auto other = Connect();
    const uint64_t topology = Open(*client, KSCATEGORY_TOPOLOGY);
    ASSERT_NE(topology, 0u);
    gateway::Request enable = Make(Op::EnableEvent);
    enable.handle = topology;
    for (ULONG node = 0; node < 32; ++node) {
        enable.data = plat::KsEventRequest(KSEVENTSETID_AudioControlChange, KSEVENT_CONTROL_CHANGE,
                                           KSEVENT_TYPE_ENABLE, node);
        if (client->Call(enable)->status == STATUS_SUCCESS)
            break;
    }
    auto disable = [](gateway::GatewayClient& c, uint64_t subscription) {
        gateway::Request r = Make(Op::DisableEvent);
        r.handle = subscription;
        return c.Call(r)->status;
    };
    std::set<uint64_t> made;
    uint64_t disabled = 0;
    for (int i = 0; i < 100; ++i) {
        SCOPED_TRACE(i);
        auto answer = client->Call(enable);
        ASSERT_EQ(answer->status, STATUS_SUCCESS);
        const uint64_t subscription = answer->handle;
        EXPECT_TRUE(made.insert(subscription).second) << "numbered again: " << subscription;
        if (disabled != 0) {
            EXPECT_EQ(disable(*client, disabled), STATUS_INVALID_HANDLE);
        }
        EXPECT_EQ(disable(*other, subscription), STATUS_INVALID_HANDLE);
        EXPECT_EQ(disable(*client, subscription), STATUS_SUCCESS);
        disabled = subscription;
    }
    // Numbers the client never had are refused too.
    for (uint64_t forged : {uint64_t(0), ~uint64_t(0), disabled + 1, uint64_t(1) << 47})
        EXPECT_EQ(disable(*client, forged), STATUS_INVALID_HANDLE) << forged;
    ExpectServed(*client);
}

// A change the driver signals just before its client disables the event is pushed ahead of the
// answer to the disabling: a client that moves its watch to a new handle (enables there, then
// lets the old one go) loses no change made in between. The client sends the level's set and the
// disabling together, so the pump has no time of its own to push the change first.
TEST_F(GatewayServerTest, AChangeSignalledBeforeItsEventIsDisabledIsPushedBeforeTheAnswer) {
    const std::vector<std::u16string> topologies = machine_->Interfaces(KSCATEGORY_TOPOLOGY);
    ASSERT_FALSE(topologies.empty());
    const int s = RawConnect();
    uint32_t sequence = 0;
    // Sends the requests at once and reads up to the last one's answer; the pushes read on the
    // way in *pushes, the answers in order.
    auto ask = [&](std::vector<gateway::Request> requests,
                   std::vector<gateway::Notification>* pushes = nullptr) {
        std::vector<uint8_t> frames;
        for (gateway::Request& r : requests) {
            r.sequence = ++sequence;
            const std::vector<uint8_t> frame = gateway::EncodeRequest(r);
            frames.insert(frames.end(), frame.begin(), frame.end());
        }
        std::vector<gateway::Response> answers;
        EXPECT_TRUE(gateway::SendAll(s, frames.data(), frames.size()));
        std::vector<uint8_t> body;
        while (answers.size() < requests.size() && gateway::ReceiveFrame(s, &body)) {
            auto frame = gateway::DecodeServerFrame(body.data(), body.size());
            if (!frame)
                break;
            if (frame->isResponse)
                answers.push_back(frame->response);
            else if (pushes != nullptr)
                pushes->push_back(frame->notification);
        }
        EXPECT_EQ(answers.size(), requests.size());
        return answers;
    };
    gateway::Request open = Make(Op::Open);
    open.text = topologies.front();
    const uint64_t topology = ask({open}).at(0).handle;
    ASSERT_NE(topology, 0u);
    auto setLevel = [&](ULONG node, LONG level) {
        gateway::Request r = Make(Op::Ioctl);
        r.handle = topology;
        r.code = IOCTL_KS_PROPERTY;
        r.data = plat::KsChannelPropertyRequest(TopologyPropertySet, kTopologyLevelWithEvent,
                                                KSPROPERTY_TYPE_SET, node, 0);
        r.outputBytes = sizeof(level);
        r.value.resize(sizeof(level));
        std::memcpy(r.value.data(), &level, sizeof(level));
        return r;
    };
    // The first node that takes a level with its change event.
    ULONG node = 0;
    while (node < 64 && ask({setLevel(node, -20 * 65536)}).at(0).status != STATUS_SUCCESS)
        ++node;
    ASSERT_LT(node, 64u);

    int lost = 0;
    for (int i = 0; i < 100; ++i) {
        gateway::Request enable = Make(Op::EnableEvent);
        enable.handle = topology;
        enable.cookie = 7000 + uint32_t(i);
        enable.data = plat::KsEventRequest(KSEVENTSETID_AudioControlChange, KSEVENT_CONTROL_CHANGE,
                                           KSEVENT_TYPE_ENABLE, node);
        const gateway::Response enabled = ask({enable}).at(0);
        ASSERT_EQ(enabled.status, STATUS_SUCCESS);
        gateway::Request disable = Make(Op::DisableEvent);
        disable.handle = enabled.handle;
        std::vector<gateway::Notification> pushes;
        const auto answers = ask({setLevel(node, (-30 + i % 10) * 65536), disable}, &pushes);
        ASSERT_EQ(answers.size(), 2u);
        ASSERT_EQ(answers[0].status, STATUS_SUCCESS);
        ASSERT_EQ(answers[1].status, STATUS_SUCCESS);
        lost += std::none_of(pushes.begin(), pushes.end(), [&](const gateway::Notification& n) {
            return n.kind == gateway::Push::Event && n.cookie == enable.cookie;
        });
    }
    EXPECT_EQ(lost, 0) << "changes not pushed before their event's disabling was answered";
    close(s);
}

TEST_F(GatewayServerTest, AClientsStreamPlaysAtTheHeadsetAndTheClientIsToldWhenItEnded) {
    Told told;
    auto client = Connect(&told);
    uint64_t wave = 0;
    const uint64_t stream = OpenRenderPin(*client, &wave);
    ASSERT_NE(stream, 0u);

    // 50 ms of a full-scale square wave on the left channel only.
    gateway::Request write = Make(Op::WriteStream);
    write.handle = stream;
    write.data = SquareWave(2400, 12000, 0);
    auto taken = client->Call(write);
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(taken->returned, write.data.size());
    write.data.clear();  // the end of the programme
    EXPECT_EQ(client->Call(write)->status, STATUS_SUCCESS);
    gateway::Request bad = write;
    bad.handle = wave;  // a filter is not a stream
    EXPECT_EQ(client->Call(bad)->status, STATUS_INVALID_HANDLE);

    ASSERT_EQ(Run(*client, stream), STATUS_SUCCESS);
    plat::AdvanceTime(200 * plat::kTicksPerMs);
    ASSERT_TRUE(told.WaitFor(gateway::Push::StreamDrained));
    EXPECT_EQ(told.Seen().back().handle, stream);

    // The headset received the left channel's wave and silence on the right.
    auto* headset = machine_->Bus().DeviceAs<sim::AudioDevice10>();
    ASSERT_NE(headset, nullptr);
    int64_t left = 0, right = 0;
    for (const auto* sink : {headset->Speaker(sim::default_headset::kPlaybackEndpoint)}) {
        const std::vector<uint8_t>& data = sink->Data();
        for (size_t i = 0; i + 3 < data.size(); i += 4) {
            left += std::abs(int16_t(data[i] | data[i + 1] << 8));
            right += std::abs(int16_t(data[i + 2] | data[i + 3] << 8));
        }
    }
    EXPECT_GT(left, 0);
    EXPECT_LT(right, left / 100);
    gateway::Request close = Make(Op::Close);
    close.handle = stream;
    EXPECT_EQ(client->Call(close)->status, STATUS_SUCCESS);
}

// The end of a stream is told once the driver has played the last byte (the pin's position has
// passed it), not when the last byte left the client's buffer for the pin's: a client that closes
// its stream when told (a panel's test tone) no longer cuts off what was still in the pin.
TEST_F(GatewayServerTest, AStreamIsToldDrainedOnceThePinHasPlayedItAll) {
    struct Case {
        int frames;  // at 48 kHz
        bool endedBeforeRun;
    };
    // Shorter and longer than the pin's cyclic buffer; the end said before the pin runs, or
    // while it plays.
    const Case cases[] = {{2400, true}, {9600, true}, {9600, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.frames << " frames");
        Told told;
        auto client = Connect(&told);
        const uint64_t stream = OpenRenderPin(*client);
        ASSERT_NE(stream, 0u);
        auto* headset = machine_->Bus().DeviceAs<sim::AudioDevice10>();
        ASSERT_NE(headset, nullptr);
        sim::SpeakerSink* speaker = headset->Speaker(sim::default_headset::kPlaybackEndpoint);
        speaker->Clear();

        gateway::Request write = Make(Op::WriteStream);
        write.handle = stream;
        write.data = SquareWave(c.frames, 12000, 12000);
        const uint64_t bytes = write.data.size();
        ASSERT_EQ(client->Call(write)->returned, bytes);
        write.data.clear();
        if (c.endedBeforeRun) {
            ASSERT_EQ(client->Call(write)->status, STATUS_SUCCESS);
        }
        ASSERT_EQ(Run(*client, stream), STATUS_SUCCESS);
        if (!c.endedBeforeRun) {
            plat::AdvanceTime(20 * plat::kTicksPerMs);
            ASSERT_EQ(client->Call(write)->status, STATUS_SUCCESS);
        }
        // A millisecond at a time, so that the pin has played little more than it had when the
        // end was told (give or take the notification's way to the client). The notification
        // crosses the socket on a real clock, which a busy machine's virtual one outruns: once
        // the pin has surely played it all, the wait is for the notification itself.
        for (int ms = 0; ms < 2000 && told.Count(gateway::Push::StreamDrained) == 0; ++ms)
            plat::AdvanceTime(plat::kTicksPerMs);
        ASSERT_TRUE(told.WaitFor(gateway::Push::StreamDrained));
        ASSERT_EQ(told.Count(gateway::Push::StreamDrained), 1u);
        auto position =
            Property(*client, stream,
                     plat::KsPropertyRequest(KSPROPSETID_Audio, KSPROPERTY_AUDIO_POSITION,
                                             KSPROPERTY_TYPE_GET),
                     sizeof(KSAUDIO_POSITION));
        ASSERT_TRUE(position && position->status == STATUS_SUCCESS);
        ASSERT_EQ(position->data.size(), sizeof(KSAUDIO_POSITION));
        KSAUDIO_POSITION played{};
        std::memcpy(&played, position->data.data(), sizeof(played));
        EXPECT_GE(played.PlayOffset, bytes);
        // The driver's own way to the headset takes a little longer.
        plat::AdvanceTime(100 * plat::kTicksPerMs);
        gateway::Request close = Make(Op::Close);
        close.handle = stream;
        EXPECT_EQ(client->Call(close)->status, STATUS_SUCCESS);
        EXPECT_EQ(told.Count(gateway::Push::StreamDrained), 1u);  // told once

        // The tone, whole, at the headset's rate.
        const std::vector<int> left = LeftChannel(*speaker);
        int first = -1, last = -1;
        for (int i = 0; i < int(left.size()); ++i)
            if (std::abs(left[i]) > 1000) {
                first = first < 0 ? i : first;
                last = i;
            }
        ASSERT_GE(first, 0);
        ASSERT_FALSE(speaker->Packets().empty());
        const int rate = int(speaker->Packets().back().format.rate);
        const int received = last - first + 1;
        EXPECT_GE(received, c.frames * rate / 48000 - rate / 1000)  // a millisecond for the edges
            << "at " << rate << " Hz";
    }
}

// A client past the most the server serves at once, each of them holding a file, is told why;
// once a client has left, the next is served.
TEST_F(GatewayServerTest, AClientPastTheMostServedIsToldWhy) {
    std::vector<std::unique_ptr<gateway::GatewayClient>> clients;
    for (size_t i = 0; i < sim::GatewayServer::kMaxConnections; ++i) {
        clients.push_back(Connect());
        ASSERT_NE(Open(*clients.back(), KSCATEGORY_TOPOLOGY), 0u);
    }
    gateway::GatewayClient late;
    std::string error;
    EXPECT_FALSE(late.Connect(server_->SocketPath(), nullptr, &error));
    EXPECT_NE(error.find("refused the connection: the gateway serves at most " +
                         std::to_string(sim::GatewayServer::kMaxConnections) +
                         " clients at once (0xC000009A)"),
              std::string::npos)
        << error;
    for (auto& client : clients)
        ExpectServed(*client);

    clients.pop_back();
    ASSERT_TRUE(Eventually([&] { return server_->Connections() < clients.size() + 1; }));
    ASSERT_TRUE(late.Connect(server_->SocketPath(), nullptr, &error)) << error;
    ExpectServed(late);
}

// A program that forks copies of itself has one program's share of the places, however many
// processes it makes: four processes of one program holding a driver file on each of eight
// connections take eight places, not all thirty-two, and another program is served beside them.
TEST_F(GatewayServerTest, AProgramsForksShareItsPlaces) {
    const std::u16string link = machine_->Interfaces(KSCATEGORY_TOPOLOGY).at(0);
    ForkedProgram forks(server_->SocketPath(), link, 4, 8);
    int served = 0, refused = 0;
    ASSERT_TRUE(forks.Collect(&served, &refused));
    EXPECT_EQ(served, int(sim::GatewayServer::kMaxConnectionsPerProcess));
    EXPECT_EQ(refused, 32 - served);
    EXPECT_EQ(machine_->ClientGateway().OpenHandles(), size_t(served));

    // Another program (a process of its own, not a copy) finds a place.
    ForkedProgram other(server_->SocketPath(), link, 1, 1);
    ASSERT_TRUE(other.Collect(&served, &refused));
    EXPECT_EQ(served, 1);
    auto late = Connect();
    ExpectServed(*late);
}

// A program's forks count with it only while they are its user's: two copies whose parent (the
// same program, in their process group) has become another user are programs of their own, each
// with a program's places.
TEST_F(GatewayServerTest, ChildrenOfAParentOfAnotherUserAreProgramsOfTheirOwn) {
    if (geteuid() != 0)
        GTEST_SKIP() << "a process becomes another user only as root";
    constexpr uid_t kOtherUser = 65534;
    const std::u16string link = machine_->Interfaces(KSCATEGORY_TOPOLOGY).at(0);
    ForkedProgram children(server_->SocketPath(), link, 2,
                           int(sim::GatewayServer::kMaxConnectionsPerProcess), 1, kOtherUser);
    int served = 0, refused = 0;
    ASSERT_TRUE(children.Collect(&served, &refused));
    EXPECT_EQ(served, 2 * int(sim::GatewayServer::kMaxConnectionsPerProcess));
    EXPECT_EQ(refused, 0);
}

// A program that closes all its connections and connects again at once is served: a connection
// whose client has hung up takes no place, though the server may still be closing what it held.
TEST_F(GatewayServerTest, AProgramThatReconnectsAtOnceIsNotRefusedItsOwnPlaces) {
    const std::u16string link = machine_->Interfaces(KSCATEGORY_TOPOLOGY).at(0);
    constexpr int kRounds = 20;
    ForkedProgram program(server_->SocketPath(), link, 1,
                          int(sim::GatewayServer::kMaxConnectionsPerProcess), kRounds);
    int served = 0, refused = 0;
    ASSERT_TRUE(program.Collect(&served, &refused));
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(served, kRounds * int(sim::GatewayServer::kMaxConnectionsPerProcess));
}

// The host refuses memory for the pool's own records while a client holding streams goes: what
// it held is let go as far as the machine can, the machine lives, and the server serves on.
TEST_F(GatewayServerTest, AClientThatGoesWhileThePoolHasNoMemoryForItsRecordsIsLetGo) {
    // The records of the fourth and fifth allocation are those of the filter's close request: a
    // close the kernel cannot send never reaches the driver, whose filter then stays (the
    // kernel's close path, not the server's).
    for (ULONG nth : {1u, 2u, 3u, 6u, 8u, 12u}) {
        auto client = Connect();
        for (int pin = 0; pin < 4; ++pin)
            ASSERT_NE(OpenRenderPin(*client), 0u);
        ASSERT_NE(Open(*client, KSCATEGORY_TOPOLOGY), 0u);
        {
            plat::ScopedPoolFailures clear;
            plat::FailNthPoolRecord(nth);
            client->Close();
            ASSERT_TRUE(Eventually([&] { return server_->Held().connections == 0; })) << nth;
        }
        auto next = Connect();
        ExpectServed(*next);
    }
}

// Writes `bytes` to the stream until a write takes less than it was given: the bytes taken, and
// the last answer's words in *why.
size_t FillStream(gateway::GatewayClient& client, uint64_t stream, std::u16string* why) {
    gateway::Request write;
    write.op = Op::WriteStream;
    write.handle = stream;
    write.data.assign(gateway::kMaxDataBytes, 0);
    size_t taken = 0;
    for (;;) {
        auto answer = client.Call(write);
        if (!answer)
            return taken;
        taken += answer->returned;
        if (answer->returned < write.data.size()) {
            *why = answer->texts.empty() ? u"" : answer->texts.front();
            return taken;
        }
    }
}

// A stream that is not running gives nothing back: it takes a few seconds of its own format and
// then says so; once it runs it takes more.
TEST_F(GatewayServerTest, AStreamThatDoesNotRunHoldsAFewSecondsOfItsAudio) {
    auto client = Connect();
    const uint64_t stream = OpenRenderPin(*client);  // 48 kHz, 2 channels of 16 bits
    ASSERT_NE(stream, 0u);
    std::u16string why;
    EXPECT_EQ(FillStream(*client, stream, &why),
              size_t(sim::GatewayServer::kIdleStreamSeconds) * 48000 * 4);
    EXPECT_EQ(why, u"the stream holds at most 4 s of its audio until it runs");
    EXPECT_EQ(server_->Held().streamBytes,
              size_t(sim::GatewayServer::kIdleStreamSeconds) * 48000 * 4);
    ASSERT_EQ(Run(*client, stream), STATUS_SUCCESS);
    gateway::Request write = Make(Op::WriteStream);
    write.handle = stream;
    write.data.assign(gateway::kMaxDataBytes, 0);
    auto taken = client->Call(write);
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(taken->returned, write.data.size());
    EXPECT_TRUE(taken->texts.empty());
    // Closed, its audio is let go.
    gateway::Request close = Make(Op::Close);
    close.handle = stream;
    EXPECT_EQ(client->Call(close)->status, STATUS_SUCCESS);
    EXPECT_EQ(server_->Held().streamBytes, 0u);
}

// Connections of one program (this test's process) that run and fill every render stream they
// may open hold at most the program's share, and are told so in words: the rest of the audio the
// machine keeps is other programs' room to play. What a stream lets go is free for another's
// writes.
TEST_F(GatewayServerTest, AProgramsStreamsHoldAtMostItsShareOfAudio) {
    std::vector<std::unique_ptr<gateway::GatewayClient>> clients;
    std::vector<std::pair<gateway::GatewayClient*, uint64_t>> streams;
    for (int c = 0; c < 3; ++c) {
        clients.push_back(Connect());
        for (size_t pin = 0; pin < sim::GatewayServer::kMaxStreamsPerConnection; ++pin) {
            const uint64_t stream = OpenRenderPin(*clients.back());
            ASSERT_NE(stream, 0u);
            ASSERT_EQ(Run(*clients.back(), stream), STATUS_SUCCESS);
            streams.emplace_back(clients.back().get(), stream);
        }
    }
    // Time stands still: the pins take nothing more than their first buffer.
    size_t held = 0;
    std::u16string why;
    for (auto& [client, stream] : streams)
        held += FillStream(*client, stream, &why);
    EXPECT_GE(held, sim::GatewayServer::kProgramStreamBytes);
    EXPECT_EQ(server_->Held().streamBytes, sim::GatewayServer::kProgramStreamBytes);
    EXPECT_EQ(why,
              u"this program's streams hold their whole share of audio waiting to be played "
              u"(32 MiB)");
    EXPECT_LT(sim::GatewayServer::kProgramStreamBytes, sim::GatewayServer::kAllStreamsBytes);
    ExpectServed(*clients.front());

    // The first client goes (its first stream took the whole share): its streams' audio is free
    // for the others.
    clients.erase(clients.begin());
    ASSERT_TRUE(Eventually([&] { return server_->Held().connections == 2; }));
    gateway::Request write = Make(Op::WriteStream);
    write.data.assign(gateway::kMaxDataBytes, 0x5A);
    write.handle = streams.back().second;
    auto again = streams.back().first->Call(write);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->returned, write.data.size());
}

// One machine serves a root: a second one on the same socket is refused in words that say which
// process serves it, and the first serves on, its socket in place.
TEST_F(GatewayServerTest, ASecondServerOnTheSamePathIsRefusedInWords) {
    sim::GatewayServer second(*machine_);
    std::string error;
    EXPECT_FALSE(second.Start(server_->SocketPath(), &error));
    EXPECT_NE(error.find("a machine already serves this root: process " + std::to_string(getpid()) +
                         " serves it at " + server_->SocketPath()),
              std::string::npos)
        << error;
    second.Stop();
    struct stat info {};
    ASSERT_EQ(stat(server_->SocketPath().c_str(), &info), 0);
    auto client = Connect();
    ExpectServed(*client);
}

// A socket left by a machine that died (its claim went with it) is taken over; a file that is not
// a socket is nobody's to remove; at its stop a server removes its own socket and never one that
// another put at the path since.
TEST_F(GatewayServerTest, AServerTakesOverALeftSocketAndRemovesOnlyItsOwn) {
    server_.reset();
    const std::string path = root_.Host("gateway.sock");
    ASSERT_EQ(access(path.c_str(), F_OK), -1) << "the stop left its socket";
    // A machine that died: its socket stays, bound to nobody.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    const int dead = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_EQ(bind(dead, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    close(dead);
    server_ = std::make_unique<sim::GatewayServer>(*machine_);
    std::string error;
    ASSERT_TRUE(server_->Start(path, &error)) << error;
    auto client = Connect();
    ExpectServed(*client);
    client.reset();

    // Someone puts a socket of theirs at the path: the server's stop leaves it.
    ASSERT_EQ(unlink(path.c_str()), 0);
    const int theirs = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_EQ(bind(theirs, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    server_->Stop();
    struct stat info {};
    EXPECT_EQ(lstat(path.c_str(), &info), 0) << "the stop removed a socket not its own";
    close(theirs);
    ASSERT_EQ(unlink(path.c_str()), 0);

    // A plain file at the path is not replaced.
    { std::ofstream(path) << "notes"; }
    sim::GatewayServer blocked(*machine_);
    EXPECT_FALSE(blocked.Start(path, &error));
    EXPECT_NE(error.find("a file that is not a socket is there"), std::string::npos) << error;
    ASSERT_EQ(lstat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    unlink(path.c_str());
}

// Out of descriptors, the server cannot take a new connection: it answers the clients it serves,
// tells each newcomer why it is not served, and then waits for a change instead of trying again
// and again (the pending connections are taken a bounded number of times each).
TEST_F(GatewayServerTest, OutOfDescriptorsTheServerAnswersWhatItCanWithoutSpinning) {
    auto served = Connect();
    ExpectServed(*served);
    constexpr int kNewcomers = 8;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, server_->SocketPath().c_str());
    int newcomers[kNewcomers];
    for (int& s : newcomers)
        s = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // From here the process makes no descriptor: the limit is the lowest one free.
    rlimit before{};
    getrlimit(RLIMIT_NOFILE, &before);
    const int lowestFree = dup(0);
    close(lowestFree);
    rlimit lowered = before;
    lowered.rlim_cur = rlim_t(lowestFree);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    const uint64_t triedBefore = server_->AcceptsTried();
    for (int s : newcomers)
        EXPECT_EQ(connect(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    // The clients it serves are answered meanwhile.
    for (int i = 0; i < 20; ++i)
        ExpectServed(*served);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const uint64_t tried = server_->AcceptsTried() - triedBefore;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &before), 0);
    std::printf("accepts tried in 0.5 s out of descriptors, %d clients waiting: %llu\n", kNewcomers,
                static_cast<unsigned long long>(tried));
    RecordProperty("accepts_tried", int(std::min<uint64_t>(tried, INT32_MAX)));
    EXPECT_LE(tried, uint64_t(8 * kNewcomers + 64));
    // Each newcomer is told why, or served once descriptors are there again.
    for (int s : newcomers) {
        pollfd fd = {s, POLLIN, 0};
        ASSERT_EQ(poll(&fd, 1, 30000), 1);
        int flags = fcntl(s, F_GETFL);
        fcntl(s, F_SETFL, flags & ~O_NONBLOCK);
        std::vector<uint8_t> body;
        ASSERT_TRUE(gateway::ReceiveFrame(s, &body));
        const auto first = gateway::DecodeServerFrame(body.data(), body.size());
        ASSERT_TRUE(first && !first->isResponse);
        if (first->notification.kind == gateway::Push::Refused) {
            EXPECT_EQ(first->notification.cookie, uint32_t(STATUS_INSUFFICIENT_RESOURCES));
            EXPECT_NE(first->notification.text.find(u"descriptors"), std::u16string::npos);
        } else {
            EXPECT_EQ(first->notification.kind, gateway::Push::Accepted);
        }
        close(s);
    }
    auto after = Connect();
    ExpectServed(*after);
}

// Half a frame cannot hold a connection: a frame that has begun must be whole within the frame
// time-out, or the server closes the connection; a client that waits between its requests keeps
// its connection however long it waits. Connections cut off make room for new clients.
TEST_F(GatewayServerTest, AStartedFrameThatIsNotFinishedInTimeEndsItsConnection) {
    server_.reset();
    server_ = std::make_unique<sim::GatewayServer>(*machine_);
    constexpr int kTimeoutMs = 200;
    server_->SetFrameTimeout(kTimeoutMs);
    std::string error;
    ASSERT_TRUE(server_->Start(root_.Host("gateway.sock"), &error)) << error;

    auto idle = Connect();
    ExpectServed(*idle);
    // Every other place taken by a client that began a frame: a count's first bytes, a count
    // and part of a body.
    std::vector<int> halves;
    for (size_t i = 1; i < sim::GatewayServer::kMaxConnections; ++i) {
        const int s = RawConnect();
        const std::vector<uint8_t> begun =
            i % 2 ? std::vector<uint8_t>{12, 0} : std::vector<uint8_t>{12, 0, 0, 0, 9, 0, 0};
        ASSERT_EQ(send(s, begun.data(), begun.size(), MSG_NOSIGNAL), ssize_t(begun.size()));
        halves.push_back(s);
    }
    for (int s : halves) {
        EXPECT_TRUE(ClosedByServer(s));
        close(s);
    }
    // The idle client waited longer than the time-out between its requests.
    ExpectServed(*idle);
    ASSERT_TRUE(Eventually([&] { return server_->Connections() == 1; }));
    std::vector<std::unique_ptr<gateway::GatewayClient>> clients;
    for (size_t i = 1; i < sim::GatewayServer::kMaxConnections; ++i) {
        clients.push_back(Connect());
        ExpectServed(*clients.back());
    }
}

// One client holds at most kMaxFilesPerConnection driver files, pins among them: one more is
// refused, changing nothing; a file closed makes room again; other clients are not held back.
TEST_F(GatewayServerTest, TheDriverFilesOfOneClientAreBounded) {
    auto client = Connect();
    gateway::Request list = Make(Op::ListInterfaces);
    list.guid = KSCATEGORY_RENDER;
    const auto links = client->Call(list);
    ASSERT_TRUE(links && !links->texts.empty());
    gateway::Request open = Make(Op::Open);
    open.text = links->texts.front();
    std::vector<uint64_t> files;
    for (size_t i = 0; i < sim::GatewayServer::kMaxFilesPerConnection; ++i) {
        auto opened = client->Call(open);
        ASSERT_TRUE(opened && opened->status == STATUS_SUCCESS) << i;
        files.push_back(opened->handle);
    }
    EXPECT_EQ(client->Call(open)->status, STATUS_INSUFFICIENT_RESOURCES);
    const auto format = plat::KsPcmFormat(2, 48000, 16);
    gateway::Request pin = Make(Op::OpenPin);
    pin.handle = files.front();
    pin.data.assign(reinterpret_cast<const uint8_t*>(&format),
                    reinterpret_cast<const uint8_t*>(&format) + sizeof(format));
    EXPECT_EQ(client->Call(pin)->status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(machine_->ClientGateway().OpenHandles(), files.size());

    auto other = Connect();
    EXPECT_EQ(other->Call(open)->status, STATUS_SUCCESS);
    gateway::Request close = Make(Op::Close);
    close.handle = files.back();
    ASSERT_EQ(client->Call(close)->status, STATUS_SUCCESS);
    files.pop_back();
    auto stream = client->Call(pin);
    ASSERT_TRUE(stream.has_value());
    EXPECT_EQ(stream->status, STATUS_SUCCESS);
    EXPECT_EQ(client->Call(open)->status, STATUS_INSUFFICIENT_RESOURCES);
}

// A client that goes without a word leaves nothing behind: its files, pins, events, HID handles
// and watched classes are let go, the server's thread and record of it too, and the pool holds
// what it held before it came (a first client's visit warms what the driver keeps for good).
TEST_F(GatewayServerTest, WhatADepartedClientHeldIsLetGo) {
    const sim::GatewayServer::Holdings before = server_->Held();
    auto visit = [&] {
        Told told;
        auto client = Connect(&told);
        gateway::Request watch = Make(Op::WatchDevices);
        watch.guid = KSCATEGORY_AUDIO;
        ASSERT_EQ(client->Call(watch)->status, STATUS_SUCCESS);
        watch.guid = GUID{0x12345678, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};  // a class nothing has
        ASSERT_EQ(client->Call(watch)->status, STATUS_SUCCESS);
        ASSERT_NE(Open(*client, KSCATEGORY_TOPOLOGY), 0u);
        const uint64_t topology = Open(*client, KSCATEGORY_TOPOLOGY);
        size_t enabled = 0;
        for (ULONG node = 0; node < 32 && enabled < 4; ++node) {
            gateway::Request enable = Make(Op::EnableEvent);
            enable.handle = topology;
            enable.data = plat::KsEventRequest(KSEVENTSETID_AudioControlChange,
                                               KSEVENT_CONTROL_CHANGE, KSEVENT_TYPE_ENABLE, node);
            enabled += client->Call(enable)->status == STATUS_SUCCESS;
        }
        EXPECT_GT(enabled, 0u);
        ASSERT_NE(OpenRenderPin(*client), 0u);
        gateway::Request list = Make(Op::ListInterfaces);
        list.guid = sim::kHidInterfaceClass;
        gateway::Request openHid = Make(Op::OpenHid);
        openHid.text = client->Call(list)->texts.at(0);
        ASSERT_EQ(client->Call(openHid)->status, STATUS_SUCCESS);
        const sim::GatewayServer::Holdings held = server_->Held();
        EXPECT_EQ(held.connections, before.connections + 1);
        EXPECT_EQ(held.watchedClasses, before.watchedClasses + 2);
        EXPECT_GE(held.pumpSources, before.pumpSources + enabled + 2);
        // The client goes without closing anything.
    };
    visit();
    ASSERT_TRUE(Eventually([&] { return server_->Held() == before; }));
    EXPECT_EQ(machine_->ClientGateway().OpenHandles(), 0u);
    const plat::PoolSnapshot warm = plat::TakePoolSnapshot();
    visit();
    ASSERT_TRUE(Eventually([&] { return server_->Held() == before; }));
    EXPECT_EQ(machine_->ClientGateway().OpenHandles(), 0u);
    EXPECT_EQ(plat::PoolLeakReport(warm), "");
}

// Sixty-four render streams at once, four from each of sixteen clients, each with its own
// end-of-data event among the pump's sources (more than one wait can hold): every stream is told
// drained once its pin has played what it was given, none is lost past the first wait's reach.
TEST_F(GatewayServerTest, SixtyFourStreamsAreAllToldDrained) {
    constexpr size_t kClients = 16;
    const size_t streams = sim::GatewayServer::kMaxStreamsPerConnection;
    ASSERT_EQ(kClients * streams, 64u);
    std::vector<std::unique_ptr<Told>> told;
    std::vector<std::unique_ptr<gateway::GatewayClient>> clients;
    std::vector<std::pair<size_t, uint64_t>> pins;
    for (size_t i = 0; i < kClients; ++i) {
        told.push_back(std::make_unique<Told>());
        clients.push_back(Connect(told.back().get()));
        for (size_t s = 0; s < streams; ++s) {
            const uint64_t stream = OpenRenderPin(*clients.back());
            ASSERT_NE(stream, 0u) << i << " " << s;
            gateway::Request write = Make(Op::WriteStream);
            write.handle = stream;
            write.data = SquareWave(960, 200, 200);
            ASSERT_EQ(clients.back()->Call(write)->returned, write.data.size());
            write.data.clear();  // the end of the stream's data
            ASSERT_EQ(clients.back()->Call(write)->status, STATUS_SUCCESS);
            pins.emplace_back(i, stream);
        }
    }
    EXPECT_GE(server_->Held().pumpSources, 64u);
    EXPECT_GE(server_->Held().pumpThreads, 2u);
    for (const auto& [client, stream] : pins)
        ASSERT_EQ(Run(*clients[client], stream), STATUS_SUCCESS);
    auto drained = [&] {
        size_t total = 0;
        for (const auto& t : told)
            total += t->Count(gateway::Push::StreamDrained);
        return total;
    };
    for (int ms = 0; ms < 3000 && drained() < pins.size(); ms += 10)
        plat::AdvanceTime(10 * plat::kTicksPerMs);
    for (size_t i = 0; i < kClients; ++i)
        EXPECT_TRUE(told[i]->WaitFor(gateway::Push::StreamDrained, streams)) << "client " << i;
    EXPECT_EQ(drained(), pins.size());
}

// The pump serves every source, however many: more than one wait can hold (the HID interface
// opened four times by each of seventeen clients, with the system's volume keys beside them),
// and each client is told every report of each of its handles.
TEST_F(GatewayServerTest, EverySourceIsServedMoreThanOneWaitCanHold) {
    constexpr size_t kClients = 17;
    const size_t handles = sim::GatewayServer::kMaxHidPerConnection;
    ASSERT_GT(kClients * handles, size_t(MAXIMUM_WAIT_OBJECTS));
    std::vector<std::unique_ptr<Told>> told;
    std::vector<std::unique_ptr<gateway::GatewayClient>> clients;
    gateway::Request list = Make(Op::ListInterfaces);
    list.guid = sim::kHidInterfaceClass;
    for (size_t i = 0; i < kClients; ++i) {
        told.push_back(std::make_unique<Told>());
        clients.push_back(Connect(told.back().get()));
        gateway::Request open = Make(Op::OpenHid);
        open.text = clients.back()->Call(list)->texts.at(0);
        for (size_t h = 0; h < handles; ++h)
            ASSERT_EQ(clients.back()->Call(open)->status, STATUS_SUCCESS) << i << " " << h;
    }
    EXPECT_GT(server_->Held().pumpSources, size_t(MAXIMUM_WAIT_OBJECTS));
    EXPECT_GE(server_->Held().pumpThreads, 2u);
    machine_->Bus().WithDevice([](plat::UsbDevice& d) {
        static_cast<sim::AudioDevice10&>(d).Hid()->Click(sim::HidFunction::Button::Surround);
    });
    plat::AdvanceTime(50 * plat::kTicksPerMs);
    // A press and a release for every handle of every client.
    for (size_t i = 0; i < kClients; ++i)
        EXPECT_TRUE(told[i]->WaitFor(gateway::Push::HidReport, 2 * handles)) << "client " << i;
}

}  // namespace

namespace {

// The machine's HID class behind the socket: the headset's HID interface is listed under the HID
// class with its ids, every client that opened it is pushed each input report, an output report
// reaches the headset, and handles that are not HID handles, or not the client's, are refused.
TEST_F(GatewayServerTest, TheHeadsetsHidInterfaceIsListedReadAndWritten) {
    Told first, second;
    auto a = Connect(&first);
    auto b = Connect(&second);
    gateway::Request list = Make(Op::ListInterfaces);
    list.guid = sim::kHidInterfaceClass;
    auto links = a->Call(list);
    ASSERT_TRUE(links.has_value());
    ASSERT_EQ(links->texts.size(), 1u);
    EXPECT_NE(links->texts[0].find(u"VID_3C77&PID_0240&MI_03"), std::u16string::npos);

    gateway::Request open = Make(Op::OpenHid);
    open.text = links->texts[0];
    auto openedA = a->Call(open);
    auto openedB = b->Call(open);
    ASSERT_TRUE(openedA && openedB);
    ASSERT_EQ(openedA->status, STATUS_SUCCESS);
    ASSERT_EQ(openedB->status, STATUS_SUCCESS);
    EXPECT_EQ(openedA->data, (std::vector<uint8_t>{0x77, 0x3C, 0x40, 0x02, 0x00, 0x01}));
    open.text = u"\\\\?\\HID#VID_3C77&PID_0240&MI_07#1&0&07#{x}";
    EXPECT_EQ(a->Call(open)->status, STATUS_OBJECT_NAME_NOT_FOUND);

    machine_->Bus().WithDevice([](plat::UsbDevice& d) {
        static_cast<sim::AudioDevice10&>(d).Hid()->Click(sim::HidFunction::Button::Surround);
    });
    plat::AdvanceTime(50 * plat::kTicksPerMs);
    ASSERT_TRUE(first.WaitFor(gateway::Push::HidReport, 2));
    ASSERT_TRUE(second.WaitFor(gateway::Push::HidReport, 2));
    std::vector<uint8_t> reports;
    for (const auto& n : first.Seen()) {
        EXPECT_EQ(n.handle, openedA->handle);
        reports.insert(reports.end(), n.data.begin(), n.data.end());
    }
    EXPECT_EQ(reports, (std::vector<uint8_t>{sim::hid::kSurroundButtonBit, 0x00}));

    gateway::Request write = Make(Op::WriteHid);
    write.handle = openedA->handle;
    write.data = {sim::hid::kNoiseCancelLedBit};
    EXPECT_EQ(a->Call(write)->status, STATUS_SUCCESS);
    uint8_t leds = 0;
    machine_->Bus().WithDevice(
        [&](plat::UsbDevice& d) { leds = static_cast<sim::AudioDevice10&>(d).Hid()->Leds(); });
    EXPECT_EQ(leds, sim::hid::kNoiseCancelLedBit);
    write.data.clear();
    EXPECT_EQ(a->Call(write)->status, STATUS_INVALID_PARAMETER);
    write.data.assign(65, 0);
    EXPECT_EQ(a->Call(write)->status, STATUS_INVALID_PARAMETER);

    // Another client's HID handle, and a driver file's, are not this client's HID handles.
    write.data = {0};
    EXPECT_EQ(b->Call(write)->status, STATUS_INVALID_HANDLE);
    write.handle = Open(*a, KSCATEGORY_TOPOLOGY);
    EXPECT_EQ(a->Call(write)->status, STATUS_INVALID_HANDLE);

    // Closed, the handle is gone; the other client still reads.
    gateway::Request close = Make(Op::Close);
    close.handle = openedA->handle;
    EXPECT_EQ(a->Call(close)->status, STATUS_SUCCESS);
    EXPECT_EQ(a->Call(close)->status, STATUS_INVALID_HANDLE);
    machine_->Bus().WithDevice([](plat::UsbDevice& d) {
        static_cast<sim::AudioDevice10&>(d).Hid()->Click(sim::HidFunction::Button::NoiseCancel);
    });
    plat::AdvanceTime(50 * plat::kTicksPerMs);
    ASSERT_TRUE(second.WaitFor(gateway::Push::HidReport, 4));
    EXPECT_EQ(first.Seen().size(), 2u);
}

}  // namespace

// Clients that watch the headset's controls while it is pulled out and plugged in again and
// again: six connections, each on a thread of its own, open the topology filter, enable the
// control-change event on its first sixteen nodes, disable most of them in a random order and
// close the filter or leave it open, over and over, while the headset comes and goes forty
// times. A removal waits for the requests already inside the driver, the ones that come after
// it are refused, and what each file enabled goes with the file: the machine lives, and once
// the clients are gone the pool holds what it held before.
TEST_F(GatewayServerTest, ClientsWatchingTheControlsSurviveTheHeadsetComingAndGoing) {
    constexpr int kClients = 6;
    constexpr int kCycles = 40;
    const sim::GatewayServer::Holdings before = server_->Held();
    // What the clients held is let go; the pump keeps the threads it started for them.
    auto letGo = [&] {
        const sim::GatewayServer::Holdings held = server_->Held();
        return held.connections == before.connections && held.pumpSources == before.pumpSources &&
               held.watchedClasses == before.watchedClasses;
    };
    auto enable = [](uint64_t filter, ULONG node) {
        gateway::Request r = Make(Op::EnableEvent);
        r.handle = filter;
        r.data = plat::KsEventRequest(KSEVENTSETID_AudioControlChange, KSEVENT_CONTROL_CHANGE,
                                      KSEVENT_TYPE_ENABLE, node);
        return r;
    };
    {
        // Every client's events at once first, so that the pump has the threads they need.
        std::vector<std::unique_ptr<gateway::GatewayClient>> warm;
        for (int i = 0; i < kClients; ++i) {
            warm.push_back(Connect());
            const uint64_t topology = Open(*warm.back(), KSCATEGORY_TOPOLOGY);
            for (ULONG node = 0; node < 16; ++node)
                ASSERT_TRUE(warm.back()->Call(enable(topology, node)).has_value());
        }
    }
    ASSERT_TRUE(Eventually(letGo));
    const size_t pumpThreads = server_->Held().pumpThreads;
    ASSERT_EQ(machine_->Unplug(), STATUS_SUCCESS);
    const plat::PoolSnapshot unplugged = plat::TakePoolSnapshot();
    ASSERT_EQ(machine_->PlugDefaultHeadset(), STATUS_SUCCESS);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> rounds{0};
    auto watch = [&](uint32_t seed) {
        std::mt19937 random(seed);
        auto client = Connect();
        std::vector<uint64_t> leftOpen;
        while (!stop) {
            gateway::Request list = Make(Op::ListInterfaces);
            list.guid = KSCATEGORY_TOPOLOGY;
            auto links = client->Call(list);
            ASSERT_TRUE(links.has_value());
            ++rounds;
            if (links->texts.empty())
                continue;
            gateway::Request open = Make(Op::Open);
            open.text = links->texts.front();
            auto opened = client->Call(open);
            ASSERT_TRUE(opened.has_value());
            if (opened->status != STATUS_SUCCESS)
                continue;
            std::vector<uint64_t> subscriptions;
            for (ULONG node = 0; node < 16; ++node) {
                auto answer = client->Call(enable(opened->handle, node));
                ASSERT_TRUE(answer.has_value());
                if (answer->status == STATUS_SUCCESS)
                    subscriptions.push_back(answer->handle);
            }
            std::shuffle(subscriptions.begin(), subscriptions.end(), random);
            for (size_t i = 0; i + 2 < subscriptions.size(); ++i) {
                gateway::Request disable = Make(Op::DisableEvent);
                disable.handle = subscriptions[i];
                ASSERT_TRUE(client->Call(disable).has_value());
            }
            if (random() % 3 == 0 && leftOpen.size() < 4) {
                leftOpen.push_back(opened->handle);
                continue;
            }
            gateway::Request close = Make(Op::Close);
            close.handle = opened->handle;
            ASSERT_TRUE(client->Call(close).has_value());
        }
        // What was left open goes with the connection.
    };
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i)
        clients.emplace_back(watch, uint32_t(1 + i));
    // Each pull and each plug comes while the clients are busy: a few rounds of theirs between.
    auto busy = [&] {
        const uint64_t from = rounds.load();
        return Eventually([&] { return rounds.load() >= from + 2 * kClients; });
    };
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        SCOPED_TRACE(cycle);
        ASSERT_TRUE(busy());
        ASSERT_EQ(machine_->Unplug(), STATUS_SUCCESS);
        server_->DevicesChanged();
        ASSERT_TRUE(busy());
        ASSERT_EQ(machine_->PlugDefaultHeadset(), STATUS_SUCCESS);
        server_->DevicesChanged();
    }
    ASSERT_TRUE(busy());
    stop = true;
    for (auto& client : clients)
        client.join();
    ASSERT_TRUE(Eventually(letGo));
    EXPECT_EQ(machine_->ClientGateway().OpenHandles(), 0u);
    // The headset still answers a newcomer, and one more removal leaves nothing of the clients'.
    auto newcomer = Connect();
    ASSERT_NE(Open(*newcomer, KSCATEGORY_TOPOLOGY), 0u);
    newcomer.reset();
    ASSERT_TRUE(Eventually(letGo));
    ASSERT_EQ(machine_->Unplug(), STATUS_SUCCESS);
    // A pump thread started for a moment's crowd of sources stays for good, its object with it.
    const size_t morePumpThreads = server_->Held().pumpThreads - pumpThreads;
    for (const plat::PoolLeak& leak : plat::PoolLeaksSince(unplugged)) {
        if (leak.tag == plat::PoolTag("Thre") && leak.blocks == morePumpThreads)
            continue;
        ADD_FAILURE() << "pool leak: tag '" << plat::PoolTagText(leak.tag) << "' " << leak.blocks
                      << " blocks";
    }
}
