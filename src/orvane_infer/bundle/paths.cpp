/*
 * Tests containment by text prefix, which holds only for resolved paths, so leads_outside resolves
 * both sides first.
 */
#include "orvane_infer/bundle/paths.h"

#include "common/paths.h"
#include "orvane_infer/bundle/bundle.h"

namespace orvane::bundle {

bool is_within(const std::string& path, const std::string& root) {
  if (path == root) return true;
  // The added slash keeps /runs/a2 from counting as inside /runs/a; the root "/" already ends in
  // one.
  const std::string prefix = root == "/" ? "/" : root + "/";
  return path.compare(0, prefix.size(), prefix) == 0;
}

bool leads_outside(const std::string& path, const std::string& save_dir) {
  return !is_within(paths::realpath(path), paths::realpath(save_dir));
}

}  // namespace orvane::bundle
