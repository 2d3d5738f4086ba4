// Entry rows of the signal check (one row per entry bar), rows with their prices, and the
// one-time column check.
#include "platform/base/log.hpp"
#include "signals/pivot_breakout_detail.hpp"
#include "signals/pivot_breakout_strategy.hpp"

#include <algorithm>
#include <array>
#include <optional>

namespace qb {

using namespace pb_detail;

namespace {

// Rounds toward negative infinity. Division in C++ drops the fraction toward zero, so a negative
// remainder takes one more off the quotient: with w = 300000, t = 420000 gives 300000 and t = -1
// gives -300000, not 0. w must be positive.
int64_t floor_to(int64_t t, int64_t w) {
  int64_t q = t / w;
  if (t % w < 0) --q;
  return q * w;
}

// The columns the entry checks read: the suffixed ones, the plain prices and the rvol columns.
std::vector<std::size_t> entry_columns(const frame::Frame& f, const std::string& suf) {
  // The positions ascend in the frame's column order. The entry-frame cache adds its columns in
  // this order and then writes them by the same index.
  std::vector<std::size_t> out;
  const std::string tail = "_" + suf;
  for (std::size_t k = 0; k < f.num_columns(); ++k) {
    const std::string& n = f.columns()[k];
    const bool plain = n == "open" || n == "high" || n == "low" || n == "close" || n == "volume" || n == "atr";
    // The tail holds the underscore, so the suffix "5m" takes "close_5m" but not "close_15m".
    if (plain || n.starts_with("rvol_") || (n.size() > tail.size() && n.ends_with(tail))) out.push_back(k);
  }
  return out;
}

}  // namespace

// Collapses the rows to one per timeframe bucket, stamped with the bucket start. Each column takes
// the value of the bucket's last row; nothing is summed or compared, so the high is that row's
// high. The result refers to the symbol's cache entry, which the next call for that symbol may
// extend or rebuild.
FrameRows PivotBreakoutStrategy::_normalize_runtime_entry_frame(const FrameRows& rows, const std::string& tf_str,
                                                                const std::string& symbol, bool extend_cut) {
  if (!rows.frame || rows.empty() || tf_str == std::string_view("1m")) return rows;
  const std::string tf = text::to_lower(text::trim(tf_str));
  if (tf.empty() || tf == "1m") return rows;
  const int64_t w = _tf_to_duration_ms(tf);
  if (w <= 0) return rows;
  const frame::Frame& src = *rows.frame;
  EntryFrameCache& c = _entry_frames[symbol];
  // Rows added to the same frame since the last call (the backtest's growing cut) extend the
  // bars already made; anything else starts over.
  const bool extend = extend_cut && c.src == &src && c.begin == rows.begin && c.w == w && c.end <= rows.end && c.end > c.begin &&
                      c.ncols == src.num_columns() && src.time_at(c.begin) == c.first_t &&
                      src.time_at(c.end - 1) == c.last_t;
  // An extension starts at the first row not yet folded in. Earlier rows are not read again, so
  // extend_cut suits only callers whose old rows keep their values.
  std::size_t from = c.end;
  if (!extend) {
    c = EntryFrameCache{};
    c.src = &src, c.begin = rows.begin, c.w = w, c.ncols = src.num_columns(), c.first_t = src.time_at(rows.begin);
    // The columns are chosen only on a fresh start, which is why a changed column count rules out
    // an extension.
    c.cols = entry_columns(src, _get_tf_suffix(tf));
    c.out = frame::Frame{};
    for (std::size_t k : c.cols) c.out.add(src.columns()[k]);
    from = rows.begin;
  }
  std::vector<double> vals(c.cols.size());
  for (std::size_t r = from; r < rows.end; ++r) {
    const int64_t b = floor_to(src.time_at(r), w);
    for (std::size_t k = 0; k < c.cols.size(); ++k) vals[k] = src.at(c.cols[k])[r];
    // Only the last bar made is compared, so the rows must come in time order. With 5-minute bars,
    // a 10:03 row overwrites the 10:00 bar, also one left by an earlier call, and a 10:05 row
    // starts a new one.
    if (!c.out.empty() && c.out.time_at(c.out.size() - 1) == b) {
      for (std::size_t k = 0; k < vals.size(); ++k) c.out.at(k)[c.out.size() - 1] = vals[k];
    } else {
      c.out.append_row(b, vals);
    }
  }
  c.end = rows.end;
  // Together with first_t this tells a continued frame from one whose content was replaced at the
  // same address.
  c.last_t = src.time_at(rows.end - 1);
  return FrameRows(c.out);
}

// Returns the rows as they are unless the recent window has a row with a NaN price. Then the
// complete rows are copied into `store`, which must outlive the result.
FrameRows PivotBreakoutStrategy::_rows_with_prices(const FrameRows& rows, const std::string& suf, frame::Frame& store) const {
  // The four names, made again only when the suffix changes.
  thread_local std::string names_suf;
  thread_local std::array<std::string, 4> names;
  thread_local ColumnSlots<4> slots;  // their positions
  if (names[0].empty() || names_suf != suf) {
    names_suf = suf;
    names = {"open_" + suf, "high_" + suf, "low_" + suf, "close_" + suf};
    // The remembered positions belong to the old names.
    slots.reset();
  }
  if (!rows.frame) return rows;
  const auto& pos = slots.of(*rows.frame, [&](std::size_t i) { return column_position(*rows.frame, names[i]); });
  const std::span<const double> p[4] = {rows.col_at(pos[0]), rows.col_at(pos[1]), rows.col_at(pos[2]), rows.col_at(pos[3])};
  auto complete = [&](std::size_t i) {
    return !std::isnan(p[0][i]) && !std::isnan(p[1][i]) && !std::isnan(p[2][i]) && !std::isnan(p[3][i]);
  };
  // The checks look back far less than this; older gaps are left in place.
  constexpr std::size_t kScan = 512;
  const std::size_t n = rows.size();
  // 2000 rows give from = 1488; with 512 or fewer the scan covers them all.
  const std::size_t from = n > kScan ? n - kScan : 0;
  bool gap = false;
  // Under a frozen configuration the frames do not change in place: a range that grew from the
  // last one of the same columns is scanned only over its new rows.
  auto* frozen = static_cast<FrozenConfig*>(_frozen_config.get());
  // What was scanned: absolute rows from `from` up to but not including `end`. last_gap is the
  // latest incomplete row among them.
  struct Scan {
    const frame::Frame* frame = nullptr;
    std::size_t frame_rows = 0, begin = 0, from = 0, end = 0;
    std::array<const double*, 4> data{};
    std::optional<std::size_t> last_gap;  // absolute row
  };
  Scan* sc = nullptr;
  if (frozen && rows.frame && !p[0].empty() && !p[1].empty() && !p[2].empty() && !p[3].empty())
    sc = &frozen->read<Scan>({"rows", suf}, [] { return Scan{}; });
  // Taking off rows.begin gives the address of each column's row 0, so cuts with different starts
  // compare equal while a column moved in memory does not.
  const std::array<const double*, 4> data = sc ? std::array<const double*, 4>{p[0].data() - rows.begin, p[1].data() - rows.begin,
                                                                             p[2].data() - rows.begin, p[3].data() - rows.begin}
                                               : std::array<const double*, 4>{};
  if (sc && sc->frame == rows.frame && sc->frame_rows == rows.frame->size() && sc->data == data &&
      sc->begin == rows.begin && sc->from <= rows.begin + from && sc->end <= rows.end) {
    for (std::size_t i = sc->end - rows.begin; i < n; ++i)
      if (!complete(i)) sc->last_gap = rows.begin + i;
    sc->end = rows.end;
    // The latest gap is enough to decide. After a scan from 1488 to 2000 with a gap at 1489, a cut
    // ending at 2003 looks only at rows 2000 to 2002; its window starts at 1491, so the old gap no
    // longer counts.
    gap = sc->last_gap && *sc->last_gap >= rows.begin + from;
  } else {
    std::optional<std::size_t> last_gap;
    // Runs backwards, so the first incomplete row met is the latest one, as last_gap requires.
    for (std::size_t i = n; i-- > from;)
      if (!complete(i)) {
        last_gap = rows.begin + i;
        break;
      }
    gap = last_gap.has_value();
    if (sc) *sc = Scan{rows.frame, rows.frame->size(), rows.begin, rows.begin + from, rows.end, data, last_gap};
  }
  if (!gap) return rows;
  std::vector<std::size_t> keep;
  // Once a copy is needed, incomplete rows older than the window are dropped too.
  for (std::size_t i = 0; i < n; ++i)
    if (complete(i)) keep.push_back(i);
  std::vector<int64_t> idx;
  idx.reserve(keep.size());
  for (std::size_t i : keep) idx.push_back(rows.time(i));
  store = frame::Frame(std::move(idx));
  // Only the columns of the entry checks are carried over; others of the source frame are absent
  // from the copy.
  for (std::size_t k : entry_columns(*rows.frame, suf)) {
    const auto col = rows.col(rows.frame->columns()[k]);
    frame::Column out(keep.size());
    for (std::size_t j = 0; j < keep.size(); ++j) out[j] = col[keep[j]];
    store.set(rows.frame->columns()[k], std::move(out));
  }
  return FrameRows(store);
}

// Lists the missing columns by group and logs them; it stops nothing. No frame or no rows gives
// four empty lists without a log line, so empty lists alone do not prove that the columns exist.
Json PivotBreakoutStrategy::debug_check_required_columns(const FrameRows& frame, const Json& cfg,
                                                         const std::string& entry_tf_arg, bool check_ml) {
  Json out = {{"levels", Json::array()}, {"entry", Json::array()}, {"optional", Json::array()}, {"ml", Json::array()}};
  if (!frame.frame || frame.empty()) return out;
  const Json* sc = cfg_child_obj(cfg, "strategies_config");
  const Json* pb = sc ? cfg_child_obj(*sc, "pivot_breakout") : nullptr;
  const Json* br = pb;
  if (pb) {
    const Json* a = cfg_child(*pb, "active_tf");
    // entry_tf_arg is used only when active_tf is not a text. If the chosen name has no mapping,
    // pivot_breakout itself serves as the branch.
    const std::string name = a && a->is_string() ? a->get<std::string>() : entry_tf_arg;
    if (const Json* n = cfg_child_obj(*pb, name)) br = n;
  }
  const Json& node = br ? *br : empty_object();
  auto tf_of = [&](const char* sec, const char* fallback) {
    const Json* s = cfg_child_obj(node, sec);
    const Json* t = s ? cfg_child(*s, "timeframe") : nullptr;
    // An empty timeframe text counts as missing.
    return t && t->is_string() && !t->get_ref<const std::string&>().empty() ? t->get<std::string>() : std::string(fallback);
  };
  const std::string ltf = tf_of("level_finding", "5m"), etf = tf_of("entry_logic", "1m");
  const std::string ls = _get_tf_suffix(ltf), es = _get_tf_suffix(etf);
  auto need = [&](const char* key, const std::vector<std::string>& cols) {
    for (const std::string& c : cols)
      if (!frame.has(c)) out[key].push_back(c);
  };
  need("levels", {"open_" + ls, "high_" + ls, "low_" + ls, "close_" + ls});
  need("entry", {"open_" + es, "high_" + es, "low_" + es, "close_" + es});
  need("optional", {"adx_1h", "adx_m5", "h1_ema_short", "h1_ema_long", "h4_ema_short", "h4_ema_long",
                    "hourly_pct_change", "daily_pct_change", "atr_" + es});
  // The feature list is looked up under the entry timeframe as configured, and entries that are
  // not texts are skipped.
  if (check_ml)
    if (const Json* fs = cfg_find(cfg, "ml_params.feature_sets.pivot_breakout"))
      if (const Json* n = cfg_child_obj(*fs, etf); n && cfg_child(*n, "features") && (*n)["features"].is_array()) {
        std::vector<std::string> feats;
        for (const Json& f : (*n)["features"])
          if (f.is_string()) feats.push_back(f.get<std::string>());
        need("ml", feats);
      }
  auto list = [&](const char* key) {
    std::vector<std::string> v;
    for (const Json& s : out[key]) v.push_back(s.get<std::string>());
    return py_list(v);
  };
  QB_LOG_INFO(logger, "[DF_CHECK] level_tf={} entry_tf={} | missing: levels={} | entry={} | opt={} | ml={}", ltf, etf,
              list("levels"), list("entry"), list("optional"), list("ml"));
  return out;
}

}  // namespace qb
