// vornaLib's start against a gateway that has no place for it: the start waits for a place
// without holding the library, so that the caller's other calls are answered meanwhile, and the
// library's end stops the wait.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "contract/device_interface_classes.h"
#include "outside/gateway/gateway_wire.h"
#include "outside/vornalib/vorna_lib.h"
#include "platform/testing/scratch_root.h"

namespace {

// A gateway whose every place is taken: each connection is refused in words, and counted.
class RefusingServer {
public:
    explicit RefusingServer(const std::string& path) {
        sockaddr_un address{};
        std::string error;
        EXPECT_TRUE(gateway::SocketAddress(path, &address, &error)) << error;
        listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
        EXPECT_EQ(listen(listener_, 8), 0);
        serving_ = std::thread([this] { Serve(); });
    }
    ~RefusingServer() {
        shutdown(listener_, SHUT_RDWR);  // ends the accept
        serving_.join();
        close(listener_);
    }
    int Refusals() const { return refusals_.load(); }

private:
    void Serve() {
        for (;;) {
            const int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0)
                return;
            gateway::Notification n;
            n.kind = gateway::Push::Refused;
            n.cookie = 0xC000009A;
            n.text = u"every place is taken";
            const std::vector<uint8_t> frame = gateway::EncodeNotification(n);
            gateway::SendAll(connection, frame.data(), frame.size());
            close(connection);
            refusals_++;
        }
    }

    int listener_ = -1;
    std::atomic<int> refusals_{0};
    std::thread serving_;
};

class VornaLibStartTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TOLVAN_ROOT", root_.Path().c_str(), 1);
        module_ = dlopen(VORNA_LIB_MODULE, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(module_, nullptr) << dlerror();
        init_ = reinterpret_cast<PFN_VornaLibInitWithGUID>(dlsym(module_, "VornaLibInitWithGUID"));
        uninit_ = reinterpret_cast<PFN_VornaLibUnInit>(dlsym(module_, "VornaLibUnInit"));
        createDeviceList_ =
            reinterpret_cast<PFN_CreateDeviceList>(dlsym(module_, "CreateDeviceList"));
        ASSERT_TRUE(init_ && uninit_ && createDeviceList_);
    }
    void TearDown() override {
        if (module_)
            dlclose(module_);
        unsetenv("TOLVAN_ROOT");
    }

    ptest::ScratchFolder root_{"vorna-start"};
    void* module_ = nullptr;
    PFN_VornaLibInitWithGUID init_ = nullptr;
    PFN_VornaLibUnInit uninit_ = nullptr;
    PFN_CreateDeviceList createDeviceList_ = nullptr;
};

TEST_F(VornaLibStartTest, AStartWaitingForAPlaceHoldsNothingAndEndsWithTheLibrary) {
    RefusingServer server(root_.Host(gateway::kSocketName));
    std::atomic<bool> started{false};
    std::future<int> init = std::async(std::launch::async, [&] {
        const int result = init_(&GUID_EnumPrivateInterface);
        started = true;
        return result;
    });
    // Bounded only so that a start that never asks fails instead of hanging.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (server.Refusals() == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
    ASSERT_GT(server.Refusals(), 0);
    // The start is waiting for a place (for up to its patience, seconds, asking again and
    // again): another call is answered now, that there is no connection yet, not after the
    // whole wait. (It may meet a try under way, or two on a busy machine.)
    const int refusedWhenAsked = server.Refusals();
    EXPECT_EQ(createDeviceList_(), kVornaNoConnection);
    EXPECT_LE(server.Refusals(), refusedWhenAsked + 2)
        << "the call was answered only once the start had given up";
    EXPECT_FALSE(started.load());
    // The library's end stops the wait: the start asks no more and says there is no driver.
    const int refusedBeforeTheEnd = server.Refusals();
    EXPECT_EQ(uninit_(), kVornaOk);
    EXPECT_EQ(init.get(), kVornaNoConnection);
    EXPECT_LE(server.Refusals(), refusedBeforeTheEnd + 1)
        << "the start went on asking after the library's end";
}

}  // namespace
