// The common shape of the three segmentation heads' `train` bindings:
// records and classes converted at the edge, the training itself run with
// the GIL released (log lines take it back one at a time).
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <vector>

#include "common/convert.h"
#include "common/log.h"
#include "orvane_engine/image_records.h"
#include "orvane_engine/orvane_data/records.h"

namespace orvane::py {

using SegHeadTrain = std::string (*)(const std::vector<data::ImageRecord>&, const LogFn&,
                                     const std::optional<std::vector<std::string>>&);

// train(images, log_fn=print, classes=None) for one head.
inline void def_seg_head_train(pybind11::module_& m, SegHeadTrain train, const char* doc) {
  namespace pyb = pybind11;
  m.def(
      "train",
      [train](const pyb::iterable& images, const pyb::object& log_fn, const pyb::object& classes) {
        const std::vector<data::ImageRecord> records = image_records_from_py(images);
        // The host's default log callable is its own print, so lines land
        // on the host's sys.stdout (captured, redirected) like any print.
        const LogFn log = to_log_fn(log_fn.is_none() ? pyb::module_::import("builtins").attr("print") : log_fn);
        std::optional<std::vector<std::string>> names;
        if (!classes.is_none()) {
          names.emplace();
          for (auto c : classes) names->push_back(pyb::str(c).cast<std::string>());
        }
        return without_gil([&] { return train(records, log, names); });
      },
      pyb::arg("images"), pyb::arg("log_fn") = pyb::none(), pyb::arg("classes") = pyb::none(), doc);
}

}  // namespace orvane::py
