#pragma once
// Windows only: answers a common item dialog of this process from another
// thread, the way a person would: it waits for the dialog window, notes its
// title and owner, lets a callback work on it (type a file name) and closes it
// with a command (IDOK, IDCANCEL).

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace zedireve::test {

class DialogDriver {
public:
    explicit DialogDriver(int command, std::function<void(HWND)> act = {})
        : thread_([this, command, act = std::move(act)] {
              const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
              while (!stop_ && std::chrono::steady_clock::now() < until) {
                  const HWND dialog = find_dialog();
                  if (dialog) {
                      wchar_t title[256] = {};
                      GetWindowTextW(dialog, title, 256);
                      title_ = title;
                      owner_ = GetWindow(dialog, GW_OWNER);
                      if (act) act(dialog);
                      found_ = true;
                      PostMessageW(dialog, WM_COMMAND, command, 0);
                      return;
                  }
                  std::this_thread::sleep_for(std::chrono::milliseconds(50));
              }
          }) {}
    ~DialogDriver() { found(); }
    DialogDriver(const DialogDriver&) = delete;
    DialogDriver& operator=(const DialogDriver&) = delete;

    // Call after the dialog returned.
    bool found() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        return found_;
    }
    const std::wstring& title() const { return title_; }
    HWND owner() const { return owner_; }

    // The text box of the file name: the first visible edit control.
    static HWND file_name_box(HWND dialog) {
        struct Search { HWND found = nullptr; } search;
        EnumChildWindows(
            dialog,
            [](HWND child, LPARAM param) -> BOOL {
                wchar_t cls[64] = {};
                GetClassNameW(child, cls, 64);
                if (std::wstring(cls) == L"Edit" && IsWindowVisible(child)) {
                    reinterpret_cast<Search*>(param)->found = child;
                    return FALSE;
                }
                return TRUE;
            },
            reinterpret_cast<LPARAM>(&search));
        return search.found;
    }

    static std::wstring text_of(HWND window) {
        wchar_t text[1024] = {};
        if (window) GetWindowTextW(window, text, 1024);
        return text;
    }

private:
    // A visible dialog window (class #32770) of this process.
    static HWND find_dialog() {
        struct Search { HWND found = nullptr; } search;
        EnumWindows(
            [](HWND window, LPARAM param) -> BOOL {
                DWORD pid = 0;
                GetWindowThreadProcessId(window, &pid);
                wchar_t cls[64] = {};
                GetClassNameW(window, cls, 64);
                if (pid == GetCurrentProcessId() && IsWindowVisible(window) && std::wstring(cls) == L"#32770") {
                    reinterpret_cast<Search*>(param)->found = window;
                    return FALSE;
                }
                return TRUE;
            },
            reinterpret_cast<LPARAM>(&search));
        return search.found;
    }

    std::atomic<bool> stop_{false};
    std::atomic<bool> found_{false};
    std::wstring title_;
    HWND owner_ = nullptr;
    std::thread thread_;
};

}  // namespace zedireve::test
