// The main dialog: opening state, application-type switching, Compute, window menu and icon.
#include "MiravelTokenDlg.h"

#include <cstdlib>
#include <ctime>
#include <iterator>

#include <miraveltoken/expiry.h>
#include <miraveltoken/problem.h>

using namespace winfx;
namespace mt = miraveltoken;

namespace {

// What each application type shows, in the engine's type order.
struct AppTypeRow {
    // String resource ids, not texts: the list entry of the type and the label its key box gets.
    UINT listText;
    UINT keyLabel;
};
constexpr AppTypeRow kAppTypeRows[] = {
    {IDS_APP_TYPE_MQTT, IDS_KEY_LABEL_DEVICE},
    {IDS_APP_TYPE_USER, IDS_KEY_LABEL_USER},
    {IDS_APP_TYPE_GROUP, IDS_KEY_LABEL_GROUP},
};
// Compares the lengths only. The order has to be kept by hand, because a list position indexes
// both this table and the engine's.
static_assert(std::size(kAppTypeRows) == std::size(mt::kAppTypes));

// The input controls of the request's fields, and the labels that name them in messages.
struct FieldControls {
    mt::Field field;
    // The control that takes the input, which for the type and the method is a combo box.
    int edit;
    int label;
};
constexpr FieldControls kFieldControls[] = {
    {mt::Field::Type, IDC_APP_TYPE, IDC_APP_TYPE_LABEL},
    {mt::Field::Method, IDC_METHOD, IDC_METHOD_LABEL},
    {mt::Field::Key, IDC_KEY, IDC_KEY_LABEL},
    {mt::Field::ProductId, IDC_PRODUCT_ID, IDC_PRODUCT_ID_LABEL},
    {mt::Field::DeviceName, IDC_DEVICE_NAME, IDC_DEVICE_NAME_LABEL},
    {mt::Field::UserId, IDC_USER_ID, IDC_USER_ID_LABEL},
    {mt::Field::ProjectId, IDC_PROJECT_ID, IDC_PROJECT_ID_LABEL},
    {mt::Field::GroupId, IDC_GROUP_ID, IDC_GROUP_ID_LABEL},
};

// The controls of a field; nothing for the expiry date, whose label is no control of its own.
const FieldControls* ControlsOf(mt::Field field) {
    // A linear search by field, so the order of the rows is free.
    for (const FieldControls& controls : kFieldControls) {
        if (controls.field == field) {
            return &controls;
        }
    }
    return nullptr;
}

// A problem's text in the language of the resources in force: their translation of the engine's
// table when they have one, else the engine's English.
std::string ProblemTemplate(mt::ProblemCode code) {
    // IDS_PROBLEMS_TRANSLATED acts as a switch: an empty string there means the resources hold no
    // translated problems.
    if (AfxLoadString(IDS_PROBLEMS_TRANSLATED).empty()) {
        return std::string(mt::InfoOf(code).text);
    }
    // The ids follow the numeric value of the code, so code 3 is read from string 2003.
    return AfxLoadString(IDS_PROBLEM_FIRST + static_cast<UINT>(code));
}

// The key the box opens with. A variable that is unset and one that is set but empty both give the
// placeholder.
std::string DefaultKeyText() {
    const char* configured = std::getenv(mt::kKeyEnvironmentVariable);
    return configured != nullptr && *configured != '\0' ? configured
                                                        : std::string(mt::kPlaceholderKey);
}

// The time of day stays at midnight from the zero initialisation; OnInitDialog raises it for the
// end of the picker's range.
SYSTEMTIME AsSystemTime(const mt::CalendarDate& date) {
    SYSTEMTIME time{};
    time.wYear = static_cast<WORD>(date.year);
    time.wMonth = static_cast<WORD>(date.month);
    time.wDay = static_cast<WORD>(date.day);
    return time;
}

}  // namespace

CMiravelTokenDlg::CMiravelTokenDlg(CWnd* pParent)
    : CDialog(IDD_MAIN, pParent), m_hIcon(AfxGetApp()->LoadIcon(IDR_MAINFRAME)) {}

// IDOK goes to OnCompute, which never ends the dialog, so the button computes and leaves the
// window open for another token.
BEGIN_MESSAGE_MAP(CMiravelTokenDlg, CDialog)
ON_WM_SYSCOMMAND()
ON_WM_PAINT()
ON_WM_QUERYDRAGICON()
ON_BN_CLICKED(IDOK, &CMiravelTokenDlg::OnCompute)
ON_CBN_SELCHANGE(IDC_APP_TYPE, &CMiravelTokenDlg::OnAppTypeChanged)
END_MESSAGE_MAP()

BOOL CMiravelTokenDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    AddAboutEntry();
    SetIcon(m_hIcon, TRUE);
    SetIcon(m_hIcon, FALSE);

    SetDlgItemText(IDC_PRODUCT_ID, std::string(mt::kSampleProductId));
    SetDlgItemText(IDC_DEVICE_NAME, std::string(mt::kSampleDeviceName));
    SetDlgItemText(IDC_KEY, DefaultKeyText());

    CComboBox methods(GetDlgItem(IDC_METHOD));
    for (const mt::MethodInfo& method : mt::kMethods) {
        methods.AddString(std::string(method.name));
    }
    // The default's enum value serves as a list position, which holds only while the entries stand
    // in enum order.
    methods.SetCurSel(static_cast<int>(mt::kDefaultMethod));
    CComboBox appTypes(GetDlgItem(IDC_APP_TYPE));
    for (const AppTypeRow& row : kAppTypeRows) {
        appTypes.AddString(AfxLoadString(row.listText));
    }
    appTypes.SetCurSel(static_cast<int>(mt::kDefaultAppType));
    // Selecting an entry from code sends no CBN_SELCHANGE, so the handler is called here;
    // otherwise the fields and labels would not match the default type at opening.
    OnAppTypeChanged();

    // Only dates whose expiry fits the token's 32 bits can be picked.
    SYSTEMTIME latest = AsSystemTime(mt::kLastExpiryDate);
    latest.wHour = 23;  // the picker compares times of day too: the whole last day is allowed
    latest.wMinute = 59;
    latest.wSecond = 59;
    CDateTimeCtrl expiryDate(GetDlgItem(IDC_EXPIRY_DATE));
    expiryDate.SetRange(AsSystemTime(mt::kFirstExpiryDate), latest);
    const std::time_t now = std::time(nullptr);
    // The offset is taken at the moment the default lifetime ends, not now, since daylight saving
    // may make the two differ.
    const long offset = LocalUtcOffsetAt(now + mt::kDefaultLifetimeSeconds);
    expiryDate.SetTime(AsSystemTime(mt::DefaultExpiryDate(now, static_cast<std::int32_t>(offset))));
    return TRUE;
}

// Puts the separator and About entry in the window menu. Without a menu or a text for the entry,
// neither is added.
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
    // Windows uses the low four bits of a system command internally, so they are masked off:
    // 0x0013 still matches IDM_ABOUTBOX, 0x0010.
    if ((nID & 0xFFF0) == IDM_ABOUTBOX) {
        CAboutDlg dlgAbout;
        dlgAbout.DoModal();
    } else {
        CDialog::OnSysCommand(nID, lParam);
    }
}

void CMiravelTokenDlg::OnPaint() {
    // The base class paints the open dialog. This test comes before CPaintDC is made, because one
    // WM_PAINT should begin painting only once.
    if (!IsIconic()) {
        CDialog::OnPaint();
        return;
    }
    CPaintDC dc(this);
    SendMessage(WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc.GetSafeHdc()), 0);
    const int cxIcon = AfxGetSystemMetrics(SM_CXICON);
    const int cyIcon = AfxGetSystemMetrics(SM_CYICON);
    RECT rect;
    GetClientRect(&rect);
    // Centres the icon, the added 1 rounding an odd gap up: a width of 37 with a 32-pixel icon
    // gives (37 - 32 + 1) / 2 = 3.
    const int x = (rect.right - rect.left - cxIcon + 1) / 2;
    const int y = (rect.bottom - rect.top - cyIcon + 1) / 2;
    dc.DrawIcon(x, y, m_hIcon);
}

HCURSOR CMiravelTokenDlg::OnQueryDragIcon() {
    // Win32 lets an icon handle serve as a cursor handle.
    return static_cast<HCURSOR>(m_hIcon);
}

// Fits the dialog to the selected type. Fields the type doesn't use are disabled but keep their
// text, so switching back restores them.
void CMiravelTokenDlg::OnAppTypeChanged() {
    const int selection = CComboBox(GetDlgItem(IDC_APP_TYPE)).GetCurSel();
    // GetCurSel gives -1 when nothing is selected, which must not index the tables.
    if (selection < 0 || selection >= static_cast<int>(std::size(kAppTypeRows))) {
        return;
    }
    const mt::AppTypeInfo& type = mt::kAppTypes[selection];
    for (const mt::Field field : {mt::Field::ProductId, mt::Field::DeviceName, mt::Field::UserId,
                                  mt::Field::ProjectId, mt::Field::GroupId}) {
        // The pointer is used unchecked, so each field in this list needs a row in kFieldControls.
        GetDlgItem(ControlsOf(field)->edit)
            .EnableWindow(field == type.first || field == type.second);
    }
    SetDlgItemText(IDC_VERSION_LABEL, AfxLoadString(IDS_VERSION_LABEL) + std::string(type.version));
    SetDlgItemText(IDC_KEY_LABEL, AfxLoadString(kAppTypeRows[selection].keyLabel));
}

// Checks the type, method and date in that order, then leaves the rest to MakeToken. The first
// failure is shown and ends the attempt, so one click gives at most one message.
void CMiravelTokenDlg::OnCompute() {
    // Every field is read, whether the application type uses it or not; the engine trims them.
    const std::string productId = GetDlgItemText(IDC_PRODUCT_ID);
    const std::string userId = GetDlgItemText(IDC_USER_ID);
    const std::string projectId = GetDlgItemText(IDC_PROJECT_ID);
    const std::string groupId = GetDlgItemText(IDC_GROUP_ID);
    const std::string deviceName = GetDlgItemText(IDC_DEVICE_NAME);
    const std::string key = GetDlgItemText(IDC_KEY);
    const int typeIndex = CComboBox(GetDlgItem(IDC_APP_TYPE)).GetCurSel();
    // The method is looked up by its displayed name, unlike the type, which goes by position.
    const std::optional<mt::Method> method =
        mt::MethodFromName(mt::TrimText(GetDlgItemText(IDC_METHOD)));
    if (typeIndex < 0 || typeIndex >= static_cast<int>(std::size(mt::kAppTypes))) {
        Refuse({mt::ProblemCode::EmptyIdentifier, mt::Field::Type});
        return;
    }
    if (!method) {
        Refuse({mt::ProblemCode::EmptyIdentifier, mt::Field::Method});
        return;
    }

    SYSTEMTIME picked{};
    CDateTimeCtrl(GetDlgItem(IDC_EXPIRY_DATE)).GetTime(picked);
    mt::Request request;
    // On success this also stores the expiry in request.et.
    if (mt::ExpiryFromDate({picked.wYear, picked.wMonth, picked.wDay}, request.et) !=
        mt::DateCheck::Ok) {
        Refuse({mt::ProblemCode::DateOutOfRange, mt::Field::Expiry});
        return;
    }
    request.type = mt::kAppTypes[typeIndex].type;
    request.method = *method;
    request.productId = productId;
    request.deviceName = deviceName;
    request.userId = userId;
    request.projectId = projectId;
    request.groupId = groupId;
    request.key = key;
    const mt::TokenResult result = mt::MakeToken(request);
    if (!result.ok()) {
        Refuse(mt::ProblemOf(result.refusal));
        return;
    }
    SetDlgItemText(IDC_RESULT, result.token.text);
}

void CMiravelTokenDlg::Refuse(const mt::Problem& problem) const {
    mt::ProblemArguments arguments = mt::ArgumentsOf(problem, {});
    // The field as the dialog labels it, not by the name the engine gives it.
    const FieldControls* controls = ControlsOf(problem.field);
    // Bound by reference, so the subject is replaced inside arguments before the template is
    // filled. A date problem has no row in kFieldControls, and its subject becomes empty.
    for (auto& [name, value] : arguments) {
        if (name == "subject") {
            value = controls == nullptr
                        ? std::string()
                        : AfxFormatString(IDS_PROBLEM_SUBJECT, {GetDlgItemText(controls->label)});
        }
    }
    AfxMessageBox(mt::FillTemplate(ProblemTemplate(problem.code), arguments),
                  MB_OK | MB_ICONWARNING);
}
