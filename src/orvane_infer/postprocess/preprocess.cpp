/*
 * Runs a segmentation network on one BGR image and returns its per-channel probabilities at a size
 * the caller picks. seg_probs drives the path: preprocess makes a normalised square tensor, the
 * model yields logits, and their sigmoid is resized into a freshly allocated map. A map is one
 * float matrix with the channels stacked vertically, which lets the same memory be read as a (1,
 * C, H, W) tensor. parse_device stands apart and vets a device name before any tensor work.
 */
#include <ATen/ATen.h>
#include <ATen/core/grad_mode.h>
#include <torch/cuda.h>

#include <cstddef>
#include <limits>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "common/errors.h"
#include "common/pytext.h"
#include "detector/library_sigmoid.h"
#include "orvane_infer/postprocess/postprocess.h"

namespace orvane::postprocess {

// The result is a header over the map's own memory, so writing to it changes the map. With height
// 4, channel 2 is rows 8 to 11.
cv::Mat ProbabilityMap::channel(int c) const {
  if (c < 0 || c >= channels) {
    throw IndexError("index " + std::to_string(c) + " is out of bounds for axis 0 with size " +
                     std::to_string(channels));
  }
  return data.rowRange(c * height, (c + 1) * height);
}

namespace {

constexpr int64_t kIntMax = std::numeric_limits<int>::max();
constexpr int64_t kMaxInputSize = kIntMax / 3;
// The most floats one buffer can hold: its byte count must fit ptrdiff_t.
constexpr int64_t kMaxMapValues = std::numeric_limits<std::ptrdiff_t>::max() / static_cast<int64_t>(sizeof(float));

std::string sizes_text(int64_t channels, int64_t height, int64_t width) {
  return "(" + std::to_string(channels) + ", " + std::to_string(height) + ", " + std::to_string(width) + ")";
}

// The map's sizes, checked before anything is allocated: the data is one
// (channels * height) x width cv::Mat, whose rows and columns are ints, and
// one buffer of floats. Its data is left to the caller.
ProbabilityMap sized_map(int64_t channels, int64_t height, int64_t width) {
  if (channels < 0 || height < 0 || width < 0) {
    throw ValueError("a probability map needs non-negative sizes, got " + sizes_text(channels, height, width));
  }
  // The single sizes are tested first: each then fits 31 bits, so the product cannot overflow
  // int64_t. The value limit below still matters, since three sizes that pass here can multiply to
  // nearly 2^62, about twice kMaxMapValues.
  if (channels > kIntMax || height > kIntMax || width > kIntMax || channels * height > kIntMax) {
    throw ValueError("a probability map needs channels, height, width and channels * height of at most " +
                     std::to_string(kIntMax) + ", got " + sizes_text(channels, height, width));
  }
  // channels * height and width are ints here, so the product cannot wrap.
  if (width > 0 && channels * height > kMaxMapValues / width) {
    throw ValueError("a probability map needs at most " + std::to_string(kMaxMapValues) +
                     " values (channels * height * width), got " + sizes_text(channels, height, width));
  }
  ProbabilityMap m;
  m.channels = static_cast<int>(channels);
  m.height = static_cast<int>(height);
  m.width = static_cast<int>(width);
  return m;
}

}  // namespace

ProbabilityMap make_probability_map(int64_t channels, int64_t height, int64_t width) {
  ProbabilityMap m = sized_map(channels, height, width);
  m.data = cv::Mat::zeros(m.channels * m.height, m.width, CV_32F);
  return m;
}

ProbabilityMap view_probability_map(float* data, int64_t channels, int64_t height, int64_t width) {
  ProbabilityMap m = sized_map(channels, height, width);
  const int rows = m.channels * m.height;
  // The matrix neither copies nor owns `data`: the buffer must hold channels * height * width
  // packed floats and outlive the map. An empty map ignores the pointer.
  m.data = rows == 0 || m.width == 0 ? cv::Mat(rows, m.width, CV_32F) : cv::Mat(rows, m.width, CV_32F, data);
  return m;
}

c10::Device parse_device(const std::string& text) {
  c10::Device device(c10::kCPU);
  try {
    device = c10::Device(text);
  } catch (const c10::Error& e) {
    throw RuntimeError(e.what_without_backtrace());
  }
  // A device the tensor library cannot run on here fails at its first
  // tensor with pages of dispatcher tables: said now, in one line.
  const std::string cannot = "device " + pytext::repr_str(text) + " cannot be used: ";
  if (device.is_cuda()) {
    const int64_t count = torch::cuda::is_available() ? static_cast<int64_t>(torch::cuda::device_count()) : 0;
    if (count == 0) throw RuntimeError(cannot + "CUDA is not available on this machine; use 'cpu'");
    // A plain 'cuda' has no index and passes. With two devices, 'cuda:1' passes and 'cuda:2'
    // throws.
    if (device.has_index() && device.index() >= count) {
      throw RuntimeError(cannot + "this machine has " + std::to_string(count) +
                         " CUDA device(s); use 'cuda', 'cuda:<index>' with an index below " + std::to_string(count) +
                         ", or 'cpu'");
    }
  } else if (!device.is_cpu()) {
    throw RuntimeError(cannot + "use 'cpu', 'cuda' or 'cuda:<index>'");
  }
  return device;
}

at::Tensor preprocess(const cv::Mat& bgr, int64_t input_size, const c10::Device& device) {
  if (bgr.empty() || bgr.type() != CV_8UC3) {
    throw ValueError("preprocess expects an 8-bit image of shape (height, width, 3) in BGR order");
  }
  if (input_size <= 0) {
    throw ValueError("input_size must be a positive integer, got " + std::to_string(input_size));
  }
  // A resized row holds 3 * input_size bytes, counted in int here and by the
  // image library.
  if (input_size > kMaxInputSize) {
    throw ValueError("input_size must be at most " + std::to_string(kMaxInputSize) + ", got " +
                     std::to_string(input_size));
  }
  const int side = static_cast<int>(input_size);
  cv::Mat rgb;
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  cv::Mat resized;
  // The image is stretched to a square whatever its aspect ratio; the zero scale factors are
  // ignored because a size is given.
  cv::resize(rgb, resized, cv::Size(side, side), 0, 0, cv::INTER_AREA);

  // Scale, normalise and move channels first in one pass over the pixels.
  at::Tensor out = at::empty({1, 3, input_size, input_size}, at::TensorOptions().dtype(at::kFloat));
  float* dst = out.data_ptr<float>();
  const int64_t plane = input_size * input_size;
  for (int r = 0; r < side; ++r) {
    const uint8_t* row = resized.ptr<uint8_t>(r);
    for (int c = 0; c < side; ++c) {
      const int64_t at = static_cast<int64_t>(r) * side + c;
      for (int k = 0; k < 3; ++k) {
        const float v = static_cast<float>(row[3 * c + k]) / 255.0f;
        // Interleaved bytes go to separate planes, red first. With side 4, the green value at r =
        // 1, c = 2 is read from row[7] and written to dst[16 + 6].
        dst[k * plane + at] = (v - IMAGENET_MEAN[k]) / IMAGENET_STD[k];
      }
    }
  }
  return device.is_cpu() ? out : out.to(device);
}

ProbabilityMap seg_probs(const SegNetwork& model, const cv::Mat& bgr, int64_t input_size,
                         const c10::Device& device, int64_t orig_h, int64_t orig_w) {
  if (orig_h <= 0 || orig_w <= 0) {
    throw ValueError("seg_probs needs a positive map size, got " + std::to_string(orig_h) + " x " +
                     std::to_string(orig_w));
  }
  // Checked before the network runs, so an impossible size costs no inference. The limit on
  // channels * height has to wait until the logits give the channel count.
  if (orig_h > kIntMax || orig_w > kIntMax) {
    throw ValueError("seg_probs needs a map size of at most " + std::to_string(kIntMax) + " x " +
                     std::to_string(kIntMax) + ", got " + std::to_string(orig_h) + " x " + std::to_string(orig_w));
  }
  // Besides saving memory, this is needed by the resize into `host`: autograd rejects an output
  // argument when the input tracks gradients.
  at::NoGradGuard no_grad;
  at::Tensor input = preprocess(bgr, input_size, device);
  at::Tensor logits = model(input);
  input.reset();
  if (logits.dim() != 4 || logits.size(0) != 1) {
    throw ValueError("a segmentation network must return logits of shape (1, C, H, W)");
  }
  const int64_t channels = logits.size(1);
  at::Tensor probs = detector::library_sigmoid(logits).to(at::kFloat);
  // Tested on the logits because sigmoid hides infinities, turning them into 0 or 1. The count is
  // per value at the network's output resolution, over all channels.
  const at::Tensor bad = at::isfinite(logits).logical_not();
  const int64_t nonfinite = bad.sum().item<int64_t>();
  // Zeroed before the resize, where bilinear weights would spread a NaN into neighbouring pixels.
  if (nonfinite > 0) probs.masked_fill_(bad, 0.0);
  logits.reset();

  ProbabilityMap map = make_probability_map(channels, orig_h, orig_w);
  map.nonfinite = nonfinite;
  if (channels == 0) return map;
  // `host` borrows the map's memory, so filling it fills the map. Value (0, k, y, x) lands on row
  // k * orig_h + y.
  at::Tensor host = at::from_blob(map.data.ptr<float>(), {1, channels, orig_h, orig_w},
                                  at::TensorOptions().dtype(at::kFloat));
  if (probs.device().is_cpu()) {
    // Resize straight into the map's memory: one full-size buffer per image.
    at::upsample_bilinear2d_out(host, probs, {orig_h, orig_w}, false);
  } else {
    host.copy_(at::upsample_bilinear2d(probs, {orig_h, orig_w}, false));
  }
  return map;
}

}  // namespace orvane::postprocess
