// The main dialog: opening state, application-type switching, Compute, window menu and icon.
#include "MiravelTokenDlg.h"

#include <cstdlib>
#include <ctime>
#include <string>

#include "expiry.h"

using namespace winfx;

namespace {

// What the key field shows when MIRAVELTOKEN_KEY is not set: base64 of
// "placeholder-key-not-a-real-key!!", a 32-byte key that is plainly no one's secret.
constexpr const char* kPlaceholderKey = "cGxhY2Vob2xkZXIta2V5LW5vdC1hLXJlYWwta2V5ISE=";
constexpr const char* kKeyEnvironmentVariable = "MIRAVELTOKEN_KEY";

constexpr std::time_t kOneYearSeconds = 31536000;

// The identifier edits, and which of them each application type uses, in AppType order.
constexpr int kIdentifierEdits[] = {IDC_PRODUCT_ID, IDC_DEVICE_NAME, IDC_USER_ID, IDC_PROJECT_ID,
                                    IDC_GROUP_ID};
struct AppTypeRow {
    UINT listText;
    UINT keyLabel;
    bool enabled[std::size(kIdentifierEdits)];
};
constexpr AppTypeRow kAppTypeRows[] = {
    {IDS_APP_TYPE_MQTT, IDS_KEY_LABEL_DEVICE, {true, true, false, false, false}},
    {IDS_APP_TYPE_USER, IDS_KEY_LABEL_USER, {false, false, true, false, false}},
    {IDS_APP_TYPE_GROUP, IDS_KEY_LABEL_GROUP, {false, false, false, true, true}},
};

std::string DefaultKeyText() {
    const char* configured = std::getenv(kKeyEnvironmentVariable);
    return configured != nullptr && *configured != '\0' ? configured : kPlaceholderKey;
}

SYSTEMTIME AsSystemTime(const miravel::CalendarDate& date) {
    SYSTEMTIME time{};
    time.wYear = static_cast<WORD>(date.year);
    time.wMonth = static_cast<WORD>(date.month);
    time.wDay = static_cast<WORD>(date.day);
    return time;
}

UINT MessageFor(miravel::TokenStatus status) {
    switch (status) {
        case miravel::TokenStatus::KeyEmpty:
            return IDS_KEY_EMPTY;
        case miravel::TokenStatus::KeyTooLong:
            return IDS_KEY_TOO_LONG;
        case miravel::TokenStatus::KeyNotBase64:
            return IDS_KEY_NOT_BASE64;
        case miravel::TokenStatus::StringToSignTooLong:
        case miravel::TokenStatus::Ok:
            break;
    }
    return IDS_STRING_TO_SIGN_TOO_LONG;
}

}  // namespace

CMiravelTokenDlg::CMiravelTokenDlg(CWnd* pParent)
    : CDialogEx(IDD_MAIN, pParent), m_hIcon(AfxGetApp()->LoadIcon(IDR_MAINFRAME)) {}

void CMiravelTokenDlg::DoDataExchange(CDataExchange* pDX) {
    CDialogEx::DoDataExchange(pDX);
    DDX_Control(pDX, IDC_EXPIRY_DATE, m_expiryDate);
}

BEGIN_MESSAGE_MAP(CMiravelTokenDlg, CDialogEx)
ON_WM_SYSCOMMAND()
ON_WM_PAINT()
ON_WM_QUERYDRAGICON()
ON_BN_CLICKED(IDOK, &CMiravelTokenDlg::OnCompute)
ON_CBN_SELCHANGE(IDC_APP_TYPE, &CMiravelTokenDlg::OnAppTypeChanged)
END_MESSAGE_MAP()

BOOL CMiravelTokenDlg::OnInitDialog() {
    CDialogEx::OnInitDialog();
    AddAboutEntry();
    SetIcon(m_hIcon, TRUE);
    SetIcon(m_hIcon, FALSE);

    SetDlgItemText(IDC_PRODUCT_ID, miravel::kSampleProductId);
    SetDlgItemText(IDC_DEVICE_NAME, miravel::kSampleDeviceName);
    SetDlgItemText(IDC_KEY, DefaultKeyText());

    CComboBox methods(GetDlgItem(IDC_METHOD));
    for (const char* method : miravel::kMethodNames) {
        methods.AddString(method);
    }
    methods.SetCurSel(0);
    CComboBox appTypes(GetDlgItem(IDC_APP_TYPE));
    for (const AppTypeRow& row : kAppTypeRows) {
        appTypes.AddString(AfxLoadString(row.listText));
    }
    appTypes.SetCurSel(0);
    OnAppTypeChanged();

    // Only dates whose expiry fits the token's 32 bits can be picked.
    SYSTEMTIME latest = AsSystemTime(miravel::kLastExpiryDate);
    latest.wHour = 23;  // the picker compares times of day too: the whole last day is allowed
    latest.wMinute = 59;
    latest.wSecond = 59;
    m_expiryDate.SetRange(AsSystemTime(miravel::kFirstExpiryDate), latest);
    m_expiryDate.SetTime(std::time(nullptr) + kOneYearSeconds);
    return TRUE;
}

void CMiravelTokenDlg::AddAboutEntry() {
    CMenu sysMenu = GetSystemMenu(FALSE);
    if (sysMenu.m_hMenu == nullptr) {
        return;
    }
    const std::string aboutText = AfxLoadString(IDS_ABOUTBOX);
    if (!aboutText.empty()) {
        sysMenu.AppendMenu(MF_SEPARATOR);
        sysMenu.AppendMenu(MF_STRING, IDM_ABOUTBOX, aboutText);
    }
}

void CMiravelTokenDlg::OnSysCommand(UINT nID, LPARAM lParam) {
    if ((nID & 0xFFF0) == IDM_ABOUTBOX) {
        CAboutDlg dlgAbout;
        dlgAbout.DoModal();
    } else {
        CDialogEx::OnSysCommand(nID, lParam);
    }
}

void CMiravelTokenDlg::OnPaint() {
    if (!IsIconic()) {
        CDialogEx::OnPaint();
        return;
    }
    CPaintDC dc(this);
    SendMessage(WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc.GetSafeHdc()), 0);
    const int cxIcon = AfxGetSystemMetrics(SM_CXICON);
    const int cyIcon = AfxGetSystemMetrics(SM_CYICON);
    RECT rect;
    GetClientRect(&rect);
    const int x = (rect.right - rect.left - cxIcon + 1) / 2;
    const int y = (rect.bottom - rect.top - cyIcon + 1) / 2;
    dc.DrawIcon(x, y, m_hIcon);
}

HCURSOR CMiravelTokenDlg::OnQueryDragIcon() {
    return static_cast<HCURSOR>(m_hIcon);
}

void CMiravelTokenDlg::OnAppTypeChanged() {
    const int selection = CComboBox(GetDlgItem(IDC_APP_TYPE)).GetCurSel();
    if (selection < 0 || selection >= static_cast<int>(std::size(kAppTypeRows))) {
        return;
    }
    const AppTypeRow& row = kAppTypeRows[selection];
    for (std::size_t i = 0; i < std::size(kIdentifierEdits); ++i) {
        GetDlgItem(kIdentifierEdits[i]).EnableWindow(row.enabled[i]);
    }
    SetDlgItemText(IDC_VERSION_LABEL,
                   AfxLoadString(IDS_VERSION_LABEL) + miravel::VersionForAppType(selection));
    SetDlgItemText(IDC_KEY_LABEL, AfxLoadString(row.keyLabel));
}

void CMiravelTokenDlg::OnCompute() {
    // Every field is read, whether the application type uses it or not.
    m_params.productId = miravel::TrimText(GetDlgItemText(IDC_PRODUCT_ID));
    m_params.userId = miravel::TrimText(GetDlgItemText(IDC_USER_ID));
    m_params.projectId = miravel::TrimText(GetDlgItemText(IDC_PROJECT_ID));
    m_params.groupId = miravel::TrimText(GetDlgItemText(IDC_GROUP_ID));
    m_params.deviceName = miravel::TrimText(GetDlgItemText(IDC_DEVICE_NAME));
    m_params.key = miravel::TrimText(GetDlgItemText(IDC_KEY));
    m_params.method = miravel::TrimText(GetDlgItemText(IDC_METHOD));
    m_params.appType = CComboBox(GetDlgItem(IDC_APP_TYPE)).GetCurSel();
    m_params.version = miravel::VersionForAppType(m_params.appType);
    m_params.et = PickedExpiry();

    const miravel::TokenStatus status = miravel::BuildToken(m_params);
    if (status != miravel::TokenStatus::Ok) {
        // The result box keeps the last good token; no token is shown for an unusable key.
        AfxMessageBox(AfxLoadString(MessageFor(status)), MB_OK | MB_ICONWARNING);
        return;
    }
    SetDlgItemText(IDC_RESULT, m_params.token);
}

std::string CMiravelTokenDlg::PickedExpiry() const {
    SYSTEMTIME picked{};
    m_expiryDate.GetTime(picked);
    if (miravel::CheckExpiryDate(picked.wYear, picked.wMonth, picked.wDay) !=
        miravel::ExpiryDateCheck::Ok) {
        throw CInvalidArgException(AfxLoadString(IDS_DATE_OUT_OF_RANGE));
    }
    return std::to_string(miravel::ExpiryFromDate(picked.wYear, picked.wMonth, picked.wDay));
}
