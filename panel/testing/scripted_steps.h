// Steps of a test that go on while a modal loop of the panel runs (a dialog opened by a click
// holds the thread in its own loop until it ends): a hidden window whose timer asks the first
// waiting step in whatever loop is running. A step answers true when it is done (the next one is
// asked at the next tick) and false to be asked again. The steps never run inside one another.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <utility>

#include "platform/mfc/wnd.h"

namespace panel_test {

class CScriptedSteps : public CWnd {
public:
    static constexpr UINT_PTR kTimer = 4501;
    static constexpr UINT kTickMs = 20;

    CScriptedSteps() {
        CreateEx(0, nullptr, u"steps", WS_POPUP, 0, 0, 1, 1, nullptr);
        SetTimer(kTimer, kTickMs);
    }
    ~CScriptedSteps() override {
        if (m_hWnd != nullptr) {
            KillTimer(kTimer);
            DestroyWindow();
        }
    }
    // A step that is asked until it answers true; the name says what it waits for.
    void Until(std::string name, std::function<bool()> step) {
        steps.push_back({std::move(name), std::move(step)});
    }
    // A step done at once.
    void Then(std::string name, std::function<void()> action) {
        steps.push_back({std::move(name), [action = std::move(action)] {
                             action();
                             return true;
                         }});
    }
    bool Done() const { return steps.empty(); }
    // The name of the step the script waits at; empty when it is done.
    std::string Waiting() const { return steps.empty() ? std::string() : steps.front().name; }

    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override {
        if (message == WM_TIMER && wParam == kTimer) {
            if (!running && !steps.empty()) {
                running = true;
                // Taken out while it runs: a step may add steps of its own.
                Step step = std::move(steps.front());
                steps.pop_front();
                if (!step.run())
                    steps.push_front(std::move(step));
                running = false;
            }
            return 0;
        }
        return CWnd::WindowProc(message, wParam, lParam);
    }

private:
    struct Step {
        std::string name;
        std::function<bool()> run;
    };
    std::deque<Step> steps;
    bool running = false;
};

}  // namespace panel_test
