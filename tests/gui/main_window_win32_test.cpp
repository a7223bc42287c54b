// The native Windows view: real Win32 controls over a listening controller, driven the way the
// operator drives them (under Wine and a virtual X display in the build).

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/server_controller.h"
#include "core/windows_text.h"
#include "ui/win32/main_window.h"

namespace painel {
namespace {

namespace fs = std::filesystem;

// The process id keeps test programs running side by side out of each other's folder. Tests of one
// process share the path, so the fixture deletes it after each of them.
fs::path TestDir() {
  return fs::path(::testing::TempDir()) / ("painel-win32-" + std::to_string(GetCurrentProcessId()));
}

// GetWindowTextW returns the characters copied without the terminator, so an empty caption or a
// failed call gives 0 and an empty string. Text beyond 4095 characters is cut off.
std::wstring Text(HWND window) {
  wchar_t text[4096];
  return std::wstring(text, static_cast<std::size_t>(GetWindowTextW(window, text, 4096)));
}

std::wstring ClassOf(HWND window) {
  wchar_t name[64];
  return std::wstring(name, static_cast<std::size_t>(GetClassNameW(window, name, 64)));
}

/// Left, top, width and height of `control` inside its parent's client area.
RECT Placement(HWND control) {
  RECT rect;
  GetWindowRect(control, &rect);
  MapWindowPoints(nullptr, GetParent(control), reinterpret_cast<POINT*>(&rect), 2);
  // Right and bottom of the result hold width and height, not edges: {15, 10, 75, 25} is a button
  // 75 wide and 25 high whose right edge lies at x 90.
  return {rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top};
}

// True only when every bit of `style` is set, so a combined style passes only if the window has
// all its parts.
bool HasStyle(HWND window, LONG_PTR style) { return (GetWindowLongPtrW(window, GWL_STYLE) & style) == style; }

/// Every control of the window, panels and what they hold included.
std::vector<HWND> Descendants(HWND window) {
  std::vector<HWND> all;
  // EnumChildWindows also walks the children of children, which is how the port box inside its
  // panel is found. The vector travels through the LPARAM because a callback lambda can't capture.
  EnumChildWindows(
      window,
      [](HWND child, LPARAM list) {
        reinterpret_cast<std::vector<HWND>*>(list)->push_back(child);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&all));
  return all;
}

/// Processes what is queued, as the message loop would between two operator actions.
void Pump() {
  MSG message;
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    if (message.message == WM_QUIT) return;
    DispatchMessageW(&message);
  }
}

class Win32Window : public ::testing::Test {
 protected:
  // The INI file is complete before DataModuleCreate because the temporary stream closes at the
  // end of its statement. Port 0 lets the system choose a free port, so a test can't collide with
  // a port in use.
  Win32Window() {
    fs::create_directories(TestDir());
    std::ofstream(TestDir() / "PAINEL.INI") << "[NIMBRA]\r\nPorta=0\r\nServidor=central\r\n";
    dm_.DataModuleCreate();
    window_ = std::make_unique<MainWindow>(dm_);
    frm_ = window_->handle();
    ShowWindow(frm_, SW_SHOWNORMAL);
    Pump();
    // Edits are told apart by style and visibility: the multiline one is the log, a visible
    // single-line one the port, a hidden one the host. IsWindowVisible also needs visible parents,
    // so the window must be shown before this loop.
    for (HWND control : Descendants(frm_)) {
      const std::wstring kind = ClassOf(control);
      if (kind == L"Button" || kind == L"BUTTON") buttons_[Text(control)] = control;
      if (kind != L"Edit" && kind != L"EDIT") continue;
      if (HasStyle(control, ES_MULTILINE)) memoLog_ = control;
      else if (IsWindowVisible(control)) edPorta_ = control;
      else edServidor_ = control;
    }
  }
  ~Win32Window() override {
    // The window works on `dm_` and has to go while the controller still exists; the folder is
    // deleted after the window is gone.
    window_.reset();
    fs::remove_all(TestDir());
  }

  // BM_CLICK is sent, not posted, so the click is handled before the call returns; Pump then
  // dispatches what it left queued. An unknown caption makes `at` throw, which fails the test.
  void Click(const std::wstring& caption) {
    SendMessageW(buttons_.at(caption), BM_CLICK, 0, 0);
    Pump();
  }
  // Delivers the message of timer 1 by hand, so a test can refresh the log without waiting for the
  // period to run out.
  void Tick() {
    SendMessageW(frm_, WM_TIMER, 1, 0);
    Pump();
  }

  ServerController dm_{TestDir() / "PAINEL.INI"};
  std::unique_ptr<MainWindow> window_;
  HWND frm_ = nullptr;
  std::map<std::wstring, HWND> buttons_;
  HWND edPorta_ = nullptr, edServidor_ = nullptr, memoLog_ = nullptr;
};

TEST_F(Win32Window, HasTheOperatorWindowsControlsPlacesAndFont) {
  EXPECT_EQ(Text(frm_), L"Servidor de Chamadas - Painel");
  RECT client;
  GetClientRect(frm_, &client);
  EXPECT_EQ(client.right, 531);
  EXPECT_EQ(client.bottom, 661);
  EXPECT_TRUE(HasStyle(frm_, WS_SYSMENU | WS_THICKFRAME));
  EXPECT_FALSE(HasStyle(frm_, WS_MINIMIZEBOX));
  EXPECT_FALSE(HasStyle(frm_, WS_MAXIMIZEBOX));

  ASSERT_EQ(buttons_.size(), 2u);
  // RECT has no comparison operator of its own, hence the field by field check.
  const auto same = [](RECT a, RECT b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
  };
  EXPECT_TRUE(same(Placement(buttons_.at(L"Iniciar")), RECT{15, 10, 75, 25}));
  EXPECT_TRUE(same(Placement(buttons_.at(L"Parar")), RECT{95, 10, 75, 25}));
  // Stops the test here if a control wasn't found, before its null handle is used below.
  ASSERT_TRUE(edPorta_ && edServidor_ && memoLog_);
  EXPECT_TRUE(same(Placement(edPorta_), RECT{175, 12, 35, 21}));
  EXPECT_TRUE(same(Placement(GetParent(edPorta_)), RECT{15, 15, 226, 45}));
  EXPECT_TRUE(same(Placement(memoLog_), RECT{15, 68, 505, 558}));
  EXPECT_TRUE(HasStyle(memoLog_, WS_VSCROLL));
  EXPECT_FALSE(HasStyle(memoLog_, WS_HSCROLL));  // long lines wrap

  // Filled from PAINEL.INI; the host is kept, never shown; the log waits for the first tick.
  EXPECT_EQ(Text(edPorta_), L"0");
  EXPECT_EQ(Text(edServidor_), L"central");
  EXPECT_EQ(Text(memoLog_), L"");

  LOGFONTW font{};
  GetObjectW(reinterpret_cast<HFONT>(SendMessageW(memoLog_, WM_GETFONT, 0, 0)), sizeof font, &font);
  EXPECT_EQ(std::wstring(font.lfFaceName), L"Tahoma");
  HDC screen = GetDC(nullptr);
  // A negative height asks for a character height rather than a cell height. For 8 points at 96
  // dpi, 8 * 96 / 72 is 10.67, which MulDiv rounds to 11, so -11 is expected.
  EXPECT_EQ(font.lfHeight, -MulDiv(8, GetDeviceCaps(screen, LOGPIXELSY), 72));
  ReleaseDC(nullptr, screen);
}

TEST_F(Win32Window, ButtonsAndTimerReachTheController) {
  Click(L"Parar");
  EXPECT_EQ(dm_.LogLines().back(), "#Servidor parado");
  EXPECT_EQ(Text(memoLog_), L"");  // stale until the tick

  Tick();
  EXPECT_EQ(Text(memoLog_), Widen(dm_.LogText()));
  EXPECT_TRUE(Text(memoLog_).ends_with(L"\r\n#Servidor parado\r\n"));

  // Blanks around the number must not stop the start. With port 0 the real port is known only at
  // run time, so only the beginning of the log line is compared.
  SetWindowTextW(edPorta_, L" 0 ");
  Click(L"Iniciar");
  EXPECT_TRUE(dm_.LogLines().back().starts_with("#Servidor iniciado na porta: "));
  Tick();
  EXPECT_EQ(Text(memoLog_), Widen(dm_.LogText()));
}

TEST_F(Win32Window, ClosingTheWindowEndsTheMessageLoop) {
  SendMessageW(frm_, WM_CLOSE, 0, 0);
  EXPECT_FALSE(IsWindow(frm_));
  MSG message;
  // Looks for WM_QUIT directly instead of calling Pump, which would take the message off the queue
  // and leave nothing to check. Its wParam is the exit code of the program.
  ASSERT_TRUE(PeekMessageW(&message, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
  EXPECT_EQ(message.wParam, 0u);
}

}  // namespace
}  // namespace painel
