// The main dialog, where a token is computed from its fields, and the About box.
#pragma once

#include <miraveltoken/problem.h>

#include "resource.h"
#include "winfx.h"

class CAboutDlg : public winfx::CDialog {
  public:
    CAboutDlg() : CDialog(IDD_ABOUTBOX) {}
};

class CMiravelTokenDlg : public winfx::CDialog {
  public:
    explicit CMiravelTokenDlg(winfx::CWnd* pParent = nullptr);

  protected:
    BOOL OnInitDialog() override;
    void OnSysCommand(UINT nID, LPARAM lParam);
    void OnPaint();
    HCURSOR OnQueryDragIcon();
    void OnCompute();
    void OnAppTypeChanged();
    DECLARE_MESSAGE_MAP()

  private:
    void AddAboutEntry();
    // Shows why no token was made; the result box keeps the last good token.
    void Refuse(const miraveltoken::Problem& problem) const;

    HICON m_hIcon;
};
