// The operator window on real widgets (offscreen platform). Time is driven: the tests fire the
// refresh timer themselves instead of waiting a minute.

#include <QApplication>
#include <QFontInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/server_controller.h"
#include "ui/qt/main_window.h"
#include "websocket/asio.h"

namespace painel {
namespace {

/// A port that was free a moment ago; only a test's own listeners take ports here.
int FreePort() {
  asio::io_context io;
  // The system picks the number for port 0, and the acceptor releases it on return so that the
  // server under test can take it.
  tcp::acceptor probe(io, tcp::endpoint(tcp::v4(), 0));
  return probe.local_endpoint().port();
}

/// Sends one plain HTTP request and returns the status line of the answer.
std::string HttpStatusLine(int port) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  asio::write(socket, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: painel\r\n\r\n")));
  asio::streambuf answer;
  asio::read_until(socket, answer, "\r\n");
  std::istream head(&answer);
  std::string line;
  // getline removes only the "\n", so the returned line still ends in "\r" and callers must
  // compare with it.
  std::getline(head, line);
  return line;
}

/// Answers every modal box as an operator would, once it is up, and keeps its text. Lets a test
/// go on through code that waits for the box to be closed.
class ModalBoxes {
 public:
  // A modal box runs its own event loop while the code that opened it waits. This timer fires
  // inside that loop, so the object must exist before the action that may open a box.
  ModalBoxes() {
    QObject::connect(&poll_, &QTimer::timeout, [this] {
      // The cast skips modal widgets that are not message boxes, and gives null when none is up.
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
        texts_ << box->text();
        // Closing the box ends its loop, and the handler under test carries on. The text is taken
        // first, while the box is sure to exist.
        box->accept();
      }
    });
    poll_.start(10);
  }
  const QStringList& Texts() const { return texts_; }

 private:
  QTimer poll_;
  QStringList texts_;
};

// Splits at each "\r\n" and drops what follows the last one: "a\r\nb\r\nc" gives "a" and "b".
// Empty lines between two ends are kept.
std::vector<std::string> Lines(const std::string& crlf_text) {
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < crlf_text.size();) {
    const auto end = crlf_text.find("\r\n", start);
    if (end == std::string::npos) break;
    lines.push_back(crlf_text.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

std::string StartLine(int port) { return "#Servidor iniciado na porta: " + std::to_string(port); }

}  // namespace

// QTest runs the private slots as tests, apart from init and cleanup, which surround each run, and
// the slots ending in _data, which supply the rows for the slot of the same name. The class is
// defined in a .cpp file, so the generated .moc file is included at the end.
class MainWindowTest : public QObject {
  Q_OBJECT

 private:
  /// A controller over a private PAINEL.INI holding `nimbra` in its [NIMBRA] section.
  std::unique_ptr<ServerController> Controller(const std::string& nimbra, bool create = true) {
    const auto ini = dir_->filePath("PAINEL.INI").toStdString();
    std::ofstream(ini) << "[NIMBRA]\n" << nimbra;
    auto dm = std::make_unique<ServerController>(ini);
    // With create false the controller has read nothing and listens nowhere; the caller decides
    // when that happens.
    if (create) dm->DataModuleCreate();
    return dm;
  }

  template <typename Widget>
  static Widget* Find(const QWidget& window, const char* name) {
    // findChild searches all levels below the window, so a control is found whichever panel holds
    // it. A missing name aborts the program with that name in the message instead of returning
    // null.
    auto* widget = window.findChild<Widget*>(name);
    if (!widget) qFatal("no control named %s", name);
    return widget;
  }

  // Invokes the timer's signal by name, so the window's own connection runs at once and has
  // finished on return. The real timer keeps its interval and is not restarted. A failed QVERIFY
  // leaves only this helper, and the test goes on.
  static void Tick(const QWidget& window) {
    QVERIFY(QMetaObject::invokeMethod(Find<QTimer>(window, "Timer1"), "timeout"));
  }

  static void Type(const QWidget& window, const char* field, const QString& text) {
    auto* edit = Find<QLineEdit>(window, field);
    edit->clear();
    QTest::keyClicks(edit, text);
    // Keys are sent one by one, so a length limit or validator on the field could swallow some.
    // This catches that before the test draws conclusions from another text.
    QCOMPARE(edit->text(), text);
  }

  static void Click(const QWidget& window, const char* button) {
    // The click is delivered directly, so the button's handler has run to its end when this
    // returns, including the wait for any box it opens.
    QTest::mouseClick(Find<QPushButton>(window, button), Qt::LeftButton);
  }

  std::unique_ptr<QTemporaryDir> dir_;

 private Q_SLOTS:
  // Runs before each data row as well as before each test, so every controller finds a folder of
  // its own.
  void init() { dir_ = std::make_unique<QTemporaryDir>(); }
  void cleanup() { dir_.reset(); }

  // Positions are relative to the parent named in the row: btnParar at x 95 inside pnlServerActive
  // at x 15 is 110 from the left of pnlServer. edServidor is expected to be hidden while still
  // holding its text.
  void controlsArePlacedAsOperatorsKnowThem_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("parent");
    QTest::addColumn<QRect>("geometry");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("shown");
    QTest::newRow("pnlServerActive") << "pnlServerActive" << "pnlServer" << QRect(15, 15, 226, 45) << "" << true;
    QTest::newRow("btnIniciar") << "btnIniciar" << "pnlServerActive" << QRect(15, 10, 75, 25) << "Iniciar" << true;
    QTest::newRow("btnParar") << "btnParar" << "pnlServerActive" << QRect(95, 10, 75, 25) << "Parar" << true;
    QTest::newRow("edPorta") << "edPorta" << "pnlServerActive" << QRect(175, 12, 35, 21) << "0" << true;
    QTest::newRow("edServidor") << "edServidor" << "pnlServer" << QRect(263, 27, 121, 21) << "localhost" << false;
    QTest::newRow("memoLog") << "memoLog" << "pnlServer" << QRect(15, 68, 505, 558) << "" << true;
    QTest::newRow("lblStatus") << "lblStatus" << "pnlServer" << QRect(15, 630, 505, 18)
                               << QString::fromUtf8("Pain\u00E9is conectados: 0    Mensagens retransmitidas: 0") << true;
  }

  void controlsArePlacedAsOperatorsKnowThem() {
    QFETCH(QString, name);
    QFETCH(QString, parent);
    QFETCH(QRect, geometry);
    QFETCH(QString, text);
    QFETCH(bool, shown);
    auto dm = Controller("Porta=0\n");
    MainWindow window(*dm);
    window.show();
    // Visibility and geometry are compared once the window is really on screen.
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    auto* control = Find<QWidget>(window, name.toLatin1().constData());
    QCOMPARE(control->parentWidget()->objectName(), parent);
    QCOMPARE(control->isVisible(), shown);
    // At most one of the casts below matches. A panel matches none and keeps the empty text that
    // its row expects.
    QString shown_text;
    if (auto* button = qobject_cast<QPushButton*>(control)) shown_text = button->text();
    if (auto* edit = qobject_cast<QLineEdit*>(control)) shown_text = edit->text();
    if (auto* memo = qobject_cast<QPlainTextEdit*>(control)) shown_text = memo->toPlainText();
    if (auto* label = qobject_cast<QLabel*>(control)) shown_text = label->text();
    QCOMPARE(shown_text, text);

    QCOMPARE(control->geometry(), geometry);
    window.resize(700, 800);  // a resized frame moves and stretches nothing
    QCOMPARE(control->geometry(), geometry);
    // The outer panel alone follows the window's size; the controls inside it stay where they
    // were.
    QCOMPARE(Find<QWidget>(window, "pnlServer")->size(), window.size());
  }

  void windowHasItsCaptionSizeFrameFontAndTimer() {
    auto dm = Controller("Porta=0\n");
    MainWindow window(*dm);
    QCOMPARE(window.objectName(), QString("frmPrincipal"));
    QCOMPARE(window.windowTitle(), QString("Servidor de Chamadas - Painel"));
    QCOMPARE(window.size(), QSize(531, 661));
    QCOMPARE(window.geometry().center(), window.screen()->availableGeometry().center());
    const auto flags = window.windowFlags();
    QVERIFY(flags & Qt::WindowCloseButtonHint);
    QVERIFY(flags & Qt::WindowSystemMenuHint);
    QVERIFY(!(flags & Qt::WindowMinimizeButtonHint));
    QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));
    QVERIFY(window.minimumSize() != window.maximumSize());  // the frame stays resizable
    // The window asks for Tahoma, but a machine may lack it. QFontInfo tells which font was really
    // used, so that check also accepts the two substitutes.
    QCOMPARE(window.font().families().value(0), QString("Tahoma"));
    QCOMPARE(window.font().pointSize(), 8);
    QVERIFY(QStringList({"Tahoma", "DejaVu Sans", "Liberation Sans"}).contains(QFontInfo(window.font()).family()));

    auto* memo = Find<QPlainTextEdit>(window, "memoLog");
    QCOMPARE(memo->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    QCOMPARE(memo->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    QCOMPARE(memo->lineWrapMode(), QPlainTextEdit::WidgetWidth);
    // The log can be typed into, which is why a refresh has to compare and restore its text.
    QVERIFY(!memo->isReadOnly());

    auto* timer = Find<QTimer>(window, "Timer1");
    // In milliseconds: one refresh a minute.
    QCOMPARE(timer->interval(), 60000);
    QVERIFY(timer->isActive());
  }

  void fieldsShowTheSettings_data() {
    QTest::addColumn<QString>("nimbra");
    QTest::addColumn<bool>("create");
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("port");
    // Absent keys would listen on the default port, which a test may not take: the defaults are
    // those of a controller that has read nothing yet.
    QTest::newRow("absent keys") << "" << false << "localhost" << "5414";
    // The blanks around the port in the file do not reach the field, which shows "0".
    QTest::newRow("present keys") << "Servidor=central.painel\nPorta= 0 \n" << true << "central.painel" << "0";
  }

  void fieldsShowTheSettings() {
    QFETCH(QString, nimbra);
    QFETCH(bool, create);
    QFETCH(QString, host);
    QFETCH(QString, port);
    auto dm = Controller(nimbra.toStdString(), create);
    MainWindow window(*dm);
    QCOMPARE(Find<QLineEdit>(window, "edServidor")->text(), host);
    QCOMPARE(Find<QLineEdit>(window, "edPorta")->text(), port);
  }

  void firstTickShowsTheStartLine() {
    auto dm = Controller("Porta=0\n");
    MainWindow window(*dm);
    auto* memo = Find<QPlainTextEdit>(window, "memoLog");
    QCOMPARE(memo->toPlainText(), QString());  // nothing before the first refresh

    Tick(window);

    const std::string line = StartLine(dm->WSServer()->Port());
    // The edit widget keeps line breaks as "\n" alone, so toPlainText differs from LogText, which
    // gives the text back with "\r\n" like the controller's log.
    QCOMPARE(window.LogText(), line + "\r\n");
    QCOMPARE(memo->toPlainText(), QString::fromStdString(line + "\n"));  // the line is ended
  }

  void tickRewritesTheLogOnlyWhenItDiffers() {
    auto dm = Controller("Porta=0\n");
    MainWindow window(*dm);
    auto* memo = Find<QPlainTextEdit>(window, "memoLog");
    Tick(window);
    // Setting the text again would send the cursor back to the start, so a cursor still at the end
    // shows that nothing was written.
    memo->moveCursor(QTextCursor::End);
    const int end = memo->textCursor().position();

    Tick(window);  // same log: the operator's place is kept
    QCOMPARE(memo->textCursor().position(), end);

    QTest::keyClicks(memo, "typed");
    Tick(window);  // what the operator typed goes at the next refresh
    QCOMPARE(memo->toPlainText(), QString::fromStdString(StartLine(dm->WSServer()->Port()) + "\n"));
  }

  void pararLogsTheOpenClientsThenTheStop() {
    auto dm = Controller("Porta=0\n");
    MainWindow window(*dm);
    window.show();
    const auto port = static_cast<unsigned short>(dm->WSServer()->Port());
    asio::io_context io;
    // Both sockets stay open and send nothing: a bare TCP connection is enough to be logged as
    // connected, before any upgrade request.
    tcp::socket first(io), second(io);
    first.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    second.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    // Connections are accepted on other threads, so the count is polled: the start line and two
    // connections make 3. Stopping earlier could miss a client.
    QTRY_COMPARE_WITH_TIMEOUT(dm->LogLines().size(), std::size_t{3}, 30000);  // both accepted

    Click(window, "btnParar");
    QVERIFY(!dm->WSServer()->Active());
    Tick(window);

    const auto lines = Lines(window.LogText());
    // The stop closes the clients that are still open and logs each one before its own line.
    QCOMPARE(lines, (std::vector<std::string>{StartLine(port), "#Conectado: 127.0.0.1", "#Conectado: 127.0.0.1",
                                              "#Desconectado: 127.0.0.1", "#Desconectado: 127.0.0.1",
                                              "#Servidor parado"}));
  }

  void iniciarAfterPararServesOnTheTypedPort() {
    auto dm = Controller("Porta=0\n");
    MainWindow window(*dm);
    window.show();
    Click(window, "btnParar");
    const int port = FreePort();

    // The spaces around the number are part of the test, as the handler must remove them before
    // parsing.
    Type(window, "edPorta", QString(" %1 ").arg(port));
    Click(window, "btnIniciar");

    QVERIFY(dm->WSServer()->Active());
    QCOMPARE(dm->WSServer()->Port(), port);
    QCOMPARE(dm->LogLines().back(), StartLine(port));
    // An ordinary HTTP request without an upgrade is answered with 200, which shows that the
    // server really serves on this port.
    QCOMPARE(HttpStatusLine(port), std::string("HTTP/1.1 200 OK\r"));
  }

  void iniciarOnABadPortShowsTheErrorAndKeepsTheWindow_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("box");
    QTest::newRow("not a number") << "54a4" << "'54a4' is not a valid integer value.";
    QTest::newRow("empty") << "" << "'' is not a valid integer value.";
    QTest::newRow("out of range") << "70000" << "'70000' is not a valid port number.";
  }

  void iniciarOnABadPortShowsTheErrorAndKeepsTheWindow() {
    QFETCH(QString, typed);
    QFETCH(QString, box);
    auto dm = Controller("Porta=0\n");
    MainWindow window(*dm);
    window.show();
    Click(window, "btnParar");
    // Holds the start and stop lines; the refused start must add nothing to them.
    const auto lines = dm->LogLines();
    Type(window, "edPorta", typed);

    // Created before the click, because the click does not return until the error box has been
    // closed.
    ModalBoxes boxes;
    Click(window, "btnIniciar");

    QCOMPARE(boxes.Texts(), QStringList{box});
    QVERIFY(!dm->WSServer()->Active());
    QCOMPARE(dm->LogLines(), lines);
    QVERIFY(window.isVisible());
  }

  void windowModeStartsTheServerBeforeTheWindow_data() {
    QTest::addColumn<QString>("nimbra");
    QTest::addColumn<QStringList>("boxes");
    QTest::addColumn<bool>("listening");
    QTest::newRow("good port") << "Porta=0\n" << QStringList{} << true;
    QTest::newRow("bad port") << "Porta=1x\n" << QStringList{"'1x' is not a valid integer value."} << false;
  }

  void windowModeStartsTheServerBeforeTheWindow() {
    QFETCH(QString, nimbra);
    QFETCH(QStringList, boxes);
    QFETCH(bool, listening);
    // Left uncreated, since ExecWindow is what must start the server.
    auto dm = Controller(nimbra.toStdString(), false);

    ModalBoxes shown_boxes;
    // Stays empty if the window never appears, and then equals neither true nor false in the
    // comparison at the end.
    std::optional<bool> listening_when_shown;
    QTimer operator_closes;
    // ExecWindow blocks until the window closes, so this timer plays the operator from inside its
    // event loop. It waits while a modal box is up, leaving that to shown_boxes, then notes
    // whether the server listens and closes the window.
    QObject::connect(&operator_closes, &QTimer::timeout, [&] {
      for (QWidget* top : QApplication::topLevelWidgets()) {
        if (top->objectName() == "frmPrincipal" && top->isVisible() && !QApplication::activeModalWidget()) {
          // The server pointer is tested first, as it is null until a server has been created.
          listening_when_shown = dm->WSServer() && dm->WSServer()->Active();
          top->close();
        }
      }
    });
    operator_closes.start(10);

    QCOMPARE(ExecWindow(*dm), 0);

    QCOMPARE(shown_boxes.Texts(), boxes);  // shown before the window, which opened all the same
    QCOMPARE(listening_when_shown, std::optional<bool>(listening));
  }
};

}  // namespace painel

// Supplies main with a QApplication, which widgets need before the first of them is made.
QTEST_MAIN(painel::MainWindowTest)
#include "main_window_test.moc"
