#pragma once
// State and helpers shared by the config_*.cpp files.
#include "config/config.hpp"
#include "platform/yaml/yaml.hpp"

#include <spdlog/logger.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace qb::config_detail {

struct State {
  Json config = Json::object();
  std::vector<std::string> selected_symbols;
  Json auto_sides = Json::object();
  Json optimal = Json::object();
  Json filter_names = Json::object();

  bool paths_resolved = false;
  std::filesystem::path yaml_path, json_path, selected_path, ai_path;

  std::string loaded_format;
  std::optional<yaml::RoundTripDocument> doc;
  YamlBackend backend = YamlBackend::round_trip;
  bool initialized = false;
};
State& state();
void resolve_paths();  // once, unless reset

std::shared_ptr<spdlog::logger> log();

// Environment text, "" when unset.
std::string env_str(const char* name);
// "1", "true", "yes" in any case; trimmed when asked.
bool env_flag(const char* name, bool trim);
bool json_allowed();

// A value as the scripting language's str() prints it ('repr' for texts inside containers).
std::string py_str(const Json& v);
std::string py_repr(const Json& v);
// The scripting language's type name of a value: dict, list, str, int, float, bool, NoneType.
std::string py_type_name(const Json& v);
// Masked secret: first four, "...", last four; "****" when shorter than 8.
std::string mask_secret(const std::string& s);

// The ".env" file a load reads: the user data folder's, the application folder's, else the
// nearest one up the folder tree.
std::optional<std::filesystem::path> dotenv_file();

// Reading options for "config.yaml" with the back end in use: strict about repeated keys unless
// ALLOW_DUPLICATE_YAML_KEYS asks otherwise (the plain back end accepts them).
yaml::ReadOptions yaml_read_options(const std::string& source_name);
// The configuration as a load reads it from YAML text: an empty document is an empty mapping, the
// top level must be a mapping. With the round-trip back end and `doc`, keeps the parsed document.
Json parse_config_yaml(std::string text, const yaml::ReadOptions& opts, std::optional<yaml::RoundTripDocument>* doc);

// Writers (atomic, through a symbolic link to its target). The YAML text is read back first and
// replaces the file only when it reads as `sanitized`.
void write_yaml_file(const Json& sanitized);
void write_json_file(const std::filesystem::path& path, const Json& data);
// Before a saver replaces `path` (YAML or JSON): refuses with ConfigError while the file on disk
// does not read, and moves the secrets it holds that `sanitized` drops to ".env".
void prepare_overwrite(const std::filesystem::path& path, bool yaml, const Json& sanitized);

}  // namespace qb::config_detail
