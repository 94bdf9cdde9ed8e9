// The training run's entry point for this test program: every test that
// trains installs its own run through api::detail::set_run, so reaching this
// one is a fault of the test.
#include "common/errors.h"
#include "orvane_engine/master_train/master_train.h"

namespace orvane::master_train {

std::optional<std::string> run(const RunArgs&) {
  throw RuntimeError("the training run is not linked into this test program");
}

}  // namespace orvane::master_train
