// The real trainers and warm-start records of a training run. Every program
// that trains calls install_trainers() once where it starts: the pipeline
// program, the per-task child, the orvane command line and the Python
// module; tests of the run install fakes instead.
#pragma once

namespace orvane::task_runner {

// Installs the real trainers and warm-start records as the run's services.
void install_trainers();

}  // namespace orvane::task_runner
