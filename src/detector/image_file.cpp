#include "detector/image_file.h"

#include <opencv2/core/check.hpp>
#include <opencv2/imgproc.hpp>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <optional>
#include <string_view>

#include "common/errors.h"
#include "common/files.h"
#include "common/image_header.h"
#include "common/paths.h"
#include "common/pytext.h"

namespace orvane::images {

namespace {

const char* const kNoImage = "not an image of a format the system reads (or its header is damaged)";

DecodedImage refused(std::string reason, bool over_limit = false) {
  DecodedImage d;
  d.reason = std::move(reason);
  d.over_limit = over_limit;
  return d;
}

// A file that could not be read: its OSError, and the reason naming it.
DecodedImage unreadable_file(const Error& e) {
  DecodedImage d = refused(std::string("the file cannot be read: ") + e.what());
  d.read_error = std::current_exception();
  return d;
}

// Why a file gives no header: it cannot be opened, it is empty, or it holds
// something else.
DecodedImage no_header(const std::string& path) {
  try {
    const files::OpenedFile f = files::open_regular(path);
    if (f.fd < 0) files::refuse(f, path);
    unsigned char c;
    if (f.reported_size == 0 && ::pread(f.fd, &c, 1, 0) <= 0) return refused("the file is empty");
  } catch (const Error& e) {
    return unreadable_file(e);
  }
  return refused(kNoImage);
}

// The header's bound on what the decoder will allocate and walk, against
// the limits: the pixel limit, OpenCV's own (past which it would throw),
// a TIFF's tile, a JPEG's scans.
std::optional<DecodedImage> refuse_by_header(const std::optional<DecodeCost>& cost, int64_t limit) {
  if (!cost) return refused(kNoImage);
  if (std::string why = decode_refusal(*cost, limit); !why.empty()) return refused(std::move(why), true);
  return std::nullopt;
}

std::atomic<detail::ReadHook> read_hook{nullptr};

void at_step(detail::ReadStep step, const std::string& path) {
  if (const detail::ReadHook hook = read_hook.load()) hook(step, path);
}

// OpenCV's file reader; nothing for what it refuses (it throws for sizes
// past its own limits rather than give nothing).
cv::Mat imread_caught(const std::string& path, int flags) {
  try {
    return cv::imread(path, flags);
  } catch (const cv::Exception&) {
    return {};
  }
}

cv::Mat imdecode_caught(std::string_view bytes, int flags) {
  try {
    // Read only: the decoders never write to their input.
    return cv::imdecode(cv::Mat(1, static_cast<int>(bytes.size()), CV_8U, const_cast<char*>(bytes.data())), flags);
  } catch (const cv::Exception&) {
    return {};
  }
}

// The bytes decoded once (a decode that failed would fail again, at the same
// cost): by the file reader from the held copy, which gives more than the
// in-memory reader for some files (libjpeg's file source ends a truncated
// JPEG with grey where its memory source gives up). The in-memory reader
// only where the bytes could not be held in an anonymous file, and only for
// a format it decodes from memory: it hands the others to their decoder in
// a temporary file, and leaves that file behind when the decode throws.
DecodedImage decode_once(const files::HeldFile& held, int flags) {
  DecodedImage d;
  const std::string_view bytes = held.bytes();
  if (!held.path().empty()) {
    d.image = imread_caught(held.path(), flags);
  } else if (!decoder_reads_memory(bytes)) {
    return refused("its format is decoded only from a file, and it could not be held in one (no anonymous files, "
                   "or a file-size limit too low for it)");
  } else if (bytes.size() > static_cast<size_t>(INT_MAX)) {
    return refused("the file is larger than the decoders take (2 GB)");
  } else {
    d.image = imdecode_caught(bytes, flags);
  }
  if (d.image.empty()) d.reason = "its image data cannot be decoded";
  return d;
}

// 8-bit BGR, what a colour read promises; but some decoders give the
// channels the file holds (OpenCV's PFM reader one for a grey file). A grey
// or BGRA image is converted as the library's own colour conversion does;
// any other kind is no image for its callers.
void to_bgr(DecodedImage& d) {
  const int type = d.image.type();
  if (d.image.empty() || type == CV_8UC3) return;
  if (type == CV_8UC1 || type == CV_8UC4) {
    cv::Mat bgr;
    try {
      cv::cvtColor(d.image, bgr, type == CV_8UC1 ? cv::COLOR_GRAY2BGR : cv::COLOR_BGRA2BGR);
    } catch (const cv::Exception& e) {  // no memory for it
      d.image.release();
      d.reason = "its colour conversion failed: " + e.err;
      return;
    }
    d.image = std::move(bgr);
    return;
  }
  d.image.release();
  d.reason = "decoded as " + cv::typeToString(type) + ", not an 8-bit colour image";
}

}  // namespace

DecodedImage read_image(const std::string& path, int flags) {
  const int64_t limit = pixel_limit();  // a bad setting fails the caller, not this image
  // The header's fields alone first: a file that is no image, or one too
  // large, is refused without reading the rest of it, and a library that
  // reads a header at a cost beyond its bytes reads it once, from the held
  // bytes below.
  const std::optional<DecodeCost> cost = decode_cost_of_fields(path);
  if (!cost) return no_header(path);
  if (std::optional<DecodedImage> r = refuse_by_header(cost, limit)) return *r;
  at_step(detail::ReadStep::HeaderRead, path);
  files::HeldFile held;
  try {
    held = files::hold_file(path);
  } catch (const Error& e) {
    return unreadable_file(e);
  }
  // The bytes decoded are the bytes checked: the file may have changed since
  // its header was read, and the held copy cannot change after this check.
  const std::string_view bytes = held.bytes();
  if (std::optional<DecodedImage> r = refuse_by_header(decode_cost_of_bytes(bytes), limit)) {
    return *r;
  }
  at_step(detail::ReadStep::BytesChecked, path);
  DecodedImage d = decode_once(held, flags);
  to_bgr(d);
  return d;
}

std::string not_decoded_message(const std::string& path, const std::string& reason, const std::string& copy_of) {
  std::string named = "image " + pytext::repr_str(path);
  if (!copy_of.empty()) named += " (the copy of " + pytext::repr_str(copy_of) + ")";
  return named + ": " + reason;
}

void throw_if_over_limit(const DecodedImage& d, const std::string& path, const std::string& copy_of) {
  if (d.over_limit) throw ValueError(not_decoded_message(path, d.reason, copy_of));
}

void throw_opencv_failure(const cv::Exception& e, const std::string& path, const std::string& copy_of) {
  std::string what = e.what();
  while (!what.empty() && (what.back() == '\n' || what.back() == ' ')) what.pop_back();
  throw RuntimeError(not_decoded_message(path, "OpenCV failed on it: " + what, copy_of));
}

void detail::set_read_hook(ReadHook hook) { read_hook.store(hook); }

std::string write_image(const std::string& path, const cv::Mat& img) {
  constexpr int kJpegMaxSide = 65500;
  const std::string ext = pytext::lower(paths::splitext(path).second);
  if ((ext == ".jpg" || ext == ".jpeg") && (img.cols > kJpegMaxSide || img.rows > kJpegMaxSide)) {
    return "a JPEG holds at most " + std::to_string(kJpegMaxSide) + " pixels a side, the image is " +
           std::to_string(img.cols) + " x " + std::to_string(img.rows);
  }
  // Encoded in memory, so that the file is written by the one writer that
  // knows why a write failed; the encoder is the one cv::imwrite picks for
  // this name.
  std::vector<uchar> bytes;
  try {
    if (!cv::imencode(path, img, bytes)) return "the image writer could not write it";
  } catch (const cv::Exception& e) {
    return "the image writer failed: " + e.err;
  }
  // Many drawings in a row: renamed into place whole, not forced to the
  // device one by one.
  files::write_file(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  return "";
}

}  // namespace orvane::images
