// Whole-file reads and writes with the host's OSError forms
// ("[Errno 2] No such file or directory: 'path'").
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::files {

// ---- reading ------------------------------------------------------------------
//
// Every read here opens its file as a file that a user or a dataset names
// must be opened: without waiting (a FIFO no one writes to, a serial line),
// never as a controlling terminal, and judged by the open descriptor's own
// status, so that nothing can be swapped in between a look and the read.
// Only a regular file is read. A folder is the host's IsADirectoryError;
// anything else that is not a regular file (a FIFO, a device, a socket) is
// never read: OSError "Not a regular file (a FIFO): 'path'". A regular file
// is read to its end, but never more than kPastReportedSize bytes past the
// size it reports: one that reports none (as /proc's do) is read up to that
// bound, and is OSError when it holds more.

inline constexpr size_t kPastReportedSize = size_t{64} << 20;

// A regular file opened as above, or why there is none. It closes what it
// holds.
struct OpenedFile {
  int fd = -1;                       // the regular file's open descriptor, else -1
  uint64_t reported_size = 0;        // the size it reports (0 for none)
  int error = 0;                     // no descriptor: the failure's errno (EISDIR for a folder),
  const char* other_kind = nullptr;  // or, with error 0, what the path names instead ("a FIFO")

  OpenedFile() = default;
  OpenedFile(OpenedFile&& o) noexcept;
  OpenedFile& operator=(OpenedFile&&) = delete;
  ~OpenedFile();
};

// Opens `path` for reading as above; ValueError "embedded null byte" for a
// path holding NUL.
OpenedFile open_regular(const std::string& path);

// The regular files this thread opens through open_regular (every read
// here) while it is in scope, as they were opened: their name as given and
// the file, device and inode. A command learns from it what a reader it
// calls read (a dataset's description, its lists, its label files), to
// judge its outputs and removals against those files too. Scopes nest: each
// notes what is read while it is the innermost.
class ReadLog {
 public:
  struct Entry {
    uint64_t dev = 0, ino = 0;
    std::string path;
  };
  ReadLog();
  ~ReadLog();
  ReadLog(const ReadLog&) = delete;
  ReadLog& operator=(const ReadLog&) = delete;
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  friend OpenedFile open_regular(const std::string& path);
  std::vector<Entry> entries_;
  ReadLog* previous_;
};

// The error of an open_regular that gave no descriptor: the host's OSError
// for its errno, or OSError "Not a regular file (a FIFO): 'path'".
[[noreturn]] void refuse(const OpenedFile& f, const std::string& path);

// What `path` names (symbolic links followed) when that is neither a folder
// nor a regular file: "a FIFO", "a character device", "a block device", "a
// socket"; nullptr for a folder, a regular file and a path naming nothing.
const char* other_kind(const std::string& path);

// open(path, "rb").read() of a regular file, opened and bounded as above.
std::string read_file(const std::string& path);
// The same, but nullopt, with nothing read, for what is neither a folder nor
// a regular file.
std::optional<std::string> read_file_if_regular(const std::string& path);
// A small file a user names themselves (a key on a command line): a regular
// file as read_file reads it, or a pipe or terminal (`--key <(...)`,
// /dev/stdin) read to its end as the host's open().read() reads it, waiting
// for its writer; OSError when such a stream holds more than `limit` bytes.
std::string read_small_file(const std::string& path, size_t limit);
// The first `limit` bytes of a regular file, or the whole file when it
// reports a size of at most `limit`; nullopt as read_file_if_regular.
// `*whole` tells whether the bytes are the whole file.
std::optional<std::string> read_file_head(const std::string& path, size_t limit, bool* whole);

// A regular file's bytes, read once as read_file reads them, and held where
// a library that takes only a path reads exactly these bytes too: in a
// private anonymous file (memfd), sealed against any change, opened again
// through path(), /proc/self/fd/<n>. It lies in no folder: nothing to remove
// afterwards, nothing another process can swap in. Where the system gives
// no such file (or no /proc), or where the file-size limit (ulimit -f) would
// stop its copy (a write past it ends the process), the bytes are held in
// memory and path() is "".
class HeldFile {
 public:
  HeldFile() = default;
  HeldFile(HeldFile&& o) noexcept;
  HeldFile& operator=(HeldFile&& o) noexcept;
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
  ~HeldFile();

  std::string_view bytes() const { return map_ ? std::string_view(map_, size_) : std::string_view(memory_); }
  const std::string& path() const { return path_; }
  // The bytes made this process's own to change, in place: the anonymous
  // file's pages mapped again copy-on-write (only a page written is
  // copied), so that bytes() gives them as changed, while the sealed file
  // that path() names keeps them as they were read. nullptr where no such
  // mapping can be made (the bytes stay as they were), and for no bytes.
  char* writable_bytes();

 private:
  friend HeldFile hold_file(const std::string& path);
  void release() noexcept;
  int fd_ = -1;                // the anonymous file
  const char* map_ = nullptr;  // its bytes, mapped read-only ("" when it is empty)
  size_t size_ = 0;
  bool mapped_private_ = false;  // map_ is writable_bytes()'s copy-on-write mapping
  std::string path_;
  std::string memory_;         // the bytes, when there is no anonymous file
};

// The file at `path` held as above; the errors of read_file.
HeldFile hold_file(const std::string& path);

// ---- writing ------------------------------------------------------------------
//
// Every write that can replace or change a file that exists goes through
// replace_atomically or GrowingFile (write_file and append_file among them),
// and each first refuses an output that is one of the inputs of the command
// in progress (output_guard::check), before anything is made or written.
// write_new_file replaces nothing and so needs no such look.

// Writes `data` to `path`, whole or not at all, as an overwrite would look to
// its user: replace_atomically with `as_overwrite` (see Replacement), so a
// failed write leaves an earlier file as it was and no partial file, the new
// file keeps the permission bits of the one it replaces (0666 & ~umask for a
// new one), a symbolic link is written through, a file this process may not
// write is refused, and what is neither a regular file nor a folder (a
// terminal, a FIFO, /dev/null) is refused as what it is, unopened for
// writing, never waited on.
// With `no_follow` the path itself is replaced, a link at it included, never
// written through. With `sync` the data is forced to the device before the
// rename.
void write_file(const std::string& path, std::string_view data, bool sync = false, bool no_follow = false);

// Creates `path` as a new file holding `data`: nothing that exists there (a
// file, a folder, a symbolic link, dangling or not) is ever replaced or
// written through; that is the host's FileExistsError. `mode` is given to
// the creation (the umask applies). With `sync` the data is forced to the
// device before the file is closed. A failure after the file was created
// removes it again.
void write_new_file(const std::string& path, std::string_view data, unsigned mode = 0666, bool sync = false);

// Writes all of `data` to the open descriptor `fd`, retrying short writes and
// EINTR. A failed write is the host's OSError naming `path`; `fd` stays open
// either way (the caller owns it).
void write_all(int fd, std::string_view data, const std::string& path);

// os.makedirs(dir, exist_ok=True): creates `dir` and every missing parent; an
// existing folder is fine, an existing file is FileExistsError.
void make_dirs(const std::string& dir);

// How replace_atomically names, shapes and reports its temporary file.
struct Replacement {
  // As an overwrite of `path` would look to its user, the rule of every
  // output a run replaces (write_file's, a bundle's, a checkpoint's). What
  // stands at `path` is opened as open(path, "w") opens it (not emptied),
  // so the kernel decides where the bytes land and every refusal of that
  // open is the write's error:
  // - a symbolic link is written through: the file the kernel opened is
  //   replaced (a dangling link's target too, created by that open, and
  //   removed again when the write fails), with the temporary file beside
  //   that file, so the rename stays on one file system, and the link stays
  //   a link; a link the kernel refuses to follow (through a missing folder
  //   or a file before "..", another user's link in a sticky folder) is
  //   refused with the kernel's error;
  // - the replaced file's permission bits (mode & 0777) are kept (as
  //   keep_existing_mode); set-user-ID, set-group-ID and sticky never are;
  // - a file this process may not write stays as it is: PermissionError, as
  //   an overwrite would be refused;
  // - a folder, or a link to one, is IsADirectoryError and stays as it is;
  //   a link loop is the host's "Too many levels of symbolic links";
  // - what is neither a regular file nor a folder (a terminal, a FIFO,
  //   /dev/null) is no output: OSError "Not a regular file (a FIFO):
  //   'path'", found by an open that never waits (a FIFO without a reader
  //   does not hold it), before anything is written.
  // Errors name `path` as given (or the temporary file, as below).
  // Without it the path itself is replaced, a link at it included: for a
  // file that sets its own mode and must never be written through (a private
  // key), or one that copies another file's mode.
  bool as_overwrite = false;
  // The temporary file lies in the destination's folder, named
  // ".orvane-tmp-XXXXXX-" and the destination's base name
  // (temp_folders::make_file_beside), a name no other program makes: a new
  // file of a unique name, locked while this process lives, so that what a
  // process ended outright leaves goes with the next write into the folder.
  // The mode the file ends with, exactly (no umask applied). Unset: the
  // permission bits (mode & 0777) of the destination when
  // `keep_existing_mode` and it exists, else what a plain write gives
  // (0666 & ~umask). While it is written the
  // file is readable by its owner only.
  std::optional<unsigned> mode{};
  bool keep_existing_mode = false;
  // Errors of the replacement's own steps (writing, syncing, renaming) name
  // the temporary file instead of the destination (a temporary file that
  // cannot be made names the destination).
  bool errors_name_temp = false;
  // Whether the content is forced to the device before the rename. Without
  // it the rename still shows the old file or the whole new one to every
  // reader; only a crash of the machine itself may lose the new content.
  bool sync = true;
  // Runs once the content is written (durable with `sync`) and the file
  // closed, right before the rename (the last look for an interrupt, say).
  // What it throws passes on with `path` left as it was and the temporary
  // file removed.
  std::function<void()> before_rename{};
};

// The base name of the file that `temp`, the temporary file of a
// replace_atomically, stands for: its name after ".orvane-tmp-XXXXXX-" (the
// file a link at the output leads to, when written through; cut short as
// that name is, where it is long).
std::string replaced_name(const std::string& temp);

// Fills a temporary file given by its path; it exists, empty, when called.
using TempWriter = std::function<void(const std::string& temp_path)>;
// Fills a temporary file through its open descriptor; `named` is the path
// its write errors name (write_all(fd, data, named)).
using DescriptorWriter = std::function<void(int fd, const std::string& named)>;

// Replaces `path` in one step: the content is written to a temporary file
// beside it (see Replacement), given its mode, forced to the device (unless
// `sync` is off), closed and renamed over `path`; a symbolic link at `path`
// is replaced, not followed, unless `as_overwrite`. On any failure the
// temporary file is removed and `path` is left as it was; the failure passes
// on (the host's OSError for the steps here).
void replace_atomically(const std::string& path, const TempWriter& write, const Replacement& how = {});
void replace_atomically(const std::string& path, std::string_view data, const Replacement& how = {});
void replace_atomically(const std::string& path, const DescriptorWriter& write, const Replacement& how = {});

// A file that grows while a run goes on (a log, a table of epochs) is written
// where it stands, not replaced: each write reaches the file at once, so
// what was written survives a stop, and a failed write or close is the
// host's OSError naming the file.
class GrowingFile {
 public:
  GrowingFile() = default;
  // Opens `path` for writing (created with mode 0666 & ~umask): emptied
  // first, or, with `append`, added to. What is not a regular file (a FIFO,
  // a device) is refused as write_file refuses it, never waited on.
  GrowingFile(const std::string& path, bool append);
  GrowingFile(GrowingFile&& o) noexcept;
  GrowingFile& operator=(GrowingFile&& o) noexcept;
  ~GrowingFile();  // closes, unchecked: call close() to learn of a failure

  bool is_open() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }
  void write(std::string_view text);
  void close();

 private:
  int fd_ = -1;
  std::string path_;
};

// Adds `text` to the end of `path` (created when missing) and closes it
// again, checked as GrowingFile.
void append_file(const std::string& path, std::string_view text);

}  // namespace orvane::files
