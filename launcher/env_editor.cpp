#include "launcher/env_editor.hpp"

#include "launcher/launcher_paths.hpp"
#include "launcher/process_control.hpp"
#include "launcher/ui_text.hpp"
#include "platform/base/files.hpp"
#include "platform/base/private_file.hpp"
#include "platform/base/text.hpp"

#include <set>

namespace qb::launcher {
namespace {

std::string value_of(const EnvValues& v, const std::string& key) {
  auto it = v.find(key);
  return it == v.end() ? std::string() : text::trim(it->second);
}

bool strict_integer(std::string_view s) {
  if (!s.empty() && s[0] == '-') s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool signed_integer(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  return strict_integer(s);
}

std::vector<std::string> split_lines(const std::string& s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t e = s.find_first_of("\r\n", i);
    if (e == std::string::npos) e = s.size();
    out.push_back(s.substr(i, e - i));
    if (e < s.size() && s[e] == '\r' && e + 1 < s.size() && s[e + 1] == '\n') ++e;
    i = e + 1;
  }
  return out;
}

}  // namespace

const std::vector<EnvEditorSection>& ENV_EDITOR_SECTIONS() {
  static const std::vector<EnvEditorSection> kSections = {
      {"binance", "Binance", "Binance"},
      {"tg_bot", "Управляющий Telegram бот", "Main Telegram bot"},
      {"tg_logger", "Telegram логгер", "Telegram logger"},
  };
  return kSections;
}

const std::vector<EnvEditorField>& ENV_EDITOR_FIELDS() {
  static const std::vector<EnvEditorField> kFields = {
      {"binance", "BINANCE_API_KEY", "Binance API key", "Binance API key",
       "Ключ API для подключения к Binance. Обязательное поле.", "API key used to connect to Binance. Required.", true},
      {"binance", "BINANCE_API_SECRET", "Binance API secret", "Binance API secret",
       "Секрет API Binance. Обязательное поле.", "Binance API secret. Required.", true},
      {"tg_bot", "TELEGRAM_TOKEN", "Telegram bot token", "Telegram bot token",
       "Токен управляющего Telegram-бота из BotFather.", "Main Telegram bot token from BotFather.", true},
      {"tg_bot", "TELEGRAM_CHAT_ID", "Telegram chat ID", "Telegram chat ID",
       "Чат или канал для основного бота. Должен быть целым числом.",
       "Chat or channel ID for the main bot. Must be an integer.", false},
      {"tg_logger", "LOG_BOT_TOKEN", "Logger bot token", "Logger bot token",
       "Отдельный Telegram-бот для логов. Рекомендуется.", "Separate Telegram bot for logs. Recommended.", true},
      {"tg_logger", "LOG_CHAT_ID", "Logger chat ID", "Logger chat ID", "Чат для логов. Должен быть целым числом.",
       "Chat ID for logs. Must be an integer.", false},
  };
  return kFields;
}

bool env_key_required(std::string_view key) {
  const auto& keys = REQUIRED_ENV_KEYS();
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

std::string sanitize_env_value(std::string_view value) {
  std::string s(value);
  for (char& c : s)
    if (c == '\r' || c == '\n') c = ' ';
  return text::trim(s);
}

void write_env_values(const std::filesystem::path& path, const std::vector<std::pair<std::string, std::string>>& updates) {
  std::map<std::string, std::string> values;
  for (const auto& [k, v] : updates) values[k] = sanitize_env_value(v);
  std::vector<std::string> lines;
  auto raw = read_file(path);
  if (raw) {
    lines = split_lines(drop_invalid_utf8(*raw));
  } else if (auto error = env_read_error(path)) {
    // A file that does not read is not an empty one: writing the six keys would lose the rest.
    throw EnvReadError(error.value() + "; not written");
  }

  std::set<std::string> written;
  std::vector<std::string> out;
  for (const auto& line : lines) {
    const std::string t = text::trim(line);
    const auto eq = line.find('=');
    if (t.empty() || t[0] == '#' || eq == std::string::npos) {
      out.push_back(line);
      continue;
    }
    const std::string key = text::trim(line.substr(0, eq));
    auto it = values.find(key);
    if (it == values.end()) {
      out.push_back(line);
      continue;
    }
    out.push_back(key + "=" + it->second);
    written.insert(key);
  }
  std::vector<std::string> pending;
  for (const auto& f : ENV_EDITOR_FIELDS())
    if (values.count(f.key) && !written.count(f.key)) pending.push_back(f.key);
  for (const auto& [k, v] : updates)
    if (!written.count(k) && std::find(pending.begin(), pending.end(), k) == pending.end()) pending.push_back(k);
  if (!pending.empty() && !out.empty() && !text::trim(out.back()).empty()) out.emplace_back();
  for (const auto& k : pending) out.push_back(k + "=" + values[k]);

  std::string joined;
  for (std::size_t i = 0; i < out.size(); ++i) joined += (i ? "\n" : "") + out[i];
  while (!joined.empty() && std::isspace(static_cast<unsigned char>(joined.back()))) joined.pop_back();
  joined += "\n";
  // The previous file first, readable by its owner only; the next save replaces it.
  if (raw) atomic_write_private_file(env_backup_path(path), *raw);
  atomic_write_private_file(path, joined);
}

std::filesystem::path env_backup_path(const std::filesystem::path& env_path) {
  return env_path.parent_path() / (env_path.filename().string() + ".bak");
}

std::vector<std::string> validate_env_values(const EnvValues& values, std::string_view lang) {
  std::vector<std::string> errors;
  for (const auto& f : ENV_EDITOR_FIELDS()) {
    const std::string key = f.key;
    if (key != "TELEGRAM_CHAT_ID" && key != "LOG_CHAT_ID") continue;
    const std::string v = value_of(values, key);
    if (v.empty() || strict_integer(v)) continue;
    errors.push_back(pick_text(lang, f.label_ru, f.label_en) + pick_text(lang, ": ожидается целое число.", ": expected an integer."));
  }
  return errors;
}

EnvStatus env_status(const EnvValues& values, bool dirty, std::string_view lang) {
  std::string missing;
  for (const auto& k : REQUIRED_ENV_KEYS())
    if (value_of(values, k).empty()) missing += (missing.empty() ? "" : ", ") + k;
  EnvStatus s;
  s.status = missing.empty() ? "OK" : pick_text(lang, "Не заполнено", "Incomplete");
  s.details = missing.empty() ? pick_text(lang, "Обязательные ключи заполнены.", "Required keys are present.")
                              : pick_text(lang, "Не заполнены: ", "Missing: ") + missing;
  if (dirty) s.details += pick_text(lang, " Есть несохранённые изменения редактора.", " There are unsaved editor changes.");
  return s;
}

std::string chat_id_format_status(std::string_view chat_id, std::string_view lang) {
  const std::string v = text::trim(chat_id);
  if (v.empty()) return pick_text(lang, "chat_id отсутствует", "chat_id missing");
  if (signed_integer(v)) return "chat_id OK";
  return pick_text(lang, "chat_id не число", "chat_id is not an integer");
}

std::string binance_field_diagnostics(const EnvValues& values, std::string_view lang) {
  const bool key = !value_of(values, "BINANCE_API_KEY").empty();
  const bool secret = !value_of(values, "BINANCE_API_SECRET").empty();
  if (key && secret) return pick_text(lang, "Ключ и secret заданы", "API key and secret configured");
  if (key) return pick_text(lang, "Есть API key, но нет secret", "API key present, secret missing");
  if (secret) return pick_text(lang, "Есть secret, но нет API key", "Secret present, API key missing");
  return pick_text(lang, "Ключи Binance не заданы", "Binance credentials missing");
}

std::string telegram_field_diagnostics(const EnvValues& values, const std::string& token_key,
                                       const std::string& chat_key, std::string_view lang) {
  const std::string token =
      value_of(values, token_key).empty() ? pick_text(lang, "token отсутствует", "token missing") : "token OK";
  return token + " | " + chat_id_format_status(value_of(values, chat_key), lang);
}

}  // namespace qb::launcher
