// Dataset loading: the format tags, format detection with its two sniffers,
// the dispatch from tag to reader, and the two record builders every reader
// shares. The readers themselves live in split_annotations.h (CVAT) and
// readers.h (COCO, YOLO, Pascal VOC, LabelMe).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/value.h"
#include "orvane_engine/orvane_data/records.h"

namespace orvane::data {

inline const std::string FORMAT_CVAT = "cvat";
inline const std::string FORMAT_COCO = "coco";
inline const std::string FORMAT_YOLO = "yolo";
inline const std::string FORMAT_VOC = "voc";
inline const std::string FORMAT_LABELME = "labelme";
// The five tags, in the order the messages list them.
extern const std::vector<std::string> ALL_FORMATS;

// A reader: (dataset path, image folder or "", log callable).
using LoaderFn = CanonicalDataset (*)(const std::string&, const std::string&, const LogFn&);
// Tag -> reader, exactly the five formats.
const std::map<std::string, LoaderFn>& loaders_table();

// Loads a dataset file or folder. `fmt` is matched after strip + lower case;
// empty or blank means detect. An empty log prints each line on stdout.
// ValueError for an empty path or an unknown format; the reader's own errors
// otherwise.
CanonicalDataset load_dataset(const std::string& path, const std::string& img_dir = "",
                              const std::string& fmt = "", const LogFn& log = {});

// One of the five tags for a dataset file or folder. ValueError when nothing
// is recognised, FileNotFoundError when the path does not exist.
std::string detect_format(const std::string& path);

// "cvat" (<annotations> root), "voc" (<annotation> root) or nullopt, reading
// only up to the root's start tag. Malformed heads give nullopt, and so does
// what is not a regular file (a FIFO, a device), which is never read; a file
// that cannot be opened raises the OSError family.
std::optional<std::string> _sniff_xml(const std::string& path);

// "labelme" (object with "shapes"), "coco" (object with "images" and
// "annotations") or nullopt (not JSON, not UTF-8, not an object, neither, or
// not a regular file, which is never read). A file that cannot be opened
// raises the OSError family.
std::optional<std::string> _sniff_json(const std::string& path);

// The CVAT entry: a file is parsed as it is; a folder gives its first .xml
// file whose root is <annotations>. The log gets one line per kind of what
// was not read as it stands (parse_cvat_xml's counts, shapes with a
// coordinate that is not a number, entries of the folder before the file
// that are not regular files). `img_dir` is not used.
CanonicalDataset _load_cvat(const std::string& path, const std::string& img_dir, const LogFn& log);

// A fresh record with five empty lists.
ImageRecord _empty_image(std::string img_id, std::string name, int64_t width, int64_t height);
// The same from host-like values: the id by its text form, width and height
// converted as the host's int() does (floats truncated, text a decimal
// integer). ValueError / TypeError where int() fails.
ImageRecord _empty_image(const Value& img_id, std::string name, const Value& width, const Value& height);
// int() of a host value: bool, int, float (truncated toward zero) or text
// spelling a decimal integer. ValueError / TypeError with the host's messages.
int64_t host_int(const Value& v);

// Sorted distinct labels of every entry of every record.
std::vector<std::string> _collect_labels(const std::vector<ImageRecord>& images);

}  // namespace orvane::data
