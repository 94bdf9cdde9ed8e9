// Everything between an image and a detection: the network input, the
// full-size probability maps of the segmentation heads, the decoders of
// polygons, keypoints, polylines and tags, and the skeleton and chain tools
// the polyline decoder is built from.
//
// Maps are decoded at the full image resolution: `min_area`, MIN_CHAIN_LEN
// and DP_EPSILON count full-size pixels, while the polygon tolerance
// `eps_ratio` and the keypoint suppression distance scale with the image.
// Every decoder is deterministic and keeps no state that shows in a result:
// a thread reuses its buffers from one map to the next, so a map decodes
// alike whatever that thread decoded before, and alike on any thread. The
// only process-wide state is the skeletonisation's choice of thinning
// backend.
#pragma once

#include <ATen/core/Tensor.h>
#include <c10/core/Device.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "orvane_infer/postprocess/detection.h"

namespace orvane::postprocess {

// ---- Module constants ------------------------------------------------------

// Per-channel normalisation of the network input, in RGB order.
inline constexpr std::array<float, 3> IMAGENET_MEAN{0.485f, 0.456f, 0.406f};
inline constexpr std::array<float, 3> IMAGENET_STD{0.229f, 0.224f, 0.225f};
// Smallest chain (skeleton pixels) the tracer returns by default, and the
// smallest stitched path the polyline decoder turns into a polyline.
inline constexpr int64_t MIN_CHAIN_LEN = 5;
// Douglas-Peucker tolerance of the open-chain simplification, in pixels.
inline constexpr double DP_EPSILON = 1.5;
// Largest endpoint gap the polyline decoder bridges by default, in pixels.
inline constexpr double POLYLINE_GAP_BRIDGE = 16.0;
// Largest turn on each side of a stitch, in degrees.
inline constexpr double POLYLINE_MAX_TURN_DEG = 35.0;
// Points over which an endpoint tangent is estimated.
inline constexpr int64_t POLYLINE_TANGENT_PIXELS = 5;
// The tracer's neighbour order, (row offset, column offset): the row above
// from left to right, left, right, the row below from left to right.
inline constexpr std::array<std::array<int, 2>, 8> NEIGHBOR_OFFSETS{{
    {-1, -1}, {-1, 0}, {-1, 1}, {0, -1}, {0, 1}, {1, -1}, {1, 0}, {1, 1}}};

// Decoder defaults.
inline constexpr double POLYGON_THRESH = 0.5;
inline constexpr double POLYGON_MIN_AREA = 100.0;
inline constexpr double POLYGON_EPS_RATIO = 0.002;
inline constexpr double KEYPOINT_THRESH = 0.5;
inline constexpr double KEYPOINT_NMS_MIN_DIST = 8.0;
inline constexpr double POLYLINE_THRESH = 0.5;
inline constexpr double TAG_THRESH = 0.5;

// ---- Network input and probability maps -------------------------------------

// Per-class probabilities of one segmentation head for one image: C channels
// of H x W 32-bit floats in 0..1, channel c for class c. `data` is one
// continuous (C * H) x W matrix, channel after channel; it may own its memory
// or view the caller's buffer.
struct ProbabilityMap {
  int channels = 0;
  int height = 0;
  int width = 0;
  cv::Mat data;
  // How many of the network's logits were NaN or an infinity (seg_probs
  // makes their probability 0); more than 0 only from a damaged model.
  int64_t nonfinite = 0;

  // H x W header on channel c (no copy).
  cv::Mat channel(int c) const;
};

// A zero-filled map that owns its memory. ValueError naming the sizes when
// one is negative, when channels, height, width or channels * height
// exceed the int range, or when the map would not fit one buffer.
ProbabilityMap make_probability_map(int64_t channels, int64_t height, int64_t width);
// A map over a caller's continuous (C, H, W) float buffer, which must outlive
// it; sizes checked as make_probability_map's.
ProbabilityMap view_probability_map(float* data, int64_t channels, int64_t height, int64_t width);

// The tensor library's device named by `text` ("cpu", "cuda", "cuda:1").
// RuntimeError with the library's message (without its C++ backtrace) when
// the text names no device, and one line saying why and what to use when it
// names one this machine cannot run on (CUDA missing, an index past the
// last GPU, a device type other than CPU and CUDA).
c10::Device parse_device(const std::string& text);

// The network input of one image: `bgr` 8-bit H x W x 3 in BGR order is
// converted to RGB, squashed to input_size x input_size with area
// interpolation, scaled to 0..1 and normalised with IMAGENET_MEAN/STD.
// Returns a contiguous float tensor (1, 3, input_size, input_size) on
// `device`. The image is not changed. ValueError when input_size is not
// from 1 to 715827882 (a third of the int range: a resized row's bytes).
at::Tensor preprocess(const cv::Mat& bgr, int64_t input_size, const c10::Device& device);

// A segmentation network's forward pass: (1, 3, S, S) input -> (1, C, S, S)
// logits, e.g. [&](const at::Tensor& x) { return hrnet->forward(x); } for an
// HRNetSegModel in evaluation mode.
using SegNetwork = std::function<at::Tensor(const at::Tensor&)>;

// The full-size probability map of one image: the network runs on
// preprocess(bgr, input_size, device) with gradients off, the sigmoid is
// applied at the network's resolution, and the probabilities are resized
// bilinearly (align_corners false) to orig_h x orig_w. A logit that is NaN or
// an infinity gives probability 0 (nothing there), counted in the map's
// `nonfinite`, so no decoder meets a value that is not a number. The network's mode is
// left as it is; callers put it into evaluation mode. ValueError when
// orig_h or orig_w is not from 1 to the int range's top, or when the map
// of the network's channels at that size is one make_probability_map refuses.
ProbabilityMap seg_probs(const SegNetwork& model, const cv::Mat& bgr, int64_t input_size,
                         const c10::Device& device, int64_t orig_h, int64_t orig_w);

// ---- Polygon decoder -------------------------------------------------------

// One polygon per outer contour of each class mask (probability strictly
// above `thresh`) whose area is at least `min_area`, simplified with a
// tolerance of `eps_ratio` times its perimeter, clipped to the image and
// scored by the mean probability inside the unsimplified contour (holes
// included). Records class by class, in OpenCV's contour order within a class.
// ValueError when `eps_ratio` is negative or not finite.
std::vector<Detection> decode_polygons(const ProbabilityMap& probs,
                                       const std::vector<std::string>& classes, int64_t orig_h,
                                       int64_t orig_w, double thresh = POLYGON_THRESH,
                                       double min_area = POLYGON_MIN_AREA,
                                       double eps_ratio = POLYGON_EPS_RATIO);

// ---- Keypoint decoder ------------------------------------------------------

// One candidate per 8-connected blob above `thresh`, at its most probable
// pixel (topmost, then leftmost of equal maxima that do not touch); a
// plateau of touching equal maxima, as a saturated sigmoid paints over a
// disk, gives its centre (the mean column and row of its pixels, which may be
// fractional) when the plateau holds every pixel of its convex hull, the
// centre lies on one of its pixels (within half a pixel in both axes) and the
// pixel the centre truncates to, where a drawing puts the point, is on the
// plateau; any other plateau (a ring, an L, two disks that touch, two pixels
// touching at a corner along the anti-diagonal) gives its pixel nearest the
// centre, the first in row-major order of equally near ones. Per class,
// candidates closer than `nms_min_dist` network-input pixels to a stronger
// kept one are dropped. Records class by class, by descending score within a
// class.
std::vector<Detection> decode_keypoints(const ProbabilityMap& probs,
                                        const std::vector<std::string>& classes, int64_t orig_h,
                                        int64_t orig_w, int64_t input_size,
                                        double thresh = KEYPOINT_THRESH,
                                        double nms_min_dist = KEYPOINT_NMS_MIN_DIST);

// ---- Skeletonisation and chain tracing ---------------------------------------

struct Pixel {
  int64_t x = 0;  // column
  int64_t y = 0;  // row
  bool operator==(const Pixel&) const = default;
};

// One traced path: consecutive pixels are 8-neighbours, none repeats. The
// head is where the walk started, the tail where it ended.
using PixelChain = std::vector<Pixel>;

// Thins a 0/255 mask to a one-pixel skeleton (0/255, same size). The first
// call chooses the backend for the life of the process: "ximgproc" when the
// build has OpenCV's ximgproc module (the result is that of its Zhang-Suen
// thinning, skeletonize_ximgproc_exact), else "skimage"
// (skeletonize_zhang_suen).
cv::Mat skeletonize(const cv::Mat& mask_uint8);
// The fallback thinning: Zhang-Suen thinning of every nonzero pixel, the
// image treated as surrounded by background. Returns 0/255.
cv::Mat skeletonize_zhang_suen(const cv::Mat& mask_uint8);
// The same thinning with the rules of OpenCV's ximgproc thinning
// (THINNING_ZHANGSUEN), pixel for pixel: the outermost rows and columns are
// kept as they are, and a pixel is foreground when value / 255 rounds to 1.
cv::Mat skeletonize_ximgproc_exact(const cv::Mat& mask_uint8);
// "ximgproc" or "skimage" once skeletonize has chosen its backend, else none.
std::optional<std::string> skeletonize_backend();
// Zhang-Suen thinning leaves 4-connected steps: on a slanted line the corner
// pixel of every step touches three skeleton pixels and so counts as a
// junction, where tracing breaks the line. This removes such corner pixels
// (one at a time, in row-major order, until none is left) wherever they join
// only two branches and their skeleton neighbours stay 8-connected without
// them, so the skeleton becomes one pixel wide in 8-connectivity with the
// same connections; line ends and true branchings stay (the centre of a T
// joins three branches and is kept). Returns 0/255.
cv::Mat remove_staircase_pixels(const cv::Mat& skel_uint8);
// The skeleton that polylines are traced on: the mask thinned with the image
// edge counted as background (the thinning keeps the outermost rows and
// columns of its input as they are, which would turn the cut end of a band
// leaving the image into a bar along the edge, and any response touching the
// edge into a line along it), then without staircase corners. The thinning
// is skeletonize's, except where it erases a stroke: a band two pixels wide
// at 45 degrees thins to nothing from its ends inwards, and strokes near that
// angle lose much of their length. There the erased part, as a thinning that
// keeps such band ends finds it, is held in place and the mask thinned again,
// so no stroke is lost or shortened. Returns 0/255.
cv::Mat polyline_skeleton(const cv::Mat& mask_uint8);

// Walks a skeleton (nonzero = skeleton pixel) into chains: first from every
// endpoint in row-major order, then from every pixel left over (loops,
// pieces between junctions, isolated pixels). A walk stops on the first
// junction it reaches. Chains shorter than `min_len` are dropped.
std::vector<PixelChain> trace_polylines(const cv::Mat& skel_uint8,
                                        int64_t min_len = MIN_CHAIN_LEN);

// Walks a polyline skeleton into strokes. The skeleton is cut into pieces at
// its junctions (clusters of pixels with three or more neighbours; two
// strokes that touch only at the corners of their pixels stay apart). What
// thinning adds to a stroke goes first: spurs, the pieces to a free end that
// reach little beyond the junction's disk of the stroke (half widths read
// from `mask_uint8`, the mask the skeleton was thinned from; a piece that
// runs straight on from another one there, a stroke past a crossing, goes
// only when it barely leaves the disk), and small loops round holes. Then
// junctions a bridge apart are one crossing when the bridge lies within the
// stroke's disk, or when the two are the forks of an X that thinning split,
// never wider than two strokes crossing there overlap. At each crossing the
// pieces that continue each other, by their own directions within
// `max_turn_deg`, are joined through it, best aligned first, so a line
// crossing another stays one stroke; a piece left alone ends at the
// crossing's centre. A way through a crossing follows its pixels unless the
// straight way stays on the stroke. Each stroke starts at its end that comes
// first in row-major order, and strokes come in the order of their starts.
// Any nonzero pixels are taken as the skeleton: one that is none (a solid
// block) is traced too, in time linear in its pixels.
std::vector<PixelChain> trace_strokes(const cv::Mat& skel_uint8, const cv::Mat& mask_uint8,
                                      double max_turn_deg = POLYLINE_MAX_TURN_DEG);

// Douglas-Peucker simplification of an open chain at DP_EPSILON; keeps the
// first and last point. Chains of fewer than 3 points come back unchanged.
PixelChain simplify_chain(const PixelChain& chain);

// ---- Chain stitching -------------------------------------------------------

// The outward unit direction at the tail (`at_tail`) or head of a chain,
// estimated over `k` points; (0, 0) for a chain of one point or when the end
// and the reference point coincide.
std::array<double, 2> endpoint_tangent(const PixelChain& chain, bool at_tail,
                                       int64_t k = POLYLINE_TANGENT_PIXELS);

// Joins chain ends at most `gap_bridge` pixels apart whose directions turn
// by at most `max_turn_deg` on each side, greedily from the best aligned
// pair, never closing a loop. With gap_bridge <= 0 or fewer than two chains
// the chains come back unchanged. Paths are ordered by their starting
// endpoint; the input is not modified. ValueError when gap_bridge is NaN,
// whatever the chains.
std::vector<PixelChain> stitch_chains(const std::vector<PixelChain>& chains, double gap_bridge,
                                      double max_turn_deg = POLYLINE_MAX_TURN_DEG);

// ---- Polyline decoder ------------------------------------------------------

// Per class: mask above `thresh`, polyline_skeleton, trace_strokes (one
// stroke through every junction it crosses), stitch with `gap_bridge` (never
// two strokes that tracing ended at the same crossing: there they were found
// not to continue each other), drop paths under MIN_CHAIN_LEN points,
// simplify, score by the mean probability at the vertices.
std::vector<Detection> decode_polylines(const ProbabilityMap& probs,
                                        const std::vector<std::string>& classes, int64_t orig_h,
                                        int64_t orig_w, double thresh = POLYLINE_THRESH,
                                        double gap_bridge = POLYLINE_GAP_BRIDGE);

// ---- Tag decoder -----------------------------------------------------------

// One threshold for every tag, or one per tag in tag-name order.
using TagThresholds = std::variant<double, std::vector<double>>;

// One tag record per name whose sigmoid probability is strictly above its
// threshold, in the order of `tag_names`. `logits` holds one image's raw
// scores, shape (1, T) or (T,).
std::vector<Detection> decode_tags(const at::Tensor& logits,
                                   const std::vector<std::string>& tag_names,
                                   const TagThresholds& thresh = TAG_THRESH);

}  // namespace orvane::postprocess
