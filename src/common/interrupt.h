// Interrupt checks for long work (training loops, waiting for a child
// process). The host installs one process-wide check: the Python modules
// install one that looks for a pending Ctrl-C and throws HostInterrupt
// carrying the host's KeyboardInterrupt; the native training programs install
// theirs with install_signal_interrupts(). Long loops call check_interrupt()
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

// The native form of the host's Ctrl-C, for the programs that train or
// unpack a bundle: the first SIGINT or SIGTERM is only recorded, and the
// installed check then throws HostInterrupt, which unwinds the run through
// its cleanup; the program's main turns it into the conventional status
// (interrupt_exit_status). A second one ends the process at once, killed by
// that signal, after removing its temporary folders (temp_folders.h). A
// system call the first one interrupts returns (no SA_RESTART): every wait
// of ours that can be interrupted checks check_signal() before it waits
// again.
void install_signal_interrupts();
// The first SIGINT/SIGTERM recorded since install_signal_interrupts(), or 0.
int received_signal();
// For a system call the signal interrupted (EINTR) before it is tried again:
// the handlers are installed without SA_RESTART, so that a call waiting on
// a pipe, a FIFO or a terminal returns at the first signal instead of
// waiting on, and this throws the HostInterrupt the installed check throws
// once a SIGINT or SIGTERM was recorded. Nothing when none was (another
// signal, or a host that installed no handlers: a Python process), and it
// never calls into the host, so it may run on any thread without its locks.
void check_signal();
// 128 + the recorded signal (130 for SIGINT, 143 for SIGTERM); 130 when an
// interrupt came without a recorded signal.
int interrupt_exit_status();

// The environment variable through which a training run tells its per-task
// child which process started it.
inline constexpr const char* kParentPidEnv = "ORVANE_TASK_PARENT_PID";
// For a per-task child, first thing in its main: the child is killed when its
// parent ends (Linux parent-death signal), and ends at once when the parent
// named in kParentPidEnv is already gone. Without that variable (a child
// started by hand) nothing is set up.
void end_with_parent();

}  // namespace orvane
