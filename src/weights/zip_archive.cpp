/*
 * Reads and writes zip archives whose members are stored uncompressed. On the reading side,
 * read_directory turns the central directory into entries, and member or member_copy takes one
 * entry and checks its bytes against the CRC recorded there. The writer streams to a sink: begin,
 * data and end for a member, or add for all three, and finish once at the end. Its running offset
 * supplies the positions that the directory later records.
 */
#include "weights/zip_archive.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "weights/crc32.h"
#include "weights/weights_file.h"

namespace orvane::weights::zip {
namespace {

constexpr uint32_t kLocalSig = 0x04034b50, kCentralSig = 0x02014b50, kEndSig = 0x06054b50,
                   kEnd64Sig = 0x06064b50, kLocator64Sig = 0x07064b50, kDescriptorSig = 0x08074b50;
constexpr uint64_t kAlign = 64;


// Bounds-checked little-endian reads over the archive.
struct Cursor {
  std::string_view s;
  uint64_t pos;
  const char* what;
  void need(uint64_t n) const {
    // Compared by subtraction, since pos + n could wrap for a huge n and pass.
    if (pos > s.size() || n > s.size() - pos) fail(std::string("zip archive is truncated (") + what + ")");
  }
  uint64_t le(int n) {
    need(n);
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[pos + i]);
    pos += n;
    return v;
  }
  std::string_view take(uint64_t n) {
    need(n);
    auto r = s.substr(pos, n);
    pos += n;
    return r;
  }
};

uint64_t le_at(std::string_view s, uint64_t pos, int n) {
  Cursor c{s, pos, "header"};
  return c.le(n);
}

}  // namespace

std::vector<Entry> read_directory(std::string_view a) {
  if (a.size() < 22) fail("not a zip archive (too short)");
  // The end record sits within the last 64 KiB + 22 bytes (its comment may
  // run to 64 KiB); take the last signature whose comment ends at the end.
  uint64_t eocd = UINT64_MAX;
  uint64_t lowest = a.size() > 22 + 65535 ? a.size() - 22 - 65535 : 0;
  // The condition decrements p, so the body starts at size - 22 and ends at `lowest`. A 22-byte
  // archive is tried once, at 0.
  for (uint64_t p = a.size() - 22 + 1; p-- > lowest;) {
    // Signature bytes can also occur inside a comment. A candidate whose comment would run past
    // the archive is passed over and the scan goes on.
    if (le_at(a, p, 4) == kEndSig && p + 22 + le_at(a, p + 20, 2) <= a.size()) {
      eocd = p;
      break;
    }
  }
  if (eocd == UINT64_MAX) {
    if (a.size() >= 4 && le_at(a, 0, 4) == kLocalSig) fail("zip archive is truncated (no end of central directory)");
    fail("not a zip archive");
  }
  Cursor e{a, eocd + 4, "end record"};
  uint64_t disk = e.le(2), cd_disk = e.le(2), n_disk = e.le(2), n = e.le(2);
  uint64_t cd_size = e.le(4), cd_off = e.le(4);
  uint64_t dir_end = eocd;
  // The zip64 locator, when present, is the 20 bytes right before the end record. Its values then
  // replace those of the end record.
  if (eocd >= 20 && le_at(a, eocd - 20, 4) == kLocator64Sig) {
    Cursor l{a, eocd - 16, "zip64 locator"};
    l.le(4);
    uint64_t z = l.le(8);
    // The order matters: z is bounded first, so the subtraction cannot wrap, and the 56-byte fixed
    // record must fit before the locator.
    if (z > eocd - 20 || eocd - 20 - z < 56 || le_at(a, z, 4) != kEnd64Sig) fail("zip64 end record is damaged");
    // Skips the signature (4), the record size (8) and two version fields (2 each).
    Cursor z64{a, z + 16, "zip64 end record"};
    disk = z64.le(4);
    cd_disk = z64.le(4);
    n_disk = z64.le(8);
    n = z64.le(8);
    cd_size = z64.le(8);
    cd_off = z64.le(8);
    dir_end = z;
  } else if (n == 0xFFFF || cd_size == 0xFFFFFFFF || cd_off == 0xFFFFFFFF) {
    fail("zip64 archive without its zip64 end record");
  }
  if (disk != 0 || cd_disk != 0 || n_disk != n) fail("multi-part zip archives are not supported");
  if (cd_off > dir_end || cd_size > dir_end - cd_off) fail("zip central directory lies outside the archive");
  // A directory entry takes at least 46 bytes, so this bounds n by real data before reserve(n)
  // allocates for it.
  if (n > cd_size / 46) fail("zip central directory is truncated");

  std::vector<Entry> out;
  out.reserve(n);
  std::unordered_set<std::string> seen;
  // Where each member lies, from its local header to the end of its data.
  struct Span {
    uint64_t begin, end;
    size_t entry;
  };
  std::vector<Span> spans;
  spans.reserve(n);
  // The view stops at the directory's end, so an entry cannot read on into the end records, while
  // positions stay relative to the whole archive.
  Cursor c{a.substr(0, cd_off + cd_size), cd_off, "central directory"};
  for (uint64_t i = 0; i < n; ++i) {
    if (c.le(4) != kCentralSig) fail("zip central directory is damaged");
    c.le(2);
    c.le(2);
    uint64_t flags = c.le(2), method = c.le(2);
    c.le(4);
    uint32_t crc = static_cast<uint32_t>(c.le(4));
    uint64_t csize = c.le(4), usize = c.le(4);
    uint64_t name_len = c.le(2), extra_len = c.le(2), comment_len = c.le(2);
    uint64_t start_disk = c.le(2);
    c.le(2);
    c.le(4);
    uint64_t local = c.le(4);
    std::string name(c.take(name_len));
    Cursor x{c.take(extra_len), 0, "zip64 field"};
    c.take(comment_len);
    // The zip64 field holds a value only for a slot filled with ones, in this fixed order. If only
    // `local` is 0xFFFFFFFF, its 8 bytes come first in the field.
    while (x.pos + 4 <= x.s.size()) {
      uint64_t id = x.le(2), len = x.le(2);
      Cursor f{x.take(len), 0, "zip64 field"};
      if (id != 1) continue;
      if (usize == 0xFFFFFFFF) usize = f.le(8);
      if (csize == 0xFFFFFFFF) csize = f.le(8);
      if (local == 0xFFFFFFFF) local = f.le(8);
      if (start_disk == 0xFFFF) start_disk = f.le(4);
    }
    if (flags & 1) fail("zip member " + name + " is encrypted");
    if (method != 0) fail("zip member " + name + " is compressed (method " + std::to_string(method) + "); only stored members are supported");
    if (csize != usize) fail("zip member " + name + " has inconsistent sizes");
    if (!seen.insert(name).second) fail("zip archive holds the member " + name + " twice");
    // The local header repeats the name; its extra field holds the padding.
    Cursor h{a, local, "local header"};
    if (local >= cd_off || h.le(4) != kLocalSig) fail("zip member " + name + " has no local header");
    // Offset 26 holds the name length and 28 the extra length. The name follows at 30, where h
    // then stands.
    h.pos = local + 26;
    uint64_t lname = h.le(2), lextra = h.le(2);
    if (h.take(lname) != name) fail("zip member " + name + " has a mismatching local header");
    h.need(lextra);
    uint64_t start = h.pos + lextra;
    // The local extra length can differ from the directory's, so the data start is derived from
    // the local header alone.
    if (start > a.size() || usize > a.size() - start) fail("zip member " + name + " is truncated");
    if (start > cd_off || usize > cd_off - start) fail("zip member " + name + " runs into the central directory");
    // The name is moved out here, so messages that use it must come earlier. The span keeps an
    // index because sorting the spans leaves `out` in directory order.
    out.push_back({std::move(name), start, usize, crc});
    spans.push_back({local, start + usize, out.size() - 1});
  }
  // Members that share bytes would let a small archive stand for many
  // copies of one region: each member must own its header and data alone.
  std::sort(spans.begin(), spans.end(), [](const Span& x, const Span& y) { return x.begin < y.begin; });
  // Once sorted by start, comparing neighbours is enough. Spans 0-100 and 100-180 may touch; a
  // second one starting at 99 is refused.
  for (size_t i = 1; i < spans.size(); ++i) {
    if (spans[i].begin < spans[i - 1].end)
      fail("zip members " + out[spans[i - 1].entry].name + " and " + out[spans[i].entry].name + " overlap");
  }
  return out;
}

// Large members are checked a stretch at a time, so that their pages can go
// as soon as the check has passed over them; a stretch fits the L2 cache,
// so a copy made alongside reads it from there.
constexpr size_t kStretch = size_t{1} << 20;

// Returns a view into the archive, not a copy. `checked` hears of each stretch before the whole
// CRC is compared, so it may have run for a member that then fails.
std::string_view member(std::string_view a, const Entry& e, const Passed& checked) {
  std::string_view d = a.substr(e.data_offset, e.size);
  uint32_t crc = 0;
  for (size_t at = 0; at < d.size(); at += kStretch) {
    // substr shortens the last stretch: 2.5 MiB is checked as 1, 1 and 0.5 MiB.
    std::string_view part = d.substr(at, kStretch);
    crc = crc32_update(crc, part.data(), part.size());
    if (checked) checked(part);
  }
  if (crc != e.crc) fail("zip member " + e.name + " is damaged (CRC mismatch)");
  return d;
}

std::string member_copy(std::string_view a, const Entry& e, const Passed& copied) {
  std::string out;
  out.reserve(e.size);
  // Appending comes before `copied`, so the caller may release the source pages at once. On a CRC
  // mismatch the exception discards the partial copy.
  member(a, e, [&](std::string_view part) {
    out.append(part);
    if (copied) copied(part);
  });
  return out;
}

// ---------------------------------------------------------------- writer

Writer::Writer(Sink out, uint64_t zip64_from) : out_(std::move(out)), zip64_from_(zip64_from) {}

// The sink is called only here, which keeps offset_ equal to the bytes emitted.
void Writer::put(const void* p, size_t n) {
  out_(static_cast<const char*>(p), n);
  offset_ += n;
}

namespace {
// Lowest byte first: 0x04034b50 in 4 bytes gives 50 4b 03 04, "PK" and then 3, 4.
void le(std::string& b, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The zip64 extra field: the sizes and/or the header offset that did not
// fit their 32-bit slots; empty when both fit.
std::string zip64_extra(uint64_t size, uint64_t offset, bool big_size, bool big_off) {
  std::string x;
  if (!big_size && !big_off) return x;
  std::string f;
  // Uncompressed and compressed size, equal for a stored member, in the order read_directory
  // expects.
  if (big_size) {
    le(f, size, 8);
    le(f, size, 8);
  }
  if (big_off) le(f, offset, 8);
  le(x, 1, 2);
  le(x, f.size(), 2);
  return x + f;
}
}  // namespace

// The size must be known up front, as it decides whether the header carries a zip64 field and so
// where the data starts.
void Writer::begin(const std::string& name, uint64_t size) {
  if (open_) fail("zip writer: member still open");
  bool big_size = size >= zip64_from_, big_off = offset_ >= zip64_from_;
  std::string zip64 = zip64_extra(size, offset_, big_size, big_off);
  // Pad with an "FB" field so that the member's data starts 64-byte aligned.
  uint64_t start = offset_ + 30 + name.size() + zip64.size() + 4;
  // At offset 0, the 16-character name "archive/data.pkl" gives start = 30 + 16 + 4 = 50 and pad =
  // 14, so data begins at 64. The outer modulo turns a pad of 64 into 0.
  uint64_t pad = (kAlign - start % kAlign) % kAlign;
  std::string h;
  le(h, kLocalSig, 4);
  le(h, 0, 2);          // version needed, as torch writes it
  le(h, 0x0808, 2);     // data descriptor follows; UTF-8 name
  le(h, 0, 2);          // stored
  le(h, 0, 4);          // time, date
  le(h, 0, 4);          // crc, sizes: in the descriptor
  le(h, 0, 4);
  le(h, 0, 4);
  le(h, name.size(), 2);
  le(h, zip64.size() + 4 + pad, 2);
  h += name;
  h += zip64;
  h += "FB";
  le(h, pad, 2);
  h.append(pad, 'Z');
  // Recorded before put moves offset_ past the header. end() fills in the CRC.
  written_.push_back({name, offset_, size, 0});
  put(h.data(), h.size());
  open_ = true;
  expected_ = size;
  got_ = 0;
  crc_ = 0;
}

void Writer::data(const char* p, size_t n) {
  if (!open_ || n > expected_ - got_) fail("zip writer: member data exceeds its size");
  crc_ = crc32_update(crc_, p, n);
  got_ += n;
  put(p, n);
}

void Writer::end() {
  if (!open_ || got_ != expected_) fail("zip writer: member data is incomplete");
  open_ = false;
  auto& w = written_.back();
  w.crc = crc_;
  std::string d;
  le(d, kDescriptorSig, 4);
  le(d, crc_, 4);
  // Wide sizes go with the presence of a zip64 field in the local header, so a large offset alone
  // also selects 8 bytes.
  int n = w.size >= zip64_from_ || w.header_offset >= zip64_from_ ? 8 : 4;
  le(d, w.size, n);
  le(d, w.size, n);
  put(d.data(), d.size());
}

void Writer::add(const std::string& name, std::string_view bytes) {
  begin(name, bytes.size());
  data(bytes.data(), bytes.size());
  end();
}

void Writer::finish() {
  if (open_) fail("zip writer: member still open");
  uint64_t cd_off = offset_;
  std::string cd;
  for (const auto& w : written_) {
    bool big_size = w.size >= zip64_from_, big_off = w.header_offset >= zip64_from_;
    std::string x = zip64_extra(w.size, w.header_offset, big_size, big_off);
    le(cd, kCentralSig, 4);
    le(cd, 0, 2);
    le(cd, 0, 2);
    le(cd, 0x0808, 2);
    le(cd, 0, 2);
    le(cd, 0, 4);
    le(cd, w.crc, 4);
    // All ones sends a reader to the zip64 field. The conditions match those given to zip64_extra,
    // so marked slots and stored values agree.
    le(cd, big_size ? 0xFFFFFFFF : w.size, 4);
    le(cd, big_size ? 0xFFFFFFFF : w.size, 4);
    le(cd, w.name.size(), 2);
    le(cd, x.size(), 2);
    le(cd, 0, 2);
    le(cd, 0, 2);
    le(cd, 0, 2);
    le(cd, 0, 4);
    le(cd, big_off ? 0xFFFFFFFF : w.header_offset, 4);
    cd += w.name;
    cd += x;
  }
  put(cd.data(), cd.size());
  // Taken after the directory is out, so end64 is where the zip64 end record starts; the locator
  // below points to it.
  uint64_t end64 = offset_, n = written_.size();
  std::string e;
  le(e, kEnd64Sig, 4);
  // The record's length without its signature and this field: 56 - 12 = 44.
  le(e, 44, 8);
  le(e, 0x031e, 2);
  le(e, 0x002d, 2);
  le(e, 0, 4);
  le(e, 0, 4);
  le(e, n, 8);
  le(e, n, 8);
  le(e, cd.size(), 8);
  le(e, cd_off, 8);
  le(e, kLocator64Sig, 4);
  le(e, 0, 4);
  le(e, end64, 8);
  le(e, 1, 4);
  le(e, kEndSig, 4);
  le(e, 0, 2);
  le(e, 0, 2);
  // A count or size too large for its slot is capped to all ones; the zip64 record above holds the
  // full value.
  le(e, n >= 0xFFFF ? 0xFFFF : n, 2);
  le(e, n >= 0xFFFF ? 0xFFFF : n, 2);
  le(e, cd.size() >= 0xFFFFFFFF ? 0xFFFFFFFF : cd.size(), 4);
  le(e, cd_off >= 0xFFFFFFFF ? 0xFFFFFFFF : cd_off, 4);
  le(e, 0, 2);
  put(e.data(), e.size());
}

}  // namespace orvane::weights::zip
