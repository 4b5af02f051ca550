// Launching the dialog program and reaching into its controls with window messages.
#include "dialog_session.h"

#include "expected_texts.h"

#include <commctrl.h>

#include <stdexcept>
#include <vector>

namespace miraveltoken::test {
namespace {

// The longest any one wait lasts; with a poll every 50 ms, a search for a window makes at most 600
// tries.
constexpr DWORD kPatienceMs = 30000;
constexpr DWORD kPollMs = 50;

// Our environment with the changes applied, as a block for CreateProcessW.
std::vector<wchar_t> EnvironmentBlock(Environment changes) {
    // emplace leaves an entry the caller passed as it is, so the program starts without this
    // variable unless the test sets it.
    changes.emplace(L"MIRAVELTOKEN_KEY", L"");
    std::map<std::wstring, std::wstring> variables;
    wchar_t* strings = ::GetEnvironmentStringsW();
    for (const wchar_t* entry = strings; *entry != L'\0'; entry += wcslen(entry) + 1) {
        const std::wstring text = entry;
        // The search starts at 1 because Windows keeps entries whose names begin with "=":
        // "=C:=C:\work" splits into "=C:" and "C:\work", not into an empty name.
        const std::size_t equals = text.find(L'=', 1);
        if (equals != std::wstring::npos) {
            variables[text.substr(0, equals)] = text.substr(equals + 1);
        }
    }
    ::FreeEnvironmentStringsW(strings);
    for (const auto& [name, value] : changes) {
        // An empty value removes the variable, so a test cannot set one to an empty text.
        if (value.empty()) {
            variables.erase(name);
        } else {
            variables[name] = value;
        }
    }
    std::vector<wchar_t> block;
    for (const auto& [name, value] : variables) {
        const std::wstring entry = name + L"=" + value;
        block.insert(block.end(), entry.begin(), entry.end());
        block.push_back(L'\0');
    }
    // Each entry ends with its own null; this second one in a row marks the end of the block.
    block.push_back(L'\0');
    return block;
}

struct WindowQuery {
    DWORD processId;
    std::wstring caption;
    HWND found;
};

BOOL CALLBACK MatchWindow(HWND wnd, LPARAM lParam) {
    auto* query = reinterpret_cast<WindowQuery*>(lParam);
    DWORD owner = 0;
    ::GetWindowThreadProcessId(wnd, &owner);
    // The owner is checked first, so that WM_GETTEXT is sent only to the program's own windows:
    // another process that does not answer messages would hold up the test. Returning FALSE ends
    // the enumeration at the first match.
    if (owner == query->processId && ::IsWindowVisible(wnd) &&
        DialogSession::WindowText(wnd) == query->caption) {
        query->found = wnd;
        return FALSE;
    }
    return TRUE;
}

// Memory in the program's address space, for the picker messages that carry a pointer.
class RemoteSystemTime {
  public:
    // The process handle is borrowed, not closed here, and must stay open until the destructor has
    // freed the memory through it.
    explicit RemoteSystemTime(HANDLE process) : process_(process) {
        address_ = ::VirtualAllocEx(process, nullptr, sizeof(SYSTEMTIME), MEM_COMMIT | MEM_RESERVE,
                                    PAGE_READWRITE);
        if (address_ == nullptr) {
            throw std::runtime_error("VirtualAllocEx failed");
        }
    }
    ~RemoteSystemTime() { ::VirtualFreeEx(process_, address_, 0, MEM_RELEASE); }
    // A copy would free the same address a second time.
    RemoteSystemTime(const RemoteSystemTime&) = delete;
    RemoteSystemTime& operator=(const RemoteSystemTime&) = delete;

    LPARAM address() const { return reinterpret_cast<LPARAM>(address_); }
    void write(const SYSTEMTIME& time) {
        ::WriteProcessMemory(process_, address_, &time, sizeof time, nullptr);
    }
    SYSTEMTIME read() const {
        SYSTEMTIME time{};
        ::ReadProcessMemory(process_, address_, &time, sizeof time, nullptr);
        return time;
    }

  private:
    HANDLE process_;
    void* address_;
};

}  // namespace

std::wstring DialogSession::ProgramPath() {
    // With a null module this is the path of the running test, so the program must lie beside it:
    // "C:\out\tests.exe" gives "C:\out\MiravelToken.exe".
    wchar_t path[MAX_PATH] = {};
    ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring dir = path;
    return dir.substr(0, dir.find_last_of(L"\\/") + 1) + L"MiravelToken.exe";
}

DialogSession::DialogSession(const Environment& environment) {
    // Quoted so that a directory with spaces stays one argument, and held in a string of its own
    // because CreateProcessW may write to the command line.
    std::wstring commandLine = L"\"" + ProgramPath() + L"\"";
    std::vector<wchar_t> block = EnvironmentBlock(environment);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    if (!::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE,
                          CREATE_UNICODE_ENVIRONMENT, block.data(), nullptr, &startup, &process_)) {
        throw std::runtime_error("cannot start MiravelToken.exe");
    }
    ::WaitForInputIdle(process_.hProcess, kPatienceMs);
    // An idle program need not have shown its dialog yet, so the window itself is polled for.
    dialog_ = waitForWindow(ExpectedTexts().caption);
    if (dialog_ == nullptr) {
        ::TerminateProcess(process_.hProcess, 1);
        throw std::runtime_error("the main dialog did not appear");
    }
}

DialogSession::~DialogSession() {
    // Only waitForExit sets closed_, once it has seen the process end; a session left open by a
    // failed test is ended here by force.
    if (!closed_) {
        ::TerminateProcess(process_.hProcess, 1);
        ::WaitForSingleObject(process_.hProcess, kPatienceMs);
    }
    ::CloseHandle(process_.hThread);
    ::CloseHandle(process_.hProcess);
}

std::wstring DialogSession::WindowText(HWND wnd) {
    // GetWindowText does not ask a window of another process for its text; WM_GETTEXT does.
    const auto length = static_cast<std::size_t>(::SendMessageW(wnd, WM_GETTEXTLENGTH, 0, 0));
    // WM_GETTEXT counts the terminating null in the size it is given but not in what it returns:
    // for "Key" the buffer holds 4, and 3 are kept.
    std::wstring text(length + 1, L'\0');
    text.resize(static_cast<std::size_t>(
        ::SendMessageW(wnd, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()))));
    return text;
}

void DialogSession::setText(int id, const std::wstring& text) {
    ::SendMessageW(item(id), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
}

// CB_SETCURSEL sends the parent no CBN_SELCHANGE, so the dialog is told by hand, after the
// selection is set so that its handler finds the new entry.
void DialogSession::selectEntry(int listId, int index) {
    ::SendMessageW(item(listId), CB_SETCURSEL, static_cast<WPARAM>(index), 0);
    ::SendMessageW(dialog_, WM_COMMAND, MAKEWPARAM(listId, CBN_SELCHANGE),
                   reinterpret_cast<LPARAM>(item(listId)));
}

// Returns only when the dialog has handled the click, so the results can be read at once; a
// message box opened meanwhile would hold the call until it is dismissed.
void DialogSession::compute() {
    ::SendMessageW(dialog_, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED),
                   reinterpret_cast<LPARAM>(item(IDOK)));
}

// Posted, so the caller goes on and can answer with takeMessageBox a box that the click opens.
void DialogSession::computeAsync() {
    ::PostMessageW(dialog_, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED),
                   reinterpret_cast<LPARAM>(item(IDOK)));
}

bool DialogSession::pickDate(WORD year, WORD month, WORD day) {
    SYSTEMTIME time{};
    time.wYear = year;
    time.wMonth = month;
    time.wDay = day;
    time.wHour = 15;  // the time of day must not matter
    // The system does not carry the SYSTEMTIME of a DTM message across processes, so the picker
    // needs an address valid in its own; the memory lives until SendMessageW has returned.
    RemoteSystemTime remote(process_.hProcess);
    remote.write(time);
    return ::SendMessageW(item(1005), DTM_SETSYSTEMTIME, GDT_VALID, remote.address()) != 0;
}

SYSTEMTIME DialogSession::pickedDate() const {
    RemoteSystemTime remote(process_.hProcess);
    ::SendMessageW(item(1005), DTM_GETSYSTEMTIME, 0, remote.address());
    return remote.read();
}

// Returns null when no visible window of the program has exactly this caption in time. Only the
// sleeps are counted, so the real wait can be somewhat longer.
HWND DialogSession::waitForWindow(const std::wstring& caption) const {
    for (DWORD waited = 0; waited < kPatienceMs; waited += kPollMs) {
        WindowQuery query{process_.dwProcessId, caption, nullptr};
        ::EnumWindows(MatchWindow, reinterpret_cast<LPARAM>(&query));
        if (query.found != nullptr) {
            return query.found;
        }
        ::Sleep(kPollMs);
    }
    return nullptr;
}

std::wstring DialogSession::takeMessageBox() const {
    const HWND box = waitForWindow(L"MiravelToken");
    if (box == nullptr) {
        return L"(no message box)";
    }
    // A message box shows its text in the static control with id 0xFFFF.
    const std::wstring text = WindowText(::GetDlgItem(box, 0xFFFF));
    ::PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    // Waits until the box is gone, or a following call could find the same box again and return
    // its text twice.
    for (DWORD waited = 0; ::IsWindow(box) && waited < kPatienceMs; waited += kPollMs) {
        ::Sleep(kPollMs);
    }
    return text;
}

DWORD DialogSession::close() {
    ::PostMessageW(dialog_, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED),
                   reinterpret_cast<LPARAM>(item(IDCANCEL)));
    return waitForExit();
}

// Returns STILL_ACTIVE if the program has not ended in time; closed_ then stays false, and the
// destructor ends the process.
DWORD DialogSession::waitForExit() {
    DWORD exitCode = STILL_ACTIVE;
    if (::WaitForSingleObject(process_.hProcess, kPatienceMs) == WAIT_OBJECT_0) {
        ::GetExitCodeProcess(process_.hProcess, &exitCode);
        closed_ = true;
    }
    return exitCode;
}

}  // namespace miraveltoken::test
