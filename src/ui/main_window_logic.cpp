/*
 * Turns window events into controller calls and writes the results back through the view. Button
 * and timer handlers run inside Reported, which shows a std::exception as an error box.
 * CreateDataModule needs its own catch and a function pointer because no view exists yet.
 */
#include "ui/main_window_logic.h"

#include <exception>

#include "core/server_controller.h"
#include "text/text.h"

namespace painel {

template <typename Handler>
void MainWindowLogic::Reported(Handler&& handler) {
  try {
    handler();
  } catch (const std::exception& e) {
    view_.ShowError(ErrorBoxText(e.what()));
  }
}

void MainWindowLogic::FormCreate() {
  view_.SetServerText(dm_.Settings().servidor);
  view_.SetPortText(dm_.Settings().porta);
  view_.SetStatusText(StatusText(dm_.PanelCount(), dm_.MessagesRelayed()));
}

void MainWindowLogic::btnIniciarClick() {
  // Trim returns a view into PortText's temporary string, so the copy must be made within this
  // same statement.
  Reported([this] { dm_.WSServerStart(std::string(Trim(view_.PortText()))); });
}

void MainWindowLogic::btnPararClick() {
  Reported([this] { dm_.WSServerStop(); });
}

void MainWindowLogic::Timer1Timer() {
  Reported([this] {
    std::string text = dm_.ShownLogText();
    // Compares with the control's own text, so typed edits also count as a difference.
    if (text != view_.LogText()) view_.SetLogText(text);
    view_.SetStatusText(StatusText(dm_.PanelCount(), dm_.MessagesRelayed()));
  });
}

std::string StatusText(std::size_t panels, std::uint64_t relayed) {
  return "Pain\u00E9is conectados: " + std::to_string(panels) + "    Mensagens retransmitidas: " +
         std::to_string(relayed);
}

void CreateDataModule(ServerController& dm, void (*show_error)(const std::string& message)) {
  try {
    dm.DataModuleCreate();
  } catch (const std::exception& e) {
    show_error(ErrorBoxText(e.what()));
  }
}

std::string ErrorBoxText(std::string_view message) {
  std::string text(message);
  // "Port in use" becomes "Port in use."; the empty check must precede back(), which is undefined
  // on an empty string.
  if (!text.empty() && text.back() != '.') text += '.';
  return text;
}

}  // namespace painel
