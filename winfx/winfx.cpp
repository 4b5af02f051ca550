// The framework's classes: application start-up, modal dialogs and their dispatch, controls.
#include "winfx.h"

namespace winfx {
namespace {

// Wraps Win32 for a dialog program, converting texts between UTF-8 and UTF-16 at each call that
// carries one. Constructing a CWinApp records it in g_app, which AfxGetApp hands out until the
// destructor clears it. DoModal sends the dialog object along as the creation parameter, and
// DialogProc stores it in the window at WM_INITDIALOG. From then on messages go through Dispatch
// to the virtual OnWndMsg, whose outcome Dispatch turns into a dialog procedure's return value.
CWinApp* g_app = nullptr;

std::wstring ModuleName() {
    wchar_t path[MAX_PATH] = {};
    ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring name = path;
    // Without a separator find_last_of gives npos, and npos + 1 wraps to 0, so the whole name
    // stays. "C:\Tools\app.exe" becomes "app.exe" here and "app" below.
    name = name.substr(name.find_last_of(L"\\/") + 1);
    return name.substr(0, name.find_last_of(L'.'));
}

// The window a new modal window belongs to: the active one, as the framework's dialogs do.
HWND SafeOwner(CWnd* parent) {
    if (parent != nullptr) {
        return parent->m_hWnd;
    }
    return ::GetActiveWindow();
}

}  // namespace

std::wstring Widen(std::string_view utf8) {
    if (utf8.empty()) {
        return {};
    }
    const int size = static_cast<int>(utf8.size());
    // The first call only measures and the second fills. The explicit size means the view needs no
    // terminator and none is counted in the length.
    const int length = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, wide.data(), length);
    return wide;
}

std::string Narrow(std::wstring_view utf16) {
    if (utf16.empty()) {
        return {};
    }
    const int size = static_cast<int>(utf16.size());
    const int length =
        ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<std::size_t>(length), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, narrow.data(), length, nullptr, nullptr);
    return narrow;
}

CWinApp* AfxGetApp() {
    return g_app;
}

HINSTANCE AfxGetInstanceHandle() {
    return ::GetModuleHandleW(nullptr);
}

HINSTANCE AfxGetResourceHandle() {
    return AfxGetInstanceHandle();
}

std::string AfxLoadString(UINT id) {
    // With a zero buffer size LoadString hands out a pointer into the resource itself.
    const wchar_t* text = nullptr;
    // The length has to be kept, since strings in the resource are not null-terminated. Zero means
    // there is no text to read.
    const int length =
        ::LoadStringW(AfxGetResourceHandle(), id, reinterpret_cast<LPWSTR>(&text), 0);
    return length > 0 ? Narrow(std::wstring_view(text, static_cast<std::size_t>(length))) : "";
}

std::string AfxFormatString(UINT id, std::initializer_list<std::string> args) {
    const std::string format = AfxLoadString(id);
    std::string text;
    for (std::size_t i = 0; i < format.size(); ++i) {
        const char next = i + 1 < format.size() ? format[i + 1] : '\0';
        // "%1" gives index 0. A character below '1' wraps to a huge index, but the range test on
        // next rejects it first. With two arguments "%3" stays as written, and "%10" is argument
        // one followed by "0". Inserted text is not scanned again.
        const auto index = static_cast<std::size_t>(next - '1');
        if (format[i] == '%' && next >= '1' && next <= '9' && index < args.size()) {
            text += *(args.begin() + index);
            ++i;
        } else {
            text += format[i];
        }
    }
    return text;
}

int AfxMessageBox(const std::string& text, UINT type) {
    return ::MessageBoxW(SafeOwner(nullptr), Widen(text).c_str(), ModuleName().c_str(), type);
}

int AfxGetSystemMetrics(int index) {
    return ::GetSystemMetrics(index);
}

BOOL AfxInitCommonControls(DWORD classes) {
    INITCOMMONCONTROLSEX init{sizeof init, classes};
    return ::InitCommonControlsEx(&init);
}

BOOL CMenu::AppendMenu(UINT flags, UINT_PTR id, const std::string& text) {
    const std::wstring wide = Widen(text);
    return ::AppendMenuW(m_hMenu, flags, id, text.empty() ? nullptr : wide.c_str());
}

std::string CWnd::GetWindowText() const {
    // The extra character is room for the terminator, which GetWindowTextW counts in its buffer
    // size; the resize then cuts the string to the characters copied.
    std::wstring text(static_cast<std::size_t>(::GetWindowTextLengthW(m_hWnd)) + 1, L'\0');
    text.resize(static_cast<std::size_t>(
        ::GetWindowTextW(m_hWnd, text.data(), static_cast<int>(text.size()))));
    return Narrow(text);
}

void CWnd::SetWindowText(const std::string& text) {
    ::SetWindowTextW(m_hWnd, Widen(text).c_str());
}

int CComboBox::AddString(const std::string& text) {
    const std::wstring wide = Widen(text);
    return static_cast<int>(SendMessage(CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(wide.c_str())));
}

BOOL CDateTimeCtrl::GetTime(SYSTEMTIME& time) const {
    // GDT_VALID is zero, so the result is compared, not cast to BOOL.
    return SendMessage(DTM_GETSYSTEMTIME, 0, reinterpret_cast<LPARAM>(&time)) == GDT_VALID;
}

BOOL CDateTimeCtrl::SetTime(const SYSTEMTIME& time) {
    return static_cast<BOOL>(
        SendMessage(DTM_SETSYSTEMTIME, GDT_VALID, reinterpret_cast<LPARAM>(&time)));
}

BOOL CDateTimeCtrl::SetRange(const SYSTEMTIME& earliest, const SYSTEMTIME& latest) {
    // GDTR_MIN refers to element 0 and GDTR_MAX to element 1, so the order matters.
    SYSTEMTIME range[2] = {earliest, latest};
    return static_cast<BOOL>(
        SendMessage(DTM_SETRANGE, GDTR_MIN | GDTR_MAX, reinterpret_cast<LPARAM>(range)));
}

long LocalUtcOffsetAt(std::time_t instant) {
    // FILETIME counts 100 ns from 1601-01-01, 11644473600 s before the time value's epoch.
    constexpr ULONGLONG kTicksPerSecond = 10000000;
    ULARGE_INTEGER utc{};
    utc.QuadPart = (static_cast<ULONGLONG>(instant) + 11644473600ull) * kTicksPerSecond;
    const FILETIME utcFile{utc.LowPart, utc.HighPart};
    SYSTEMTIME utcTime{};
    SYSTEMTIME localTime{};
    FILETIME localFile{};
    if (!FileTimeToSystemTime(&utcFile, &utcTime) ||
        !SystemTimeToTzSpecificLocalTime(nullptr, &utcTime, &localTime) ||
        !SystemTimeToFileTime(&localTime, &localFile)) {
        return 0;
    }
    // The local clock reading was encoded as if it were UTC, so the difference is the offset. One
    // hour east is 36000000000 ticks, or 3600 seconds; the signed casts let zones to the west come
    // out negative.
    ULARGE_INTEGER local{};
    local.LowPart = localFile.dwLowDateTime;
    local.HighPart = localFile.dwHighDateTime;
    return static_cast<long>(
        (static_cast<LONGLONG>(local.QuadPart) - static_cast<LONGLONG>(utc.QuadPart)) /
        static_cast<LONGLONG>(kTicksPerSecond));
}

CPaintDC::CPaintDC(CWnd* wnd) : m_hWnd(wnd->m_hWnd), m_paint{} {
    ::BeginPaint(m_hWnd, &m_paint);
}

CPaintDC::~CPaintDC() {
    ::EndPaint(m_hWnd, &m_paint);
}

INT_PTR CDialog::DoModal() {
    // The call returns only once the dialog has ended, so this object outlives the window that
    // points to it.
    return ::DialogBoxParamW(AfxGetResourceHandle(), MAKEINTRESOURCEW(m_templateId),
                             SafeOwner(m_pParentWnd), DialogProc, reinterpret_cast<LPARAM>(this));
}

bool CDialog::OnWndMsg(UINT message, WPARAM wParam, LPARAM, LRESULT* result) {
    if (message == WM_INITDIALOG) {
        *result = OnInitDialog();
        return true;
    }
    // BN_CLICKED is zero, so the Enter and Esc keys, which arrive as IDOK and IDCANCEL with a zero
    // high word, take this path too.
    if (message == WM_COMMAND && HIWORD(wParam) == BN_CLICKED) {
        switch (LOWORD(wParam)) {
            case IDOK:
                OnOK();
                return true;
            case IDCANCEL:
                OnCancel();
                return true;
        }
    }
    return false;
}

INT_PTR CALLBACK CDialog::DialogProc(HWND wnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_INITDIALOG) {
        // The handle must be set before dispatching, because OnInitDialog already reaches its
        // controls through it.
        reinterpret_cast<CDialog*>(lParam)->m_hWnd = wnd;
        ::SetWindowLongPtrW(wnd, DWLP_USER, lParam);
    }
    // Messages that arrive before WM_INITDIALOG, such as WM_SETFONT, find no object yet and get
    // FALSE, the default processing.
    auto* dialog = reinterpret_cast<CDialog*>(::GetWindowLongPtrW(wnd, DWLP_USER));
    return dialog != nullptr ? dialog->Dispatch(message, wParam, lParam) : FALSE;
}

INT_PTR CDialog::Dispatch(UINT message, WPARAM wParam, LPARAM lParam) {
    // Handlers may send messages to their own window; each message keeps its own request.
    const bool outerDefaultRequested = m_defaultRequested;
    m_defaultRequested = false;
    LRESULT result = 0;
    bool handled = false;
    try {
        handled = OnWndMsg(message, wParam, lParam, &result);
    } catch (const std::exception& e) {
        // An error that escapes a handler ends it in the framework's error box.
        AfxMessageBox(e.what(), MB_OK | MB_ICONSTOP);
        // Counting the message as handled keeps default processing from following the error;
        // result is still 0 unless the handler had set it.
        handled = true;
    }
    // A handler that called Default() counts as not having handled the message, even though the
    // message map returned true for it.
    const bool useDefault = !handled || m_defaultRequested;
    m_defaultRequested = outerDefaultRequested;
    if (useDefault) {
        return FALSE;
    }
    // These messages return their value from the dialog procedure itself; the rest through
    // DWLP_MSGRESULT.
    if (message == WM_INITDIALOG || message == WM_QUERYDRAGICON) {
        return static_cast<INT_PTR>(result);
    }
    ::SetWindowLongPtrW(m_hWnd, DWLP_MSGRESULT, result);
    return TRUE;
}

CWinApp::CWinApp() {
    g_app = this;
}

CWinApp::~CWinApp() {
    g_app = nullptr;
}

BOOL CWinApp::InitInstance() {
    // The flags must be set before this runs, and an override has to call this version for them to
    // take effect.
    if (m_dwRestartManagerSupportFlags & AFX_RESTART_MANAGER_SUPPORT_RESTART) {
        ::RegisterApplicationRestart(nullptr, 0);
    }
    return TRUE;
}

HICON CWinApp::LoadIcon(UINT id) const {
    return ::LoadIconW(AfxGetResourceHandle(), MAKEINTRESOURCEW(id));
}

}  // namespace winfx
