// orvane-train-pipeline: a whole training run with every setting taken from
// the configuration store and the environment (DATASET_PATH, IMG_DIR,
// SAVE_DIR, TRAIN_*, ORVANE_MODEL_NAME, ...). Lines are printed and written
// to the master log; status 0 when the run ends, 1 on an error.
#include "common/argparse.h"
#include "orvane_engine/master_train/master_train.h"

int main() {
  return orvane::argparse::run_program([] {
    orvane::master_train::main();
    return 0;
  });
}
