#pragma once
// The launcher's checks that run off the window thread: the JSON GET of the connection checks, the
// three connection statuses, and the installed-files check against "SHA256SUMS.txt". Plus the
// keyword rule that colours the status cards.
#include "launcher/env_editor.hpp"
#include "platform/base/json.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace qb::launcher {

struct FetchResult {
  bool ok = false;
  Json object;        // the reply's object when ok
  std::string error;  // "invalid payload", "HTTP 401", the failure's text; never a bot token
};
// GET `url` with "User-Agent: NimbrelLauncher/1.0"; `secret` (a token in the path) is masked in
// every error text. Blocking; safe on any thread.
FetchResult fetch_json(const std::string& url, double timeout_sec, const std::string& secret = {});

// Base addresses: QUORVEL_SPOT_REST_URL / QUORVEL_TELEGRAM_API_URL, else the public hosts.
std::string spot_rest_base();
std::string bot_api_base();

struct ConnectionStatuses {
  std::string binance, tg_bot, tg_logger;
};
// The exchange ping and the two getMe calls for the given values, texts in `language`.
ConnectionStatuses run_connection_checks(const EnvValues& values, std::string_view language, double timeout_sec);

// What a check gives without a request for the targets whose keys are empty ("API keys missing",
// "Token or chat_id missing"); the empty text for the others.
ConnectionStatuses local_connection_statuses(const EnvValues& values, std::string_view language);

struct ManifestResult {
  bool ok = true;
  std::string message;
};
// Lower-case hexadecimal SHA-256 of the file, read 1 MiB at a time. Throws std::runtime_error.
std::string hash_file(const std::filesystem::path& path);
// Checks the install folder against its "SHA256SUMS.txt"; a listed file that cannot be read is
// "<path>: unreadable". Never throws.
ManifestResult verify_manifest(const std::filesystem::path& app_dir);

// "ok", "warning", "error" or "info" for a status text.
std::string status_level(std::string_view text);

}  // namespace qb::launcher
