#include "platform/base/files.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <stdexcept>

#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qb_files_test_" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::set<std::string> names(const fs::path& d) const {
    std::set<std::string> out;
    for (auto& e : fs::directory_iterator(d)) out.insert(e.path().filename().string());
    return out;
  }
  fs::path dir_;
};

}  // namespace

TEST_F(FilesTest, WritesReplacesAndLeavesNoTemporaries) {
  const fs::path p = dir_ / "state" / "nested" / "positions.json";
  const std::string binary("a\0b\nc\xff", 6);
  struct Step {
    std::string content;
  };
  for (const auto& s : {Step{"{\"v\":1}"}, Step{binary}, Step{""}, Step{std::string(200000, 'x')}}) {
    qb::atomic_write_file(p, s.content);
    auto back = qb::read_file(p);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, s.content);
    EXPECT_EQ(names(p.parent_path()), std::set<std::string>{"positions.json"});
  }
}

TEST_F(FilesTest, KeepsPermissionsOfReplacedFile) {
  const fs::path p = dir_ / ".env";
  qb::atomic_write_file(p, "A=1\n");
  ::chmod(p.c_str(), 0600);
  qb::atomic_write_file(p, "A=2\n");
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(qb::read_file(p).value_or(""), "A=2\n");
}

TEST_F(FilesTest, FailureNamesThePathAndKeepsOldState) {
  // The target is a folder: the final rename fails.
  const fs::path as_dir = dir_ / "taken";
  fs::create_directories(as_dir / "inside");
  // The parent is a regular file: the folder cannot be created.
  const fs::path blocker = dir_ / "blocker";
  qb::atomic_write_file(blocker, "keep me");
  const fs::path under_file = blocker / "x.json";

  for (const fs::path& target : {as_dir, under_file}) {
    SCOPED_TRACE(target.string());
    try {
      qb::atomic_write_file(target, "new");
      FAIL() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(target.string()), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(names(dir_), (std::set<std::string>{"taken", "blocker"}));
  EXPECT_TRUE(fs::is_directory(as_dir / "inside"));
  EXPECT_EQ(qb::read_file(blocker).value_or(""), "keep me");
}

TEST_F(FilesTest, ReadFileMissingOrFolder) {
  EXPECT_FALSE(qb::read_file(dir_ / "missing.json").has_value());
  EXPECT_FALSE(qb::read_file(dir_).has_value());
  std::ofstream(dir_ / "plain.txt", std::ios::binary) << "hello";
  EXPECT_EQ(qb::read_file(dir_ / "plain.txt").value_or(""), "hello");
}

TEST_F(FilesTest, QuarantineMovesAsideWithUtcStamp) {
  const fs::path p = dir_ / "cache.json";
  const std::regex pattern(R"(cache\.json\.corrupt-\d{8}-\d{6}(-\d+)?)");
  std::set<std::string> moved;
  for (int i = 0; i < 2; ++i) {
    qb::atomic_write_file(p, "{broken" + std::to_string(i));
    auto q = qb::quarantine_file(p);
    ASSERT_TRUE(q.has_value());
    EXPECT_FALSE(fs::exists(p));
    EXPECT_EQ(q->parent_path(), dir_);
    EXPECT_TRUE(std::regex_match(q->filename().string(), pattern)) << q->filename();
    EXPECT_EQ(qb::read_file(*q).value_or(""), "{broken" + std::to_string(i));
    moved.insert(q->filename().string());
  }
  EXPECT_EQ(moved.size(), 2u);  // a second copy in the same second does not overwrite the first
  EXPECT_FALSE(qb::quarantine_file(dir_ / "missing.json").has_value());
}

// Temporaries left by interrupted writes of the same file go with the next successful write;
// young ones (a write that may still run) and other files' temporaries stay.
TEST_F(FilesTest, StaleTemporariesOfTheSameFileAreRemoved) {
  const fs::path p = dir_ / "state.json";
  struct Case {
    const char* name;
    bool old;
    bool kept;
  };
  const Case cases[] = {
      {"state.json.tmp-0123456789ab", true, false}, {"state.json.tmp-ffffffffffff", true, false},
      {"state.json.tmp-a1b2c3d4e5f6", false, true}, {"other.json.tmp-0123456789ab", true, true},
      {"state.json.tmp-0123456789abc", true, true}, {"state.json.tmp-0123456789AB", true, true},
      {"state.json.tmp-notrandom!!", true, true},   {"state.json.bak", true, true},
  };
  const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(2);
  for (const auto& c : cases) {
    std::ofstream(dir_ / c.name) << "partial";
    if (c.old) fs::last_write_time(dir_ / c.name, long_ago);
  }
  qb::atomic_write_file(p, "{}");
  for (const auto& c : cases) EXPECT_EQ(fs::exists(dir_ / c.name), c.kept) << c.name;
  EXPECT_EQ(qb::read_file(p), "{}");
}
