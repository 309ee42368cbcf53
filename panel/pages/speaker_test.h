// The speaker test: the test sound of one speaker, or of every speaker of the layout in turn,
// played through the device binding. The main handler holds the one test of the panel, so that a
// tone started on the speaker setting page can be ended from anywhere; the test reports the start
// and the end of each tone to the page that registered as its listener. The end of a tone comes
// from the configuration library as the main dialog's message, which runs OnPlayFinished.
//
// Everything runs on the user-interface thread. A tone that is stopped before another starts
// leaves the device a short pause (kSwitchPauseMs) to let it go.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "panel/skin/event_listener_interfaces.h"
#include "platform/win32/windef.h"

// One speaker of the test: the panel's channel number (shared by the images, the sound files and
// the device's speaker masks), its image on the speaker setting page and its sound file in the
// program's "sound" folder.
struct SpeakerChannel {
    int channel;
    const char16_t* image;
    const char16_t* file;
};
inline constexpr SpeakerChannel kSpeakerChannels[] = {
    {0, u"ImgLF", u"L-Front.wav"},        {1, u"ImgRF", u"R-Front.wav"},
    {2, u"ImgLB", u"L-BackSurround.wav"}, {3, u"ImgRB", u"R-BackSurround.wav"},
    {4, u"ImgCenter", u"Center.wav"},     {5, u"ImgWoofer", u"Subwoofer.wav"},
    {6, u"ImgLS", u"L-Surround.wav"},     {7, u"ImgRS", u"R-Surround.wav"},
};

class CSpeakerTest {
public:
    static constexpr DWORD kSwitchPauseMs = 200;

    CSpeakerTest();
    ~CSpeakerTest();
    CSpeakerTest(const CSpeakerTest&) = delete;
    CSpeakerTest& operator=(const CSpeakerTest&) = delete;

    // The sound file of a channel: the program folder's "sound\" and the table's file; empty for
    // another channel or when the file is not there.
    static std::u16string GetTestToneFile(int channel);
    // A page that goes away stops being the listener of every test.
    static void ForgetListener(ISoundPlayListener* page);

    // Plays toneChannel's file; false when there is none or the device refused it.
    bool StartTone();
    // One speaker's tone, ending the one that plays; 0 when the channel already plays or its
    // tone cannot play.
    int PlayChannel(int channel);
    // Every channel of the list in turn, passing over those whose tone cannot play; false while
    // such a test runs, for an empty list or when none of the list can play.
    bool PlayAll(const std::vector<int>& list);
    // Ends the tone that plays, with the pause after it when asked.
    void StopTone(bool pause);
    // The device finished the tone: the next of a test of all speakers starts.
    void OnPlayFinished();
    // Ends a tone that plays and closes the device's test sound (the main handler's end).
    void Shutdown();
    // Idle: playing = 0, playAll = 0, current = -1, position = 0.
    void Reset();

    ISoundPlayListener* listener = nullptr;
    int playing = 0;
    int playAll = 0;
    std::vector<int> channels;
    int position = 0;
    int current = -1;
    int toneChannel = 0;
    int previous = -1;
    // The pause between a stopped tone and the next (a sleep; tests pass one of virtual time).
    std::function<void(DWORD)> pause;

private:
    // Stops the device's tone and tells the listener that the channel that played stopped.
    void EndPlaying(bool pauseAfter);
    // Plays the list from position on, to the first tone that starts; false when none does.
    bool StartFromPosition();
    // Nothing more plays: the test is idle and the listener hears that the channel stopped.
    void GiveUp(int channel);
};
