// orvane_infer.draw: colour maps and annotated images over NumPy arrays.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "../common/arrays.h"
#include "../common/convert.h"
#include "../common/registry.h"
#include "records.h"

namespace pyb = pybind11;
using namespace pybind11::literals;

namespace {

using namespace orvane;
namespace rec = orvane::py::records;

void bind_draw(pyb::module_& m) {
  m.doc() = "Annotated images: detections drawn over a copy of a BGR image.";
  pyb::list palette;
  for (const auto& c : draw::kPalette) palette.append(pyb::make_tuple(c[0], c[1], c[2]));
  m.attr("_PALETTE") = palette;
  m.attr("MASK_ALPHA") = draw::MASK_ALPHA;
  m.attr("BOX_THICKNESS") = draw::BOX_THICKNESS;
  m.attr("POLY_THICKNESS") = draw::POLY_THICKNESS;
  m.attr("KP_RADIUS") = draw::KP_RADIUS;
  m.attr("FONT_SCALE") = draw::FONT_SCALE;
  m.attr("LABEL_THICKNESS") = draw::LABEL_THICKNESS;

  m.def("color_map_for", [](const pyb::iterable& labels) {
    return rec::color_map_to_python(draw::color_map_for(rec::texts_of(labels)));
  }, "labels"_a, "Label -> BGR colour: each distinct label in first-seen order gets the next palette colour.");

  m.def("annotate", [](const pyb::handle& image, const pyb::handle& all_preds, const pyb::handle& color_map) {
    // Declared ahead of img and kept to the end, as it holds the array whose pixels img looks at.
    py::ByteArray keep;
    const cv::Mat img = py::bgr_view(image, keep, "image");
    const std::vector<Value> dets = rec::records_of(all_preds);
    std::optional<draw::ColorMap> cm;
    if (!color_map.is_none()) cm = rec::color_map_of(color_map);
    // Without a color_map annotate gets a null pointer and has to find the colours itself. cm
    // stands outside the lambda, so the pointer stays valid for the whole call.
    const cv::Mat out = py::without_gil([&] { return draw::annotate(img, dets, cm ? &*cm : nullptr); });
    return py::mat_to_numpy(out);
  }, "image"_a, "all_preds"_a, "color_map"_a = pyb::none(),
  "A new BGR image: `image` with every detection drawn; the input is not changed.");

  m.def("_draw_label", [](const pyb::handle& image, const std::string& label, double score, int x, int y,
                          const pyb::handle& color) {
    // Drawn in place: the caller's own array, never a converted copy.
    if (!pyb::isinstance<pyb::array>(image)) {
      throw ValueError("img must be a writable contiguous 8-bit image of shape (height, width, 3)");
    }
    pyb::array img = pyb::reinterpret_borrow<pyb::array>(image);
    // The bare view made below knows only a size and a pointer, so the pixels must be bytes in
    // threes with the rows back to back. A slice such as img[:, ::2] has gaps and is refused;
    // drawing on a contiguous copy of it would leave the caller's array unchanged.
    if (img.ndim() != 3 || img.shape(2) != 3 || !pyb::dtype::of<uint8_t>().is(img.dtype()) ||
        !(img.flags() & pyb::array::c_style) || !img.writeable()) {
      throw ValueError("img must be a writable contiguous 8-bit image of shape (height, width, 3)");
    }
    // Comes before the casts to int, where a height or width above 2147483647 would lose its
    // value.
    py::check_image_extent(img, "img");
    // Shares the array's memory and copies nothing. With no row step given OpenCV takes width
    // times 3, so a row of 100 pixels is 300 bytes long.
    cv::Mat view(static_cast<int>(img.shape(0)), static_cast<int>(img.shape(1)), CV_8UC3, img.mutable_data());
    // The GIL stays held while this draws, unlike in annotate, since it writes into an array that
    // Python code can reach.
    draw::_draw_label(view, label, score, x, y, rec::color_of(color));
  }, "img"_a, "label"_a, "score"_a, "x"_a, "y"_a, "color"_a);
}

}  // namespace

ORVANE_PY_SUBMODULE("draw", 55, bind_draw)
