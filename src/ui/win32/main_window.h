#pragma once
// The operator window drawn with the native Win32 controls: controls only; what they do is
// MainWindowLogic's.

#include <windows.h>

#include <string>

#include "ui/main_window_logic.h"

namespace painel {

class MainWindow final : public MainWindowView {
 public:
  /// Creates the window and its controls, fills them from the controller's settings (FormCreate)
  /// and starts the log refresh timer; the window is not shown yet. `dm` must outlive the window.
  explicit MainWindow(ServerController& dm);
  /// Destroys the window, if the operator has not closed it.
  ~MainWindow() override;
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  HWND handle() const { return frmPrincipal_; }

  std::string PortText() const override;
  void SetPortText(const std::string& text) override;
  void SetServerText(const std::string& text) override;
  std::string LogText() const override;
  void SetLogText(const std::string& text) override;
  void SetStatusText(const std::string& text) override;
  void ShowError(const std::string& message) override;

 private:
  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT Handle(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

  MainWindowLogic logic_;
  HFONT font_ = nullptr;
  HWND frmPrincipal_ = nullptr;
  HWND pnlServer_ = nullptr;
  HWND pnlServerActive_ = nullptr;
  HWND btnIniciar_ = nullptr;
  HWND btnParar_ = nullptr;
  HWND edPorta_ = nullptr;
  HWND edServidor_ = nullptr;
  HWND memoLog_ = nullptr;
  HWND lblStatus_ = nullptr;
};

/// The window mode: creates the controller's server (an error is shown in a modal box and the
/// window opens all the same, the server inactive), then shows the window and runs the message
/// loop until the operator closes it.
int ExecWindow(ServerController& dm);

}  // namespace painel
