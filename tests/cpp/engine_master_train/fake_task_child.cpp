// A stand-in for the per-task child program: argv = [task, snapshot path].
// It always first prints "SNAP <path>" and "PID <pid>", then behaves as the
// task name says.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::string task = argv[1];
  // A head name runs the mode a run-level test chose.
  if (const char* mode = std::getenv("FAKE_CHILD_MODE")) task = mode;
  std::string snap = argv[2];
  std::printf("SNAP %s\nPID %d\n", snap.c_str(), static_cast<int>(getpid()));
  std::fflush(stdout);
  const std::string result = "__ORVANE_RESULT__ " + snap;
  if (task == "ok") {
    std::printf("hello\n%s\n", result.c_str());
  } else if (task == "crlf") {
    std::printf("a\r\nb\rc\n\n%s\n", result.c_str());
  } else if (task == "badutf8") {
    std::printf("x\xff\xfey\xe2\x95\x90\n%s\n", result.c_str());
  } else if (task == "two") {
    std::printf("__ORVANE_RESULT__ /no/such/first.pt\n  __not_a_result\n%s   \n", result.c_str());
  } else if (task == "nonl") {
    std::printf("%s", result.c_str());
  } else if (task == "nonl_log") {
    std::printf("%s\nlast words", result.c_str());
  } else if (task == "exit3") {
    std::printf("%s\nboom\n", result.c_str());
    std::fflush(stdout);
    return 3;
  } else if (task == "failed") {
    // A child's own error: its cause on the failure line, then its error line.
    std::printf("training\n__ORVANE_FAILED__ \"[Errno 28] No space left on device: 'out/best.pt'\"\n");
    std::fflush(stdout);
    std::fprintf(stderr, "OSError: [Errno 28] No space left on device: 'out/best.pt'\n");
    return 1;
  } else if (task == "failed_garbled") {
    // A line that starts as the failure line but carries no text: shown as it came.
    std::printf("__ORVANE_FAILED__ {not json\n");
    return 1;
  } else if (task == "kill") {
    std::fflush(stdout);
    raise(SIGKILL);
  } else if (task == "sentinel_only") {
    std::printf("__ORVANE_RESULT__\n");
  } else if (task == "none") {
    std::printf("__ORVANE_RESULT__ None\n");
  } else if (task == "stderr") {
    std::fflush(stdout);
    std::fprintf(stderr, "on stderr\n");
    std::fflush(stderr);
    std::printf("%s\n", result.c_str());
  } else if (task == "snapshot") {
    std::ifstream in(snap, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    struct stat st {};
    stat(snap.c_str(), &st);
    std::printf("MODE %o\n%s\n%s\n", static_cast<unsigned>(st.st_mode & 0777), ss.str().c_str(), result.c_str());
  } else if (task == "parent") {
    const char* named = std::getenv("ORVANE_TASK_PARENT_PID");
    std::printf("PARENT %s %d\n%s\n", named ? named : "-", static_cast<int>(getppid()), result.c_str());
  } else if (task == "sleep") {
    std::printf("started\n");
    std::fflush(stdout);
    for (int i = 0; i < 600; ++i) usleep(100000);
  } else {
    return 4;
  }
  std::fflush(stdout);
  return 0;
}
