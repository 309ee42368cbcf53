// The headset's volume knob on a served machine (kill -USR1 and -USR2 to tolvan-sim): the system
// moves the default playback endpoint's volume, so that until a program has chosen one (the
// panel does as it starts) nothing moves, and the server says so rather than that the knob moved
// the volume; once a program has chosen the headset's speaker, the knob is said to turn alone.
#include <gtest/gtest.h>
#include <signal.h>

#include <optional>
#include <string>
#include <vector>

#include "outside/gateway/gateway_client.h"
#include "platform/ks/ks.h"
#include "platform/testing/scratch_root.h"
#include "sim/testing/child_process.h"

namespace {

TEST(ServedVolumeKnob, ATurnThatMovesNothingIsSaidSo) {
    ptest::ScratchFolder root("volume-knob");
    stest::Child server;
    ASSERT_TRUE(stest::ServeMachine(server, TOLVAN_SIM, root.Path(), "default")) << server.Output();
    kill(server.pid, SIGUSR1);
    EXPECT_TRUE(server.WaitForOutput(
        "the headset's volume knob turned down one detent; no volume moved: no program has chosen "
        "a default playback endpoint for it to move (the panel does as it starts)\n"))
        << server.Output();

    gateway::GatewayClient client;
    std::string error;
    ASSERT_TRUE(client.Connect(root.Host("gateway.sock"), nullptr, &error)) << error;
    // The speaker's filter, under the audio class's link as the panel chooses it: the render
    // link with the audio class in place of the render class.
    auto links = [&](const GUID& interfaceClass) {
        gateway::Request list;
        list.op = gateway::Op::ListInterfaces;
        list.guid = interfaceClass;
        const std::optional<gateway::Response> answer = client.Call(list);
        return answer && answer->status == 0 ? answer->texts : std::vector<std::u16string>();
    };
    auto withoutClass = [](const std::u16string& link) {
        const size_t open = link.find(u"#{"), close = link.find(u'}', open);
        return open == std::u16string::npos ? link : link.substr(0, open) + link.substr(close + 1);
    };
    const std::vector<std::u16string> speakers = links(KSCATEGORY_RENDER);
    ASSERT_FALSE(speakers.empty());
    gateway::Request choose;
    choose.op = gateway::Op::SetDefault;
    choose.code = 0;
    for (const std::u16string& link : links(KSCATEGORY_AUDIO))
        if (withoutClass(link) == withoutClass(speakers.front()))
            choose.text = link;
    ASSERT_FALSE(choose.text.empty());
    const std::optional<gateway::Response> chosen = client.Call(choose);
    ASSERT_TRUE(chosen && chosen->status == 0);
    kill(server.pid, SIGUSR2);
    EXPECT_TRUE(server.WaitForOutput("the headset's volume knob turned up one detent\n"))
        << server.Output();
    client.Close();
    kill(server.pid, SIGTERM);
    EXPECT_EQ(server.Wait(), 0) << server.Output();
    unsetenv("TOLVAN_ROOT");
}

}  // namespace
