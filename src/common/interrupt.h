// Interrupt checks for long work (training loops, waiting for a child
// process). The host installs one process-wide check: the Python modules
// install one that looks for a pending Ctrl-C and throws HostInterrupt
// carrying the host's KeyboardInterrupt; native programs install none (their
// SIGINT ends the process as usual). Long loops call check_interrupt()
// between steps (batches, polls), from the thread that started the work.
#pragma once

#include <functional>

namespace orvane {

using InterruptCheck = std::function<void()>;

// Replaces the process-wide check (an empty function removes it).
void set_interrupt_check(InterruptCheck check);

// Runs the installed check, if any; whatever it throws passes through
// (normally HostInterrupt, which no catch of std::exception stops).
void check_interrupt();

}  // namespace orvane
