// What the dataset readers of this package share inside it: YOLO label-file
// lookup, the image-file extensions and header-only image sizes, folder
// listing, text files and JSON access. Not part of the package's interface.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/value.h"
#include "orvane_engine/orvane_data/readers.h"

namespace orvane::data {

// The first existing label file of a YOLO image: the rightmost "images"
// component swapped for "labels", the file beside the image, then (when
// allow_flat) <root>/labels/<stem>.txt for each of `roots`.
std::optional<std::string> _yolo_label_path(const std::string& img_path,
                                            const std::vector<std::string>& roots, bool allow_flat);

// Image files are told by common/image_exts.h.

// The image's pixel size (width, height) from its header alone, as the image
// library reports it (no EXIF rotation); nullopt when the file cannot be
// opened, is not an image of a known format or is above the pixel limit
// (common/image_header.h).
std::optional<std::pair<int64_t, int64_t>> read_image_size(const std::string& path);
// The same for a whole file held in memory (what read_image_size reads
// from the file, it reads here from `bytes`).
std::optional<std::pair<int64_t, int64_t>> image_size_of_bytes(std::string_view bytes);

// ---- path helpers (POSIX rules of the host's path functions) ---------------

// Paths follow the host's rules through common/paths.h.
// Entries directly in `folder` whose name ends in `suffix` (case-sensitive)
// and does not begin with a dot, as folder/name, in ascending path order.
std::vector<std::string> glob_suffix(const std::string& folder, std::string_view suffix);

// The reason a reader of many files counts an entry of its folder that is
// neither a folder nor a regular file (a FIFO, a device, a socket) under; no
// such entry is ever opened for reading.
inline constexpr const char* kNotRegularFiles = "files that are not regular files";

// The entries of glob_suffix(folder, suffix) that a reader may take for data
// files: not folders, nor what is neither a folder nor a regular file, which
// adds to `skipped` under kNotRegularFiles when it is given. An entry naming
// nothing (a dangling link) stays, for its read to fail as it does.
std::vector<std::string> candidate_files(const std::string& folder, std::string_view suffix,
                                         SkipCounter* skipped = nullptr);

// ---- coordinates that are not numbers ---------------------------------------

// Whether every coordinate of an entry is a finite number. An entry with a
// NaN or an infinity (a JSON NaN token, "inf" in a text, 1e999) marks no
// place in the image: the readers drop it and count it instead.
bool is_finite(const BoxEntry& b);
// The reason such a shape is counted under, in every reader that names it so.
inline constexpr const char* kNonFiniteShapes = "shapes with non-finite coordinates";

// ---- rotated boxes ------------------------------------------------------------

// A box that carries a rotation (CVAT's `rotation` attribute, the same key
// among the `attributes` of its COCO export) is read by its corners, as
// though unrotated, and counted under this reason.
inline constexpr const char* kRotatedBoxes = "boxes with a rotation (read unrotated)";
// Whether a rotation in degrees turns the box: one that is not a number
// (nullopt), not finite, or not a whole number of turns.
bool is_turned(std::optional<double> degrees);
bool is_finite(const KeypointEntry& k);
bool is_finite(const std::vector<Point>& points);

// The sizes of a record's entry lists at one moment: what one annotation of
// a file added to the record is what lies beyond them.
struct EntryMarks {
  size_t bboxes = 0, polygons = 0, polylines = 0, keypoints = 0, tags = 0;
};
EntryMarks entry_marks(const ImageRecord& rec);
// Whether every entry added to `rec` since `marks` has finite coordinates.
bool finite_since(const ImageRecord& rec, const EntryMarks& marks);
// Removes every entry added to `rec` since `marks`.
void drop_since(ImageRecord& rec, const EntryMarks& marks);
// Removes every box, polygon, polyline and keypoint of `rec` with a
// coordinate that is not finite; returns how many went.
int64_t drop_nonfinite(ImageRecord& rec);

// ---- text files --------------------------------------------------------------

// The whole file as UTF-8 text; ValueError when it is not valid UTF-8. A
// byte-order mark is kept.
std::string read_text_file(const std::string& path);
// Lines of a text as the host's text files give them: each ends at "\n",
// "\r" or "\r\n", the line end removed; no empty last line for a final end.
std::vector<std::string> text_lines(std::string_view text);
// str.split() without arguments: fields between runs of the host's white
// space (ASCII and Unicode spaces).
std::vector<std::string> split_ws(std::string_view text);

// ---- JSON documents ----------------------------------------------------------

// Documents are read by common/json.h into orvane::Value; the readers take
// truth (Value::truthy), text form (pytext::str), int() and float()
// (common/numbers.h) from the shared helpers.

// obj.get(key): the value under key; None when absent or obj is no object.
const Value& json_get(const Value& obj, std::string_view key);

}  // namespace orvane::data
