// The framework's application object: one per program, built before the program starts;
// AfxWinMain runs its InitInstance, then its message loop until WM_QUIT, then ExitInstance.
#pragma once

#include "platform/mfc/wnd.h"

class CWinApp {
public:
    CWinApp();
    virtual ~CWinApp();
    CWinApp(const CWinApp&) = delete;
    CWinApp& operator=(const CWinApp&) = delete;

    // FALSE ends the program at once (ExitInstance still runs).
    virtual BOOL InitInstance();
    // The program's exit code.
    virtual int ExitInstance();
    // The main message loop; returns ExitInstance's result.
    virtual int Run();
    // Offered every message after the windows it is for have declined it.
    virtual BOOL PreTranslateMessage(MSG* msg);

    CWnd* m_pMainWnd = nullptr;
    // The code WM_QUIT carried.
    int m_exitCode = 0;
};

CWinApp* AfxGetApp();
CWnd* AfxGetMainWnd();
// Runs the application object: InitInstance, and when it succeeds Run, else ExitInstance.
int AfxWinMain();
