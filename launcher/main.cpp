// The desktop launcher: folders, version and log first, then the window and its event loop.
#include "config/config.hpp"
#include "launcher/launcher_paths.hpp"
#include "launcher/launcher_window.hpp"
#include "runtime/runtime_paths.hpp"

#include <QApplication>
#include <QProcessEnvironment>

#include <exception>
#include <iostream>
#include <optional>
#include <string>

int main(int argc, char** argv) {
  using namespace qb;
  using namespace qb::launcher;
  // The bot inherits this environment; ".env" is read into ours by the configuration load below.
  const QProcessEnvironment base_environment = QProcessEnvironment::systemEnvironment();

  LauncherOptions options;
  options.child_base_environment = base_environment;
  try {
    LauncherStartup start = launcher_start_up();
    options.paths = std::move(start.paths);
    options.app_version = std::move(start.app_version);
    options.code_root = std::move(start.code_root);
    options.runtime_config_error = std::move(start.runtime_config_error);
    options.data_folder_error = std::move(start.data_folder_error);
  } catch (const std::exception& e) {
    std::cerr << "launcher: " << e.what() << std::endl;
    return 1;
  }
  // A data folder that cannot be written leaves the launcher without its log file; the window says so.
  try {
    setup_logging(options.paths.launcher_log_dir());
  } catch (const std::exception& e) {
    std::cerr << "launcher: the launcher log cannot be opened: " << e.what() << std::endl;
    if (!options.data_folder_error) options.data_folder_error = e.what();
  }

  QApplication app(argc, argv);
  launcher_log()->info("launcher_ui started app_dir={} user_data_dir={}", options.paths.app_dir.string(),
                       options.paths.user_data_dir.string());
  QuorvelLauncher window(std::move(options));
  window.show();
  app.exec();
  return 0;
}
