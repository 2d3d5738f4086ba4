#pragma once
// The UI-language text picker of the orchestrator's notices.
#include <string>
#include <string_view>

namespace qb {

// "ru" or "en": the UI language of CONFIG.
std::string _runtime_ui_lang();
// The English text when the runtime language is "en", else the Russian one.
std::string _rt(std::string_view ru, std::string_view en);

}  // namespace qb
