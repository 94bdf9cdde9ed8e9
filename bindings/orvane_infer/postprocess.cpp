// orvane_infer.postprocess: network input, probability maps and the
// decoders, over NumPy arrays. Detections come back as dicts with the
// records' fixed key order.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <ATen/ATen.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../common/arrays.h"
#include "../common/convert.h"
#include "../common/infer_values.h"
#include "../common/registry.h"
#include "../common/value_convert.h"
#include "common/errors.h"
#include "orvane_infer/models/models.h"
#include "orvane_infer/postprocess/postprocess.h"

namespace pyb = pybind11;
using namespace pybind11::literals;

namespace {

using namespace orvane;
using namespace orvane::postprocess;

using orvane::py::ByteArray;
using orvane::py::FloatArray;
using orvane::py::tensor_to_numpy;
using orvane::py::type_name;

// ---- Records ---------------------------------------------------------------

pyb::list points_to_python(const std::vector<Point2>& pts) {
  // A list built with a size starts with empty slots, so each index must be filled before the list
  // reaches Python code.
  pyb::list out(pts.size());
  for (size_t i = 0; i < pts.size(); ++i) out[i] = pyb::make_tuple(pts[i].x, pts[i].y);
  return out;
}

// detection_keys decides both which keys a record has and their order, and the dict keeps that
// order because it remembers insertion. A key without a branch here is dropped silently, so a new
// record field needs a change in both places.
pyb::dict detection_to_python(const Detection& d) {
  pyb::dict out;
  for (const std::string& key : detection_keys(d)) {
    if (key == "type") {
      out["type"] = d.type;
    } else if (key == "box") {
      // The box becomes a mutable list of four numbers, unlike the points, which are tuples inside
      // a list.
      out["box"] = pyb::list(pyb::make_tuple(d.box[0], d.box[1], d.box[2], d.box[3]));
    } else if (key == "points") {
      out["points"] = points_to_python(d.points);
    } else if (key == "x") {
      out["x"] = d.x;
    } else if (key == "y") {
      out["y"] = d.y;
    } else if (key == "score") {
      out["score"] = d.score;
    } else if (key == "label") {
      out["label"] = d.label;
    } else if (key == "_diag_area_pct") {
      // The value is dereferenced without a test, so this relies on detection_keys listing the key
      // only when the value is present. The same holds for the vertex count below.
      out["_diag_area_pct"] = *d.diag_area_pct;
    } else if (key == "_diag_n_vertices") {
      out["_diag_n_vertices"] = *d.diag_n_vertices;
    }
  }
  return out;
}

pyb::list detections_to_python(const std::vector<Detection>& ds) {
  pyb::list out(ds.size());
  for (size_t i = 0; i < ds.size(); ++i) out[i] = detection_to_python(ds[i]);
  return out;
}

// ---- Arrays ----------------------------------------------------------------

// A (C, H, W) array as a map viewing its memory; `keep` holds the float32
// copy when one was needed.
ProbabilityMap map_from_python(const pyb::handle& probs, FloatArray& keep) {
  // The array is stored in the caller's variable because the map returned has no memory of its
  // own. The caller must keep that variable alive and unchanged for as long as it uses the map,
  // which is why the decoders declare it before the map.
  keep = py::float_array(probs, "probs");
  if (keep.ndim() != 3) {
    throw ValueError("probs must be an array of shape (C, H, W), got " + std::to_string(keep.ndim()) +
                     " dimensions");
  }
  // The axes are passed on in channel, height, width order: an array of shape (5, 480, 640) gives
  // 5 channels of 480 rows and 640 columns.
  return view_probability_map(keep.mutable_data(), keep.shape(0), keep.shape(1), keep.shape(2));
}

// The nonzero pixels of a two-dimensional array as an 8-bit mask viewing
// `keep`: 8-bit and boolean arrays as they are (any nonzero value counts),
// other numbers compared with 0 first. Shapes are checked before anything
// is copied or compared.
cv::Mat nonzero_view(const pyb::handle& obj, ByteArray& keep, const char* arg) {
  pyb::array raw = py::numeric_array(obj, arg);
  // Comparing dtype objects by identity works because NumPy shares one object per built-in type.
  // Whatever is not that object takes the comparison with 0, so a float row 0, 0.5, -2 becomes
  // False, True, True and then the bytes 0, 1, 1.
  if (!pyb::dtype::of<uint8_t>().is(raw.dtype())) {
    if (!pyb::dtype::of<bool>().is(raw.dtype())) {
      py::check_mask_shape(raw, arg);
      // The ufunc, not ndarray.__ne__, which turns a failure into NotImplemented.
      raw = pyb::array(pyb::module_::import("numpy").attr("not_equal")(raw, 0));
    }
    // The view reinterprets the same memory without a copy, and the shape stays as it was because
    // both types take one byte per element.
    raw = pyb::array(raw.attr("view")(pyb::dtype::of<uint8_t>()));  // booleans are bytes of 0 and 1
  }
  return py::mask_view(raw, keep, arg);
}

c10::Device device_from_python(const pyb::handle& device) {
  if (device.is_none()) return c10::Device(c10::kCPU);
  return py::device_arg(device);
}

// The scalar type is derived from T, so the byte count of the memcpy matches the tensor's storage,
// and the array type supplies the gap-free layout. The result owns its data and may outlive the
// array, which numpy_to_tensor depends on when it copies from an array that is gone on return.
template <typename T>
at::Tensor tensor_copy(const py::ContiguousArray<T>& a) {
  std::vector<int64_t> shape(a.shape(), a.shape() + a.ndim());
  at::Tensor t = py::empty_cpu(shape, c10::CppTypeToScalarType<T>::value);
  std::memcpy(t.data_ptr<T>(), a.data(), a.size() * sizeof(T));
  return t;
}

at::Tensor numpy_to_tensor(const pyb::handle& obj, const char* arg) { return tensor_copy(py::float_array(obj, arg)); }

// ---- Chains ----------------------------------------------------------------

// One coordinate of a chain point: an int, or anything with __index__ (NumPy
// integers); a float is refused rather than truncated.
int64_t coordinate(const pyb::handle& v, const char* arg) {
  // The float test comes first so that a float subclass is refused even if it defines __index__.
  // NumPy's float64 is such a subclass of float.
  if (PyFloat_Check(v.ptr()) || !PyIndex_Check(v.ptr())) {
    throw TypeError(std::string(arg) + " must hold (x, y) pairs of integers, not '" + type_name(v) + "'");
  }
  // PyNumber_Index returns a new reference, hence the steal; null means that a Python exception is
  // already set and only has to be passed on.
  pyb::object i = pyb::reinterpret_steal<pyb::object>(PyNumber_Index(v.ptr()));
  if (!i) throw pyb::error_already_set();
  return py::int64_of(i, arg);
}

PixelChain chain_from_python(const pyb::handle& obj, const char* arg) {
  PixelChain chain;
  for (const pyb::handle& p : obj) {
    // The borrow does no type check, so the item access does the work: tuples, lists and NumPy
    // rows all serve as points, and one with fewer than two entries raises from the indexing.
    // Entries after the second are not read.
    pyb::sequence s = pyb::reinterpret_borrow<pyb::sequence>(p);
    chain.push_back({coordinate(s[0], arg), coordinate(s[1], arg)});
  }
  return chain;
}

pyb::list chain_to_python(const PixelChain& chain) {
  pyb::list out(chain.size());
  for (size_t i = 0; i < chain.size(); ++i) out[i] = pyb::make_tuple(chain[i].x, chain[i].y);
  return out;
}

pyb::list chains_to_python(const std::vector<PixelChain>& chains) {
  pyb::list out(chains.size());
  for (size_t i = 0; i < chains.size(); ++i) out[i] = chain_to_python(chains[i]);
  return out;
}

// Each name goes through str(), so names that are not strings are accepted as their text, the
// integer 7 as "7".
std::vector<std::string> names_from_python(const pyb::handle& obj) {
  std::vector<std::string> out;
  for (const pyb::handle& n : obj) out.push_back(pyb::str(n).cast<std::string>());
  return out;
}

// ---- The segmentation network ------------------------------------------------

// A bound HRNetSegModel runs natively; any other callable is called with the
// input as a float32 NumPy array (1, 3, S, S) and must return logits
// (1, C, S, S) as an array.
SegNetwork network_from_python(const pyb::object& model) {
  pyb::detail::make_caster<std::shared_ptr<models::HRNetSegModelImpl>> caster;
  // The native type is tried first because a bound HRNetSegModel is callable too; as a plain
  // callable it would go through NumPy and the GIL for nothing. Loading without conversion makes
  // this a pure type test, and a failed load falls through to the callable check.
  if (caster.load(model, false)) {
    std::shared_ptr<models::HRNetSegModelImpl> net =
        pyb::detail::cast_op<std::shared_ptr<models::HRNetSegModelImpl>>(caster);
    // The closure shares ownership, so the network stays alive while the SegNetwork exists. It
    // touches no Python object and can run without the GIL.
    if (net) return [net](const at::Tensor& x) { return net->forward(x); };
  }
  // Checking here reports a wrong model argument before any image work starts.
  if (!PyCallable_Check(model.ptr())) {
    throw TypeError("model must be a segmentation network or a callable, not '" + type_name(model) + "'");
  }
  // The closure holds a Python reference, so it must be copied and destroyed with the GIL held,
  // even though it may be called without it.
  return [model](const at::Tensor& x) {
    // seg_probs calls this with the GIL released, so it is taken back before any Python object is
    // touched. It is declared first and therefore released last, after the output object has
    // dropped its reference. The tensor returned is a copy and does not depend on that object.
    pyb::gil_scoped_acquire gil;
    pyb::object out = model(tensor_to_numpy(x));
    return numpy_to_tensor(out, "the network's output");
  };
}

pyb::object skeletonize_backend_value() {
  auto b = skeletonize_backend();
  if (!b) return pyb::none();
  return pyb::str(*b);
}

void bind_postprocess(pyb::module_& m) {
  m.doc() = "Network input, probability maps and the decoders of polygons, keypoints, polylines and tags.";

  pyb::array_t<float> mean(3), std_(3);
  for (int i = 0; i < 3; ++i) {
    mean.mutable_at(i) = IMAGENET_MEAN[i];
    std_.mutable_at(i) = IMAGENET_STD[i];
  }
  // These attributes are copies for Python readers. Rebinding or editing one changes neither the
  // C++ constants nor the argument defaults below, which pybind11 fixes when a function is
  // defined.
  m.attr("_IMAGENET_MEAN") = mean;
  m.attr("_IMAGENET_STD") = std_;
  m.attr("MIN_CHAIN_LEN") = MIN_CHAIN_LEN;
  m.attr("DP_EPSILON") = DP_EPSILON;
  m.attr("POLYLINE_GAP_BRIDGE") = POLYLINE_GAP_BRIDGE;
  m.attr("POLYLINE_MAX_TURN_DEG") = POLYLINE_MAX_TURN_DEG;
  m.attr("POLYLINE_TANGENT_PIXELS") = POLYLINE_TANGENT_PIXELS;
  pyb::list offsets;
  for (const auto& o : NEIGHBOR_OFFSETS) offsets.append(pyb::make_tuple(o[0], o[1]));
  m.attr("_NEIGHBOR_OFFSETS") = offsets;
  // The backend choice changes at run time, so it is read through the
  // module's __getattr__ rather than stored.
  m.def("__getattr__", [](const std::string& name) -> pyb::object {
    // Python calls a module's __getattr__ only after the normal lookup has failed, so this name
    // must never be stored as an attribute as well, or the stored value would hide the current
    // one.
    if (name == "_SKELETONIZE_BACKEND") return skeletonize_backend_value();
    // It has to be an AttributeError, since hasattr and getattr with a default depend on that
    // type.
    throw pyb::attribute_error("module 'orvane_infer.postprocess' has no attribute '" + name + "'");
  });

  m.def(
      "preprocess",
      [](const pyb::object& bgr, int64_t input_size, const pyb::object& device) {
        // The image is a view that may rest on this array, so it is declared first and stays in
        // scope until the native call is done. The same pattern recurs in the bindings below.
        ByteArray keep;
        cv::Mat img = py::bgr_view(bgr, keep, "bgr");
        c10::Device dev = device_from_python(device);
        at::Tensor t = py::without_gil([&] { return preprocess(img, input_size, dev); });
        return tensor_to_numpy(t);
      },
      "bgr"_a, "input_size"_a, "device"_a = pyb::none(),
      "The network input of a BGR uint8 image: RGB, squashed to input_size x input_size (area "
      "interpolation), scaled to 0..1, ImageNet-normalised; float32 array (1, 3, input_size, input_size).");

  m.def(
      "seg_probs",
      [](const pyb::object& model, const pyb::object& bgr, int64_t input_size, const pyb::object& device,
         int64_t orig_h, int64_t orig_w) {
        ByteArray keep;
        cv::Mat img = py::bgr_view(bgr, keep, "bgr");
        c10::Device dev = device_from_python(device);
        // Looking at the model needs the GIL, so the image, the device and the network are all
        // resolved before it is released.
        SegNetwork net = network_from_python(model);
        ProbabilityMap map =
            py::without_gil([&] { return seg_probs(net, img, input_size, dev, orig_h, orig_w); });
        // Hand the map's own buffer to NumPy: no second full-size copy.
        auto owner = std::make_unique<cv::Mat>(map.data);
        // Copying a cv::Mat shares its reference-counted buffer, so the heap copy keeps the pixels
        // alive after the map is gone. The pointer is read now because release() below leaves the
        // owner empty.
        float* data = owner->ptr<float>();
        // Ownership passes to the capsule, whose destructor deletes the Mat once the last NumPy
        // array based on it is gone.
        pyb::capsule free_mat(owner.release(), [](void* p) { delete static_cast<cv::Mat*>(p); });
        // Without strides NumPy assumes a gap-free C-order layout, so element (c, y, x) is read at
        // offset (c * height + y) * width + x. For a (2, 4, 5) map, element (1, 2, 3) is at (1 * 4
        // + 2) * 5 + 3 = 33. The buffer must therefore hold the channels one after another without
        // row padding.
        return pyb::array_t<float>({map.channels, map.height, map.width}, data, free_mat);
      },
      "model"_a, "bgr"_a, "input_size"_a, "device"_a, "orig_h"_a, "orig_w"_a,
      "Full-size per-class probabilities (C, orig_h, orig_w), float32: the network's sigmoid resized "
      "bilinearly. The network must already be in evaluation mode.");

  m.def(
      "decode_polygons",
      [](const pyb::handle& probs, const pyb::handle& classes, int64_t orig_h, int64_t orig_w, double thresh,
         double min_area, double eps_ratio) {
        FloatArray keep;
        ProbabilityMap map = map_from_python(probs, keep);
        // The class names are copied into C++ strings while the GIL is held, so the decoder can
        // use them without it.
        std::vector<std::string> names = names_from_python(classes);
        auto out = py::without_gil(
            [&] { return decode_polygons(map, names, orig_h, orig_w, thresh, min_area, eps_ratio); });
        return detections_to_python(out);
      },
      "probs"_a, "classes"_a, "orig_h"_a, "orig_w"_a, "thresh"_a = POLYGON_THRESH,
      "min_area"_a = POLYGON_MIN_AREA, "eps_ratio"_a = POLYGON_EPS_RATIO,
      "One polygon record per outer contour of each class mask.");

  m.def(
      "decode_keypoints",
      [](const pyb::handle& probs, const pyb::handle& classes, int64_t orig_h, int64_t orig_w,
         int64_t input_size, double thresh, double nms_min_dist) {
        FloatArray keep;
        ProbabilityMap map = map_from_python(probs, keep);
        std::vector<std::string> names = names_from_python(classes);
        // input_size goes along because nms_min_dist is measured in network-input pixels, while
        // the records refer to the original image's size.
        auto out = py::without_gil([&] {
          return decode_keypoints(map, names, orig_h, orig_w, input_size, thresh, nms_min_dist);
        });
        return detections_to_python(out);
      },
      "probs"_a, "classes"_a, "orig_h"_a, "orig_w"_a, "input_size"_a, "thresh"_a = KEYPOINT_THRESH,
      "nms_min_dist"_a = KEYPOINT_NMS_MIN_DIST,
      "One keypoint record per blob peak, suppressed within nms_min_dist network-input pixels per class.");

  m.def(
      "skeletonize",
      [](const pyb::handle& mask) {
        pyb::array raw = py::numeric_array(mask, "mask_uint8");
        // Unlike the fallback and the tracer, which accept other number types through
        // nonzero_view, this refuses them: even a boolean mask raises ValueError.
        if (!pyb::dtype::of<uint8_t>().is(raw.dtype())) {
          throw ValueError("skeletonize expects a uint8 mask, got dtype " + pyb::str(raw.dtype()).cast<std::string>());
        }
        ByteArray keep;
        cv::Mat view = py::mask_view(raw, keep, "mask_uint8");
        cv::Mat out = py::without_gil([&] { return skeletonize(view); });
        return py::mat_to_numpy(out);
      },
      "mask_uint8"_a, "Thin a 0/255 mask to a one-pixel skeleton of 0 and 255.");

  m.def(
      "_skeletonize_fallback",
      [](const pyb::handle& mask) {
        ByteArray keep;
        cv::Mat view = nonzero_view(mask, keep, "mask_uint8");
        cv::Mat out = py::without_gil([&] { return skeletonize_zhang_suen(view); });
        return py::mat_to_numpy(out);
      },
      "mask_uint8"_a, "The built-in Zhang-Suen thinning, whatever backend skeletonize uses.");

  m.def(
      "trace_polylines",
      [](const pyb::handle& skel, int64_t min_len) {
        ByteArray keep;
        // Any nonzero pixel counts as skeleton, so masks of 0 and 1, of 0 and 255 and of booleans
        // trace alike.
        cv::Mat view = nonzero_view(skel, keep, "skel_uint8");
        auto chains = py::without_gil([&] { return trace_polylines(view, min_len); });
        return chains_to_python(chains);
      },
      "skel_uint8"_a, "min_len"_a = MIN_CHAIN_LEN,
      "Walk a skeleton into pixel chains (lists of (x, y)), endpoints first, breaking at junctions.");

  m.def(
      "simplify_chain",
      [](const pyb::object& chain) -> pyb::object {
        // With fewer than three points there is no interior point to drop. The object comes back
        // as it is, its entries unchecked, so a caller who edits the result edits the argument
        // too; longer chains give a new list of tuples.
        if (pyb::len(chain) < 3) return chain;  // the very same list
        return chain_to_python(simplify_chain(chain_from_python(chain, "chain")));
      },
      "chain"_a, "Douglas-Peucker simplification of an open chain at DP_EPSILON.");

  m.def(
      "_endpoint_tangent",
      [](const pyb::handle& chain, bool at_tail, int64_t k) {
        auto t = endpoint_tangent(chain_from_python(chain, "chain"), at_tail, k);
        return pyb::make_tuple(t[0], t[1]);
      },
      "chain"_a, "at_tail"_a, "k"_a = POLYLINE_TANGENT_PIXELS,
      "The outward unit direction at a chain's tail or head, or (0.0, 0.0).");

  m.def(
      "stitch_chains",
      [](const pyb::object& chains, double gap_bridge, double max_turn_deg) -> pyb::object {
        // Nothing can be joined without a positive gap or with fewer than two chains, so the
        // conversion is skipped and the chains' contents are not checked on this path.
        if (gap_bridge <= 0 || pyb::len(chains) < 2) {
          stitch_chains({}, gap_bridge, max_turn_deg);  // the arguments' checks, whatever the chains
          return chains;                                // then the very same list
        }
        std::vector<PixelChain> in;
        // The chains are copied out of Python before the GIL is released, since reading them calls
        // into the interpreter. The result is a new list, even if no ends were joined.
        for (const pyb::handle& c : chains) in.push_back(chain_from_python(c, "chains"));
        auto out = py::without_gil([&] { return stitch_chains(in, gap_bridge, max_turn_deg); });
        return chains_to_python(out);
      },
      "chains"_a, "gap_bridge"_a, "max_turn_deg"_a = POLYLINE_MAX_TURN_DEG,
      "Join chain ends within gap_bridge pixels that keep their direction, without closing loops.");

  m.def(
      "decode_polylines",
      [](const pyb::handle& probs, const pyb::handle& classes, int64_t orig_h, int64_t orig_w, double thresh,
         double gap_bridge) {
        FloatArray keep;
        ProbabilityMap map = map_from_python(probs, keep);
        std::vector<std::string> names = names_from_python(classes);
        auto out = py::without_gil(
            [&] { return decode_polylines(map, names, orig_h, orig_w, thresh, gap_bridge); });
        return detections_to_python(out);
      },
      "probs"_a, "classes"_a, "orig_h"_a, "orig_w"_a, "thresh"_a = POLYLINE_THRESH,
      "gap_bridge"_a = POLYLINE_GAP_BRIDGE,
      "One polyline record per stitched skeleton path of at least MIN_CHAIN_LEN points.");

  m.def(
      "decode_tags",
      [](const pyb::handle& logits, const pyb::handle& tag_names, const pyb::object& thresh) {
        // A tensor is detached and moved to the CPU first; double logits
        // stay double, as the probability is formed in their own precision.
        pyb::array raw = py::numeric_array(logits, "logits");
        at::Tensor t;
        if (pyb::dtype::of<double>().is(raw.dtype())) {
          t = tensor_copy(py::contiguous<double>(raw));
        } else {
          // Whatever is not double, half precision and integers included, is converted to float32
          // here.
          t = tensor_copy(py::contiguous<float>(raw));
        }
        const std::vector<std::string> names = names_from_python(tag_names);
        TagThresholds th;
        // Having a length is what separates one threshold per tag from a single number for all of
        // them.
        if (pyb::hasattr(thresh, "__len__")) {
          // Only the positions that are compared are converted: surplus
          // thresholds (beyond the names or the probabilities) are ignored,
          // a short list fails at its first missing position.
          const size_t n = std::min({names.size(), pyb::len(thresh), static_cast<size_t>(t.numel())});
          // With 3 names, 5 thresholds and 4 logits n is 3, and the last two thresholds are never
          // read, so they need not even be numbers. With 4 names, 2 thresholds and 6 logits n is
          // 2: the loop ends without an error, and noticing the missing third threshold is left to
          // decode_tags.
          std::vector<double> per;
          for (size_t i = 0; i < n; ++i) {
            // Indexing with a Python int and converting through float() lets lists, tuples and
            // NumPy arrays serve alike; an entry that float() refuses raises here, before decoding
            // starts.
            per.push_back(pyb::float_(pyb::object(thresh[pyb::int_(i)])).cast<double>());
          }
          th = std::move(per);
        } else {
          th = pyb::float_(thresh).cast<double>();
        }
        return detections_to_python(decode_tags(t, names, th));
      },
      "logits"_a, "tag_names"_a, "thresh"_a = TAG_THRESH,
      "One tag record per tag whose sigmoid probability is above its threshold (one number or one per tag).");
}

}  // namespace

ORVANE_PY_SUBMODULE("postprocess", 30, bind_postprocess)
