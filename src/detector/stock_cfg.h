// Stock architecture descriptions (yolov8{n,s,m,l,x}[-seg].yaml).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace orvane::detector {

struct StockCfg {
  const char* file_name;  // e.g. "yolov8n.yaml"
  const char* text;       // the YAML document
};

// The compiled-in copies, sorted by file name.
const std::vector<StockCfg>& stock_cfgs();

// The folder that holds the stock description files in the source tree.
std::string stock_cfg_dir();

// The text of a stock description by file name ("yolov8s.yaml"): the file
// on disk when it is there (an installed library's copy under share/orvane,
// the build tree's in stock_cfg_dir()), else the compiled-in copy; nullopt
// for a name that is no stock description.
std::optional<std::string> stock_cfg_text(const std::string& file_name);

}  // namespace orvane::detector
