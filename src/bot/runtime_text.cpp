#include "bot/runtime_text.hpp"

#include "config/config.hpp"
#include "runtime/i18n.hpp"

namespace qb {

std::string _runtime_ui_lang() {
  try {
    return get_ui_language(&CONFIG()) == "en" ? "en" : "ru";
  } catch (...) {
    return "ru";
  }
}

std::string _rt(std::string_view ru, std::string_view en) {
  return std::string(_runtime_ui_lang() == "en" ? en : ru);
}

}  // namespace qb
