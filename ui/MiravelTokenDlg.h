// The main dialog, where a token is computed from its fields, and the About box.
#pragma once

#include "resource.h"
#include "token_params.h"
#include "winfx.h"

class CAboutDlg : public winfx::CDialogEx {
  public:
    CAboutDlg() : CDialogEx(IDD_ABOUTBOX) {}
};

class CMiravelTokenDlg : public winfx::CDialogEx {
  public:
    explicit CMiravelTokenDlg(winfx::CWnd* pParent = nullptr);

  protected:
    void DoDataExchange(winfx::CDataExchange* pDX) override;
    BOOL OnInitDialog() override;
    void OnSysCommand(UINT nID, LPARAM lParam);
    void OnPaint();
    HCURSOR OnQueryDragIcon();
    void OnCompute();
    void OnAppTypeChanged();
    DECLARE_MESSAGE_MAP()

  private:
    void AddAboutEntry();
    // The picked date as `et` text; throws when the date cannot be an expiry.
    std::string PickedExpiry() const;

    HICON m_hIcon;
    miravel::TokenParams m_params;
    winfx::CDateTimeCtrl m_expiryDate;
};
