// Feeds arbitrary bytes to the XML merge tool's parser, then takes the parsed
// file through the tool's later steps (duplicate check, label merge, the
// merged tree and its printed text) as a merge of the file with itself.
#include <cstddef>
#include <cstdint>

#include "common/errors.h"
#include "common/xml_writer.h"
#include "fuzz_files.h"
#include "orvane_engine/orvane_data/merge_xml_annotations.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace merge = orvane::data::merge;
  const std::string path = orvane::fuzz::scratch_path("part.xml");
  orvane::fuzz::put_file(path, orvane::fuzz::bytes_of(data, size));
  try {
    std::vector<merge::ParsedXml> parsed = {merge::parse_xml(path)};
    merge::check_duplicates({parsed[0], parsed[0]});
    auto labels = merge::merge_labels({parsed[0].labels, parsed[0].labels});
    auto root = merge::build_merged_xml(parsed, labels);
    orvane::xmltree::pretty(*root);
  } catch (const orvane::Error&) {
  }
  orvane::fuzz::clear_scratch();
  return 0;
}
