#include "panel/pages/speaker_test.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "panel/shell/driver_instance.h"
#include "panel/shell/lumivet_app.h"
#include "platform/win32/file_api.h"
#include "platform/win32/user_clock.h"

namespace {

// The tests that exist, so that a page that goes away can be taken off them.
std::mutex g_testsLock;
std::set<CSpeakerTest*>& Tests() {
    static std::set<CSpeakerTest*> tests;
    return tests;
}

}  // namespace

CSpeakerTest::CSpeakerTest() : pause([](DWORD ms) { Sleep(ms); }) {
    std::lock_guard<std::mutex> hold(g_testsLock);
    Tests().insert(this);
}

CSpeakerTest::~CSpeakerTest() {
    std::lock_guard<std::mutex> hold(g_testsLock);
    Tests().erase(this);
}

void CSpeakerTest::ForgetListener(ISoundPlayListener* page) {
    std::lock_guard<std::mutex> hold(g_testsLock);
    for (CSpeakerTest* test : Tests())
        if (test->listener == page)
            test->listener = nullptr;
}

std::u16string CSpeakerTest::GetTestToneFile(int channel) {
    CLumivetApp* app = GetLumivetApp();
    if (app == nullptr)
        return {};
    for (const SpeakerChannel& speaker : kSpeakerChannels) {
        if (speaker.channel != channel)
            continue;
        const std::u16string path = app->appFolder + u"sound\\" + speaker.file;
        return PathFileExistsW(path.c_str()) ? path : std::u16string();
    }
    return {};
}

void CSpeakerTest::Reset() {
    playing = 0;
    playAll = 0;
    current = -1;
    position = 0;
}

bool CSpeakerTest::StartTone() {
    const std::u16string file = GetTestToneFile(toneChannel);
    IDriverInstance* driver = GetDriverInstance();
    if (file.empty() || driver == nullptr)
        return false;
    driver->CloseTestSound();
    playing = 1;
    if (driver->PlayTestSound(file, toneChannel)) {
        if (listener != nullptr)
            listener->OnPlayStarted(toneChannel);
        return true;
    }
    // A tone the device refused never ends by itself.
    playing = 0;
    return false;
}

void CSpeakerTest::GiveUp(int channel) {
    Reset();
    if (listener != nullptr)
        listener->OnPlayStopped(channel);
}

bool CSpeakerTest::StartFromPosition() {
    for (; position < int(channels.size()); ++position) {
        current = toneChannel = channels[size_t(position)];
        if (StartTone())
            return true;
    }
    return false;
}

void CSpeakerTest::EndPlaying(bool pauseAfter) {
    const int stopped = current;
    Reset();
    if (IDriverInstance* driver = GetDriverInstance())
        driver->StopTestSound();
    if (listener != nullptr)
        listener->OnPlayStopped(stopped);
    if (pauseAfter && pause)
        pause(kSwitchPauseMs);
}

int CSpeakerTest::PlayChannel(int channel) {
    if (channel == current)
        return 0;
    if (playing) {
        previous = current;
        EndPlaying(true);
    } else {
        previous = channel;
    }
    current = toneChannel = channel;
    if (!StartTone()) {
        // Nothing plays (no file, or the device refused it): the page shows the test idle again
        // and the channel can be tried once more.
        GiveUp(channel);
        return 0;
    }
    return 1;
}

bool CSpeakerTest::PlayAll(const std::vector<int>& list) {
    if (playAll)
        return false;
    if (playing)
        EndPlaying(true);
    if (list.empty())
        return false;
    channels = list;
    position = 0;
    // A speaker whose tone cannot play is passed over.
    if (!StartFromPosition()) {
        GiveUp(channels.back());
        return false;
    }
    playAll = 1;
    return true;
}

void CSpeakerTest::StopTone(bool pauseAfter) {
    if (!playing)
        return;
    EndPlaying(pauseAfter);
}

void CSpeakerTest::OnPlayFinished() {
    if (!playing)
        return;
    if (!playAll) {
        if (previous == current) {
            playing = 0;
            if (listener != nullptr)
                listener->OnPlayStopped(current);
        } else {
            // The end of a tone that PlayChannel replaced; the one playing now goes on.
            if (listener != nullptr)
                listener->OnPlayStopped(current);
            previous = current;
        }
    } else {
        if (position >= int(channels.size()) - 1) {
            playing = 0;
            playAll = 0;
        }
        const int ended = current;
        if (listener != nullptr)
            listener->OnPlayStopped(ended);
        if (playing) {
            ++position;
            // The rest of the list cannot play: the test ends as after its last tone.
            if (!StartFromPosition()) {
                GiveUp(ended);
                return;
            }
        }
    }
    if (!playing)
        Reset();
}

void CSpeakerTest::Shutdown() {
    if (playing)
        EndPlaying(false);
    if (IDriverInstance* driver = GetDriverInstance())
        driver->CloseTestSound();
    channels.clear();
    channels.shrink_to_fit();
}
