#pragma once
// Training's signal source on the pivot-breakout strategy: one strategy object in training mode
// per training run, over its own copy of the training configuration.
#include "signals/ml_manager.hpp"

namespace qb {

// The factory that training calls once per run.
TrainingSignalSourceFactory pivot_breakout_training_source();

}  // namespace qb
