/*
 * Shows the installing page by evaluating its script in window "main" when that window exists.
 */
#include "shell/installing_page.hpp"

#include <string>

#include "shell/windows.hpp"

namespace velmora::shell {

void show_installing_page(const webview::App& app) {
  if (auto main = app.get_window(kMainWindowLabel)) (void)main->eval(std::string(kInstallingPageScript));
}

}  // namespace velmora::shell
