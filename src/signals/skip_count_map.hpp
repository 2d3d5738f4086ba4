#pragma once
// A map by text key whose entries a counter may keep pointers to between calls.
#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <type_traits>
#include <utility>

namespace qb {

// std::map<std::string, V> with the interface the code and its readers use. `epoch()` changes
// whenever an entry could have been removed: assignment, clear, erase, swap, and (when V is not a
// number, e.g. a nested map) any access that hands out a mapped value for writing. A pointer taken
// with `slot` stays valid while the epoch is the one read with it.
template <class V>
class SkipCountMap {
 public:
  using map_type = std::map<std::string, V>;
  using key_type = typename map_type::key_type;
  using mapped_type = typename map_type::mapped_type;
  using value_type = typename map_type::value_type;
  using size_type = typename map_type::size_type;
  using iterator = typename map_type::iterator;
  using const_iterator = typename map_type::const_iterator;

  SkipCountMap() = default;
  SkipCountMap(std::initializer_list<value_type> init) : m_(init) {}
  SkipCountMap(const SkipCountMap& o) : m_(o.m_) {}
  SkipCountMap(SkipCountMap&& o) noexcept : m_(std::move(o.m_)) { ++o.epoch_; }
  SkipCountMap& operator=(const SkipCountMap& o) {
    m_ = o.m_;
    ++epoch_;
    return *this;
  }
  SkipCountMap& operator=(SkipCountMap&& o) noexcept {
    m_ = std::move(o.m_);
    ++epoch_, ++o.epoch_;
    return *this;
  }
  SkipCountMap& operator=(std::initializer_list<value_type> init) {
    m_ = init;
    ++epoch_;
    return *this;
  }

  V& operator[](const std::string& key) {
    writable();
    return m_[key];
  }
  iterator find(const std::string& key) {
    writable();
    return m_.find(key);
  }
  const_iterator find(const std::string& key) const { return m_.find(key); }
  iterator begin() {
    writable();
    return m_.begin();
  }
  iterator end() { return m_.end(); }
  const_iterator begin() const { return m_.begin(); }
  const_iterator end() const { return m_.end(); }
  size_type size() const { return m_.size(); }
  bool empty() const { return m_.empty(); }
  size_type count(const std::string& key) const { return m_.count(key); }
  void clear() {
    m_.clear();
    ++epoch_;
  }
  size_type erase(const std::string& key) {
    ++epoch_;
    return m_.erase(key);
  }
  void swap(SkipCountMap& o) noexcept {
    m_.swap(o.m_);
    ++epoch_, ++o.epoch_;
  }

  const map_type& map() const { return m_; }
  operator const map_type&() const { return m_; }
  friend bool operator==(const SkipCountMap& a, const SkipCountMap& b) { return a.m_ == b.m_; }
  friend bool operator==(const SkipCountMap& a, const map_type& b) { return a.m_ == b; }

  // The entry of `key`, made when missing, without changing the epoch: the caller only inserts
  // into what it gets.
  V& slot(const std::string& key) { return m_[key]; }
  uint64_t epoch() const { return epoch_; }

 private:
  void writable() {
    if constexpr (!std::is_arithmetic_v<V>) ++epoch_;
  }
  map_type m_;
  uint64_t epoch_ = 0;
};

}  // namespace qb
