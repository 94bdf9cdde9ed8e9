// Decoding of image files that come from outside (the images predicted,
// tested and trained on) through one helper: the image's size is read from
// its header first (common/image_header.h), and an image above the pixel
// limit, or one without a header of a format the system reads, is refused
// before a decoder sees it. A decoder allocates the whole image from its
// header and fills what the data holds (libjpeg fills a truncated file with
// grey), so the header is what bounds a decode. The bytes decoded are those
// checked: the file is read once into a sealed anonymous file, which OpenCV's
// file reader decodes once (its in-memory reader only where no such file can
// be had); no decode leaves a file behind. What comes out is 8-bit BGR,
// whatever the decoder gave. It lives at the lowest layer that has the image
// codecs, so prediction and training share it.
#pragma once

#include <exception>
#include <string>

#include <opencv2/core/mat.hpp>
#include <opencv2/imgcodecs.hpp>

namespace orvane::images {

// One image file decoded, or why it was not.
struct DecodedImage {
  cv::Mat image;                   // CV_8UC3, BGR (a grey or BGRA decode converted); empty when not decoded
  std::string reason;              // why not, without the file's name
  bool over_limit = false;         // refused for what its decode would cost (its size, tiles, scans)
  std::exception_ptr read_error;   // the file could not be read: the host's OSError

  explicit operator bool() const { return !image.empty(); }
};

// Decodes the image file at `path` as cv::imread(path, flags) does, brought
// to 8-bit BGR as cv::cvtColor does (GRAY2BGR, BGRA2BGR); `flags` as imread
// takes them (cv::IMREAD_COLOR turns the image by its EXIF orientation,
// cv::IMREAD_IGNORE_ORIENTATION keeps it as stored). Where the file cannot be
// held in an anonymous file, as cv::imdecode of its bytes does, for a format
// that decoder reads from memory. A file that cannot be read, is empty, is no
// image, cannot be decoded (or not from memory), decodes to another kind of
// image or is above the pixel limit gives no image and the reason; nothing is
// printed here (the decoders may warn on stderr), and no file is left
// anywhere. ValueError when the pixel limit's setting is not a number
// (images::pixel_limit()).
DecodedImage read_image(const std::string& path, int flags = cv::IMREAD_COLOR);

// "image 'path': reason", the text that names an image that was not decoded
// (or that failed later); "image 'path' (the copy of 'original'): reason"
// for a file copied from the user's image `copy_of`.
std::string not_decoded_message(const std::string& path, const std::string& reason, const std::string& copy_of = "");

// ValueError with not_decoded_message() when `d` was refused for its size;
// nothing otherwise. For callers that fail on an unreadable image with
// their own error and on one above the limit with this one.
void throw_if_over_limit(const DecodedImage& d, const std::string& path, const std::string& copy_of = "");

// RuntimeError "image 'path': OpenCV failed on it: <OpenCV's message>" (or
// "image 'path' (the copy of 'original'): ..."): an OpenCV failure while an
// image that was read is prepared for a head (resized, augmented,
// converted), so that the error that ends a training names the image.
[[noreturn]] void throw_opencv_failure(const cv::Exception& e, const std::string& path,
                                       const std::string& copy_of = "");

// What `prepare` returns, a step of preparing the image at `path`; an
// OpenCV failure in it as throw_opencv_failure.
template <class Prepare>
auto naming_image(const std::string& path, Prepare&& prepare, const std::string& copy_of = "") -> decltype(prepare()) {
  try {
    return prepare();
  } catch (const cv::Exception& e) {
    throw_opencv_failure(e, path, copy_of);
  }
}

namespace detail {
// The points of read_image between its reads: the header read from the
// path, and the bytes read once and checked.
enum class ReadStep { HeaderRead, BytesChecked };
// A test's hook, run at each step (nullptr: none), where it may replace the
// file to show that what is decoded is what was checked.
using ReadHook = void (*)(ReadStep step, const std::string& path);
void set_read_hook(ReadHook hook);
}  // namespace detail

// Writes `img` to `path` in the format its extension names, whole or not at
// all (files::write_file: an earlier file stays as it was when the write
// fails). "" when written; why the image cannot be written, without the
// file's name, when its format cannot hold it (a JPEG wider or taller than
// 65,500 pixels), the encoder refuses it, or the file system refuses its
// name (too long, not in the file system's encoding, invalid, a folder
// there: "[Errno 36] File name too long"). Any other failed write (a full
// disk, a file too large, a read-only folder, no permission) is the host's
// OSError naming `path`.
std::string write_image(const std::string& path, const cv::Mat& img);

}  // namespace orvane::images
