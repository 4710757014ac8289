#pragma once

// The demo workstation's viewer in the real program: the demo backend with a
// probe added (viewer_backend.js) on port 3780, the program's window showing
// its page, and files dragged onto that window from a drag source window
// (integration_drop_source) with the real pointer, as from a file manager.
// Shared by the viewer's window test and its benchmark. Needs $DISPLAY, a
// window manager and the port.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/integration/child.h"

namespace velmora::testing {

class ViewerWindow {
 public:
  // Starts the backend, then the program, with their logs and the program's
  // data in `dir`, and waits for the program's window.
  explicit ViewerWindow(std::filesystem::path dir);
  ViewerWindow(const ViewerWindow&) = delete;
  ViewerWindow& operator=(const ViewerWindow&) = delete;

  // The window's X id, empty when it did not come up.
  [[nodiscard]] const std::string& window() const { return m_window; }
  // The backend's and the program's output, to say why.
  [[nodiscard]] std::string logs() const;

  // The value of a JS expression (may be a promise) in the workstation page,
  // as {"value"} or {"error"}.
  [[nodiscard]] static nlohmann::json page(const std::string& expression,
                                           std::chrono::seconds timeout = std::chrono::seconds(20));

  // What the page's footer says for a drop of `paths`: their count and the
  // folder that holds them all ("3 files in /data/ct"); its tooltip lists
  // them, one a line.
  [[nodiscard]] static std::string drop_summary(const std::vector<std::filesystem::path>& paths);
  [[nodiscard]] static std::string drop_tooltip(const std::vector<std::filesystem::path>& paths);

  // Drags `paths` onto the window and lets go, trying again (three times in
  // all) while `taken`, asked after each try, says the page did not take
  // them: a gesture may be lost. The drag source stays until `taken`
  // answers. Returns the wall-clock time at which the button was let go on
  // the try the page took, nullopt when none was.
  std::optional<std::chrono::system_clock::time_point> drop(
      const std::vector<std::filesystem::path>& paths, const std::function<bool()>& taken);

 private:
  std::filesystem::path m_dir;
  // The program ends before its backend: members end in reverse order.
  std::unique_ptr<Child> m_backend;
  std::unique_ptr<Child> m_program;
  std::string m_window;
};

}  // namespace velmora::testing
