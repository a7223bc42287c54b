/*
 * Builds the operator window from Qt widgets and connects its buttons and timer to the shared
 * window logic, which calls back through the view methods to read and fill the controls. The log
 * is kept twice, as the document on screen and as the exact text received, so that an untouched
 * log compares equal at the next refresh. ExecWindow creates the server first, then runs an event
 * loop that ends when the window reports that it was closed.
 */
#include "ui/qt/main_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QEventLoop>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

#include <exception>

#include "core/server_controller.h"

namespace painel {
namespace {

constexpr int kLogRefreshMs = 60000;  // a full refresh once a minute, not a live tail

/// Tahoma 8 pt, the look operators know; where it is missing, the closest sans-serif there is.
QFont WindowFont() {
  QFont font;
  font.setFamilies({"Tahoma", "DejaVu Sans", "Liberation Sans"});
  font.setStyleHint(QFont::SansSerif);
  font.setPointSize(8);
  return font;
}

QFrame* Panel(const char* name, QWidget* parent) {
  auto* panel = new QFrame(parent);
  panel->setObjectName(name);
  panel->setFrameStyle(QFrame::Panel | QFrame::Raised);
  return panel;
}

// Coordinates are relative to the control's parent, not to the window. The control is returned
// with its own type, so creation and assignment fit in one expression.
template <typename Control>
Control* Place(Control* control, const char* name, int left, int top, int width, int height) {
  control->setObjectName(name);
  control->setGeometry(left, top, width, height);
  return control;
}

// Blocks the caller but runs an event loop of its own, so timers can still fire while the box is
// open. `parent` is null before the window exists.
void ShowErrorBox(QWidget* parent, const std::string& message) {
  QMessageBox::critical(parent, QApplication::applicationName(), QString::fromStdString(message));
}

}  // namespace

MainWindow::MainWindow(ServerController& dm, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      logic_(dm, *this) {
  setObjectName("frmPrincipal");
  setWindowTitle("Servidor de Chamadas - Painel");
  setFont(WindowFont());

  // The frame can be resized, but the controls keep their place and size.
  pnlServer_ = Panel("pnlServer", this);
  // The layout holds only the outer panel, which therefore follows the window's size; everything
  // inside it is placed by fixed coordinates.
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(pnlServer_);

  pnlServerActive_ = Panel("pnlServerActive", pnlServer_);
  pnlServerActive_->setGeometry(15, 15, 226, 45);
  btnIniciar_ = Place(new QPushButton("Iniciar", pnlServerActive_), "btnIniciar", 15, 10, 75, 25);
  btnParar_ = Place(new QPushButton("Parar", pnlServerActive_), "btnParar", 95, 10, 75, 25);
  // The texts given here and to the host field last only until FormCreate writes the settings over
  // them.
  edPorta_ = Place(new QLineEdit("5414", pnlServerActive_), "edPorta", 175, 12, 35, 21);
  edServidor_ = Place(new QLineEdit("127.0.0.1", pnlServer_), "edServidor", 263, 27, 121, 21);
  edServidor_->hide();

  memoLog_ = Place(new QPlainTextEdit(pnlServer_), "memoLog", 15, 68, 505, 558);
  memoLog_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  memoLog_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  memoLog_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  lblStatus_ = Place(new QLabel(pnlServer_), "lblStatus", 15, 630, 505, 18);

  Timer1_ = new QTimer(this);
  Timer1_->setObjectName("Timer1");
  Timer1_->setInterval(kLogRefreshMs);

  connect(btnIniciar_, &QPushButton::clicked, this, [this] { logic_.btnIniciarClick(); });
  connect(btnParar_, &QPushButton::clicked, this, [this] { logic_.btnPararClick(); });
  connect(Timer1_, &QTimer::timeout, this, [this] { logic_.Timer1Timer(); });

  // The size must be set before the move, which subtracts half of it: rect().center() is (265,
  // 330) for 531 by 661.
  resize(531, 661);
  if (const QScreen* screen = this->screen())
    move(screen->availableGeometry().center() - rect().center());

  // Runs only now because it writes to the port, host and status controls, which must already
  // exist.
  logic_.FormCreate();
  Timer1_->start();
}

std::string MainWindow::PortText() const { return edPorta_->text().toStdString(); }

void MainWindow::SetPortText(const std::string& text) { edPorta_->setText(QString::fromStdString(text)); }

void MainWindow::SetServerText(const std::string& text) { edServidor_->setText(QString::fromStdString(text)); }

std::string MainWindow::LogText() const {
  // A document holds paragraphs, not line ends: unless the operator typed into it, it still shows
  // exactly the text it was given.
  if (!memoLog_->document()->isModified()) return shown_log_;
  // Reached only after an edit; toPlainText separates lines with a bare LF, so CR LF is put back
  // to match the controller's form.
  return memoLog_->toPlainText().replace('\n', "\r\n").toStdString();
}

void MainWindow::SetLogText(const std::string& text) {
  QString shown = QString::fromStdString(text);
  shown.replace("\r\n", "\n");
  memoLog_->setPlainText(shown);
  // From here on the flag means that the operator has typed. Left set, it would make LogText
  // rebuild the text from the document instead of returning the stored one.
  memoLog_->document()->setModified(false);
  // Stored with its CR LF, so the timer's comparison with the controller's log finds no difference
  // until a line is added.
  shown_log_ = text;
}

void MainWindow::SetStatusText(const std::string& text) { lblStatus_->setText(QString::fromStdString(text)); }

void MainWindow::ShowError(const std::string& message) { ShowErrorBox(this, message); }

void MainWindow::closeEvent(QCloseEvent* event) {
  QWidget::closeEvent(event);
  // The base class decides first; a refused close leaves the window open and must not end the
  // loop.
  if (event->isAccepted()) Q_EMIT Closed();
}

int ExecWindow(ServerController& dm) {
  // The box has no parent here, since the window is built only after the server was tried.
  CreateDataModule(dm, [](const std::string& message) { ShowErrorBox(nullptr, message); });
  MainWindow window(dm);
  QEventLoop loop;
  // Connected before the window is shown, so no close is missed. quit() makes exec() return 0, and
  // the window is destroyed as the function returns.
  QObject::connect(&window, &MainWindow::Closed, &loop, &QEventLoop::quit);
  window.show();
  return loop.exec();
}

}  // namespace painel
