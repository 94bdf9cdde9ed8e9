// orvane-train-pipeline: a whole training run with every setting taken from
// the configuration store and the environment (DATASET_PATH, IMG_DIR,
// SAVE_DIR, TRAIN_*, ORVANE_MODEL_NAME, ...). Takes no arguments but -h /
// --help. Lines are printed and written to the master log; status 0 when the
// run wrote its bundle, 1 on an error or when it wrote none (why on standard
// error: the reason it planned no head, or each failed head's cause), 2 for
// an argument it does not take, 130 or 143 when SIGINT or SIGTERM stopped it
// (after its cleanup).
#include <string>
#include <vector>

#include "common/argparse.h"
#include "common/interrupt.h"
#include "common/output.h"
#include "orvane_engine/_task_runner/trainers.h"
#include "orvane_engine/master_train/master_train.h"
#include "program.h"

namespace {

const char* const kDescription =
    "Train every head the dataset allows into one bundle, with the settings taken from the environment: "
    "DATASET_PATH (annotation file or folder), IMG_DIR (folder of images), SAVE_DIR (run folder, default "
    "mp_output), DATASET_FORMAT (detected when unset), TRAIN_BBOX, TRAIN_POLYGON, TRAIN_KEYPOINT, TRAIN_POLYLINE, "
    "TRAIN_TAG (which heads), ORVANE_MODEL_NAME or ORVANE_MODEL_ID (the bundle's name).";

}  // namespace

int orvane_program_main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  return orvane::argparse::run_program([&] {
    orvane::argparse::Parser("orvane-train-pipeline", kDescription).parse_args(args);
    orvane::install_signal_interrupts();
    orvane::task_runner::install_trainers();
    orvane::master_train::RunReport report;
    if (orvane::master_train::main(&report)) return 0;
    orvane::print_err(orvane::master_train::no_model_message(report));
    return 1;
  });
}
