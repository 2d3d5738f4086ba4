/*
 * Checks reading, loading, searching and filling of .env files through the functions of
 * qb::dotenv. The parser tests work on strings alone, while the DotenvFiles tests work in a
 * temporary directory of their own and read results back from the process environment or from the
 * raw bytes on disk. The environment is shared by the whole test process, so variables set here
 * have to be listed in TearDown as well.
 */
#include "platform/dotenv/dotenv.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <random>

namespace fs = std::filesystem;
using namespace qb::dotenv;

namespace {

// A repeated key keeps its last value here, and order and line numbers are lost, so tests that
// care about those look at the entries themselves.
std::map<std::string, std::string> as_map(const std::vector<Entry>& v) {
  std::map<std::string, std::string> m;
  for (const auto& e : v) m[e.key] = e.value;
  return m;
}

TEST(Dotenv, ParsesTheCommonForms) {
  // The text passes through C++ escaping first: \\n reaches the parser as a backslash and an n,
  // which stays raw in single quotes and becomes a line break in double quotes.
  const std::string text =
      "# comment\n"
      "\n"
      "PLAIN=value\n"
      "SPACED = spaced value   \n"
      "export EXPORTED=yes\n"
      "COMMENTED=abc # trailing comment\n"
      "HASH_IN=abc#def\n"
      "SINGLE='a # not comment \\n raw'\n"
      "DOUBLE=\"line1\\nline2 \\\"q\\\"\"  # c\n"
      "EMPTY=\n"
      "EMPTY_QUOTED=\"\"\n"
      "NO_EQUALS\n"
      "MULTI=\"first\n"
      "second\"\n"
      "CRLF=win\r\n"
      "EQ=a=b\n"
      "BROKEN=\"never closed\n"
      "AFTER=ok\n";
  auto m = as_map(parse_dotenv(text));
  // The maps are compared whole, so an entry for NO_EQUALS or BROKEN would fail the test. AFTER
  // shows that an unclosed quote costs only its own line and parsing goes on with the next.
  const std::map<std::string, std::string> expected = {
      {"PLAIN", "value"},          {"SPACED", "spaced value"},
      {"EXPORTED", "yes"},         {"COMMENTED", "abc"},
      {"HASH_IN", "abc#def"},      {"SINGLE", "a # not comment \\n raw"},
      {"DOUBLE", "line1\nline2 \"q\""}, {"EMPTY", ""},
      {"EMPTY_QUOTED", ""},        {"MULTI", "first\nsecond"},
      {"CRLF", "win"},             {"EQ", "a=b"},
      {"AFTER", "ok"},
  };
  EXPECT_EQ(m, expected);
}

TEST(Dotenv, LinesAreReported) {
  auto v = parse_dotenv("A=1\n\nB=\"x\ny\"\nC=3\n");
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[0].line, 1);
  EXPECT_EQ(v[1].line, 3);
  EXPECT_EQ(v[2].line, 5);
}

class DotenvFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    // The random suffix keeps test processes running at the same time out of each other's
    // directory.
    dir_ = fs::temp_directory_path() / ("qb_dotenv_test_" + std::to_string(rd()));
    fs::create_directories(dir_ / "a" / "b");
  }
  void TearDown() override {
    // The error_code overload reports a failed removal without throwing, so the variables below
    // are still unset.
    std::error_code ec;
    fs::remove_all(dir_, ec);
    for (const char* k : {"QB_DOTENV_T_SET", "QB_DOTENV_T_NEW", "QB_DOTENV_T_EMPTY", "QB_DOTENV_T_TWICE"}) ::unsetenv(k);
  }
  // Binary mode keeps \r\n as given. The temporary stream is closed at the end of the statement,
  // so the text is on disk before the caller reads it.
  void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
  fs::path dir_;
};

TEST_F(DotenvFiles, NeverReplacesSetVariables) {
  ::setenv("QB_DOTENV_T_SET", "process", 1);
  ::setenv("QB_DOTENV_T_EMPTY", "", 1);
  // A variable set to an empty string counts as set. The second TWICE line wins over the first, so
  // a value coming from the file itself does not block a later line for the same key.
  write(dir_ / ".env", "QB_DOTENV_T_SET=file\nQB_DOTENV_T_NEW=file\nQB_DOTENV_T_EMPTY=file\n"
                       "QB_DOTENV_T_TWICE=first\nQB_DOTENV_T_TWICE=second\n");
  ASSERT_TRUE(load_dotenv(dir_ / ".env"));
  EXPECT_STREQ(std::getenv("QB_DOTENV_T_SET"), "process");
  EXPECT_STREQ(std::getenv("QB_DOTENV_T_EMPTY"), "");
  EXPECT_STREQ(std::getenv("QB_DOTENV_T_NEW"), "file");
  EXPECT_STREQ(std::getenv("QB_DOTENV_T_TWICE"), "second");
  EXPECT_FALSE(load_dotenv(dir_ / "missing.env"));
}

TEST_F(DotenvFiles, FindsTheNearestFileUpward) {
  const std::string name = ".env.qbtest";
  write(dir_ / name, "X=1\n");
  EXPECT_EQ(find_dotenv_upward(dir_ / "a" / "b", name), dir_ / name);
  write(dir_ / "a" / name, "X=2\n");
  EXPECT_EQ(find_dotenv_upward(dir_ / "a" / "b", name), dir_ / "a" / name);
  // The search may climb above the temporary directory, so this name must be one that no parent
  // directory holds.
  EXPECT_FALSE(find_dotenv_upward(dir_ / "a" / "b", ".env.qbtest-none-anywhere").has_value());
}

TEST(Dotenv, WrittenValuesReadBackAsTheyAre) {
  const std::string values[] = {"plain:Value-1_2", "with space", " lead", "#hash", "a # b", "q\"uo'te",
                                "'single", "\"double", "back\\slash", "line\nbreak", "cr\rtab\t", "=eq=", "юникод"};
  for (const auto& v : values) {
    // NEXT is a guard: a value whose quoting did not close, or that spilled over a line break,
    // would change the number of entries.
    const auto back = parse_dotenv("K=" + format_dotenv_value(v) + "\nNEXT=1\n");
    ASSERT_EQ(back.size(), 2u) << v;
    EXPECT_EQ(back[0].value, v);
  }
  EXPECT_EQ(format_dotenv_value("123:abc-DEF"), "123:abc-DEF");
  EXPECT_EQ(format_dotenv_value("a b"), "\"a b\"");
}

TEST_F(DotenvFiles, FillWritesOnlyMissingOrEmptyKeysAndKeepsTheRest) {
  struct Case {
    const char* before;  // nullptr: no file
    const char* after;
    std::vector<std::string> written;
  } cases[] = {
      {nullptr, "A=1\nB=\"two words\"\n", {"A", "B"}},
      {"# c\nA=\nB=keep\n", "# c\nA=1\nB=keep\n", {"A"}},
      {"export A=  # empty\r\nX=y\r\n", "export A=1\r\nX=y\r\nB=\"two words\"\r\n", {"A", "B"}},
      {"X=no line end", "X=no line end\nA=1\nB=\"two words\"\n", {"A", "B"}},
      {"A=old\nA=\n", "A=old\nA=1\nB=\"two words\"\n", {"A", "B"}},  // the last entry counts
      {"A=set\nB=\"x\ny\"\n", nullptr, {}},
  };
  const fs::path f = dir_ / ".env";
  for (const auto& c : cases) {
    fs::remove(f);
    if (c.before) write(f, c.before);
    // The same request serves each case: the second A loses to the first, and C is left out
    // because its value is empty.
    const auto written = fill_dotenv_values(f, {{"A", "1"}, {"B", "two words"}, {"A", "other"}, {"C", ""}});
    EXPECT_EQ(written, c.written) << (c.before ? c.before : "<none>");
    std::ifstream in(f, std::ios::binary);
    const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, c.after ? c.after : c.before);
    if (c.after) {
      // Only owner read and write may remain after a fill. Cases that write nothing are left out,
      // as their file keeps the mode the test created it with.
      EXPECT_EQ(fs::status(f).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    }
  }
  // An unclosed quote before would take the new entries into its value: nothing is written.
  write(f, "X=\"never closed\n");
  EXPECT_THROW(fill_dotenv_values(f, {{"A", "1"}, {"B", "two words"}}), std::runtime_error);
  {
    std::ifstream in(f, std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), "X=\"never closed\n");
  }
  // A linked file is written through its link.
  write(dir_ / "real.env", "X=1\n");
  // create_symlink fails on an existing path, so the plain file has to go first.
  fs::remove(f);
  fs::create_symlink(dir_ / "real.env", f);
  fill_dotenv_values(f, {{"A", "1"}});
  EXPECT_TRUE(fs::is_symlink(f));
  std::ifstream in(dir_ / "real.env", std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), "X=1\nA=1\n");
}

}  // namespace
