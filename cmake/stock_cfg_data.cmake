# Writes a C++ file that compiles the stock detector descriptions in, so a
# library moved away from its source tree still builds stock models.
# Called at configure time with CFG_DIR and OUT set.
file(GLOB yamls ${CFG_DIR}/*.yaml)
list(SORT yamls)
set(body "")
foreach(y IN LISTS yamls)
  get_filename_component(n ${y} NAME)
  file(READ ${y} text)
  string(APPEND body "      {\"${n}\", R\"yaml(${text})yaml\"},\n")
endforeach()
file(WRITE ${OUT}.tmp "// Generated from src/detector/cfg/*.yaml at configure time; do not edit.
#include \"detector/stock_cfg.h\"

namespace orvane::detector {

const std::vector<StockCfg>& stock_cfgs() {
  static const std::vector<StockCfg> cfgs = {
${body}  };
  return cfgs;
}

}  // namespace orvane::detector
")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
