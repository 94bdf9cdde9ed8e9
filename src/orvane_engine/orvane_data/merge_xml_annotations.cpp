/*
 * Merges CVAT XML files in a fixed order: each input is parsed and checked for depth, image names
 * are compared across inputs, label lists are reduced to one, and a new element tree is built and
 * written. The parsed inputs hold pugixml node handles rather than copies, and so do the merged
 * labels, so the ParsedXml list that owns the documents has to stay alive until the tree is built
 * and the closing counts are taken. Output is written only after every input has parsed and no two
 * inputs share an image name, so an earlier failure leaves the output path untouched.
 */
#include "orvane_engine/orvane_data/merge_xml_annotations.h"

#include <algorithm>
#include <optional>

#include "common/argparse.h"
#include "common/files.h"
#include "common/output_guard.h"
#include "common/output.h"
#include "common/pytext.h"
#include "common/rule_line.h"
#include "common/value.h"
#include "orvane_engine/orvane_data/readers.h"

namespace orvane::data::merge {

namespace {

// pugixml gives an empty string for an absent attribute, so an image without a name is handled as
// one named "". Two inputs that each hold such an image therefore count as sharing a name.
std::string name_attr(const pugi::xml_node& n) { return n.attribute("name").value(); }

// The deepest element of a document, counted from its root (depth 0).
size_t max_depth(const pugi::xml_node& root) {
  // Walks the tree in document order through child, sibling and parent links, so a very deep input
  // cannot exhaust the call stack before its depth is known. `depth` follows the current node: +1
  // on going down, -1 on going up, unchanged on a step sideways.
  size_t deepest = 0, depth = 0;
  pugi::xml_node n = root;
  for (;;) {
    if (auto c = n.first_child()) {
      n = c;
      ++depth;
    } else {
      // Climbs to the nearest ancestor that still has a sibling to visit. Testing for the root
      // first keeps the walk inside it, since a comment after the root element would be its
      // sibling.
      while (n != root && !n.next_sibling()) {
        n = n.parent();
        --depth;
      }
      // Back at the root, everything below has been visited. A root without children gets here in
      // the first round and gives 0.
      if (n == root) break;
      n = n.next_sibling();
    }
    // Text nodes also raise `depth` but are not counted: in <a><b>t</b></a> the text sits at 2,
    // while the result is 1, the depth of b.
    if (n.type() == pugi::node_element) deepest = std::max(deepest, depth);
  }
  return deepest;
}

}  // namespace

ParsedXml parse_xml(const std::string& xml_path) {
  if (!paths::exists(xml_path)) throw AssertionError("XML not found: " + xml_path);
  ParsedXml p;
  p.xml_path = xml_path;
  // The node handles stored below point into this document. Holding it by shared pointer keeps
  // them valid when the ParsedXml is moved or copied, as happens while the caller's vector grows.
  p.doc = std::make_shared<xml::Document>();
  const xml::Document& doc = *p.doc;
  try {
    xml::load_file(*p.doc, xml_path);
  } catch (const ValueError& e) {
    // The parser's position alone does not say which input it is in.
    throw ValueError("cannot read " + xml_path + " as CVAT XML: " + e.what(), std::current_exception());
  }
  pugi::xml_node root = xml::root(doc);
  // A CVAT file nests a few levels; past the limit the merged file would be
  // mostly indentation (quadratic in the depth), so such input is refused.
  if (max_depth(root) > kMaxDepth) {
    throw ValueError("XML nested too deeply: " + xml_path + " has elements more than " +
                     std::to_string(kMaxDepth) + " levels below its root");
  }
  // A file without meta, task or labels is accepted with an empty label list; its images are still
  // merged.
  if (auto meta = xml::first_child(doc, root, "meta")) {
    if (auto task = xml::first_child(doc, meta, "task")) {
      if (auto labels = xml::first_child(doc, task, "labels")) {
        for (auto c = labels.first_child(); c; c = c.next_sibling()) {
          if (xml::is_tag(doc, c, "label")) p.labels.push_back({c, xml::text_of(xml::first_child(doc, c, "name"))});
        }
      }
    }
  }
  for (auto c = root.first_child(); c; c = c.next_sibling()) {
    if (!xml::is_tag(doc, c, "image")) continue;
    p.images.push_back(c);
    // `images` keeps each element, while the set holds a name once however often this file repeats
    // it.
    p.image_names.insert(name_attr(c));
  }
  return p;
}

std::map<std::string, std::vector<std::string>> check_duplicates(const std::vector<ParsedXml>& all_parsed) {
  std::map<std::string, std::vector<std::string>> seen;
  for (const auto& p : all_parsed) {
    // Each input adds its path at most once per name, so the length of a list is the number of
    // inputs holding that name. The same path given twice on the command line is parsed twice and
    // counts as two.
    for (const auto& name : p.image_names) seen[name].push_back(p.xml_path);
  }
  std::map<std::string, std::vector<std::string>> dups;
  for (auto& [name, paths] : seen) {
    // With a.jpg in 1.xml and 2.xml and b.jpg in 1.xml only, just a.jpg is returned. The path list
    // can be moved out because `seen` is dropped right after.
    if (paths.size() > 1) dups.emplace(name, std::move(paths));
  }
  return dups;
}

std::vector<Label> merge_labels(const std::vector<std::vector<Label>>& all_labels_lists) {
  std::vector<Label> merged;
  std::set<std::string> keys;
  for (const auto& list : all_labels_lists) {
    for (const auto& label : list) {
      // The stripped name serves for comparison only. " car" and "car" are one label, whereas
      // "Car" and "car" stay two.
      std::string key = pytext::strip(label.name);
      // The first definition in input order wins; a later one of the same name is dropped along
      // with its attributes and children, even where they differ.
      if (key.empty() || !keys.insert(key).second) continue;
      merged.push_back(label);
    }
  }
  return merged;
}

namespace {

using xmltree::Element;

// A whole copy of an input element: attributes, leading text, children and
// the tails between them, its own tail included. Walks the input with an
// explicit stack: the depth of the input is no recursion depth.
void append_copy(Element& parent, const pugi::xml_node& src) {
  struct Todo {
    pugi::xml_node src;
    Element* dest;
  };
  // Taking the newest entry first finishes the whole subtree of one child before its next sibling
  // is added to the same parent.
  std::vector<Todo> todo{{src, &parent}};
  while (!todo.empty()) {
    Todo t = todo.back();
    todo.pop_back();
    Element& e = t.dest->add(t.src.name());
    for (auto a : t.src.attributes()) e.attrs.emplace_back(a.name(), a.value());
    // Mixed content is split between the two fields: in <x>1<y/>2</x>, "1" is the text of x and
    // "2" is the tail of y.
    e.text = xml::text_of(t.src);
    e.tail = xml::tail_of(t.src);
    // Children are pushed last-first so that they are copied in document order.
    std::vector<pugi::xml_node> kids;
    for (auto c = t.src.first_child(); c; c = c.next_sibling()) {
      // Text nodes are left out here because text and tail already carry them. Comments and
      // processing instructions are not copied.
      if (c.type() == pugi::node_element) kids.push_back(c);
    }
    for (auto k = kids.rbegin(); k != kids.rend(); ++k) todo.push_back({*k, &e});
  }
}

}  // namespace

std::unique_ptr<Element> build_merged_xml(const std::vector<ParsedXml>& all_parsed,
                                          const std::vector<Label>& merged_labels) {
  // The total has to be known up front, as the size element is written before the first image. It
  // equals the number of image elements added below.
  size_t total = 0;
  for (const auto& p : all_parsed) total += p.images.size();

  auto root = std::make_unique<Element>("annotations");
  root->add("version", "1.1");
  Element& task = root->add("meta").add("task");
  task.add("name", "Merged Annotations");
  task.add("size", std::to_string(total));
  task.add("mode", "annotation");
  Element& labels = task.add("labels");
  for (const auto& l : merged_labels) append_copy(labels, l.node);

  // One counter runs across all inputs, because ids from separate files can collide. With three
  // images in the first file and two in the second, the second file's images get 3 and 4.
  size_t next_id = 0;
  for (const auto& p : all_parsed) {
    for (const auto& img : p.images) {
      Element& out = root->add("image");
      auto w = img.attribute("width");
      auto h = img.attribute("height");
      // Only these four attributes are written; others on the input's image element are not
      // carried over. The "0" stands in for an absent width or height, while one that is present
      // but empty stays empty.
      out.attrs = {{"id", std::to_string(next_id++)},
                   {"name", name_attr(img)},
                   {"width", w ? w.value() : "0"},
                   {"height", h ? h.value() : "0"}};
      for (auto c = img.first_child(); c; c = c.next_sibling()) {
        if (c.type() == pugi::node_element) append_copy(out, c);
      }
    }
  }
  return root;
}

void save_xml(const xmltree::Element& root, const std::string& output_path) {
  // A bare file name has no folder part, so there is nothing to create.
  std::string folder = paths::dirname(output_path);
  if (!folder.empty()) files::make_dirs(folder);
  // Replaced whole: a failed write leaves an earlier merged file as it was.
  files::write_file(output_path, xmltree::pretty(root), /*sync=*/true);
}

// ---- the program ------------------------------------------------------------------

namespace {

struct Args {
  std::vector<std::string> inputs;
  std::string out;
  std::string images_dir;
};

std::unique_ptr<argparse::Parser> make_parser(const std::string& prog) {
  auto p = std::make_unique<argparse::Parser>(
      prog, "Merge multiple CVAT for Images 1.1 XML files (covering disjoint image sets) into one XML.");
  // '+' also accepts a single file; the minimum of two is enforced in main after parsing.
  p->add_argument("inputs").nargs('+').metavar("XML").help("two or more input CVAT XML files");
  p->add_argument("--out").metavar("PATH").required().help("path for the merged output XML");
  p->add_argument("--images-dir")
      .metavar("DIR")
      .help("optional folder of images; when given, verify every annotated image exists on disk before merging");
  return p;
}

}  // namespace

MainResult main(const std::vector<std::string>& args, const std::string& prog) {
  Args a;
  try {
    auto parser = make_parser(prog);
    auto ns = parser->parse_args(args);
    a.inputs = ns.texts("inputs");
    a.out = ns.text("out").value_or("");
    // An empty string stands for "not given", so an explicitly empty --images-dir skips the check
    // on disk as well.
    a.images_dir = ns.text("images_dir").value_or("");
    // Raised inside the try, so that it ends as a returned status like the parser's other errors.
    if (a.inputs.size() < 2) parser->error("need at least two input XMLs to merge");
  } catch (const ArgparseExit& e) {
    return {e.status, true};
  }
  // The merged file never replaces one of the files it merges.
  output_guard::Inputs inputs;
  inputs.advice = "choose another --out";
  for (const std::string& path : a.inputs) output_guard::add_input(inputs, path, "an input XML of this merge");
  // Runs before any input is parsed, so an unsuitable output path is refused at once.
  output_guard::refuse_output(inputs, a.out);

  const std::string heavy = rule_line("\u2550", 55);
  const std::string light = rule_line("\u2500", 55);

  print_out("");
  print_out(heavy);
  print_out("  CVAT XML Merger");
  print_out(heavy);

  print_out("");
  print_out("--- Step 1: Parsing XML files ---");
  std::vector<ParsedXml> all_parsed;
  size_t total_images = 0;
  for (const auto& path : a.inputs) {
    all_parsed.push_back(parse_xml(path));
    // This reference holds only until the next push_back, which may move the elements.
    const ParsedXml& p = all_parsed.back();
    size_t n_ann = 0;
    for (const auto& img : p.images) {
      // The comparison adds 1 for an element and 0 for anything else, so line breaks between
      // shapes do not count. An image with two boxes and one tag adds 3.
      for (auto c = img.first_child(); c; c = c.next_sibling()) n_ann += c.type() == pugi::node_element;
    }
    total_images += p.images.size();
    print_out("  " + pytext::ljust(paths::basename(path), 25) + " \u2192 " +
              pytext::rjust(std::to_string(p.images.size()), 3) + " images | " +
              pytext::rjust(std::to_string(n_ann), 4) + " annotations");
  }
  print_out("");
  print_out("  Total images across all XMLs : " + std::to_string(total_images));

  print_out("");
  print_out("--- Step 2: Checking for duplicate image names ---");
  auto dups = check_duplicates(all_parsed);
  if (!dups.empty()) {
    print_out("");
    print_out("  DUPLICATES FOUND \u2014 merge aborted.");
    print_out("");
    print_out("  " + pytext::ljust("Image Name", 40) + " Found In");
    print_out("  " + rule_line("\u2500", 70));
    for (const auto& [name, paths] : dups) {
      print_out("  " + pytext::ljust(name, 40));
      for (const auto& p : paths) print_out("    \u2192 " + paths::basename(p));
    }
    print_out("");
    print_out("  ACTION: Rename the duplicate images in CVAT and re-export before merging.");
    print_out("");
    // A refused merge is a failure the user must fix: status 1, nothing written.
    return {1, false};
  }
  print_out("  No duplicates found \u2014 all image names are unique.");

  if (!a.images_dir.empty()) {
    print_out("");
    print_out("--- Step 3: Verifying images exist on disk ---");
    std::vector<std::string> missing;
    for (const auto& p : all_parsed) {
      for (const auto& img : p.images) {
        std::string name = name_attr(img);
        // A missing image is only collected for the warning; it stays in the merge and does not
        // change the exit status.
        if (!paths::exists(paths::join(a.images_dir, name))) missing.push_back(name);
      }
    }
    if (missing.empty()) {
      print_out("  All " + std::to_string(total_images) + " images verified on disk.");
    } else {
      print_out("  WARNING: " + std::to_string(missing.size()) + " image(s) not found in " + a.images_dir + ":");
      // Lists at most ten names: with 12 missing, ten are printed and the next line says 2 more.
      for (size_t k = 0; k < missing.size() && k < 10; ++k) print_out("    \u2717 " + missing[k]);
      if (missing.size() > 10) print_out("    ... and " + std::to_string(missing.size() - 10) + " more");
      print_out("  Proceeding with merge anyway.");
    }
  } else {
    print_out("");
    print_out("--- Step 3: skipped (no --images-dir given) ---");
  }

  print_out("");
  print_out("--- Step 4: Merging label definitions ---");
  std::vector<std::vector<Label>> label_lists;
  // Lists go in command-line order, which decides whose definition of a shared label survives.
  for (const auto& p : all_parsed) label_lists.push_back(p.labels);
  auto merged_labels = merge_labels(label_lists);
  std::vector<std::string> label_names;
  for (const auto& l : merged_labels) label_names.push_back(l.name);
  print_out("  Unique labels (" + std::to_string(label_names.size()) + "): " + pytext::repr_texts(label_names));

  print_out("");
  print_out("--- Step 5: Building merged XML ---");
  auto root = build_merged_xml(all_parsed, merged_labels);
  print_out("--- Step 6: Saving to " + a.out + " ---");
  save_xml(*root, a.out);

  // Counted from the inputs, which matches the output because every element child of an image is
  // copied. The map prints the types in ascending order of tag.
  std::map<std::string, int64_t> ann_counts;
  for (const auto& p : all_parsed) {
    for (const auto& img : p.images) {
      for (auto c = img.first_child(); c; c = c.next_sibling()) {
        if (c.type() == pugi::node_element) ++ann_counts[xml::tag_of(*p.doc, c)];
      }
    }
  }

  print_out("");
  print_out(heavy);
  print_out("  Merge Complete");
  print_out(light);
  print_out("  Images merged     : " + std::to_string(total_images));
  print_out("  Unique labels     : " + std::to_string(label_names.size()));
  print_out("");
  print_out("  Annotations by type:");
  for (const auto& [tag, n] : ann_counts) print_out("    " + pytext::ljust(tag, 15) + ": " + std::to_string(n));
  print_out("");
  print_out("  Output \u2192 " + a.out);
  print_out(heavy);
  print_out("");
  return {0, false};
}

}  // namespace orvane::data::merge
