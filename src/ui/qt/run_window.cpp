/*
 * Keeps a QApplication alive around ExecWindow, since widgets cannot exist without one.
 */
#include "ui/run_window.h"

#include <QApplication>

#include "ui/qt/main_window.h"

namespace painel {

int RunWindow(ServerController& dm, int& argc, char** argv) {
  QApplication app(argc, argv);
  return ExecWindow(dm);
}

}  // namespace painel
