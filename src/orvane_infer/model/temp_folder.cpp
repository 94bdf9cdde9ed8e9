// The temporary folder a bundle source is unpacked into: owned by its model,
// removed when the model goes, and at the latest when the process ends.
#include "common/temp_folders.h"
#include "orvane_infer/model/model_detail.h"

namespace orvane::model {

detail::TempFolder::TempFolder() : path(temp_folders::make("orvane_model")) {}

void detail::TempFolder::remove() {
  if (removed.exchange(true)) return;
  temp_folders::remove(path);
}

detail::TempFolder::~TempFolder() { remove(); }

}  // namespace orvane::model
