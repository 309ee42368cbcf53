/*
 * Keeps a pointer to the application object, which registers itself on construction, and drives it
 * from initialisation through the message loop to its exit code.
 */
#include "platform/mfc/win_app.h"

namespace {
CWinApp* g_app = nullptr;
}

CWinApp::CWinApp() {
    g_app = this;
}

CWinApp::~CWinApp() {
    // A later application object may have taken the place; its registration must survive this
    // one's destruction.
    if (g_app == this)
        g_app = nullptr;
}

BOOL CWinApp::InitInstance() {
    return TRUE;
}

int CWinApp::ExitInstance() {
    return m_exitCode;
}

BOOL CWinApp::PreTranslateMessage(MSG*) {
    return FALSE;
}

int CWinApp::Run() {
    MSG msg;
    for (;;) {
        BOOL got = GetMessageW(&msg, nullptr, 0, 0);
        // GetMessageW returns 0 for WM_QUIT and -1 on an error, so testing for zero alone would
        // loop on a failure.
        if (got <= 0) {
            m_exitCode = got == 0 ? int(msg.wParam) : -1;
            break;
        }
        if (AfxPreTranslateMessage(&msg))
            continue;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return ExitInstance();
}

CWinApp* AfxGetApp() {
    return g_app;
}

CWnd* AfxGetMainWnd() {
    return g_app ? g_app->m_pMainWnd : nullptr;
}

int AfxWinMain() {
    CWinApp* app = AfxGetApp();
    if (!app)
        return -1;
    if (!app->InitInstance())
        return app->ExitInstance();
    return app->Run();
}
