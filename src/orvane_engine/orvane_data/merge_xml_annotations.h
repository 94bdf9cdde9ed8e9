// The CVAT XML merge tool: joins two or more CVAT for images 1.1 files that
// annotate disjoint image sets into one file, refusing image names shared by
// two inputs.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "common/errors.h"
#include "common/xml_writer.h"
#include "orvane_engine/orvane_data/xml_reader_detail.h"

namespace orvane::data::merge {

// A failed check of the tool ("XML not found: ..."), the host's AssertionError.
class AssertionError : public Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override { return "AssertionError"; }
};

// A <label> element of an input and the text of its <name> child.
struct Label {
  pugi::xml_node node;
  std::string name;
};

// One input file: its path as given, the root's direct <image> children, the
// <label> elements of meta/task/labels, and the set of image names.
struct ParsedXml {
  std::string xml_path;
  std::shared_ptr<xml::Document> doc;  // owns the nodes below
  std::vector<pugi::xml_node> images;
  std::vector<Label> labels;
  std::set<std::string> image_names;
};

// The deepest nesting an input may have, in levels below its root element.
inline constexpr size_t kMaxDepth = 1000;

// AssertionError "XML not found: <path>" when nothing exists at the path;
// ValueError for malformed XML and for elements nested more than kMaxDepth
// levels below the root.
ParsedXml parse_xml(const std::string& xml_path);

// Image name -> the input paths holding it (command-line order), for names
// held by more than one input.
std::map<std::string, std::vector<std::string>> check_duplicates(const std::vector<ParsedXml>& all_parsed);

// One label per stripped, non-empty name, first occurrence kept unchanged.
std::vector<Label> merge_labels(const std::vector<std::vector<Label>>& all_labels_lists);

// The merged document: version, meta/task (name, size, mode, labels), then
// every image renumbered from 0 with copies of its children.
// Copies are made without recursion, so any nesting depth of the input is
// copied and written.
std::unique_ptr<xmltree::Element> build_merged_xml(const std::vector<ParsedXml>& all_parsed,
                                                   const std::vector<Label>& merged_labels);

// Writes the pretty-printed document (two-blank indentation, one line per
// element or text, no declaration line, ending with a line feed) to
// output_path, creating missing parent folders. The file is replaced whole
// or not at all; a failed write is the host's OSError naming it.
void save_xml(const xmltree::Element& root, const std::string& output_path);

struct MainResult {
  int status = 0;            // exit status of the program
  bool parser_exit = false;  // ended by the argument parser (help or error)
};

// Runs the tool on the command-line arguments (without the program name),
// printing on standard output (errors of the arguments on standard error).
// Status 0 on success, 1 when duplicate image names refuse the merge, 2 for
// argument errors; other failures are thrown.
MainResult main(const std::vector<std::string>& args, const std::string& prog = "orvane-merge-xml");

}  // namespace orvane::data::merge
