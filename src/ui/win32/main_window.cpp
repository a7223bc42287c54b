#include "ui/win32/main_window.h"

#include <exception>
#include <stdexcept>

#include "core/server_controller.h"
#include "core/windows_text.h"

namespace painel {
namespace {

constexpr wchar_t kWindowClass[] = L"TfrmPrincipal";
constexpr wchar_t kPanelClass[] = L"TPanel";
constexpr wchar_t kCaption[] = L"Servidor de Chamadas - Painel";
constexpr int kClientWidth = 531;
constexpr int kClientHeight = 661;
constexpr UINT_PTR kTimer1 = 1;
constexpr UINT kLogRefreshMs = 60000;  // a full refresh once a minute, not a live tail
constexpr int kIdIniciar = 101;
constexpr int kIdParar = 102;
// A title bar with the system menu and close button only; the frame can be resized.
constexpr DWORD kWindowStyle = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_CLIPCHILDREN;

/// A panel: a raised face that holds controls and passes what they report on to its parent, so
/// that every button reaches the window whichever panel it sits on.
LRESULT CALLBACK PanelProc(HWND panel, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_COMMAND:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLORBTN:
      return SendMessageW(GetParent(panel), message, wparam, lparam);
    case WM_PAINT: {
      PAINTSTRUCT paint;
      HDC dc = BeginPaint(panel, &paint);
      RECT rect;
      GetClientRect(panel, &rect);
      FillRect(dc, &rect, GetSysColorBrush(COLOR_BTNFACE));
      DrawEdge(dc, &rect, BDR_RAISEDINNER, BF_RECT);
      EndPaint(panel, &paint);
      return 0;
    }
    default:
      return DefWindowProcW(panel, message, wparam, lparam);
  }
}

/// Registers a window class; one that an earlier window of this process registered is fine.
void Register(const WNDCLASSEXW& window_class) {
  if (RegisterClassExW(&window_class)) return;
  const DWORD error = GetLastError();
  if (error != ERROR_CLASS_ALREADY_EXISTS)
    throw std::runtime_error("Could not register the window class: " + SystemErrorText(error));
}

void RegisterClasses(HINSTANCE instance) {
  static const bool registered = [instance] {
    WNDCLASSEXW panel{};
    panel.cbSize = sizeof panel;
    panel.lpfnWndProc = PanelProc;
    panel.hInstance = instance;
    panel.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    panel.lpszClassName = kPanelClass;
    Register(panel);
    return true;
  }();
  (void)registered;
}

HWND Child(const wchar_t* kind, const wchar_t* text, DWORD style, DWORD ex_style, HWND parent, int left,
           int top, int width, int height, int id, HFONT font) {
  HWND control = CreateWindowExW(ex_style, kind, text, WS_CHILD | style, left, top, width, height, parent,
                                 reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                                 GetModuleHandleW(nullptr), nullptr);
  SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
  return control;
}

std::wstring WindowText(HWND control) {
  std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(control)) + 1, L'\0');
  text.resize(static_cast<std::size_t>(GetWindowTextW(control, text.data(), static_cast<int>(text.size()))));
  return text;
}

/// Tahoma 8 pt, the look operators know.
HFONT WindowFont() {
  HDC screen = GetDC(nullptr);
  const int height = -MulDiv(8, GetDeviceCaps(screen, LOGPIXELSY), 72);
  ReleaseDC(nullptr, screen);
  return CreateFontW(height, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                     CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_SWISS, L"Tahoma");
}

void ShowErrorBox(HWND owner, const std::string& message) {
  MessageBoxW(owner, Widen(message).c_str(), kCaption, MB_OK | MB_ICONERROR);
}

}  // namespace

MainWindow::MainWindow(ServerController& dm) : logic_(dm, *this), font_(WindowFont()) {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  RegisterClasses(instance);
  WNDCLASSEXW form{};
  form.cbSize = sizeof form;
  form.lpfnWndProc = WindowProc;
  form.hInstance = instance;
  form.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  form.hIcon = LoadIconW(nullptr, IDI_APPLICATION);
  form.hbrBackground = GetSysColorBrush(COLOR_BTNFACE);
  form.lpszClassName = kWindowClass;
  Register(form);

  // The client area has the window's size; the frame goes around it, centred on the work area.
  RECT frame{0, 0, kClientWidth, kClientHeight};
  AdjustWindowRectEx(&frame, kWindowStyle, FALSE, WS_EX_APPWINDOW);
  const int width = frame.right - frame.left;
  const int height = frame.bottom - frame.top;
  RECT work{};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  frmPrincipal_ = CreateWindowExW(WS_EX_APPWINDOW, kWindowClass, kCaption, kWindowStyle,
                                  work.left + (work.right - work.left - width) / 2,
                                  work.top + (work.bottom - work.top - height) / 2, width, height,
                                  nullptr, nullptr, instance, this);
  if (!frmPrincipal_) throw std::runtime_error(SystemErrorText(GetLastError()));

  const DWORD visible = WS_VISIBLE;
  // Panels are control parents: Tab moves through the controls they hold.
  pnlServer_ = Child(kPanelClass, L"", visible | WS_CLIPSIBLINGS, WS_EX_CONTROLPARENT, frmPrincipal_, 0, 0,
                     kClientWidth, kClientHeight, 0, font_);
  pnlServerActive_ = Child(kPanelClass, L"", visible, WS_EX_CONTROLPARENT, pnlServer_, 15, 15, 226, 45, 0,
                           font_);
  btnIniciar_ = Child(L"BUTTON", L"Iniciar", visible | WS_TABSTOP | BS_PUSHBUTTON, 0, pnlServerActive_, 15,
                      10, 75, 25, kIdIniciar, font_);
  btnParar_ = Child(L"BUTTON", L"Parar", visible | WS_TABSTOP | BS_PUSHBUTTON, 0, pnlServerActive_, 95, 10,
                    75, 25, kIdParar, font_);
  edPorta_ = Child(L"EDIT", L"5414", visible | WS_TABSTOP | ES_AUTOHSCROLL, WS_EX_CLIENTEDGE,
                   pnlServerActive_, 175, 12, 35, 21, 0, font_);
  // Narrow margins, as an 8 pt edit has them: the field is sized for exactly four digits.
  SendMessageW(edPorta_, EM_SETMARGINS, EC_LEFTMARGIN | EC_RIGHTMARGIN, MAKELONG(1, 1));
  // Never shown: it only keeps the configured host.
  edServidor_ = Child(L"EDIT", L"127.0.0.1", ES_AUTOHSCROLL, WS_EX_CLIENTEDGE, pnlServer_, 263, 27, 121, 21,
                      0, font_);
  // Long lines wrap: no horizontal scrolling.
  memoLog_ = Child(L"EDIT", L"", visible | WS_TABSTOP | WS_VSCROLL | ES_MULTILINE | ES_AUTOVSCROLL |
                                     ES_WANTRETURN,
                   WS_EX_CLIENTEDGE, pnlServer_, 15, 68, 505, 558, 0, font_);
  // A multi-line edit holds 32 KiB unless told otherwise; the log holds far more.
  SendMessageW(memoLog_, EM_SETLIMITTEXT, 0, 0);
  lblStatus_ = Child(L"STATIC", L"", visible | SS_LEFT | SS_NOPREFIX, 0, pnlServer_, 15, 630, 505, 18, 0, font_);

  logic_.FormCreate();
  SetTimer(frmPrincipal_, kTimer1, kLogRefreshMs, nullptr);
}

MainWindow::~MainWindow() {
  if (frmPrincipal_) DestroyWindow(frmPrincipal_);
  DeleteObject(font_);
}

std::string MainWindow::PortText() const { return Narrow(WindowText(edPorta_)); }

void MainWindow::SetPortText(const std::string& text) { SetWindowTextW(edPorta_, Widen(text).c_str()); }

void MainWindow::SetServerText(const std::string& text) { SetWindowTextW(edServidor_, Widen(text).c_str()); }

// An edit control keeps line ends as CR LF, the log's own, so its text compares as it is.
std::string MainWindow::LogText() const { return Narrow(WindowText(memoLog_)); }

void MainWindow::SetLogText(const std::string& text) { SetWindowTextW(memoLog_, Widen(text).c_str()); }

void MainWindow::SetStatusText(const std::string& text) { SetWindowTextW(lblStatus_, Widen(text).c_str()); }

void MainWindow::ShowError(const std::string& message) { ShowErrorBox(frmPrincipal_, message); }

LRESULT CALLBACK MainWindow::WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* self = static_cast<MainWindow*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    self->frmPrincipal_ = window;
  }
  auto* self = reinterpret_cast<MainWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  return self ? self->Handle(window, message, wparam, lparam)
              : DefWindowProcW(window, message, wparam, lparam);
}

LRESULT MainWindow::Handle(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_COMMAND:
      if (HIWORD(wparam) == BN_CLICKED && LOWORD(wparam) == kIdIniciar) logic_.btnIniciarClick();
      if (HIWORD(wparam) == BN_CLICKED && LOWORD(wparam) == kIdParar) logic_.btnPararClick();
      return 0;
    case WM_TIMER:
      if (wparam == kTimer1) logic_.Timer1Timer();
      return 0;
    case WM_SIZE:
      // The panel fills the client area; the controls keep their place and size.
      if (pnlServer_) MoveWindow(pnlServer_, 0, 0, LOWORD(lparam), HIWORD(lparam), TRUE);
      return 0;
    case WM_DESTROY:
      KillTimer(window, kTimer1);
      frmPrincipal_ = nullptr;
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(window, message, wparam, lparam);
  }
}

int ExecWindow(ServerController& dm) {
  CreateDataModule(dm, [](const std::string& message) { ShowErrorBox(nullptr, message); });
  MainWindow window(dm);
  ShowWindow(window.handle(), SW_SHOWNORMAL);
  UpdateWindow(window.handle());
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    if (IsDialogMessageW(window.handle(), &message)) continue;  // Tab between the controls
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return static_cast<int>(message.wParam);
}

}  // namespace painel
