#include "platform/base/files.hpp"
#include "platform/base/private_file.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qb {

namespace fs = std::filesystem;

namespace {

std::string random_suffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static const char* hex = "0123456789abcdef";
  std::string s(12, '0');
  uint64_t r = rng();
  for (auto& c : s) {
    c = hex[r & 0xf];
    r >>= 4;
  }
  return s;
}

[[noreturn]] void fail(const fs::path& path, const std::string& what, int err) {
  throw std::runtime_error("atomic write of '" + path.string() + "' failed: " + what +
                           (err ? std::string(": ") + std::strerror(err) : std::string()));
}

void fsync_dir(const fs::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// Temporaries of earlier writes of `path` that never reached their rename ("<name>.tmp-<12 hex>").
// Younger ones may belong to a write still running elsewhere and stay.
void remove_stale_temporaries(const fs::path& path) {
  constexpr auto kStaleAfter = std::chrono::minutes(1);
  const fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  const std::string prefix = path.filename().string() + ".tmp-";
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() != prefix.size() + 12 || name.compare(0, prefix.size(), prefix) != 0) continue;
    if (name.find_first_not_of("0123456789abcdef", prefix.size()) != std::string::npos) continue;
    std::error_code e2;
    if (!it->is_regular_file(e2) || e2) continue;
    const auto written = it->last_write_time(e2);
    if (e2 || now - written < kStaleAfter) continue;
    fs::remove(it->path(), e2);
  }
}

}  // namespace

namespace {

void write_atomically(const fs::path& path, const std::vector<std::string_view>& pieces,
                      std::optional<mode_t> forced_mode) {
  const fs::path dir = path.parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) fail(path, "cannot create folder '" + dir.string() + "'", ec.value());
  }

  // Keep the permissions of the file being replaced (a secrets file stays private).
  mode_t mode = 0644;
  struct stat st {};
  if (forced_mode) mode = *forced_mode;
  else if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;

  fs::path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = path;
    tmp += ".tmp-" + random_suffix();
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) fail(path, "cannot create temporary file", errno);
  ::fchmod(fd, mode);

  auto abort_with = [&](const std::string& what, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    fail(path, what, err);
  };

  for (const std::string_view content : pieces) {
    const char* p = content.data();
    std::size_t left = content.size();
    while (left > 0) {
      ssize_t n = ::write(fd, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        abort_with("write error", errno);
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  if (::fsync(fd) != 0) abort_with("fsync error", errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    fail(path, "close error", err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    fail(path, "rename error", err);
  }
  fsync_dir(dir);
  remove_stale_temporaries(path);
}

}  // namespace

void atomic_write_file(const fs::path& path, std::string_view content) { write_atomically(path, {content}, std::nullopt); }

void atomic_write_file(const fs::path& path, const std::vector<std::string_view>& pieces) {
  write_atomically(path, pieces, std::nullopt);
}

void atomic_write_private_file(const fs::path& path, std::string_view content) { write_atomically(path, {content}, 0600); }

std::optional<std::string> read_file(const fs::path& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // One read of the size the file has now, then whatever it grew by meanwhile.
  std::string out;
  const auto size = fs::is_regular_file(path, ec) ? fs::file_size(path, ec) : 0;
  if (!ec && size > 0) {
    out.resize(static_cast<std::size_t>(size));
    in.read(out.data(), static_cast<std::streamsize>(size));
    out.resize(static_cast<std::size_t>(in.gcount()));
    if (in.bad()) return std::nullopt;
    if (!in) return out;  // ended early: the file shrank
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  out += std::move(ss).str();
  return out;
}

std::optional<fs::path> quarantine_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::nullopt;
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  fs::path base = path;
  base += std::string(".corrupt-") + stamp;
  fs::path target = base;
  // Never overwrite an earlier quarantined copy from the same second.
  for (int i = 1; fs::exists(target, ec) && i < 1000; ++i) {
    target = base;
    target += "-";
    target += std::to_string(i);
  }
  fs::rename(path, target, ec);
  if (ec) return std::nullopt;
  return target;
}

}  // namespace qb
