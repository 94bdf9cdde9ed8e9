#include "detector/image_file.h"

#include <opencv2/core/check.hpp>
#include <opencv2/imgproc.hpp>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <optional>
#include <string_view>
#include <vector>

#include "common/errors.h"
#include "common/files.h"
#include "common/image_header.h"
#include "common/os_error.h"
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

// Bytes decoded from memory, by a decoder that reads them there.
DecodedImage decode_in_memory(std::string_view bytes, int flags) {
  if (bytes.size() > static_cast<size_t>(INT_MAX)) return refused("the file is larger than the decoders take (2 GB)");
  DecodedImage d;
  d.image = imdecode_caught(bytes, flags);
  if (d.image.empty()) d.reason = "its image data cannot be decoded";
  return d;
}

// A PAM whose samples OpenCV's reader puts wrongly, decoded as it decodes
// the same samples as a PGM or PPM file: grey replicated, or RGB to BGR,
// the rest of each pixel (alpha) dropped, two-byte samples by their high
// byte. A file that ends before its last sample gives nothing, as OpenCV's
// reader gives.
DecodedImage decode_pam(std::string_view bytes, const PamSamples& pam) {
  if (!pam.refusal.empty()) return refused(pam.refusal);
  const size_t sample = pam.two_bytes ? 2 : 1;
  const size_t pixel = sample * static_cast<size_t>(pam.depth);
  const auto width = static_cast<size_t>(pam.size.first), height = static_cast<size_t>(pam.size.second);
  const unsigned __int128 needed = static_cast<unsigned __int128>(width) * height * pixel;
  if (pam.offset > bytes.size() || needed > bytes.size() - pam.offset) return refused("its image data cannot be decoded");
  DecodedImage d;
  try {
    d.image.create(static_cast<int>(height), static_cast<int>(width), CV_8UC3);
  } catch (const cv::Exception& e) {  // no memory for it
    return refused("its image could not be allocated: " + e.err);
  }
  const auto* samples = reinterpret_cast<const unsigned char*>(bytes.data()) + pam.offset;
  for (size_t y = 0; y < height; ++y) {
    auto* row = d.image.ptr<cv::Vec3b>(static_cast<int>(y));
    for (size_t x = 0; x < width; ++x) {
      // A sample's first byte is its high byte.
      const unsigned char* p = samples + (y * width + x) * pixel;
      row[x] = pam.colour ? cv::Vec3b(p[2 * sample], p[sample], p[0]) : cv::Vec3b(p[0], p[0], p[0]);
    }
  }
  return d;
}

// The bytes decoded once (a decode that failed would fail again, at the same
// cost): by the file reader from the held copy, which gives more than the
// in-memory reader for some files (libjpeg's file source ends a truncated
// JPEG with grey where its memory source gives up). The in-memory reader
// only where the bytes could not be held in an anonymous file, and only for
// a format it decodes from memory: it hands the others to their decoder in
// a temporary file, and leaves that file behind when the decode throws. A
// PNG whose image data would cost far more than its image is refused; a
// PAM that OpenCV's reader decodes wrongly in colour is decoded here for a
// colour read (the other reads, which no caller makes, are OpenCV's, its
// copy of the samples as they are for IMREAD_UNCHANGED); a PNG holding
// chunks that libpng would inflate or keep for no caller is decoded from
// memory (as the file reader decodes it) with those chunks renamed in the
// held bytes themselves, which are this process's own: no second copy of
// the file (a copy without them only where the bytes cannot be made its
// own).
DecodedImage decode_once(files::HeldFile& held, int flags) {
  const std::string_view bytes = held.bytes();
  const bool colour = (flags & ~cv::IMREAD_IGNORE_ORIENTATION) == cv::IMREAD_COLOR;
  if (const std::optional<PamSamples> pam = pam_read_wrongly(bytes); pam && (colour || !pam->refusal.empty())) {
    return decode_pam(bytes, *pam);
  }
  if (std::string why = png_data_refusal(bytes); !why.empty()) return refused(std::move(why), true);
  if (const std::vector<size_t> chunks = png_unread_chunks(bytes); !chunks.empty()) {
    if (char* own = held.writable_bytes()) {
      rename_png_chunks(own, bytes.size(), chunks);
      return decode_in_memory(held.bytes(), flags);
    }
    if (const std::optional<std::string> png = png_without_unread_chunks(bytes)) return decode_in_memory(*png, flags);
  }
  if (held.path().empty()) {
    if (!decoder_reads_memory(bytes)) {
      return refused("its format is decoded only from a file, and it could not be held in one (no anonymous files, "
                     "or a file-size limit too low for it)");
    }
    return decode_in_memory(bytes, flags);
  }
  DecodedImage d;
  d.image = imread_caught(held.path(), flags);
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
  try {
    files::write_file(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  } catch (const OSError& e) {
    // A name the file system refuses is this drawing's own fault; every
    // other failure (a full disk, a size limit, a read-only folder) would
    // fail the next file as well and stays an error.
    const int err = e.error_number();
    if (err == ENAMETOOLONG || err == EILSEQ || err == EINVAL || err == EISDIR) return errno_text(err);
    throw;
  }
  return "";
}

}  // namespace orvane::images
