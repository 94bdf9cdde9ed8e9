// A failed call of the operating system is the host's OSError kind for its
// errno, carrying that errno and the file it names beside the message; an
// OSError no errno caused carries 0 and no file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>

#include "common/errors.h"
#include "common/files.h"
#include "common/os_error.h"
#include "common/paths.h"
#include "temp_dir.h"

namespace {

namespace files = orvane::files;
namespace paths = orvane::paths;

// Runs each call against one temporary folder and compares the caught error's kind, errno, file
// and whole message. The errno stands twice in a row of the table, as a macro and as a number in
// the message, so ENOENT must be 2 for its rows to pass.
TEST(OSErrorNumber, EachFailedCallCarriesItsErrnoAndFile) {
  TempDir t;
  files::write_file(t.str("plain"), "P");
  std::filesystem::create_directory(t.path / "folder");
  // Nothing in this test writes to the FIFO, and no child process or alarm guards the read: one
  // that opened it in blocking mode would hang here.
  ASSERT_EQ(::mkfifo(t.str("fifo").c_str(), 0600), 0);
  const struct {
    const char* what;
    std::function<void()> call;
    const char* kind;
    int err;
    std::string file;  // "" for none
    std::string message;
  } cases[] = {
      {"a read of nothing", [&] { files::read_file(t.str("gone")); }, "FileNotFoundError", ENOENT, t.str("gone"),
       "[Errno 2] No such file or directory: '" + t.str("gone") + "'"},
      {"a read of a folder", [&] { files::read_file(t.str("folder")); }, "IsADirectoryError", EISDIR,
       t.str("folder"), "[Errno 21] Is a directory: '" + t.str("folder") + "'"},
      {"samefile with nothing", [&] { paths::samefile(t.str("plain"), t.str("gone")); }, "FileNotFoundError", ENOENT,
       t.str("gone"), "[Errno 2] No such file or directory: '" + t.str("gone") + "'"},
      {"make_dirs over a file", [&] { files::make_dirs(t.str("plain")); }, "FileExistsError", EEXIST,
       t.str("plain"), "[Errno 17] File exists: '" + t.str("plain") + "'"},
      {"a write below a file", [&] { files::write_file(t.str("plain/x"), "x"); }, "NotADirectoryError", ENOTDIR,
       t.str("plain/x"), "[Errno 20] Not a directory: '" + t.str("plain/x") + "'"},
      {"a call naming no file", [] { orvane::throw_os_error(EACCES); }, "PermissionError", EACCES, "",
       "[Errno 13] Permission denied"},
      {"a read of a FIFO, no errno", [&] { files::read_file(t.str("fifo")); }, "OSError", 0, "",
       "Not a regular file (a FIFO): '" + t.str("fifo") + "'"},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      // Reached only when the call returned; without it a case that threw nothing would pass
      // unchecked.
      ADD_FAILURE() << c.what << ": no error";
    } catch (const orvane::OSError& e) {
      EXPECT_STREQ(e.kind(), c.kind) << c.what;
      EXPECT_EQ(e.error_number(), c.err) << c.what;
      // Null when the error carries no file. The FIFO row expects null although its message quotes
      // the path.
      const std::string* file = e.filename();
      EXPECT_EQ(file != nullptr, !c.file.empty()) << c.what;
      // The check above lets the test go on after a failure, so the pointer is tested again before
      // it is read.
      if (file != nullptr) EXPECT_EQ(*file, c.file) << c.what;
      EXPECT_EQ(std::string(e.what()), c.message) << c.what;
    }
  }
}

}  // namespace
