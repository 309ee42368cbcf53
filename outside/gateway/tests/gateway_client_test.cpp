// The gateway's client against a server of the test's own making, one frame at a time: a server
// that closes its end is no longer taken for connected, even while the client's reader is still
// at work on a notification it sent before it went; a patient client asks a refusing server again,
// a little later each time, and says each time why it is still without.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "outside/gateway/gateway_client.h"
#include "outside/gateway/gateway_wire.h"
#include "platform/testing/scratch_root.h"

namespace {

// A listening socket in a scratch folder that serves one connection by hand.
class HandServer {
public:
    HandServer() {
        std::string error;
        EXPECT_TRUE(gateway::SocketAddress(path_, &address_, &error)) << error;
        listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(bind(listener_, reinterpret_cast<const sockaddr*>(&address_), sizeof(address_)),
                  0);
        EXPECT_EQ(listen(listener_, 1), 0);
    }
    ~HandServer() {
        CloseConnection();
        close(listener_);
    }
    const std::string& Path() const { return path_; }
    // Takes the client's connection (already queued by its connect) and says it is served.
    void Accept() {
        connection_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(connection_, 0);
        Push(gateway::Push::Accepted, 0);
    }
    // Takes the next connection and refuses it in words, as a server whose places are taken does.
    void Refuse() {
        connection_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(connection_, 0);
        Push(gateway::Push::Refused, 0xC000009A, u"every place is taken");
        CloseConnection();
    }
    void Push(gateway::Push kind, uint32_t cookie, std::u16string text = {}) {
        gateway::Notification n;
        n.kind = kind;
        n.cookie = cookie;
        n.text = std::move(text);
        const std::vector<uint8_t> frame = gateway::EncodeNotification(n);
        ASSERT_TRUE(gateway::SendAll(connection_, frame.data(), frame.size()));
    }
    void CloseConnection() {
        if (connection_ >= 0)
            close(connection_);
        connection_ = -1;
    }

private:
    ptest::ScratchFolder folder_{"gateway-client"};
    std::string path_ = folder_.Host("gateway.sock");
    sockaddr_un address_{};
    int listener_ = -1;
    int connection_ = -1;
};

TEST(GatewayClient, AServerThatClosedItsEndIsNotConnectedBeforeTheReaderHearsOfIt) {
    HandServer server;
    std::promise<void> firstHeard, release, lost;
    std::shared_future<void> released = release.get_future().share();
    int heard = 0;
    gateway::GatewayClient client;
    std::string error;
    // The server's first word is read by Connect, so the server accepts on a thread of its own.
    std::future<void> accepting = std::async(std::launch::async, [&] { server.Accept(); });
    ASSERT_TRUE(client.Connect(
        server.Path(),
        [&](const gateway::Notification&) {
            if (++heard == 1) {
                firstHeard.set_value();
                released.wait();  // the reader stays here until the test has looked
            }
        },
        &error, [&] { lost.set_value(); }))
        << error;
    accepting.get();

    // The reader holds the first event; a second waits unread: the server is there.
    server.Push(gateway::Push::Event, 1);
    firstHeard.get_future().wait();
    server.Push(gateway::Push::Event, 2);
    EXPECT_TRUE(client.Connected());

    // The server closes its end while the reader is still busy: the client knows at once.
    server.CloseConnection();
    EXPECT_FALSE(client.Connected());
    EXPECT_FALSE(client.Call(gateway::Request{}).has_value());

    // The reader, let go, still hands on what came before the end, and then tells the loss.
    release.set_value();
    lost.get_future().wait();
    EXPECT_EQ(heard, 2);
}

TEST(GatewayClient, APatientClientAsksARefusingServerAgainWithAGrowingPause) {
    using std::chrono::milliseconds;
    HandServer server;
    gateway::GatewayClient client;
    std::string error;
    // Without patience the first refusal ends the call, and says it was one.
    std::future<void> refusing = std::async(std::launch::async, [&] { server.Refuse(); });
    EXPECT_FALSE(client.Connect(server.Path(), nullptr, &error));
    refusing.get();
    EXPECT_TRUE(client.Refused());
    EXPECT_NE(error.find("refused the connection: every place is taken"), std::string::npos)
        << error;

    // With it, three refusals are waited out and the fourth try is served.
    std::vector<std::string> told;
    std::vector<milliseconds> pauses;
    client.SetPatience(std::chrono::minutes(5), [&](const std::string& why, milliseconds pause) {
        told.push_back(why);
        pauses.push_back(pause);
    });
    std::future<void> serving = std::async(std::launch::async, [&] {
        for (int i = 0; i < 3; ++i)
            server.Refuse();
        server.Accept();
    });
    EXPECT_TRUE(client.Connect(server.Path(), nullptr, &error)) << error;
    serving.get();
    EXPECT_FALSE(client.Refused());
    EXPECT_TRUE(client.Connected());
    ASSERT_EQ(told.size(), 3u);
    EXPECT_NE(told[0].find("every place is taken"), std::string::npos) << told[0];
    EXPECT_EQ(pauses,
              (std::vector<milliseconds>{milliseconds(50), milliseconds(100), milliseconds(200)}));
    client.Close();

    // A server that is not there is not waited for, patient or not.
    ptest::ScratchFolder empty{"gateway-client-none"};
    told.clear();
    EXPECT_FALSE(client.Connect(empty.Host("gateway.sock"), nullptr, &error));
    EXPECT_FALSE(client.Refused());
    EXPECT_TRUE(told.empty());
}

}  // namespace
