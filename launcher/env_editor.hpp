#pragma once
// The ".env" editor's rows, the line-keeping writer, and the status and diagnostics texts of the
// six integration keys.
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qb::launcher {

using EnvValues = std::map<std::string, std::string>;

struct EnvEditorSection {
  const char* key;
  const char* title_ru;
  const char* title_en;
};
struct EnvEditorField {
  const char* section;
  const char* key;
  const char* label_ru;
  const char* label_en;
  const char* help_ru;
  const char* help_en;
  bool secret;
};
const std::vector<EnvEditorSection>& ENV_EDITOR_SECTIONS();
// The key is one of REQUIRED_ENV_KEYS (its row is marked " *").
bool env_key_required(std::string_view key);
const std::vector<EnvEditorField>& ENV_EDITOR_FIELDS();

// The value as one trimmed line: every CR and LF becomes a space.
std::string sanitize_env_value(std::string_view value);

// Rewrites the lines of the updated keys in place, appends the others (editor keys first, after
// one blank line), keeps every other line as it was. The previous file is kept first as
// env_backup_path (mode 600, one copy, replaced by the next save). A file that exists and cannot be
// read is never written (EnvReadError). Throws std::runtime_error on a write error.
void write_env_values(const std::filesystem::path& path, const std::vector<std::pair<std::string, std::string>>& updates);
// Where write_env_values keeps the previous file: ".env.bak" beside it.
std::filesystem::path env_backup_path(const std::filesystem::path& env_path);

// One text per chat id that is not an integer ("<label>: expected an integer.").
std::vector<std::string> validate_env_values(const EnvValues& values, std::string_view language);

struct EnvStatus {
  std::string status;   // "OK" / "Incomplete"
  std::string details;  // "Required keys are present." / "Missing: ..." (+ unsaved note)
};
EnvStatus env_status(const EnvValues& values, bool dirty, std::string_view language);

// "chat_id missing" / "chat_id OK" / "chat_id is not an integer".
std::string chat_id_format_status(std::string_view chat_id, std::string_view language);
std::string binance_field_diagnostics(const EnvValues& values, std::string_view language);
// "token OK | chat_id OK" and the like, for the token and chat id keys given.
std::string telegram_field_diagnostics(const EnvValues& values, const std::string& token_key,
                                       const std::string& chat_key, std::string_view language);

}  // namespace qb::launcher
