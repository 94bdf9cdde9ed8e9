// orvane-train-pipeline: a whole training run with every setting taken from
// the configuration store and the environment (DATASET_PATH, IMG_DIR,
// SAVE_DIR, TRAIN_*, ORVANE_MODEL_NAME, ...). Lines are printed and written
// to the master log; status 0 when the run ends, 1 on an error, 130 or 143
// when SIGINT or SIGTERM stopped it (after its cleanup).
#include "common/argparse.h"
#include "common/interrupt.h"
#include "orvane_engine/_task_runner/trainers.h"
#include "orvane_engine/master_train/master_train.h"
#include "program.h"

int orvane_program_main(int, char**) {
  orvane::install_signal_interrupts();
  orvane::task_runner::install_trainers();
  return orvane::argparse::run_program([] {
    orvane::master_train::main();
    return 0;
  });
}
