/*
 * Checks how closed trades are appended to a CSV history, read back from it and summed up in a
 * Russian text report. The append tests start with no history file or plant a damaged or foreign
 * one in a temporary folder, call append_trade_stat, then compare the raw bytes, the rows that
 * _robust_read_history returns, or both. The pure reading tests and the report tests use fixture
 * files instead. Reports depend on the current time and zone, so those tests pass a manual clock
 * and a named zone, which makes the exact text repeatable.
 */
#include "accounting/statistics.hpp"

#include "fakes/runtime_folders.hpp"

#include "platform/base/clock.hpp"
#include "platform/base/files.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <csignal>
#include <sys/resource.h>
#include <unistd.h>

namespace fs = std::filesystem;
using qb::Json;

namespace {

// Shared fixtures, to be read in place. A test that appends copies the fixture into its own folder
// first.
const fs::path DATA = fs::path(QB_TEST_DATA_DIR) / "statistics";
const std::string ZONE = "Europe/Berlin";  // daylight saving starts 2025-03-30 01:00 UTC

// Dereferences the result without a check, so the literal must be a time the parser accepts.
qb::UtcTime at(const char* iso) { return *qb::parse_utc_time(iso); }

// Gives each test a private folder and a history path inside it. The trade_history folder is not
// created here, so tests that append straight away also check that the writer creates missing
// parent folders.
class HistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side apart, and the test name does the
    // same for tests within one process.
    dir = fs::temp_directory_path() / ("qb_hist_" + std::to_string(::getpid()) + "_" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids get reused, so a folder left by an aborted run could have the same name and
    // bring old rows into this test.
    fs::remove_all(dir);
    file = dir / "trade_history" / "trade_history.csv";
    folders.emplace(dir / "folders");
  }
  void TearDown() override {
    // The runtime folders were given a path inside dir, so the object is destroyed while that tree
    // still exists.
    folders.reset();
    fs::remove_all(dir);
  }
  // The placeholder turns a failed read into an ordinary text mismatch instead of access to an
  // empty value.
  std::string content() { return qb::read_file(file).value_or("<missing>"); }
  fs::path dir, file;
  // Optional because its path depends on dir, which is known only in SetUp, and because TearDown
  // has to end it before the folder goes.
  std::optional<qb::testing::ScopedRuntimeFolders> folders;
};

// Twelve columns, so a full-width row has eleven separating commas. A row with just a symbol is
// the symbol followed by eleven commas.
const char* HEADER = "symbol,side,entry_time,entry_price,exit_time,exit_price,pnl_net,reason,order_id,entry_tf,exit_kind,quantity\n";

// Text without an offset counts as UTC, and a bare date means midnight. An offset is taken off to
// reach UTC: 03:00 at -0130 becomes 04:30. Output shows six fraction digits when there is a
// fraction and none otherwise. An impossible date such as 30 February is refused, not rolled over
// into March.
TEST(TimeText, ParseAndFormat) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: unreadable
  };
  const Case cases[] = {
      {"2025-01-01 10:00", "2025-01-01T10:00:00+00:00"},
      {"2025-03-01T12:34:56.789Z", "2025-03-01T12:34:56.789000+00:00"},
      {"2025-03-01T12:34:56.789000+00:00", "2025-03-01T12:34:56.789000+00:00"},
      {"2025-06-01T03:00:00+03:00", "2025-06-01T00:00:00+00:00"},
      {"2025-06-01T03:00:00-0130", "2025-06-01T04:30:00+00:00"},
      {"2025-06-01", "2025-06-01T00:00:00+00:00"},
      {"2025-02-30 10:00", nullptr},
      {"yesterday", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto t = qb::parse_utc_time(c.in);
    if (!c.out) {
      EXPECT_FALSE(t) << c.in;
    } else {
      // ASSERT and not EXPECT, because the next check dereferences t.
      ASSERT_TRUE(t) << c.in;
      EXPECT_EQ(qb::format_iso_utc(*t), c.out) << c.in;
    }
  }
}

// Covers both ways to append, the typed row and the JSON object, in one file, so the header must
// appear once although three rows are written.
TEST_F(HistoryTest, AppendWritesHeaderOnceAndExactRowFormat) {
  qb::TradeHistoryRow r;
  r.symbol = "BTCUSDT";
  r.side = "BUY";
  r.entry_time = at("2025-03-01T12:34:56.789Z");
  r.entry_price = 65000.5;
  r.exit_time = at("2025-03-01T13:00:00Z");
  r.exit_price = 65100.0;
  // Small enough to switch to exponent form: the file gets 1e-05, while a whole number such as
  // 65100.0 keeps its decimal.
  r.pnl_net = 0.00001;
  // The comma and the quotes force the field to be quoted, with each inner quote doubled.
  r.reason = "TP, \"hit\"";
  r.order_id = "123456789";
  r.entry_tf = "5m";
  r.exit_kind = "tp";
  r.quantity = 0.001;
  qb::append_trade_stat(r, file);
  // JSON values are brought to the file's form: a time without offset gains +00:00 and the integer
  // order_id becomes plain text. The absent prices stay empty, and the key that matches no column
  // is dropped.
  Json row = {{"symbol", "ETHUSDT"},       {"side", "SELL"},  {"entry_time", "2025-01-01 09:00"},
              {"exit_time", "2025-01-01 10:00"}, {"pnl_net", -0.5}, {"order_id", 987},
              {"reason", "MANUAL / manual/market_exit • stop"}, {"exit_kind", "manual"}, {"quantity", 2.0},
              {"not_a_column", "ignored"}, {"entry_tf", "not a time"}};
  qb::append_trade_stat(row, file);
  // A time that cannot be parsed is written as it came, so the original text is not lost.
  qb::append_trade_stat(Json{{"symbol", "X"}, {"exit_time", "garbage"}}, file);
  EXPECT_EQ(content(), std::string(HEADER) +
                           "BTCUSDT,BUY,2025-03-01T12:34:56.789000+00:00,65000.5,2025-03-01T13:00:00+00:00,65100.0,"
                           "1e-05,\"TP, \"\"hit\"\"\",123456789,5m,tp,0.001\n"
                           "ETHUSDT,SELL,2025-01-01T09:00:00+00:00,,2025-01-01T10:00:00+00:00,,-0.5,"
                           "MANUAL / manual/market_exit • stop,987,not a time,manual,2.0\n"
                           "X,,,,garbage,,,,,,,\n");
}

// Money sums carry float noise (0.1 + 0.2, fee arithmetic): written at 8 decimals, read back as such.
TEST_F(HistoryTest, MoneyIsWrittenAtEightDecimals) {
  struct Case {
    double pnl;
    const char* text;
  };
  const Case cases[] = {{0.4087898879997347, "0.40878989"}, {0.1 + 0.2, "0.3"}, {-3.0010000000000003, "-3.001"},
                        {-0.5, "-0.5"}, {10.0, "10.0"}, {0.00001, "1e-05"}};
  // Each value goes through both overloads, which must round alike. The file therefore alternates
  // BTCUSDT and ETHUSDT rows.
  for (const auto& c : cases) {
    qb::TradeHistoryRow r;
    r.symbol = "BTCUSDT";
    r.pnl_net = c.pnl;
    qb::append_trade_stat(r, file);
    qb::append_trade_stat(Json{{"symbol", "ETHUSDT"}, {"pnl_net", c.pnl}}, file);
  }
  std::string expected = HEADER;
  for (const auto& c : cases)
    expected += fmt::format("BTCUSDT,,,,,,{0},,,,,\nETHUSDT,,,,,,{0},,,,,\n", c.text);
  EXPECT_EQ(content(), expected);
  const auto rows = qb::_robust_read_history(file);
  ASSERT_EQ(rows.size(), 2 * std::size(cases));
  // Even indexes are the BTCUSDT rows. This relies on the reader keeping file order for rows
  // without an exit time, and on the six amounts being different, since identical rows would be
  // merged.
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(rows[2 * i].pnl_net, std::stod(cases[i].text));
}

// An existing file of zero bytes is treated like a new one. Testing for existence alone would
// leave the row without a header.
TEST_F(HistoryTest, ZeroLengthFileGetsHeader) {
  fs::create_directories(file.parent_path());
  std::ofstream(file).close();
  qb::append_trade_stat(Json{{"symbol", "BTCUSDT"}}, file);
  EXPECT_EQ(content(), std::string(HEADER) + "BTCUSDT,,,,,,,,,,,\n");
}

// A full disk (here: the file size limit) while a row is written: the file stays as it was, the
// row is kept and written, before the next one, by the next append.
TEST_F(HistoryTest, RowOfAFailedWriteIsKeptAndWrittenByTheNextAppend) {
  auto row = [](const char* symbol, double pnl) {
    qb::TradeHistoryRow r;
    r.symbol = symbol;
    r.side = "BUY";
    r.reason = "TP hit";
    r.pnl_net = pnl;
    return r;
  };
  // In this style the child starts the test program afresh instead of continuing from a fork. It
  // has its own process id, and so a folder different from the parent's.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child runs the fixture's SetUp itself but ends without its TearDown: it removes its own
  // folder before it exits.
  struct HistFolderGuard {
    fs::path path;
    ~HistFolderGuard() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  };
  EXPECT_EXIT(
      {
        const int status = [&] {
          // The surrounding lambda gives this guard a scope that ends before std::_Exit, which
          // runs no destructors for local objects.
          const HistFolderGuard guard{dir};
          qb::append_trade_stat(row("ADAUSDT", 1.0), file);
          const std::string before = content();
          // Writing past the size limit raises this signal, which by default kills the process.
          // When it is ignored the write fails with an error instead, and the writer can handle
          // it.
          std::signal(SIGXFSZ, SIG_IGN);
          rlimit old{};
          ::getrlimit(RLIMIT_FSIZE, &old);
          // Just the soft limit is lowered. The hard limit stays, so an ordinary process may raise
          // the soft one again below.
          rlimit small = old;
          // The BTCUSDT row takes 31 bytes with its line end, so ten extra bytes let the write
          // start but not finish.
          small.rlim_cur = before.size() + 10;  // part of the next row fits
          ::setrlimit(RLIMIT_FSIZE, &small);
          // The parent judges the child by its exit code, so each failed check gets its own number
          // and 0 means success. Later steps are skipped once a code is set.
          int code = 0;
          try {
            qb::append_trade_stat(row("BTCUSDT", 2.5), file);
            code = 1;
          } catch (const qb::TradeHistoryWriteError& e) {
            // The error must report exactly one row held back and name the file in its message.
            if (e.kept_rows() != 1 || std::string(e.what()).find(file.string()) == std::string::npos) code = 2;
          }
          if (!code && content() != before) code = 3;  // no torn row left behind
          ::setrlimit(RLIMIT_FSIZE, &old);
          // The limit is back to normal here, so this one call has two rows to write: the held
          // BTCUSDT row first, then its own.
          if (!code) qb::append_trade_stat(row("ETHUSDT", -1.25), file);
          if (!code && content() != before + "BTCUSDT,BUY,,,,,2.5,TP hit,,,,\nETHUSDT,BUY,,,,,-1.25,TP hit,,,,\n") code = 4;
          // Nothing is kept any more: the next row is written once.
          if (!code) qb::append_trade_stat(row("SOLUSDT", 0.5), file);
          if (!code && qb::_robust_read_history(file).size() != 4) code = 5;
          return code;
        }();
        std::_Exit(status);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(HistoryTest, CutLastLineDoesNotSwallowNewRow) {
  fs::create_directories(file.parent_path());
  // Three of the twelve fields and no line end. Appended directly, the new symbol would run into
  // the entry time and the two trades would become one row.
  std::ofstream(file, std::ios::binary) << HEADER << "BTCUSDT,BUY,2025-01-01T00:00:00+00:00";
  qb::append_trade_stat(Json{{"symbol", "ETHUSDT"}, {"pnl_net", 1.5}}, file);
  auto rows = qb::_robust_read_history(file);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].symbol, "ETHUSDT");
  EXPECT_EQ(rows[1].pnl_net, 1.5);
}

// A row torn inside a quoted field (power loss, full disk) is closed by the next append, so the
// reader loses nothing but what the torn row missed.
TEST_F(HistoryTest, RowTornInsideQuotesDoesNotSwallowLaterRows) {
  // The exit times run from 10:00 to 13:00 in the order the rows are written, so sorting by exit
  // time leaves the indexes checked below equal to file order.
  const std::string kept = "ADAUSDT,BUY,,,2025-03-01T10:00:00+00:00,1,0.25,\"a, b\",1,,,\n";
  const std::string row = "BTCUSDT,SELL,,,2025-03-01T11:00:00+00:00,2,";
  // The tails end in different quote states. In the third, one opening quote plus two doubled
  // pairs makes five quotes, so the field is still open. The fourth ends with a line break that
  // belongs to the field, so a final newline does not prove that a row is complete.
  const char* const torn[] = {
      "0.5,\"TP, hit",
      "0.5,\"",
      "0.5,\"say \"\"hi\"\"",
      "0.5,\"line one\nline two\n",
      "0.5,\"TP\"",  // closed: only the line end is missing
  };
  for (const char* t : torn) {
    SCOPED_TRACE(t);
    fs::remove_all(file.parent_path());
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << HEADER << kept << row << t;
    qb::append_trade_stat(Json{{"symbol", "ETHUSDT"}, {"exit_time", "2025-03-01T12:00:00Z"}, {"pnl_net", 1.5}}, file);
    qb::append_trade_stat(Json{{"symbol", "SOLUSDT"}, {"exit_time", "2025-03-01T13:00:00Z"}, {"pnl_net", -2.0}}, file);
    // The leading line break matters: it shows that ETHUSDT starts a line of its own after the
    // repaired row.
    EXPECT_NE(content().find("\nETHUSDT,,,,2025-03-01T12:00:00+00:00,,1.5,,,,,\n"
                             "SOLUSDT,,,,2025-03-01T13:00:00+00:00,,-2.0,,,,,\n"),
              std::string::npos)
        << content();
    const auto rows = qb::_robust_read_history(file);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].symbol, "ADAUSDT");
    EXPECT_EQ(rows[0].reason, "a, b");
    EXPECT_EQ(rows[1].symbol, "BTCUSDT");
    // The profit stands before the torn reason field, so it survives the tear.
    EXPECT_EQ(rows[1].pnl_net, 0.5);
    EXPECT_EQ(rows[2].symbol, "ETHUSDT");
    EXPECT_EQ(rows[2].pnl_net, 1.5);
    EXPECT_EQ(rows[3].symbol, "SOLUSDT");
    EXPECT_EQ(rows[3].pnl_net, -2.0);
  }
}

// A file whose first line holds no known column names is renamed, not overwritten, and a new
// history is started under the usual name.
TEST_F(HistoryTest, UnknownHeaderIsKeptAside) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << "\x01\x02garbage\xff\n\x03\x04\n";
  qb::append_trade_stat(Json{{"symbol", "ETHUSDT"}}, file);
  EXPECT_EQ(content(), std::string(HEADER) + "ETHUSDT,,,,,,,,,,,\n");
  // Counts files by name prefix, because the rest of the name is not fixed. Exactly one must exist
  // after one append.
  int aside = 0;
  for (const auto& e : fs::directory_iterator(file.parent_path()))
    if (e.path().filename().string().rfind("trade_history.csv.corrupt-", 0) == 0) ++aside;
  EXPECT_EQ(aside, 1);
}

// Appending to files the reader can read keeps them in place and writes the row under the file's
// own header, by column name.
TEST_F(HistoryTest, AppendFollowsTheFilesHeader) {
  // The JSON row below as it looks under the standard twelve columns, with both times brought to
  // the ISO form.
  const std::string std_line =
      "ETHUSDT,SELL,2025-03-02T09:00:00+00:00,2000.0,2025-03-02T10:00:00+00:00,2000.5,-2.5,SL,7,1m,sl,0.5\n";
  struct Case {
    const char* file;
    std::string appended;
  };
  // The appended text shows how the header steers the row. A file of blank lines has no header
  // yet, so it gets one. The reordered file has eight columns, so reason, order_id, entry_tf and
  // exit_kind are left out. The trailing comma in the aliased case is a column the row has no
  // value for.
  const Case cases[] = {
      {"blank_first_lines.csv", std_line},
      {"bom_then_blank_line.csv", std_line},
      {"blank_only.csv", std::string(HEADER) + std_line},
      {"reordered.csv", "ETHUSDT,SELL,2025-03-02T10:00:00+00:00,2025-03-02T09:00:00+00:00,-2.5,2000.5,2000.0,0.5\n"},
      {"aliased_with_extra.csv", "ETHUSDT,SELL,2025-03-02T10:00:00+00:00,2000.5,-2.5,\n"},
      {"pnl_usd_only.csv", "ETHUSDT,SELL,2025-03-02T10:00:00+00:00,2000.5,-2.5\n"},
  };
  const Json row = {{"symbol", "ETHUSDT"}, {"side", "SELL"},       {"entry_time", "2025-03-02 09:00"},
                    {"entry_price", 2000.0}, {"exit_time", "2025-03-02T10:00:00Z"}, {"exit_price", 2000.5},
                    {"pnl_net", -2.5},      {"reason", "SL"},        {"order_id", 7},
                    {"entry_tf", "1m"},     {"exit_kind", "sl"},     {"quantity", 0.5}};
  for (const auto& c : cases) {
    fs::remove_all(dir);
    fs::create_directories(file.parent_path());
    fs::copy_file(DATA / "append" / c.file, file);
    // The old bytes must remain an exact prefix of the new content, so rewriting or tidying the
    // existing part would fail the check.
    const std::string before = content();
    const std::size_t rows_before = qb::_robust_read_history(file).size();
    qb::append_trade_stat(row, file);
    EXPECT_EQ(content(), before + c.appended) << c.file;
    int entries = 0;
    // Adds one for each regular file. A copy moved aside would raise the total to two.
    for (const auto& e : fs::directory_iterator(file.parent_path())) entries += e.is_regular_file();
    EXPECT_EQ(entries, 1) << c.file << ": nothing is moved aside";
    auto rows = qb::_robust_read_history(file);
    ASSERT_EQ(rows.size(), rows_before + 1) << c.file;
    // The reader sorts by exit time and puts rows without one last. The new row is at the back
    // only as long as no fixture row exits later or lacks an exit time.
    const auto& r = rows.back();
    EXPECT_EQ(r.symbol, "ETHUSDT") << c.file;
    EXPECT_EQ(r.side, "SELL") << c.file;
    EXPECT_EQ(qb::format_iso_utc(*r.exit_time), "2025-03-02T10:00:00+00:00") << c.file;
    EXPECT_EQ(r.exit_price, 2000.5) << c.file;
    EXPECT_EQ(r.pnl_net, -2.5) << c.file;
  }
}

// Columns the file does not have come back as empty optionals, not as zero or empty text, so
// callers can tell unknown from zero.
TEST(HistoryRead, AliasesAndMissingColumns) {
  auto rows = qb::_robust_read_history(DATA / "aliases.csv");
  ASSERT_EQ(rows.size(), 1u);
  const auto& r = rows[0];
  EXPECT_EQ(r.symbol, "BTCUSDT");
  EXPECT_EQ(r.side, "BUY");  // "long"
  EXPECT_EQ(qb::format_iso_utc(*r.exit_time), "2025-01-02T03:04:05+00:00");
  EXPECT_EQ(r.exit_price, 42000.5);
  EXPECT_EQ(r.pnl_net, 1.25);
  EXPECT_FALSE(r.entry_time);
  EXPECT_FALSE(r.entry_price);
  EXPECT_FALSE(r.reason);
  EXPECT_FALSE(r.quantity);
}

// A time found in the quantity column is used as the entry time, and quantity is then left empty.
TEST(HistoryRead, OldPnlUsdAndTimeInQuantity) {
  auto rows = qb::_robust_read_history(DATA / "pnl_usd_old.csv");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].pnl_net, 3.5);
  EXPECT_EQ(rows[0].side, "SELL");
  EXPECT_EQ(rows[0].reason, "tp");
  EXPECT_EQ(qb::format_iso_utc(*rows[0].entry_time), "2025-01-05T09:00:00+00:00");  // moved from qty
  EXPECT_FALSE(rows[0].quantity);
}

// Bytes that are not valid UTF-8 cost just the characters they stood for. The row stays, and its
// profit is still read.
TEST(HistoryRead, Cp1251BytesAreReplaced) {
  auto rows = qb::_robust_read_history(DATA / "cp1251.csv");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].pnl_net, 2.0);
  ASSERT_TRUE(rows[0].reason);
  // The first (UTF-8) pass has data rows, so undecodable bytes become U+FFFD.
  EXPECT_NE(rows[0].reason->find("\xEF\xBF\xBD"), std::string::npos);
}

TEST(HistoryRead, RaggedRowsBomAndOrder) {
  auto rows = qb::_robust_read_history(DATA / "ragged.csv");
  ASSERT_EQ(rows.size(), 3u);  // the all-blank row is dropped
  EXPECT_EQ(rows[0].symbol, "ETHUSDT");  // ordered by exit time
  EXPECT_EQ(rows[0].reason, "multi\nline");
  EXPECT_EQ(rows[0].order_id, "5");  // longer row cut to the header
  EXPECT_EQ(rows[1].symbol, "BTCUSDT");
  EXPECT_FALSE(rows[1].reason);  // shorter row padded
  EXPECT_EQ(rows[2].symbol, "SOLUSDT");  // no time: last
}

TEST(HistoryRead, OnlyFullyIdenticalRowsAreDuplicates) {
  auto rows = qb::_robust_read_history(DATA / "report_small.csv");
  EXPECT_EQ(rows.size(), 9u);  // one exact copy dropped
  int xrp = 0;
  for (const auto& r : rows) xrp += r.symbol == "XRPUSDT";
  EXPECT_EQ(xrp, 2);  // same symbol, side, second and price, different orders: both kept
  // A missing file reads as an empty history and is not an error at this level. The report tells
  // the two cases apart itself.
  EXPECT_TRUE(qb::_robust_read_history(DATA / "missing.csv").empty());
}

TEST_F(HistoryTest, CsvFormsAndEqualValuesReadAsOneRow) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary)
      << HEADER
      // quoted fields: doubled quotes, text after the closing quote, CRLF line ends
      << "ADAUSDT,BUY,,,2025-03-01T10:00:00Z,1,1,\"say \"\"hi\"\"\",\"7\"x,,,\r\n"
      // the same trade twice: quoting, time form and -0 against 0 do not make it another row
      << "BTCUSDT,long,,,2025-03-01 11:00:00,+1.5,-0,TP,8,,,0x10\n"
      << "\"BTCUSDT\", LONG ,,,2025-03-01T11:00:00+00:00,1.5,0,\"TP\",8,,,16\n"
      // number forms: out of range is infinite, NaN and trailing text are not numbers
      << "ETHUSDT,SELL,,,2025-03-01T12:00:00Z,1e400,nan,причина,9,,,2 x\n";
  const auto rows = qb::_robust_read_history(file);
  // Four data lines give three rows because duplicates are compared after parsing. Both BTCUSDT
  // lines come to BUY, 11:00 UTC, 1.5, zero and 16.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].reason, "say \"hi\"");
  // Text after a closing quote is joined to the field, so "7"x gives 7x.
  EXPECT_EQ(rows[0].order_id, "7x");
  EXPECT_EQ(rows[1].side, "BUY");
  EXPECT_EQ(rows[1].exit_price, 1.5);
  // Hexadecimal input is accepted: 0x10 is 16.
  EXPECT_EQ(rows[1].quantity, 16.0);
  EXPECT_EQ(rows[1].reason, "TP");
  // 1e400 is beyond the largest double, about 1.8e308, and becomes infinity, whereas nan and "2 x"
  // leave their fields empty.
  EXPECT_EQ(rows[2].exit_price, std::numeric_limits<double>::infinity());
  EXPECT_FALSE(rows[2].pnl_net);
  EXPECT_FALSE(rows[2].quantity);
  EXPECT_EQ(rows[2].reason, "причина");
}

TEST_F(HistoryTest, LongFileReadInPieces) {
  // A quoted field across the first MiB, then other text than ASCII further on.
  fs::create_directories(file.parent_path());
  std::string text = HEADER;
  // The counter goes into order_id and makes each filler row unique. Without it the reader would
  // drop them as exact copies.
  int n = 0;
  auto filler = [&](std::size_t until) {
    while (text.size() < until) text += fmt::format("BTCUSDT,BUY,,,2025-03-01T10:00:00Z,1,1,TP,{},,,\n", n++);
  };
  // The loop stops at 1048523 bytes, 53 short of 1 MiB. The next row uses 41 bytes up to and
  // including its opening quote, so 12 of the x characters lie before the boundary and 48 after
  // it. A change to the header or to the filler text moves this point.
  filler((1u << 20) - 80);
  // The line break inside the quotes must come back unchanged as CR LF, not be shortened or taken
  // as the end of the row.
  const std::string field = std::string(60, 'x') + "\r\n" + std::string(30, 'y');
  text += "ETHUSDT,SELL,,,2025-03-01T11:00:00Z,1,1,\"" + field + "\",edge,,,\r\n";
  // Fills up to 1.5 MiB, so the first text outside ASCII comes well after the first piece. The
  // last filler call continues to 2.5 MiB.
  filler((3u << 19));
  text += "SOLUSDT,SELL,,,2025-03-01T12:00:00Z,1,1,причина,ru,,,\n";
  filler((5u << 19));
  std::ofstream(file, std::ios::binary) << text;

  const auto rows = qb::_robust_read_history(file);
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(n) + 2);
  // The n filler rows exit at 10:00 and take indexes 0 to n-1. The 11:00 and 12:00 rows follow at
  // n and n+1, although both stand between fillers in the file.
  EXPECT_EQ(rows[n].reason, field);
  EXPECT_EQ(rows[n].order_id, "edge");
  EXPECT_EQ(rows[n + 1].reason, "причина");
  // Equal exit times must keep file order, so the last filler written is also the last one read.
  EXPECT_EQ(rows[n - 1].order_id, std::to_string(n - 1));
}

TEST(HistoryRead, StatView) {
  auto view = qb::_to_stat_view(qb::_robust_read_history(DATA / "report_small.csv"));
  ASSERT_FALSE(view.empty());
  EXPECT_EQ(view[0].symbol, "ETHUSDT");
  EXPECT_EQ(view[0].side, "BUY");
  EXPECT_EQ(view[0].pnl_usd, 3.0);
  // The history columns hold no commission, so the view reports zero.
  EXPECT_EQ(view[0].commission_usd, 0.0);
  EXPECT_EQ(view[0].exit_reason, "TP");
  EXPECT_TRUE(qb::_to_stat_view({}).empty());
}

// The /statistics dialog's English replacements, applied the way the dialog applies them.
std::string to_english(std::string s) {
  const std::pair<const char*, const char*> table[] = {
      {"--- 📊 Итоги за сегодня ---", "--- 📊 Results for today ---"},
      {"--- 📊 Итоги за текущую неделю ---", "--- 📊 Results for the current week ---"},
      {"--- 📊 Итоги за текущий месяц ---", "--- 📊 Results for the current month ---"},
      {"--- 📊 Итоги за последние ", "--- 📊 Results for the last "},
      {" дн. ---", " days ---"},
      {"Период (лок): ", "Period (local): "},
      {"Символ | PnL (USD) | Сделок | Win% | PF | BUY PnL | SELL PnL | Ср. длит.",
       "Symbol | PnL (USD) | Trades | Win% | PF | BUY PnL | SELL PnL | Avg dur."},
      {"ИТОГО: PnL=", "TOTAL: PnL="},
      {", Сделок=", ", Trades="},
      {"Не найдено сделок ", "No trades found "},
      {" мин", " min"},
  };
  for (const auto& [ru, en] : table) {
    // The search resumes behind the inserted text, so a replacement is not scanned again by the
    // same entry. Positions and lengths are in bytes, which is why strlen fits the Cyrillic
    // strings.
    for (auto pos = s.find(ru); pos != std::string::npos; pos = s.find(ru, pos + std::strlen(en)))
      s.replace(pos, std::strlen(ru), en);
  }
  return s;
}

class ReportTest : public ::testing::Test {
 protected:
  qb::ManualClock clock{at("2025-03-30T12:00:00Z")};  // Sunday, 14:00 in Berlin (summer time)
  // The clock is a fixture member, so a test can move the time before calling this.
  std::string report(const std::string& period, std::optional<double> days = std::nullopt) {
    return qb::generate_statistics_report(period, days, DATA / "report_small.csv", clock, ZONE);
  }
};

TEST_F(ReportTest, DayReportExactText) {
  // BTCUSDT won 12.50 and lost 2.50, so its profit factor is 12.50 / 2.50 = 5.00. With gains and
  // no losses it is shown as ∞, and without gains as 0.00. A trade that ends at zero is not a win,
  // so two wins in six trades give 33.3%.
  const std::string expected =
      "--- 📊 Итоги за сегодня ---\n"
      "Период (лок): 2025-03-30 00:00 → 2025-03-30 14:00\n"
      "\n"
      "Символ | PnL (USD) | Сделок | Win% | PF | BUY PnL | SELL PnL | Ср. длит.\n" +
      std::string(72, '-') +
      "\n"
      "   BTCUSDT |      10.00 |      2 |  50.0% | 5.00 |     12.50 |     -2.50 | 52.5 мин\n"
      "   ETHUSDT |       4.00 |      1 | 100.0% |    ∞ |      4.00 |      0.00 | 60.0 мин\n"
      "   SOLUSDT |       0.00 |      1 |   0.0% | 0.00 |      0.00 |      0.00 | 60.0 мин\n"
      "   XRPUSDT |      -2.00 |      2 |   0.0% | 0.00 |      0.00 |     -2.00 | —\n"
      "\n"
      "ИТОГО: PnL=12.00 USD, Сделок=6, Win%=33.3%";
  const std::string ru = report("day");
  EXPECT_EQ(ru, expected);
  // The dialog translates by replacing fixed pieces of text. If the report's wording changes, the
  // table has to change too, or parts stay in Russian.
  const std::string en = to_english(ru);
  EXPECT_NE(en.find("--- 📊 Results for today ---\nPeriod (local): 2025-03-30 00:00 → 2025-03-30 14:00\n"),
            std::string::npos);
  EXPECT_NE(en.find("Symbol | PnL (USD) | Trades | Win% | PF | BUY PnL | SELL PnL | Avg dur."), std::string::npos);
  EXPECT_NE(en.find("| 52.5 min\n"), std::string::npos);
  EXPECT_EQ(en.substr(en.rfind('\n') + 1), "TOTAL: PnL=12.00 USD, Trades=6, Win%=33.3%");
}

// Each window starts at local midnight: Monday for the week, the 1st for the month, and today
// minus three days for custom 3, the 27th. A custom length of 0 and an unknown period both fall
// back to the month. The wider windows add one 3.00 win to the day's figures: 12.00 becomes 15.00,
// and 3 wins in 7 trades give 42.9%.
TEST_F(ReportTest, PeriodsAndWindowStartsAcrossDaylightSaving) {
  struct Case {
    const char* period;
    std::optional<double> days;
    const char* head;
    const char* window;
    const char* totals;
  };
  const Case cases[] = {
      {"week", std::nullopt, "--- 📊 Итоги за текущую неделю ---", "Период (лок): 2025-03-24 00:00 → 2025-03-30 14:00",
       "ИТОГО: PnL=15.00 USD, Сделок=7, Win%=42.9%"},
      {"month", std::nullopt, "--- 📊 Итоги за текущий месяц ---", "Период (лок): 2025-03-01 00:00 → 2025-03-30 14:00",
       "ИТОГО: PnL=15.00 USD, Сделок=7, Win%=42.9%"},
      {"custom", 3, "--- 📊 Итоги за последние 3 дн. ---", "Период (лок): 2025-03-27 00:00 → 2025-03-30 14:00",
       "ИТОГО: PnL=15.00 USD, Сделок=7, Win%=42.9%"},
      {"custom", 0, "--- 📊 Итоги за текущий месяц ---", "Период (лок): 2025-03-01 00:00 → 2025-03-30 14:00",
       "ИТОГО: PnL=15.00 USD, Сделок=7, Win%=42.9%"},
      {"bogus", std::nullopt, "--- 📊 Итоги за текущий месяц ---", "Период (лок): 2025-03-01 00:00 → 2025-03-30 14:00",
       "ИТОГО: PnL=15.00 USD, Сделок=7, Win%=42.9%"},
  };
  for (const auto& c : cases) {
    const std::string r = report(c.period, c.days);
    // The heading is the first line, the window a line of its own, and the totals the last line
    // with no line end after it.
    EXPECT_EQ(r.substr(0, r.find('\n')), c.head) << c.period;
    EXPECT_NE(r.find(std::string("\n") + c.window + "\n"), std::string::npos) << r;
    EXPECT_EQ(r.substr(r.rfind('\n') + 1), c.totals) << c.period;
  }
}

TEST_F(ReportTest, NoRowsMessageWithLocalOffsets) {
  clock.set_now(at("2025-03-30T22:05:00Z"));  // Monday 00:05 in Berlin: the week is five minutes old
  const std::string r = report("week");
  // The latest exit, 14:30 on the 30th, lies before the new week, so no row qualifies although
  // nine were read. Each time carries the offset valid at that moment: +01:00 on the 29th and
  // +02:00 after the clocks changed.
  EXPECT_EQ(r, "Не найдено сделок за текущую неделю.\n(файл: " + (DATA / "report_small.csv").string() +
                   ", строк всего: 9, окно: 2025-03-31T00:00:00+02:00 → 2025-03-31T00:05:00+02:00, "
                   "диапазон CSV(лок): 2025-03-29T23:59:59+01:00 → 2025-03-30T14:30:00+02:00)");
}

// A missing file gets a message that there is no history yet. An existing but empty one gets the
// ordinary "no trades" text with zero rows and NaT at both ends of the range.
TEST_F(ReportTest, MissingFileAndEmptyFile) {
  EXPECT_EQ(qb::generate_statistics_report("day", std::nullopt, DATA / "missing.csv", clock, ZONE),
            "❌ История сделок ещё не найдена. Бот должен совершить хотя бы одну сделку.");
  const fs::path empty = fs::temp_directory_path() / ("qb_empty_hist_" + std::to_string(::getpid()) + ".csv");
  std::ofstream(empty).close();
  const std::string r = qb::generate_statistics_report("day", std::nullopt, empty, clock, "UTC");
  EXPECT_EQ(r, "Не найдено сделок за сегодня.\n(файл: " + empty.string() +
                   ", строк всего: 0, окно: 2025-03-30T00:00:00+00:00 → 2025-03-30T12:00:00+00:00, "
                   "диапазон CSV(лок): NaT → NaT)");
  // Reached even when a check above fails, since EXPECT does not leave the test.
  fs::remove(empty);
}

TEST_F(ReportTest, AsyncReadAndReportGiveTheSameAnswers) {
  boost::asio::io_context io;
  std::string async_report;
  std::vector<qb::TradeHistoryRow> async_rows;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        async_rows = co_await qb::robust_read_history_async(DATA / "report_small.csv");
        async_report = co_await qb::generate_statistics_report_async("week", std::nullopt, DATA / "report_small.csv",
                                                                     clock, ZONE);
      },
      boost::asio::detached);
  // Runs the coroutine to its end on this thread, so the captured locals are still alive and
  // filled in before the comparisons. The detached token discards an exception, so a failure would
  // show up as results that differ.
  io.run();
  EXPECT_EQ(async_rows, qb::_robust_read_history(DATA / "report_small.csv"));
  EXPECT_EQ(async_report, report("week"));
}

TEST(LocalZone, EnvironmentThenConfigThenSystem) {
  // Cleared first so that settings of the machine running the test cannot win over the config.
  for (const char* v : {"BOT_TZ", "LOCAL_TZ", "TZ"}) ::unsetenv(v);
  // The empty app timezone counts as not set, so the lookup moves on to local_timezone, which
  // comes before the runtime section.
  Json cfg = {{"app", {{"timezone", ""}, {"local_timezone", "Asia/Tokyo"}}}, {"runtime", {{"timezone", "Europe/Paris"}}}};
  EXPECT_EQ(qb::resolve_local_tz(&cfg), "Asia/Tokyo");
  ::setenv("TZ", "America/New_York", 1);
  EXPECT_EQ(qb::resolve_local_tz(&cfg), "America/New_York");
  ::setenv("BOT_TZ", "Europe/Berlin", 1);
  EXPECT_EQ(qb::resolve_local_tz(&cfg), "Europe/Berlin");
  for (const char* v : {"BOT_TZ", "LOCAL_TZ", "TZ"}) ::unsetenv(v);
  // With no variables and no config the answer depends on the machine, so the test requires just
  // some zone name.
  EXPECT_FALSE(qb::resolve_local_tz(nullptr).empty());
}

}  // namespace
