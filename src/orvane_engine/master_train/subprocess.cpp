// The per-task child, parent side: the config snapshot, the child's command
// line, and the run of one child with the relay of its output.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "common/errors.h"
#include "common/files.h"
#include "common/install_dirs.h"
#include "common/interrupt.h"
#include "common/json.h"
#include "common/os_error.h"
#include "common/output_guard.h"
#include "common/paths.h"
#include "common/pytext.h"
#include "common/temp_folders.h"
#include "orvane_engine/config/config.h"
#include "orvane_engine/master_train/master_train_detail.h"
#include "orvane_engine/master_train/master_train_testing.h"

extern char** environ;

namespace orvane::master_train {

namespace {

bool is_upper_name(const std::string& name) {
  bool cased = false;
  for (char c : name) {
    if (c >= 'a' && c <= 'z') return false;
    if (c >= 'A' && c <= 'Z') cased = true;
  }
  return cased;
}

std::mutex g_child_mutex;
std::string g_child_program;

// The program that goes with the loaded libraries, installed or in the build tree.
std::string default_child_program() { return paths::join(install_dirs::program_dir(), "orvane-task-runner"); }

void remove_quietly(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

// Stops a child that is still running: SIGTERM, a short grace, SIGKILL; reaps it.
void stop_child(pid_t pid) {
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 40; ++i) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

namespace detail {

const std::vector<std::string> DIAG_KEYS = {"DEVICE",
                                            "POLYGON_USE_SEG",
                                            "YOLO_AMP",
                                            "NUM_WORKERS",
                                            "PROGRESS_EVENTS",
                                            "YOLO_EPOCHS",
                                            "YOLO_BATCH_SIZE",
                                            "INPUT_SIZE",
                                            "POLYGON_SEG_EPOCHS",
                                            "POLYGON_SEG_BATCH_SIZE",
                                            "POLYGON_SEG_INPUT_SIZE",
                                            "POLY_SEG_BATCH_SIZE",
                                            "POLY_SEG_INPUT_SIZE",
                                            "KP_SEG_BATCH_SIZE",
                                            "KP_SEG_INPUT_SIZE",
                                            "TAG_EPOCHS",
                                            "TAG_BATCH_SIZE"};

bool task_in_child() {
  return config::get_bool("TASK_SUBPROCESS");
}

void set_child_program(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_child_mutex);
  g_child_program = path;
}

std::string child_program() {
  {
    std::lock_guard<std::mutex> lock(g_child_mutex);
    if (!g_child_program.empty()) return g_child_program;
  }
  return default_child_program();
}

}  // namespace detail

Dict _cfg_snapshot() {
  Dict snap;
  for (const auto& [name, value] : config::list()) {  // ascending by name
    if (!is_upper_name(name)) continue;
    // Every value the run's check converted: a text, a number, a flag, or a
    // list of numbers or texts (JSON keeps each as it is).
    if (value.is<std::string>() || value.is<int64_t>() || value.is<double>() || value.is<bool>() ||
        value.is<List>()) {
      snap.set(name, value);
    }
  }
  return snap;
}

std::string _forwarded_knobs(const Dict& snap) {
  std::string out;
  for (const auto& key : detail::DIAG_KEYS) {
    const Value* v = snap.find(key);
    if (v == nullptr) continue;
    if (!out.empty()) out += " ";
    out += key + "=" + pytext::str(*v);
  }
  return out;
}

std::vector<std::string> _child_cmd(const std::string& task, const std::string& cfg_path) {
  return {detail::child_program(), task, cfg_path};
}

namespace {

// Starts the child with its standard output and error on one pipe; returns
// its process id and the pipe's reading end.
pid_t spawn_child(std::vector<std::string>& cmd, int& read_fd) {
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) throw_os_error(errno, cmd[0]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 2);
  std::vector<char*> argv;
  for (auto& a : cmd) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Our environment, plus who we are: the child ends when we do.
  const std::string parent_entry = std::string(kParentPidEnv) + "=" + std::to_string(::getpid());
  const std::string parent_prefix = std::string(kParentPidEnv) + "=";
  std::vector<char*> envp;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (std::strncmp(*e, parent_prefix.c_str(), parent_prefix.size()) != 0) envp.push_back(*e);
  }
  envp.push_back(const_cast<char*>(parent_entry.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, cmd[0].c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipefd[1]);
  if (rc != 0) {
    ::close(pipefd[0]);
    throw_os_error(rc, cmd[0]);
  }
  read_fd = pipefd[0];
  return pid;
}

}  // namespace

std::string _run_task_subprocess(const std::string& task, const LogFn& log_fn) {
  // Owner-only from creation (mode 0600).
  std::string cfg_path;
  int held = -1;
  int fd = temp_folders::make_temp_file("orvane_cfg", ".json", cfg_path, held);
  if (fd < 0) {
    throw_os_error(errno,
                   paths::join(std::filesystem::temp_directory_path().string(), ".orvane-tmp-XXXXXX-orvane_cfg.json"));
  }
  // Held, so that a run ended at once (SIGKILL) leaves no snapshot either.
  struct Remove {
    std::string path;
    temp_folders::Held held;
    ~Remove() { remove_quietly(path); }
  } remove_snapshot{cfg_path, temp_folders::Held(held)};

  Dict snap = _cfg_snapshot();
  // The child writes for this run: it refuses exactly what this process
  // refuses.
  if (const output_guard::Inputs* inputs = output_guard::active()) {
    snap.set(kRunInputsEntry, output_guard::to_value(*inputs));
  }
  // The host's json.dumps defaults: NaN and the infinities as their tokens,
  // which the child's reader (the same module) takes back.
  std::string json = json::dumps(Value(snap));
  {
    try {
      files::write_all(fd, json, cfg_path);
    } catch (...) {
      ::close(fd);
      throw;
    }
    if (::close(fd) != 0) throw_os_error(errno, cfg_path);
  }

  log_line(log_fn, "  (isolating " + task + " in a subprocess for guaranteed GPU cleanup)");
  log_line(log_fn, "  (forwarding: " + _forwarded_knobs(snap) + ")");

  std::vector<std::string> cmd = _child_cmd(task, cfg_path);
  int read_fd = -1;
  const pid_t pid = spawn_child(cmd, read_fd);

  std::optional<std::string> result, refused, failed;
  detail::LineSplitter splitter;
  auto on_line = [&](const std::string& line) {
    if (line.rfind(kRefusalLine, 0) == 0) {
      refused = line.substr(std::strlen(kRefusalLine));
    } else if (line.rfind(kFailureLine, 0) == 0) {
      try {
        const Value why = json::loads(line.substr(std::strlen(kFailureLine)));
        if (const auto* text = why.get_if<std::string>()) failed = *text;
      } catch (const std::exception&) {
        log_line(log_fn, line);  // not the child's own line: shown as it came
      }
    } else if (line.rfind(RESULT_SENTINEL, 0) == 0) {
      result = pytext::strip(std::string_view(line).substr(std::strlen(RESULT_SENTINEL)));
    } else {
      log_line(log_fn, line);
    }
  };
  int status = 0;
  try {
    char buf[65536];
    for (;;) {
      check_interrupt();
      pollfd p{read_fd, POLLIN, 0};
      int pr = ::poll(&p, 1, 100);
      if (pr < 0) {
        if (errno == EINTR) continue;
        throw_os_error(errno, cmd[0]);
      }
      if (pr == 0) continue;
      ssize_t n = ::read(read_fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw_os_error(errno, cmd[0]);
      }
      if (n == 0) break;
      splitter.feed(std::string_view(buf, static_cast<size_t>(n)), on_line);
    }
    splitter.finish(on_line);
    ::close(read_fd);
    read_fd = -1;
    for (;;) {
      check_interrupt();
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) break;
      if (r < 0 && errno != EINTR) throw_os_error(errno, cmd[0]);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  } catch (...) {
    // An interrupt or a failing log callable: the child must not outlive the
    // call that owns its snapshot.
    if (read_fd >= 0) ::close(read_fd);
    stop_child(pid);
    throw;
  }

  if (refused) throw output_guard::OutputIsInput(*refused);
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : (WIFSIGNALED(status) ? -WTERMSIG(status) : -1);
  // The child's own cause, as the head in this process would have failed.
  if (code != 0 && failed) throw RuntimeError(*failed);
  if (code != 0) throw RuntimeError(task + " subprocess exited " + std::to_string(code));
  // The child names its checkpoint relative to its own working folder, which
  // is ours; the word None names nothing.
  if (!result || result->empty() || *result == "None" || !paths::exists(*result)) {
    throw RuntimeError(task + " subprocess produced no checkpoint");
  }
  return *result;
}

std::optional<std::string> _train_task(const std::string& task, const Images& images, const LogFn& log_fn,
                                       const InProcessFn& in_process_fn) {
  (void)images;  // the child reloads the dataset from the snapshot's paths
  if (!detail::task_in_child()) return in_process_fn();
  return _run_task_subprocess(task, log_fn);
}

}  // namespace orvane::master_train
