// Entry of the launcher test programs: an offscreen QApplication around GoogleTest.
#include "launcher/launcher_paths.hpp"
#include "support/case_watchdog.hpp"

#include <QApplication>
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  ::testing::InitGoogleTest(&argc, argv);
  qb::test::install_case_watchdog();
  QApplication app(argc, argv);
  std::random_device rd;
  const auto logs = std::filesystem::temp_directory_path() / ("qb_launcher_test_logs_" + std::to_string(rd()));
  qb::launcher::setup_logging(logs);
  const int rc = RUN_ALL_TESTS();
  std::error_code ec;
  std::filesystem::remove_all(logs, ec);
  return rc;
}
