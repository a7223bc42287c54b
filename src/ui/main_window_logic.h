#pragma once
// What the operator window does, apart from how it is drawn: the Qt view on Linux and a native
// view on Windows share it, so both windows behave alike.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace painel {

class ServerController;

/// The controls the window logic reads and writes. Texts are UTF-8.
class MainWindowView {
 public:
  virtual ~MainWindowView() = default;

  /// edPorta: the port the operator typed.
  virtual std::string PortText() const = 0;
  virtual void SetPortText(const std::string& text) = 0;
  /// edServidor: the configured host, kept but never shown.
  virtual void SetServerText(const std::string& text) = 0;
  /// memoLog as text, every line ended by CR LF, including what the operator typed into it.
  virtual std::string LogText() const = 0;
  virtual void SetLogText(const std::string& text) = 0;
  /// The one-line status under the log.
  virtual void SetStatusText(const std::string& text) = 0;
  /// A modal error box; returns once the operator has closed it.
  virtual void ShowError(const std::string& message) = 0;
};

/// The handlers of the operator window. Every error they meet goes to the view's error box; none
/// leaves a handler, so the window stays open.
class MainWindowLogic {
 public:
  MainWindowLogic(ServerController& dm, MainWindowView& view) : dm_(dm), view_(view) {}

  /// Fills the host and port fields from the settings. It starts nothing: the controller has
  /// started the server, or reported why it could not, before the window existed, and a second
  /// attempt here would only repeat an error box the operator has just closed.
  void FormCreate();
  /// Starts the server on the port typed (blanks and control characters around it ignored);
  /// does nothing while it runs.
  void btnIniciarClick();
  /// Stops the server: every client is closed and logged before "#Servidor parado".
  void btnPararClick();
  /// Shows the whole log. The view is rewritten only when its text differs, so the operator's
  /// place in an unchanged log is kept; whatever was typed into it is lost. The status line under
  /// it is refreshed with it.
  void Timer1Timer();

 private:
  template <typename Handler>
  void Reported(Handler&& handler);

  ServerController& dm_;
  MainWindowView& view_;
};

/// Creates the data module as the window's program starts. What fails goes to `show_error` as an
/// error box's text, and the window opens all the same, so that the operator can mend the port
/// and start.
void CreateDataModule(ServerController& dm, void (*show_error)(const std::string& message));

/// The status line: panels connected now and messages relayed since start.
std::string StatusText(std::size_t panels, std::uint64_t relayed);

/// The text of an error box: the error's text with a full stop added when it has none.
std::string ErrorBoxText(std::string_view message);

}  // namespace painel
