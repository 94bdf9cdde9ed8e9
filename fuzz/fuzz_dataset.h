// The dataset-file targets' one step: the input written as one annotation
// file of the given name and loaded with its format given. No image folder is
// given, so no name or path the file holds sends a reader to another file.
// The project's typed errors are the readers' answers to bad input; anything
// else escapes and is reported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/errors.h"
#include "fuzz_files.h"
#include "orvane_engine/orvane_data/loaders.h"

namespace orvane::fuzz {

inline void load_dataset_file(const char* file_name, const std::string& format, const uint8_t* data,
                              size_t size) {
  const std::string path = scratch_path(file_name);
  put_file(path, bytes_of(data, size));
  try {
    orvane::data::load_dataset(path, "", format, [](const std::string&) {});
  } catch (const orvane::Error&) {
  }
  clear_scratch();
}

}  // namespace orvane::fuzz
