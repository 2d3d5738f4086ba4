#pragma once
// A trained XGBoost booster behind a small interface; the C API stays in ml_booster.cpp.
#include "platform/base/json.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace qb::ml {

// A failed XGBoost call, with XGBoost's own message.
struct XgbError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

using XgbParams = std::vector<std::pair<std::string, std::string>>;

// The configured LightGBM-style parameters as XGBoost parameters, and the boosting rounds.
struct XgbSetup {
  XgbParams params;
  int rounds = 300;
  Json effective = Json::object();  // what was passed, for the meta file
};
XgbSetup xgb_params_from_lgbm(const Json& lgbm, long long pos, long long neg, int nthread);

class Booster {
 public:
  ~Booster();
  Booster(const Booster&) = delete;
  Booster& operator=(const Booster&) = delete;

  // Reads a model file (XGBoost picks the format by the extension: ".json" is its JSON format).
  static std::shared_ptr<Booster> load(const std::filesystem::path& path);
  // Trains on a row-major matrix (rows x names.size()) with 0/1 labels for `rounds` rounds; between
  // rounds it ends with operation_aborted when the thread's stop token asks (stop_point).
  static std::shared_ptr<Booster> train(const std::vector<float>& x, const std::vector<float>& labels,
                                        const std::vector<std::string>& names, const XgbParams& params, int rounds);

  void save(const std::filesystem::path& path) const;
  // Class-1 probability of one row; throws XgbError when the length differs from the model's input.
  double predict_one(const float* row, std::size_t n) const;
  // The same through XGBoost's in-place prediction.
  double predict_one_xgb(const float* row, std::size_t n) const;
  std::size_t num_features() const;
  std::vector<std::string> feature_names() const;
  int num_trees() const;
  // Total gain per name (0 for a feature that no split uses).
  std::vector<double> gain_importance(const std::vector<std::string>& names) const;

 private:
  explicit Booster(void* h) : h_(h) {}
  // Reads the trees for the single-row walk; leaves it off for a model it does not know.
  void compile();

  struct Node {
    int32_t left, right;  // -1: leaf, whose value is `cond`
    uint32_t feature;
    float cond;
    bool default_left;
  };
  void* h_;
  std::size_t nfeat_ = 0;
  bool compiled_ = false;
  float base_margin_ = 0;
  std::vector<Node> nodes_;
  std::vector<std::size_t> roots_;
};

}  // namespace qb::ml
