#include "platform/frame/frame.hpp"

#include <algorithm>
#include <atomic>
#include <numeric>

namespace qb::frame {

uint64_t LayoutId::next() {
  static std::atomic<uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

std::ptrdiff_t Frame::pos(std::string_view col) const {
  for (std::size_t i = 0; i < names_.size(); ++i)
    if (names_[i] == col) return static_cast<std::ptrdiff_t>(i);
  return -1;
}

Column& Frame::operator[](std::string_view col) {
  auto p = pos(col);
  if (p < 0) throw std::out_of_range("frame has no column '" + std::string(col) + "'");
  return cols_[static_cast<std::size_t>(p)];
}

const Column& Frame::operator[](std::string_view col) const {
  auto p = pos(col);
  if (p < 0) throw std::out_of_range("frame has no column '" + std::string(col) + "'");
  return cols_[static_cast<std::size_t>(p)];
}

Column* Frame::find(std::string_view col) {
  auto p = pos(col);
  return p < 0 ? nullptr : &cols_[static_cast<std::size_t>(p)];
}

const Column* Frame::find(std::string_view col) const {
  auto p = pos(col);
  return p < 0 ? nullptr : &cols_[static_cast<std::size_t>(p)];
}

Column& Frame::add(std::string col, double fill) {
  return set(std::move(col), Column(size(), fill));
}

Column& Frame::set(std::string col, Column values) {
  if (values.size() != size())
    throw std::invalid_argument("column '" + col + "' has " + std::to_string(values.size()) +
                                " rows, frame has " + std::to_string(size()));
  auto p = pos(col);
  if (p >= 0) {
    cols_[static_cast<std::size_t>(p)] = std::move(values);
    return cols_[static_cast<std::size_t>(p)];
  }
  names_.push_back(std::move(col));
  cols_.push_back(std::move(values));
  layout_.renew();
  return cols_.back();
}

void Frame::drop(std::string_view col) {
  auto p = pos(col);
  if (p < 0) return;
  names_.erase(names_.begin() + p);
  cols_.erase(cols_.begin() + p);
  layout_.renew();
}

void Frame::rename(std::string_view from, std::string to) {
  auto p = pos(from);
  if (p < 0 || from == to) return;
  drop(to);
  p = pos(from);
  names_[static_cast<std::size_t>(p)] = std::move(to);
  layout_.renew();
}

void Frame::set_index(std::vector<int64_t> index) {
  for (const auto& c : cols_)
    if (c.size() != index.size()) throw std::invalid_argument("index size does not match the columns");
  index_ = std::move(index);
}

void Frame::reserve(std::size_t rows) {
  index_.reserve(rows);
  for (auto& c : cols_) c.reserve(rows);
}

void Frame::append_row(int64_t t, std::span<const double> values) {
  if (values.size() != cols_.size()) throw std::invalid_argument("row has the wrong number of values");
  index_.push_back(t);
  for (std::size_t i = 0; i < cols_.size(); ++i) cols_[i].push_back(values[i]);
}

void Frame::clear_rows() {
  index_.clear();
  for (auto& c : cols_) c.clear();
}

Frame Frame::slice(std::size_t begin, std::size_t end) const {
  end = std::min(end, size());
  begin = std::min(begin, end);
  Frame out(std::vector<int64_t>(index_.begin() + static_cast<std::ptrdiff_t>(begin),
                                 index_.begin() + static_cast<std::ptrdiff_t>(end)));
  out.name = name;
  out.names_ = names_;
  out.layout_.renew();
  out.cols_.reserve(cols_.size());
  for (const auto& c : cols_)
    out.cols_.emplace_back(c.begin() + static_cast<std::ptrdiff_t>(begin), c.begin() + static_cast<std::ptrdiff_t>(end));
  return out;
}

Frame Frame::select(const std::vector<std::string>& cols) const {
  Frame out(index_);
  out.name = name;
  for (const auto& c : cols)
    if (const Column* src = find(c)) out.set(c, *src);
  return out;
}

bool Frame::index_is_sorted_unique() const {
  for (std::size_t i = 1; i < index_.size(); ++i)
    if (index_[i] <= index_[i - 1]) return false;
  return true;
}

void Frame::sort_index_keep_last() {
  if (index_is_sorted_unique()) return;
  std::vector<std::size_t> order(size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return index_[a] < index_[b]; });
  std::vector<std::size_t> keep;
  keep.reserve(order.size());
  for (std::size_t k = 0; k < order.size(); ++k) {
    if (k + 1 < order.size() && index_[order[k + 1]] == index_[order[k]]) continue;  // a later duplicate wins
    keep.push_back(order[k]);
  }
  std::vector<int64_t> idx(keep.size());
  for (std::size_t k = 0; k < keep.size(); ++k) idx[k] = index_[keep[k]];
  for (auto& c : cols_) {
    Column nc(keep.size());
    for (std::size_t k = 0; k < keep.size(); ++k) nc[k] = c[keep[k]];
    c = std::move(nc);
  }
  index_ = std::move(idx);
}

std::ptrdiff_t Frame::row_of(int64_t t) const {
  auto it = std::lower_bound(index_.begin(), index_.end(), t);
  if (it != index_.end() && *it == t) return it - index_.begin();
  return -1;
}

std::size_t Frame::lower_bound(int64_t t) const {
  return static_cast<std::size_t>(std::lower_bound(index_.begin(), index_.end(), t) - index_.begin());
}

}  // namespace qb::frame
