// Bundle names, keys and head kinds.
#include <algorithm>

#include "common/errors.h"
#include "common/paths.h"
#include "common/pytext.h"
#include "orvane_infer/bundle/bundle.h"
#include "orvane_infer/bundle/paths.h"

namespace orvane::bundle {

std::optional<std::string> _clean_bundle_name(const Value& name) {
  if (!name.truthy()) return std::nullopt;
  const auto* text = name.get_if<std::string>();
  std::string base = pytext::strip(text ? *text : pytext::str(name));
  // Backslashes become slashes so that a Windows path is cut to its last part as well:
  // C:\models\v3.pt gives v3.pt, and the colon goes with the dropped folders before the check
  // below.
  std::replace(base.begin(), base.end(), '\\', '/');
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (size_t slash = base.rfind('/'); slash != std::string::npos) base = base.substr(slash + 1);
  // A NUL would cut the name short at the system call: refused like ":".
  if (base.empty() || base == "." || base == ".." || base.find(':') != std::string::npos ||
      base.find('\0') != std::string::npos) {
    throw ValueError("invalid model name " + pytext::repr(name) +
                     ": give a plain filename like orvane_lettuce_v3.pt");
  }
  std::string low = pytext::lower(base);
  // The length test comes first because compare would throw on a start position that wrapped below
  // zero. Only the lowered copy is tested, so V3.PT keeps its case, while v3 becomes v3.pt.
  if (low.size() < 3 || low.compare(low.size() - 3, 3, ".pt") != 0) base += ".pt";
  return base;
}

std::string _relkey(const std::string& path, const std::string& root) { return paths::relpath(path, root); }

std::optional<std::string> _inside_key(const std::string& path, const std::string& root) {
  const std::string real_path = paths::realpath(path);
  const std::string real_root = paths::realpath(root);
  const std::pair<std::string, std::string> pairs[] = {{path, root}, {real_path, real_root}};
  for (const auto& [p, r] : pairs) {
    std::string rel;
    try {
      rel = _relkey(p, r);
    } catch (const ValueError&) {
      // A pair whose relative path cannot be computed is skipped, leaving the resolved pair its
      // turn.
      continue;
    }
    // Only a whole ".." part means outside; a folder named "..data" is still a valid key.
    if (rel == ".." || rel.rfind("../", 0) == 0 || (!rel.empty() && rel[0] == '/')) continue;
    return rel;
  }
  return std::nullopt;
}

std::string _kind_for(const std::string& relpath) {
  size_t slash = relpath.rfind('/');
  std::string base = slash == std::string::npos ? relpath : relpath.substr(slash + 1);
  if (base == "best_seg.pt" || base == "best_polygon_seg.pt") return "seg";
  // Must come before the plain best.pt test, which would call a YOLO checkpoint a tag head. The
  // leading slash requires a folder above train.
  if (base == "best.pt" && relpath.find("/train/weights/") != std::string::npos) return "yolo";
  if (base == "best.pt") return "tag";
  return "unknown";
}

}  // namespace orvane::bundle
