// Image records from Python (dicts with the records' keys, points as (x, y)
// pairs), for the binding files of the trainers. Defined beside the other
// record conversions in orvane_data.cpp.
#pragma once

#include <pybind11/pybind11.h>

#include <vector>

#include "orvane_engine/orvane_data/records.h"

namespace orvane::py {

// Every key of every record is read; a missing key is KeyError.
std::vector<data::ImageRecord> image_records_from_py(const pybind11::iterable& images);

}  // namespace orvane::py
