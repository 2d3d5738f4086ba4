#include "signals/ml_booster.hpp"

#include "platform/base/async.hpp"
#include "platform/base/json.hpp"

#include <xgboost/c_api.h>

#include <cmath>

#include <cstdint>
#include <cstdio>
#include <limits>
#include <map>

namespace qb::ml {

namespace {

void check(int rc) {
  if (rc != 0) throw XgbError(XGBGetLastError());
}

struct DMatrix {
  DMatrixHandle h = nullptr;
  ~DMatrix() {
    if (h) XGDMatrixFree(h);
  }
};

BoosterHandle create(const DMatrixHandle* dm, bst_ulong n) {
  BoosterHandle h = nullptr;
  check(XGBoosterCreate(dm, n, &h));
  return h;
}

std::size_t read_num_features(BoosterHandle h) {
  bst_ulong n = 0;
  check(XGBoosterGetNumFeature(h, &n));
  return static_cast<std::size_t>(n);
}

}  // namespace

Booster::~Booster() {
  if (h_) XGBoosterFree(h_);
}

std::shared_ptr<Booster> Booster::load(const std::filesystem::path& path) {
  std::shared_ptr<Booster> b(new Booster(create(nullptr, 0)));
  check(XGBoosterLoadModel(b->h_, path.string().c_str()));
  // One row at a time: more threads only cost their start-up.
  check(XGBoosterSetParam(b->h_, "nthread", "1"));
  b->nfeat_ = read_num_features(b->h_);
  b->compile();
  return b;
}

void Booster::compile() {
  // A binary logistic model of plain numeric splits: the walk below is XGBoost's CPU prediction
  // for one row (float sums of the leaves in tree order, then the float sigmoid).
  try {
    bst_ulong len = 0;
    const char* raw = nullptr;
    check(XGBoosterSaveModelToBuffer(h_, R"({"format":"json"})", &len, &raw));
    const Json m = Json::parse(std::string_view(raw, len));
    const Json& learner = m.at("learner");
    if (learner.at("objective").at("name") != "binary:logistic") return;
    if (learner.at("gradient_booster").at("name") != "gbtree") return;
    const float base = std::stof(learner.at("learner_model_param").at("base_score").get<std::string>());
    if (!(base > 0.0f && base < 1.0f)) return;
    std::vector<Node> nodes;
    std::vector<std::size_t> roots;
    for (const Json& t : learner.at("gradient_booster").at("model").at("trees")) {
      const auto& l = t.at("left_children");
      const auto& r = t.at("right_children");
      const auto& f = t.at("split_indices");
      const auto& c = t.at("split_conditions");
      const auto& d = t.at("default_left");
      const auto& st = t.at("split_type");
      const std::size_t n = l.size();
      if (r.size() != n || f.size() != n || c.size() != n || d.size() != n || n == 0) return;
      for (const auto& x : st)
        if (x.get<int>() != 0) return;  // categorical splits: XGBoost predicts
      if (!t.at("categories").empty()) return;
      const std::size_t off = nodes.size();
      roots.push_back(off);
      for (std::size_t i = 0; i < n; ++i) {
        const int li = l[i].get<int>(), ri = r[i].get<int>();
        const auto fi = f[i].get<long long>();
        if (li >= static_cast<int>(n) || ri >= static_cast<int>(n) || (li >= 0 && (ri < 0 || fi < 0 || fi >= static_cast<long long>(nfeat_))))
          return;
        nodes.push_back(Node{li < 0 ? -1 : static_cast<int32_t>(off + li), ri < 0 ? -1 : static_cast<int32_t>(off + ri),
                             static_cast<uint32_t>(std::max<long long>(0, fi)), c[i].get<float>(), d[i].get<int>() != 0});
      }
    }
    base_margin_ = -std::log(1.0f / base - 1.0f);
    nodes_ = std::move(nodes);
    roots_ = std::move(roots);
    compiled_ = true;
  } catch (const std::exception&) {
    compiled_ = false;
  }
}

std::shared_ptr<Booster> Booster::train(const std::vector<float>& x, const std::vector<float>& labels,
                                        const std::vector<std::string>& names, const XgbParams& params, int rounds) {
  const std::size_t cols = names.size();
  if (cols == 0 || labels.empty() || x.size() != labels.size() * cols) throw XgbError("training matrix shape mismatch");
  DMatrix dm;
  check(XGDMatrixCreateFromMat(x.data(), labels.size(), cols, std::numeric_limits<float>::quiet_NaN(), &dm.h));
  check(XGDMatrixSetFloatInfo(dm.h, "label", labels.data(), labels.size()));
  std::vector<const char*> cnames;
  for (const auto& n : names) cnames.push_back(n.c_str());
  check(XGDMatrixSetStrFeatureInfo(dm.h, "feature_name", cnames.data(), cnames.size()));
  std::shared_ptr<Booster> b(new Booster(create(&dm.h, 1)));
  for (const auto& [k, v] : params) check(XGBoosterSetParam(b->h_, k.c_str(), v.c_str()));
  for (int i = 0; i < rounds; ++i) {
    stop_point();  // the thread's stop token, between rounds
    check(XGBoosterUpdateOneIter(b->h_, i, dm.h));
  }
  b->nfeat_ = read_num_features(b->h_);
  b->compile();
  return b;
}

void Booster::save(const std::filesystem::path& path) const { check(XGBoosterSaveModel(h_, path.string().c_str())); }

double Booster::predict_one(const float* row, std::size_t n) const {
  if (!compiled_) return predict_one_xgb(row, n);
  if (n != nfeat_)
    throw XgbError("feature shape mismatch, expected: " + std::to_string(nfeat_) + ", got " + std::to_string(n));
  float sum = base_margin_;
  const Node* nodes = nodes_.data();
  for (const std::size_t root : roots_) {
    const Node* p = nodes + root;
    while (p->left >= 0) {
      const float v = row[p->feature];
      p = nodes + (std::isnan(v) ? (p->default_left ? p->left : p->right) : (v < p->cond ? p->left : p->right));
    }
    sum += p->cond;
  }
  return static_cast<double>(1.0f / (std::exp(-sum) + 1.0f));
}

double Booster::predict_one_xgb(const float* row, std::size_t n) const {
  if (n != nfeat_)
    throw XgbError("feature shape mismatch, expected: " + std::to_string(nfeat_) + ", got " + std::to_string(n));
  char values[160];
  std::snprintf(values, sizeof values,
                R"({"data":[%llu,true],"shape":[1,%zu],"typestr":"<f4","version":3})",
                static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(row)), n);
  static constexpr const char* kConfig =
      R"({"type":0,"training":false,"iteration_begin":0,"iteration_end":0,"strict_shape":false,"cache_id":0,"missing":NaN})";
  const bst_ulong* shape = nullptr;
  bst_ulong dim = 0;
  const float* out = nullptr;
  check(XGBoosterPredictFromDense(h_, values, kConfig, nullptr, &shape, &dim, &out));
  return out ? static_cast<double>(out[0]) : std::numeric_limits<double>::quiet_NaN();
}

std::size_t Booster::num_features() const { return nfeat_; }

std::vector<std::string> Booster::feature_names() const {
  bst_ulong n = 0;
  const char** names = nullptr;
  check(XGBoosterGetStrFeatureInfo(h_, "feature_name", &n, &names));
  std::vector<std::string> out;
  for (bst_ulong i = 0; i < n; ++i) out.emplace_back(names[i]);
  return out;
}

int Booster::num_trees() const {
  int rounds = 0;
  check(XGBoosterBoostedRounds(h_, &rounds));
  return rounds;  // one tree per round for a binary objective
}

std::vector<double> Booster::gain_importance(const std::vector<std::string>& names) const {
  bst_ulong nf = 0, dim = 0;
  const char** feats = nullptr;
  const bst_ulong* shape = nullptr;
  const float* scores = nullptr;
  check(XGBoosterFeatureScore(h_, R"({"importance_type":"total_gain"})", &nf, &feats, &dim, &shape, &scores));
  std::map<std::string, double> by_name;
  for (bst_ulong i = 0; i < nf; ++i) by_name[feats[i]] = scores[i];
  std::vector<double> out;
  for (const auto& n : names) out.push_back(by_name.count(n) ? by_name[n] : 0.0);
  return out;
}

}  // namespace qb::ml
