// A small MFC-shaped window framework over the Win32 API: just what the dialog program uses.
//
// Texts cross this layer as UTF-8 std::string and are converted to UTF-16 for the "W" functions,
// so a program's byte strings mean the same thing whatever the system's code page.
#pragma once

#ifndef UNICODE
#define UNICODE
#endif
#ifndef _UNICODE
#define _UNICODE
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// The common controls build on the types windows.h declares.
#include <commctrl.h>

#include <ctime>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

namespace winfx {

std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);

class CWinApp;
CWinApp* AfxGetApp();
HINSTANCE AfxGetInstanceHandle();
HINSTANCE AfxGetResourceHandle();
// A string-table entry as UTF-8; empty when there is none.
std::string AfxLoadString(UINT id);
// A string-table entry with "%1" to "%9" replaced by the arguments, in order.
std::string AfxFormatString(UINT id, std::initializer_list<std::string> args);
// A message box owned by the active window, captioned with the program's name.
int AfxMessageBox(const std::string& text, UINT type = MB_OK);
int AfxGetSystemMetrics(int index);
BOOL AfxInitCommonControls(DWORD classes);

class CMenu {
  public:
    explicit CMenu(HMENU menu) : m_hMenu(menu) {}
    BOOL AppendMenu(UINT flags, UINT_PTR id = 0, const std::string& text = {});

    HMENU m_hMenu;
};

class CWnd {
  public:
    CWnd() = default;
    explicit CWnd(HWND wnd) : m_hWnd(wnd) {}
    virtual ~CWnd() = default;

    CWnd GetDlgItem(int id) const { return CWnd(::GetDlgItem(m_hWnd, id)); }
    std::string GetWindowText() const;
    void SetWindowText(const std::string& text);
    std::string GetDlgItemText(int id) const { return GetDlgItem(id).GetWindowText(); }
    void SetDlgItemText(int id, const std::string& text) { GetDlgItem(id).SetWindowText(text); }
    BOOL EnableWindow(BOOL enable = TRUE) { return ::EnableWindow(m_hWnd, enable); }
    LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) const {
        return ::SendMessageW(m_hWnd, message, wParam, lParam);
    }
    BOOL IsIconic() const { return ::IsIconic(m_hWnd); }
    void GetClientRect(LPRECT rect) const { ::GetClientRect(m_hWnd, rect); }
    HICON SetIcon(HICON icon, BOOL bigIcon) {
        return reinterpret_cast<HICON>(SendMessage(WM_SETICON, bigIcon ? ICON_BIG : ICON_SMALL,
                                                   reinterpret_cast<LPARAM>(icon)));
    }
    // The window menu, or a CMenu holding no menu when the window has none.
    CMenu GetSystemMenu(BOOL revert) const { return CMenu(::GetSystemMenu(m_hWnd, revert)); }

    HWND m_hWnd = nullptr;
};

class CComboBox : public CWnd {
  public:
    explicit CComboBox(const CWnd& control) : CWnd(control.m_hWnd) {}
    int AddString(const std::string& text);
    int SetCurSel(int index) { return static_cast<int>(SendMessage(CB_SETCURSEL, index)); }
    int GetCurSel() const { return static_cast<int>(SendMessage(CB_GETCURSEL)); }
};

class CDateTimeCtrl : public CWnd {
  public:
    explicit CDateTimeCtrl(const CWnd& control) : CWnd(control.m_hWnd) {}
    // The picked local date and time of day.
    BOOL GetTime(SYSTEMTIME& time) const;
    // Shows a date and time of day as they are.
    BOOL SetTime(const SYSTEMTIME& time);
    BOOL SetRange(const SYSTEMTIME& earliest, const SYSTEMTIME& latest);
};

// The local time zone's offset from UTC, in seconds east, at an instant (seconds since
// 1970-01-01 00:00 UTC), by the system's rules for that instant.
long LocalUtcOffsetAt(std::time_t instant);

class CPaintDC {
  public:
    explicit CPaintDC(CWnd* wnd);
    ~CPaintDC();
    CPaintDC(const CPaintDC&) = delete;
    CPaintDC& operator=(const CPaintDC&) = delete;

    HDC GetSafeHdc() const { return m_paint.hdc; }
    BOOL DrawIcon(int x, int y, HICON icon) { return ::DrawIcon(m_paint.hdc, x, y, icon); }

  private:
    HWND m_hWnd;
    PAINTSTRUCT m_paint;
};

// One entry of a message map: a window message, or a command notification from a control.
template <class T>
struct MessageEntry {
    UINT message;
    UINT code;  // for WM_COMMAND: the notification code
    UINT id;    // for WM_COMMAND: the control id
    std::variant<void (T::*)(), void (T::*)(UINT, LPARAM), HCURSOR (T::*)()> handler;
};

// Calls the first entry that matches the message; false when none does.
template <class T, std::size_t N>
bool DispatchMessageMap(T* target, const MessageEntry<T> (&entries)[N], UINT message, WPARAM wParam,
                        LPARAM lParam, LRESULT* result) {
    for (const MessageEntry<T>& entry : entries) {
        if (entry.message != message || (message == WM_COMMAND && (entry.id != LOWORD(wParam) ||
                                                                   entry.code != HIWORD(wParam)))) {
            continue;
        }
        if (auto plain = std::get_if<void (T::*)()>(&entry.handler)) {
            (target->**plain)();
        } else if (auto withArgs = std::get_if<void (T::*)(UINT, LPARAM)>(&entry.handler)) {
            (target->**withArgs)(static_cast<UINT>(wParam), lParam);
        } else {
            *result =
                reinterpret_cast<LRESULT>((target->*std::get<HCURSOR (T::*)()>(entry.handler))());
        }
        return true;
    }
    return false;
}

class CDialog : public CWnd {
  public:
    explicit CDialog(UINT templateId, CWnd* parent = nullptr)
        : m_templateId(templateId), m_pParentWnd(parent) {}

    // Runs the dialog modally; returns how it ended (IDOK, IDCANCEL) or -1 if it could not start.
    INT_PTR DoModal();
    void EndDialog(int result) { ::EndDialog(m_hWnd, result); }

    virtual BOOL OnInitDialog() { return TRUE; }
    virtual void OnOK() { EndDialog(IDOK); }
    virtual void OnCancel() { EndDialog(IDCANCEL); }

  protected:
    // The message map's entry point: true when the message was handled, with its result.
    virtual bool OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result);
    // Leaves the message being handled to the system's default dialog processing.
    void Default() { m_defaultRequested = true; }
    void OnSysCommand(UINT, LPARAM) { Default(); }
    void OnPaint() { Default(); }

  private:
    static INT_PTR CALLBACK DialogProc(HWND wnd, UINT message, WPARAM wParam, LPARAM lParam);
    INT_PTR Dispatch(UINT message, WPARAM wParam, LPARAM lParam);

    UINT m_templateId;
    CWnd* m_pParentWnd;
    bool m_defaultRequested = false;
};

inline constexpr DWORD AFX_RESTART_MANAGER_SUPPORT_RESTART = 0x01;

class CWinApp {
  public:
    CWinApp();
    virtual ~CWinApp();
    CWinApp(const CWinApp&) = delete;
    CWinApp& operator=(const CWinApp&) = delete;

    // Registers with the restart manager when m_dwRestartManagerSupportFlags asks for it.
    virtual BOOL InitInstance();
    HICON LoadIcon(UINT id) const;

    DWORD m_dwRestartManagerSupportFlags = 0;
};

}  // namespace winfx

// Message maps, shaped as the framework writes them.
#define DECLARE_MESSAGE_MAP() \
  protected:                  \
    bool OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) override;

#define BEGIN_MESSAGE_MAP(theClass, baseClass)                                             \
    bool theClass::OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) { \
        using ThisClass = theClass;                                                        \
        using TheBaseClass = baseClass;                                                    \
        static const ::winfx::MessageEntry<ThisClass> entries[] = {
#define END_MESSAGE_MAP()                                                                 \
    }                                                                                     \
    ;                                                                                     \
    return ::winfx::DispatchMessageMap(this, entries, message, wParam, lParam, result) || \
           TheBaseClass::OnWndMsg(message, wParam, lParam, result);                       \
    }

#define ON_WM_SYSCOMMAND() {WM_SYSCOMMAND, 0, 0, &ThisClass::OnSysCommand},
#define ON_WM_PAINT() {WM_PAINT, 0, 0, &ThisClass::OnPaint},
#define ON_WM_QUERYDRAGICON() {WM_QUERYDRAGICON, 0, 0, &ThisClass::OnQueryDragIcon},
#define ON_BN_CLICKED(id, handler) {WM_COMMAND, BN_CLICKED, id, handler},
#define ON_CBN_SELCHANGE(id, handler) {WM_COMMAND, CBN_SELCHANGE, id, handler},
