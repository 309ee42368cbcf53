// MessageBoxW. Every box is recorded (the panel's plain boxes are its last-resort errors, so a
// test or a log can see them); on the headless back end the box answers at once with the
// configured result.
#include <cstdio>
#include <mutex>
#include <string>

#include "platform/common/utf.h"
#include "platform/win32/window_state.h"

namespace {

struct MessageBoxes {
    std::mutex mutex;
    int answer = IDOK;
    std::vector<plat::MessageBoxRecord> records;
};

MessageBoxes& Boxes() {
    static MessageBoxes* boxes = new MessageBoxes;
    return *boxes;
}

// The answer a box of this type gives when nobody clicks: its first button.
int FirstButton(UINT type) {
    switch (type & MB_TYPEMASK) {
        case MB_YESNO:
        case MB_YESNOCANCEL:
            return IDYES;
        default:
            return IDOK;
    }
}

}  // namespace

namespace plat {

void SetMessageBoxAnswer(int answer) {
    std::lock_guard<std::mutex> lock(Boxes().mutex);
    Boxes().answer = answer;
}

std::vector<MessageBoxRecord> TakeMessageBoxRecords() {
    std::lock_guard<std::mutex> lock(Boxes().mutex);
    std::vector<MessageBoxRecord> taken;
    taken.swap(Boxes().records);
    return taken;
}

}  // namespace plat

int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type) {
    plat::MessageBoxRecord record{owner, text ? text : u"", caption ? caption : u"Error", type};
    int answer;
    {
        std::lock_guard<std::mutex> lock(Boxes().mutex);
        Boxes().records.push_back(record);
        answer = Boxes().answer;
    }
    if (std::string(plat::WindowBackendName()) != "headless") {
        fprintf(stderr, "%s: %s\n", plat::Utf16ToUtf8(record.caption).c_str(),
                plat::Utf16ToUtf8(record.text).c_str());
        return FirstButton(type);
    }
    return answer;
}
