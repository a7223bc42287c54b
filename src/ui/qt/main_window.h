#pragma once
// The operator window drawn with Qt Widgets: controls only; what they do is MainWindowLogic's.

#include <QWidget>

#include <string>

#include "ui/main_window_logic.h"

class QFrame;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTimer;

namespace painel {

class MainWindow : public QWidget, public MainWindowView {
  Q_OBJECT

 public:
  /// Builds the controls, fills them from the controller's settings (FormCreate) and starts the
  /// log refresh timer. `dm` must outlive the window.
  explicit MainWindow(ServerController& dm, QWidget* parent = nullptr);

  std::string PortText() const override;
  void SetPortText(const std::string& text) override;
  void SetServerText(const std::string& text) override;
  std::string LogText() const override;
  void SetLogText(const std::string& text) override;
  void SetStatusText(const std::string& text) override;
  void ShowError(const std::string& message) override;

 Q_SIGNALS:
  /// The operator closed the window: the program ends.
  void Closed();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  MainWindowLogic logic_;
  QFrame* pnlServer_;
  QFrame* pnlServerActive_;
  QPushButton* btnIniciar_;
  QPushButton* btnParar_;
  QLineEdit* edPorta_;
  QLineEdit* edServidor_;
  QPlainTextEdit* memoLog_;
  QLabel* lblStatus_;
  QTimer* Timer1_;
  std::string shown_log_;  // the log text last shown, as the controller gave it (CR LF)
};

/// The window mode over an existing QApplication: creates the controller's server (an error is
/// shown in a modal box and the window opens all the same, the server inactive), then shows the
/// window until the operator closes it. The window is gone when this returns.
int ExecWindow(ServerController& dm);

}  // namespace painel
