// The dialog run inside the test process, for what wine does not show another process: the
// window menu, the icon handles, and a date the picker was made to pass beyond its range.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "MiravelTokenDlg.h"
#include "dialog_session.h"
#include "expected_texts.h"
#include "resource.h"

namespace miraveltoken::test {
namespace {

HWND WaitForOwnWindow(const std::wstring& caption) {
    for (int i = 0; i < 600; ++i) {
        HWND found = nullptr;
        auto match = [&](HWND wnd) {
            DWORD owner = 0;
            ::GetWindowThreadProcessId(wnd, &owner);
            if (owner == ::GetCurrentProcessId() && ::IsWindowVisible(wnd) &&
                DialogSession::WindowText(wnd) == caption) {
                found = wnd;
            }
        };
        ::EnumWindows(
            [](HWND wnd, LPARAM lParam) -> BOOL {
                (*reinterpret_cast<decltype(match)*>(lParam))(wnd);
                return TRUE;
            },
            reinterpret_cast<LPARAM>(&match));
        if (found != nullptr) {
            return found;
        }
        ::Sleep(50);
    }
    return nullptr;
}

// Runs the main dialog modally on this thread while `drive` works it from another, then closes it.
void RunDialog(const std::function<void(HWND)>& drive) {
    CMiravelTokenDlg dlg;
    std::thread driver([&drive] {
        const HWND dialog = WaitForOwnWindow(ExpectedTexts().caption);
        if (dialog == nullptr) {
            ADD_FAILURE() << "the dialog did not appear";
            return;
        }
        drive(dialog);
        ::PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
    });
    EXPECT_EQ(dlg.DoModal(), IDCANCEL);
    driver.join();
}

TEST(InProcess, WindowMenuEndsWithTheAboutEntryAndTheIconIsSetAndDragged) {
    RunDialog([](HWND dialog) {
        HMENU menu = ::GetSystemMenu(dialog, FALSE);
        ASSERT_NE(menu, nullptr);
        const int count = ::GetMenuItemCount(menu);
        wchar_t text[64] = {};
        ::GetMenuStringW(menu, count - 1, text, 64, MF_BYPOSITION);
        EXPECT_EQ(std::wstring(text), ExpectedTexts().aboutMenuEntry);
        EXPECT_EQ(::GetMenuItemID(menu, count - 1), static_cast<UINT>(IDM_ABOUTBOX));
        EXPECT_EQ(::GetMenuState(menu, count - 2, MF_BYPOSITION) & MF_SEPARATOR,
                  static_cast<UINT>(MF_SEPARATOR));

        const LRESULT big = ::SendMessageW(dialog, WM_GETICON, ICON_BIG, 0);
        EXPECT_NE(big, 0);
        EXPECT_EQ(::SendMessageW(dialog, WM_GETICON, ICON_SMALL, 0), big);
        EXPECT_EQ(::SendMessageW(dialog, WM_QUERYDRAGICON, 0, 0), big);
    });
}

// The picker keeps to the dates a token can hold; should a date outside them reach Compute
// anyway, it is refused like any other field, and the previous token stays.
TEST(InProcess, ADateOutsideTheRangeIsRefusedAndThePreviousTokenStays) {
    RunDialog([](HWND dialog) {
        const HWND picker = ::GetDlgItem(dialog, IDC_EXPIRY_DATE);
        SYSTEMTIME range[2] = {};
        range[0].wYear = 1900;
        range[0].wMonth = range[0].wDay = 1;
        range[1].wYear = 2999;
        range[1].wMonth = range[1].wDay = 1;
        ::SendMessageW(picker, DTM_SETRANGE, GDTR_MIN | GDTR_MAX, reinterpret_cast<LPARAM>(range));
        SYSTEMTIME date = {};
        date.wYear = 2023;
        date.wMonth = 10;
        date.wDay = 23;
        ::SendMessageW(picker, DTM_SETSYSTEMTIME, GDT_VALID, reinterpret_cast<LPARAM>(&date));
        ::SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
        const std::wstring previous = DialogSession::WindowText(::GetDlgItem(dialog, IDC_RESULT));
        ASSERT_NE(previous.find(L"&et=1697990400&"), std::wstring::npos);

        date.wYear = 1950;
        ASSERT_NE(
            ::SendMessageW(picker, DTM_SETSYSTEMTIME, GDT_VALID, reinterpret_cast<LPARAM>(&date)),
            0);
        ::PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
        wchar_t module[MAX_PATH] = {};
        ::GetModuleFileNameW(nullptr, module, MAX_PATH);
        std::wstring caption = module;
        caption = caption.substr(caption.find_last_of(L"\\/") + 1);
        caption = caption.substr(0, caption.find_last_of(L'.'));
        const HWND box = WaitForOwnWindow(caption);
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(DialogSession::WindowText(::GetDlgItem(box, 0xFFFF)),
                  ExpectedTexts().dateOutOfRange);
        ::SendMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
        EXPECT_EQ(DialogSession::WindowText(::GetDlgItem(dialog, IDC_RESULT)), previous);
    });
}

}  // namespace
}  // namespace miraveltoken::test
