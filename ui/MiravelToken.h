// The application object: start-up runs the main dialog modally, then the program ends.
#pragma once

#include "winfx.h"

class CMiravelTokenApp : public winfx::CWinApp {
  public:
    CMiravelTokenApp();
    BOOL InitInstance() override;
};

extern CMiravelTokenApp theApp;
