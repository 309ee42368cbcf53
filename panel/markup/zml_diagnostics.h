// Problems found while markup is built. Skins are user-editable files, so a bad attribute value,
// a missing image, an unknown tag or a page that includes itself must never stop the rest of the
// page from loading; each is reported with the file, the line and the element where it was
// found, and the build goes on.
#pragma once

#include <cstdint>
#include <string>

// Where the build is: the file, the line of the element's start tag and the element (its tag,
// and its Name when it has one). fromStyle is set while a style's setters are handed over.
struct ZmlPlace {
    std::u16string file;
    uint32_t line = 0;
    std::u16string element;
    bool fromStyle = false;
};

struct ZmlDiagnostic {
    ZmlPlace place;
    std::u16string message;
    // "file(line): element: message", the parts that are known.
    std::u16string Text() const;
};

// Receives the problems of the build that runs; the markup controller is one.
struct IZmlProblemSink {
    virtual void ReportProblem(const std::u16string& message) = 0;

protected:
    ~IZmlProblemSink() = default;
};

// Reports a problem of the element being built to the sink of the build that runs; nothing
// when no build runs.
void ReportZmlProblem(const std::u16string& message);

// While it lives, problems go to the sink; builds nest (a page can embed another).
class CZmlProblemScope {
public:
    explicit CZmlProblemScope(IZmlProblemSink* sink);
    ~CZmlProblemScope();
    CZmlProblemScope(const CZmlProblemScope&) = delete;
    CZmlProblemScope& operator=(const CZmlProblemScope&) = delete;

private:
    IZmlProblemSink* previous;
};
