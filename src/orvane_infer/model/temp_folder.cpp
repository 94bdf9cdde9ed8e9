// The temporary folder a bundle source is unpacked into: owned by its model,
// removed when the model goes, and at the latest when the process ends.
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>

#include "common/errors.h"
#include "orvane_infer/model/model_detail.h"

namespace fs = std::filesystem;

namespace orvane::model {

namespace {

// Folders still to be removed when the process ends (models never destroyed).
struct LiveFolders {
  std::mutex mutex;
  std::set<std::string> paths;
};

LiveFolders& live_folders() {
  // Leaked on purpose: the exit handler may run after static destructors.
  static LiveFolders* live = [] {
    auto* l = new LiveFolders;
    std::atexit([] {
      LiveFolders& lf = live_folders();
      std::lock_guard<std::mutex> lock(lf.mutex);
      for (const std::string& p : lf.paths) {
        std::error_code ec;
        fs::remove_all(p, ec);
      }
      lf.paths.clear();
    });
    return l;
  }();
  return *live;
}

}  // namespace

detail::TempFolder::TempFolder() {
  LiveFolders& lf = live_folders();
  std::string tmpl = (fs::temp_directory_path() / "orvane_model_XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    throw OSError("could not create a temporary folder in " + fs::temp_directory_path().string());
  }
  path = tmpl;
  std::lock_guard<std::mutex> lock(lf.mutex);
  lf.paths.insert(path);
}

void detail::TempFolder::remove() {
  if (removed.exchange(true)) return;
  LiveFolders& lf = live_folders();
  {
    std::lock_guard<std::mutex> lock(lf.mutex);
    if (lf.paths.erase(path) == 0) return;  // already removed at exit
  }
  std::error_code ec;
  fs::remove_all(path, ec);
}

detail::TempFolder::~TempFolder() { remove(); }

}  // namespace orvane::model
