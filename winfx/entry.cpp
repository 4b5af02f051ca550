// The entry point of a program built on this framework: its application object runs it.
#include "winfx.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    if (winfx::CWinApp* app = winfx::AfxGetApp()) {
        app->InitInstance();
    }
    return 0;
}
