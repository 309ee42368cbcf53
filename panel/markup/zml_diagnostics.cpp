/*
 * Formats problems and passes them to the current sink, a single pointer that nested scopes
 * replace and restore.
 */
#include "panel/markup/zml_diagnostics.h"

#include "platform/common/printf_engine.h"

namespace {

// The user-interface thread builds markup; nothing else does.
IZmlProblemSink* activeSink = nullptr;

}  // namespace

std::u16string ZmlDiagnostic::Text() const {
    std::u16string text = place.file;
    if (place.line != 0)
        text += plat::FormatWide(u"(%u)", place.line);
    if (!text.empty())
        text += u": ";
    if (!place.element.empty())
        text += place.element + u": ";
    return text + message;
}

void ReportZmlProblem(const std::u16string& message) {
    if (activeSink != nullptr)
        activeSink->ReportProblem(message);
}

CZmlProblemScope::CZmlProblemScope(IZmlProblemSink* sink) : previous(activeSink) {
    activeSink = sink;
}

// Scopes must end in the reverse order of their creation, or an outdated sink would be restored.
CZmlProblemScope::~CZmlProblemScope() {
    activeSink = previous;
}
