#include "app/bot_entry.hpp"

#include "platform/base/memory.hpp"
#include "runtime/app_version.hpp"
#include "runtime/runtime_paths.hpp"

#include <exception>
#include <iostream>

namespace qb {

int bot_entry_main() {
  tune_allocator_for_frames();
  try {
    prepare_runtime_environment();
    std::cout << "QuorvelBot " << get_display_app_version() << std::endl;
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "[bot_entry] fatal error: " << e.what() << std::endl;
    return 1;
  } catch (...) {
    std::cerr << "[bot_entry] fatal error: unknown error" << std::endl;
    return 1;
  }
}

}  // namespace qb
