// orvane_infer.export: CVAT XML and COCO JSON of one prediction call.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "../common/registry.h"
#include "records.h"

namespace pyb = pybind11;
using namespace pybind11::literals;

namespace {

using namespace orvane;
namespace rec = orvane::py::records;

void bind_export(pyb::module_& m) {
  m.doc() = "Annotation files of a prediction call: CVAT XML 1.1 and a COCO record.";
  m.def("to_cvat", [](const pyb::handle& preds, const pyb::handle& meta) {
    return exporter::to_cvat(rec::preds_of(preds), rec::meta_of(meta));
  }, "all_image_preds"_a, "images_meta"_a, "The CVAT XML document (text, pretty-printed).");
  m.def("build_cvat_tree", [](const pyb::handle& preds, const pyb::handle& meta) {
    // Built from the same text that to_cvat returns, so the tree and the document cannot differ in
    // content.
    const std::string text = exporter::to_cvat(rec::preds_of(preds), rec::meta_of(meta));
    // Drops the first line: "<?xml ...?>\n<annotations>" is cut to "<annotations>". Without any
    // line break find() gives npos, adding 1 wraps it to 0, and the whole text is kept.
    const size_t start = text.find('\n') + 1;  // without the declaration
    return pyb::module_::import("xml.etree.ElementTree").attr("fromstring")(pyb::str(text.substr(start)));
  }, "all_image_preds"_a, "images_meta"_a, "The CVAT document as an ElementTree element (root `annotations`).");
  // The record is built as a C++ value first and made into Python objects in one step at the end.
  m.def("to_coco", [](const pyb::handle& preds, const pyb::handle& meta, const pyb::handle& class_names) {
    return py::payload::to_python(
        exporter::to_coco(rec::preds_of(preds), rec::meta_of(meta), rec::texts_of(class_names)));
  }, "all_image_preds"_a, "images_meta"_a, "class_names"_a, "The COCO record (a dict ready for json.dump).");
  m.def("_pts_to_str", [](const pyb::handle& points) { return exporter::_pts_to_str(rec::to_value(points)); },
        "points"_a);
  m.def("_add_attr", [](const pyb::handle& parent, const std::string& name, const std::string& value) {
    // SubElement appends the new element as the last child of parent, so the order of calls is the
    // order in the document.
    pyb::object el = pyb::module_::import("xml.etree.ElementTree").attr("SubElement")(parent, "attribute");
    // The name becomes an XML attribute and the value the element's text: "color" and "red" give
    // <attribute name="color">red</attribute>.
    el.attr("set")("name", name);
    el.attr("text") = value;
  }, "parent"_a, "name"_a, "value"_a);
}

}  // namespace

ORVANE_PY_SUBMODULE("export", 55, bind_export)
