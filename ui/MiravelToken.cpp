// Application start-up: common controls, framework set-up and the modal main dialog.
#include "MiravelToken.h"

#include "MiravelTokenDlg.h"

using namespace winfx;

CMiravelTokenApp theApp;

CMiravelTokenApp::CMiravelTokenApp() {
    m_dwRestartManagerSupportFlags = AFX_RESTART_MANAGER_SUPPORT_RESTART;
}

BOOL CMiravelTokenApp::InitInstance() {
    // The date picker is a common control: its window class must exist before the dialog does.
    AfxInitCommonControls(ICC_WIN95_CLASSES);
    CWinApp::InitInstance();

    CMiravelTokenDlg dlg;
    dlg.DoModal();

    // The dialog was the whole program: end the process instead of entering a message loop.
    return FALSE;
}
