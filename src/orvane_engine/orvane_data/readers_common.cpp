// What the COCO, YOLO, Pascal VOC and LabelMe readers share: the skip report,
// the image name rule, folder listing, text files and key lookup in JSON
// documents.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <filesystem>
#include <system_error>

#include "common/errors.h"
#include "common/files.h"
#include "common/paths.h"
#include "common/pytext.h"
#include "common/utf8.h"
#include "common/value.h"
#include "orvane_engine/orvane_data/readers_detail.h"

namespace orvane::data {

namespace fs = std::filesystem;

// ---- skip report, names, extensions -----------------------------------------

void _report_skipped(const SkipCounter& skipped, const LogFn& log) {
  // A load that dropped nothing has an empty counter and logs nothing.
  for (const auto& [reason, count] : skipped) {
    log_line(log, "  ! skipped " + std::to_string(count) + " " + reason);
  }
}

// With img_dir /d/images, /d/images/a/b.jpg becomes a/b.jpg, while /d/other/c.jpg would be
// ../other/c.jpg and so keeps its full path.
std::string _name_for(const std::string& img_path, const std::string& img_dir) {
  std::string abs_img = paths::abspath(img_path);
  if (img_dir.empty()) return abs_img;
  std::string rel = paths::relpath(abs_img, img_dir);
  // Only the first two characters are looked at: an image outside the
  // folder, and a file whose own name begins with "..", keep their full path.
  if (rel.rfind("..", 0) == 0) return abs_img;
  return rel;
}

// ---- labels -----------------------------------------------------------------

const Label& LabelPool::add(Label label) {
  const std::string_view key = label.str();
  // If the text is already pooled, emplace inserts nothing and gives the existing entry, so the
  // caller gets the pooled label either way.
  return labels_.emplace(key, std::move(label)).first->second;
}

const Label& LabelPool::operator()(std::string_view text) {
  // Looking up by view first means a string is built only for a text not seen before.
  auto it = labels_.find(text);
  return it != labels_.end() ? it->second : add(Label(std::string(text)));
}

const Label& LabelPool::operator()(std::string&& text) {
  // The lookup comes before the move, while `text` is still intact; its buffer is taken over only
  // when the label is new.
  auto it = labels_.find(text);
  return it != labels_.end() ? it->second : add(Label(std::move(text)));
}

const Label& LabelPool::str_of(const Value& v) {
  // A text value is looked up without a copy. Other values go by their text form, so the number 3
  // and the text "3" share one label.
  if (auto s = v.get_if<std::string>()) return (*this)(std::string_view(*s));
  return (*this)(pytext::str(v));
}

// ---- coordinates that are not numbers ---------------------------------------

bool is_finite(const BoxEntry& b) {
  return std::isfinite(b.xtl) && std::isfinite(b.ytl) && std::isfinite(b.xbr) && std::isfinite(b.ybr);
}

bool is_finite(const KeypointEntry& k) { return std::isfinite(k.x) && std::isfinite(k.y); }

bool is_finite(const std::vector<Point>& points) {
  // An empty list counts as finite, so a shape without points is not dropped on this ground.
  return std::all_of(points.begin(), points.end(),
                     [](const Point& p) { return std::isfinite(p.first) && std::isfinite(p.second); });
}

bool is_turned(std::optional<double> degrees) {
  // 0, 360 and -720 leave the box as it is; 90 and 0.5 turn it. The empty case is tested first
  // because the later tests read the value.
  return !degrees || !std::isfinite(*degrees) || std::fmod(*degrees, 360.0) != 0.0;
}

EntryMarks entry_marks(const ImageRecord& rec) {
  // Sizes rather than iterators, so the marks survive the lists growing. They hold only while
  // entries are appended and none before them is removed. The order here must match the fields of
  // EntryMarks.
  return {rec.bboxes.size(), rec.polygons.size(), rec.polylines.size(), rec.keypoints.size(), rec.tags.size()};
}

bool finite_since(const ImageRecord& rec, const EntryMarks& marks) {
  auto all = [](const auto& list, size_t from, auto&& ok) {
    // With a mark of 3 and five boxes now, only boxes 3 and 4 are checked. A mark beyond the
    // current size would start past the end. Tags have no coordinates and are not looked at.
    return std::all_of(list.begin() + static_cast<std::ptrdiff_t>(from), list.end(), ok);
  };
  return all(rec.bboxes, marks.bboxes, [](const BoxEntry& b) { return is_finite(b); }) &&
         all(rec.polygons, marks.polygons, [](const PolygonEntry& p) { return is_finite(p.points); }) &&
         all(rec.polylines, marks.polylines, [](const PolylineEntry& p) { return is_finite(p.points); }) &&
         all(rec.keypoints, marks.keypoints, [](const KeypointEntry& k) { return is_finite(k); });
}

void drop_since(ImageRecord& rec, const EntryMarks& marks) {
  // Cuts the tail of each list, so earlier entries keep their place. Tags go too, which removes
  // everything one annotation added.
  auto cut = [](auto& list, size_t from) { list.erase(list.begin() + static_cast<std::ptrdiff_t>(from), list.end()); };
  cut(rec.bboxes, marks.bboxes);
  cut(rec.polygons, marks.polygons);
  cut(rec.polylines, marks.polylines);
  cut(rec.keypoints, marks.keypoints);
  cut(rec.tags, marks.tags);
}

int64_t drop_nonfinite(ImageRecord& rec) {
  auto drop = [](auto& list, auto&& ok) {
    // Finite entries move to the front in their original order: [ok, NaN, ok] keeps two and
    // returns 1. The count is taken before the erase, which invalidates `kept`.
    const auto kept = std::stable_partition(list.begin(), list.end(), ok);
    const auto n = static_cast<int64_t>(list.end() - kept);
    list.erase(kept, list.end());
    return n;
  };
  return drop(rec.bboxes, [](const BoxEntry& b) { return is_finite(b); }) +
         drop(rec.polygons, [](const PolygonEntry& p) { return is_finite(p.points); }) +
         drop(rec.polylines, [](const PolylineEntry& p) { return is_finite(p.points); }) +
         drop(rec.keypoints, [](const KeypointEntry& k) { return is_finite(k); });
}

// ---- paths ------------------------------------------------------------------

std::vector<std::string> glob_suffix(const std::string& folder, std::string_view suffix) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(folder.empty() ? "." : folder, ec);
  // A folder that cannot be opened gives an empty list, not an error; a failure midway keeps the
  // names found so far.
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (name.empty() || name[0] == '.') continue;
    // The length test has to come first: for a name shorter than the suffix, the unsigned
    // subtraction would wrap around.
    if (name.size() < suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
      continue;
    }
    out.push_back(paths::join(folder, name));
  }
  // Directory order is unspecified, so sorting makes the result repeatable between runs.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> candidate_files(const std::string& folder, std::string_view suffix,
                                         SkipCounter* skipped) {
  std::vector<std::string> out;
  for (auto& p : glob_suffix(folder, suffix)) {
    // Folders are passed over without being counted; only the special files below reach the
    // counter.
    if (paths::isdir(p)) continue;
    if (files::other_kind(p)) {
      if (skipped) (*skipped)[kNotRegularFiles] += 1;
      continue;
    }
    out.push_back(std::move(p));
  }
  return out;
}

// ---- text files ---------------------------------------------------------------

std::string read_text_file(const std::string& path) {
  std::string text = files::read_file(path);
  utf8::check(text);
  return text;
}

std::vector<std::string> text_lines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0, i = 0, n = text.size();
  while (i < n) {
    char c = text[i];
    if (c == '\n' || c == '\r') {
      lines.emplace_back(text.substr(start, i - start));
      // "\r\n" is taken as one line end, so "a\r\nb" gives two lines and no empty one between
      // them.
      i += (c == '\r' && i + 1 < n && text[i + 1] == '\n') ? 2 : 1;
      start = i;
    } else {
      ++i;
    }
  }
  // Only text after the last line end is left here: "a\n" gives one line and an empty text none.
  if (start < n) lines.emplace_back(text.substr(start));
  return lines;
}

namespace {

// Length of the white space character at text[i] (host's str.isspace), or 0.
size_t space_len(std::string_view t, size_t i) {
  // char may be signed, so bytes from 0x80 up need the cast to compare with the constants below.
  // Each longer sequence is length-checked first, so one cut off at the end gives 0.
  auto u = [&](size_t k) { return static_cast<unsigned char>(t[k]); };
  unsigned char c = u(i);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F)) return 1;
  if (c == 0xC2 && i + 1 < t.size() && (u(i + 1) == 0x85 || u(i + 1) == 0xA0)) return 2;
  if (c == 0xE1 && i + 2 < t.size() && u(i + 1) == 0x9A && u(i + 2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && i + 2 < t.size()) {
    unsigned char b = u(i + 1), d = u(i + 2);
    // `d` needs no lower bound in valid UTF-8, where a continuation byte is never below 0x80.
    if (b == 0x80 && (d <= 0x8A || d == 0xA8 || d == 0xA9 || d == 0xAF)) return 3;  // U+2000..200A, 2028, 2029, 202F
    if (b == 0x81 && d == 0x9F) return 3;                                          // U+205F
  }
  if (c == 0xE3 && i + 2 < t.size() && u(i + 1) == 0x80 && u(i + 2) == 0x80) return 3;  // U+3000
  return 0;
}

}  // namespace

std::vector<std::string> split_ws(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0, n = text.size();
  while (i < n) {
    size_t k;
    while (i < n && (k = space_len(text, i)) > 0) i += k;
    // Reached when the text ends in white space, which must not yield an empty last field.
    if (i >= n) break;
    // The field is scanned byte by byte. That cannot split a character, because space_len matches
    // only ASCII or a lead byte, never a continuation byte.
    size_t start = i;
    while (i < n && space_len(text, i) == 0) ++i;
    out.emplace_back(text.substr(start, i - start));
  }
  return out;
}

const Value& json_get(const Value& obj, std::string_view key) {
  // Static, so the returned reference stays valid when nothing is found. A value that is found
  // lives inside `obj` and must not be used after it is gone. An absent key and a stored null look
  // the same to the caller.
  static const Value none;
  const Dict* d = obj.get_if<Dict>();
  const Value* v = d ? d->find(key) : nullptr;
  return v ? *v : none;
}

}  // namespace orvane::data
