// ".env" reader.
#include "platform/dotenv/dotenv.hpp"
#include "platform/base/files.hpp"
#include "platform/base/private_file.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <system_error>

namespace qb::dotenv {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (is_space(s.front()) || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (is_space(s.back()) || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool valid_key(std::string_view k) {
  if (k.empty()) return false;
  for (char c : k)
    if (is_space(c) || c == '=' || c == '\0' || c == '"' || c == '\'') return false;
  return true;
}

}  // namespace

std::vector<Entry> parse_dotenv(std::string_view text) {
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  std::vector<Entry> out;
  const std::size_t n = text.size();
  std::size_t i = 0;
  int line_no = 0;
  auto line_end = [&](std::size_t from) {
    std::size_t nl = text.find('\n', from);
    return nl == std::string_view::npos ? n : nl;
  };
  while (i < n) {
    ++line_no;
    std::size_t eol = line_end(i);
    std::size_t next = eol < n ? eol + 1 : n;
    std::string_view s = trim(text.substr(i, eol - i));
    std::size_t s_off = static_cast<std::size_t>(s.data() - text.data());
    if (s.empty() || s.front() == '#') {
      i = next;
      continue;
    }
    if (s.substr(0, 6) == "export" && s.size() > 6 && is_space(s[6])) {
      std::string_view t = trim(s.substr(7));
      s_off = static_cast<std::size_t>(t.data() - text.data());
      s = t;
    }
    std::size_t eq = s.find('=');
    std::string_view key = eq == std::string_view::npos ? std::string_view() : trim(s.substr(0, eq));
    if (!valid_key(key)) {
      i = next;
      continue;
    }
    std::size_t v = s_off + eq + 1;
    while (v < eol && is_space(text[v])) ++v;
    std::string value;
    if (v < eol && (text[v] == '"' || text[v] == '\'')) {
      const char q = text[v];
      bool closed = false;
      std::size_t j = v + 1;
      int extra_lines = 0;
      for (; j < n; ++j) {
        char c = text[j];
        if (c == '\\' && j + 1 < n) {
          char e = text[j + 1];
          if (q == '"') {
            switch (e) {
              case 'n': value += '\n'; ++j; continue;
              case 't': value += '\t'; ++j; continue;
              case 'r': value += '\r'; ++j; continue;
              case '"': value += '"'; ++j; continue;
              case '\\': value += '\\'; ++j; continue;
              case '\'': value += '\''; ++j; continue;
              default: break;
            }
          } else if (e == '\'' || e == '\\') {
            value += e;
            ++j;
            continue;
          }
        }
        if (c == q) {
          closed = true;
          break;
        }
        if (c == '\n') {
          ++extra_lines;
          if (!value.empty() && value.back() == '\r') value.pop_back();
        }
        value += c;
      }
      if (!closed) {  // broken entry: skip its first line and read on
        i = next;
        continue;
      }
      std::size_t close_eol = line_end(j);
      i = close_eol < n ? close_eol + 1 : n;
      out.push_back(Entry{std::string(key), std::move(value), line_no});
      line_no += extra_lines;
      continue;
    }
    std::string_view rest = text.substr(v, eol - v);
    std::size_t cut = std::string_view::npos;
    for (std::size_t k = 0; k < rest.size(); ++k)
      if (rest[k] == '#' && (k == 0 || is_space(rest[k - 1]))) {
        cut = k;
        break;
      }
    value = std::string(trim(rest.substr(0, cut)));
    out.push_back(Entry{std::string(key), std::move(value), line_no});
    i = next;
  }
  return out;
}

bool load_dotenv(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return false;
  std::map<std::string, std::string> last;
  std::vector<std::string> order;
  for (auto& e : parse_dotenv(text)) {
    if (!last.count(e.key)) order.push_back(e.key);
    last[e.key] = std::move(e.value);
  }
  for (const auto& k : order)
    if (std::getenv(k.c_str()) == nullptr) ::setenv(k.c_str(), last[k].c_str(), 0);
  return true;
}

std::string format_dotenv_value(std::string_view value) {
  bool plain = !value.empty() && value.front() != '"' && value.front() != '\'';
  for (char c : value)
    if (static_cast<unsigned char>(c) < 0x20 || c == ' ' || c == '#' || c == '\\' || c == 0x7f) plain = false;
  if (plain) return std::string(value);
  std::string out = "\"";
  for (char c : value) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default: out += c;
    }
  }
  out += '"';
  return out;
}

std::vector<std::string> fill_dotenv_values(const std::filesystem::path& path,
                                            const std::vector<std::pair<std::string, std::string>>& values) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path target = path;
  if (fs::is_symlink(path, ec)) {
    target = fs::weakly_canonical(path, ec);
    if (ec) throw std::runtime_error("cannot follow the link " + path.string() + ": " + ec.message());
  }
  std::string text;
  if (fs::exists(target, ec)) {
    auto raw = read_file(target);
    if (!raw) throw std::runtime_error("cannot read " + target.string());
    text = std::move(*raw);
  }
  const bool crlf = text.find("\r\n") != std::string::npos;
  const std::string eol = crlf ? "\r\n" : "\n";

  // The last entry of each key is the one the reader keeps.
  std::map<std::string, Entry> last;
  for (auto& e : parse_dotenv(text)) last[e.key] = std::move(e);

  std::vector<std::string> lines;  // without their line ends
  for (std::size_t start = 0; start < text.size();) {
    std::size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }

  std::vector<std::string> written, appended;
  std::map<std::string, std::string> wanted;  // what each written key must read as
  for (const auto& [key, value] : values) {
    if (value.empty() || value.find('\0') != std::string::npos ||
        std::find(written.begin(), written.end(), key) != written.end())
      continue;
    const std::string entry = key + "=" + format_dotenv_value(value);
    auto it = last.find(key);
    if (it != last.end() && !it->second.value.empty()) continue;
    // An empty value never spans lines, so its entry is the one line it starts on.
    const std::size_t at = it == last.end() ? lines.size() : static_cast<std::size_t>(it->second.line - 1);
    if (at < lines.size()) {
      const std::string& old = lines[at];
      const std::size_t b = old.find_first_not_of(" \t");
      const bool exported = b != std::string::npos && old.compare(b, 7, "export ") == 0;
      lines[at] = (exported ? "export " : "") + entry;
    } else {
      appended.push_back(entry);
    }
    written.push_back(key);
    wanted[key] = value;
  }
  if (written.empty()) return written;

  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    out += lines[i];
    if (i + 1 < lines.size() || text.back() == '\n' || !appended.empty()) out += eol;
  }
  for (const auto& a : appended) out += a + eol;
  // A broken entry before (an unclosed quote) could take an appended line into its value.
  std::map<std::string, std::string> back;
  for (auto& e : parse_dotenv(out)) back[e.key] = std::move(e.value);
  for (const auto& [key, value] : wanted)
    if (back[key] != value) throw std::runtime_error(target.string() + " would not read back " + key + " as written");
  atomic_write_private_file(target, out);
  return written;
}

std::optional<std::filesystem::path> find_dotenv_upward(const std::filesystem::path& start, std::string_view name) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::absolute(start, ec);
  if (ec) return std::nullopt;
  while (true) {
    std::filesystem::path candidate = dir / std::string(name);
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
    std::filesystem::path parent = dir.parent_path();
    if (parent.empty() || parent == dir) break;
    dir = parent;
  }
  return std::nullopt;
}

}  // namespace qb::dotenv
