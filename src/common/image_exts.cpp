/*
 * Lower-cases the extension splitext gives, dot included, and scans the list; an empty one matches
 * nothing.
 */
#include "common/image_exts.h"

#include "common/paths.h"
#include "common/pytext.h"

namespace orvane {

bool has_image_extension(std::string_view name) {
  const std::string ext = pytext::lower(paths::splitext(name).second);
  for (std::string_view e : kImageExtensions) {
    if (ext == e) return true;
  }
  return false;
}

}  // namespace orvane
