#pragma once
// ".env" reader: KEY=VALUE lines into the process environment, never replacing a set variable.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qb::dotenv {

struct Entry {
  std::string key;
  std::string value;
  int line = 0;  // 1-based line where the entry starts
};

// Parses ".env" text: blank lines and "#" comments are skipped; "export KEY=VALUE" is KEY=VALUE;
// unquoted values are trimmed and lose a " # comment" tail; single quotes keep the text as it is
// (\' and \\ aside); double quotes read \n, \t, \r, \", \\ escapes; quoted values may span lines.
// Lines without "=" and values with an unclosed quote are skipped.
std::vector<Entry> parse_dotenv(std::string_view text);

// Loads the file into the process environment. A variable already set (even to an empty text)
// keeps its value; within the file the last entry of a key wins. Returns false when the file
// cannot be read.
bool load_dotenv(const std::filesystem::path& file);

// `value` as an entry's value that parse_dotenv reads back as it is: plain when nothing in it
// needs quoting, else in double quotes with \n, \r, \t, \" and \\ escaped.
std::string format_dotenv_value(std::string_view value);

// Gives each key of `values` its value in the file at `path` (created when missing) where the file
// has no entry of the key or an empty one; a key the file holds with a non-empty value keeps it.
// An empty entry is rewritten in place, a missing key appended; every other line stays. The file
// is replaced atomically (through a symbolic link) and gets mode 600. Returns the keys written.
// Throws std::runtime_error when the file cannot be read or written.
std::vector<std::string> fill_dotenv_values(const std::filesystem::path& path,
                                            const std::vector<std::pair<std::string, std::string>>& values);

// The nearest file called `name` in `start` or one of its parent folders.
std::optional<std::filesystem::path> find_dotenv_upward(const std::filesystem::path& start,
                                                        std::string_view name = ".env");

}  // namespace qb::dotenv
