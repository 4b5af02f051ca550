// Starts MiravelToken.exe and drives its main dialog from outside, as a user's input would.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <map>
#include <string>

namespace miraveltoken::test {

using Environment = std::map<std::wstring, std::wstring>;

class DialogSession {
  public:
    // Starts the program beside this test with the environment changes given (an empty value
    // removes a variable; MIRAVELTOKEN_KEY is always removed unless given) and waits for its
    // main dialog.
    explicit DialogSession(const Environment& environment = {});
    ~DialogSession();
    DialogSession(const DialogSession&) = delete;
    DialogSession& operator=(const DialogSession&) = delete;

    HWND dialog() const { return dialog_; }
    HWND item(int id) const { return ::GetDlgItem(dialog_, id); }
    std::wstring text(int id) const { return WindowText(item(id)); }
    bool enabled(int id) const { return ::IsWindowEnabled(item(id)) != FALSE; }

    void setText(int id, const std::wstring& text);
    // Picks a list entry the way a click does: selection, then the change notification.
    void selectEntry(int listId, int index);
    // Presses Compute and returns once the handler has run; for handlers that show no box.
    void compute();
    // Presses Compute without waiting, for a handler that opens a message box.
    void computeAsync();
    // Asks the date picker to show a date; false when the picker refuses it.
    bool pickDate(WORD year, WORD month, WORD day);
    SYSTEMTIME pickedDate() const;

    // A top-level window of the program with this caption, waiting up to a few seconds.
    HWND waitForWindow(const std::wstring& caption) const;
    // The text of the message box captioned "MiravelToken", closed after reading.
    std::wstring takeMessageBox() const;

    // Ends the program with the dialog's Close button and returns its exit code.
    DWORD close();
    // Waits for the program to end and returns its exit code (STILL_ACTIVE if it does not).
    DWORD waitForExit();

    static std::wstring WindowText(HWND wnd);
    // MiravelToken.exe, which the build puts beside the tests.
    static std::wstring ProgramPath();

  private:
    PROCESS_INFORMATION process_{};
    HWND dialog_ = nullptr;
    bool closed_ = false;
};

}  // namespace miraveltoken::test
