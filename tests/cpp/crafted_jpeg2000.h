// A JPEG 2000 written by hand, for the tests and benches that need one no
// encoder writes (tiles of 1 x 1, 65535 layers, a tile-part's own coding):
// 8-bit components, reversible, and packets all empty (a grey image).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace crafted_jpeg2000 {

inline std::string be(uint64_t v, int bytes) {
  std::string s;
  for (int k = bytes - 1; k >= 0; --k) s.push_back(static_cast<char>((v >> (8 * k)) & 0xff));
  return s;
}

inline std::string segment(unsigned marker, const std::string& body) {
  return be(marker, 2) + be(body.size() + 2, 2) + body;
}

struct Coding {
  unsigned levels = 0;
  unsigned layers = 1;
  unsigned cblk = 6;                  // code-blocks of 2^cblk a side
  std::optional<unsigned> precincts;  // PPx | PPy << 4 at every resolution; none: 2^15
};

// A component's coding style (SPcod, SPcoc): levels, code-block sides,
// reversible, precincts.
inline std::string style(const Coding& c) {
  std::string body{static_cast<char>(c.levels), static_cast<char>(c.cblk - 2), static_cast<char>(c.cblk - 2), 0, 1};
  if (c.precincts) body += std::string(c.levels + 1, static_cast<char>(*c.precincts));
  return body;
}

// COD: every component's coding.
inline std::string cod(unsigned comps, const Coding& c) {
  std::string body{static_cast<char>(c.precincts ? 1 : 0), 0};
  body += be(c.layers, 2) + static_cast<char>(comps >= 3 ? 1 : 0);
  return segment(0xff52, body + style(c));
}

// COC: one component's, of fewer than 257 (its layers are the COD's).
inline std::string coc(unsigned comp, const Coding& c) {
  return segment(0xff53, std::string{static_cast<char>(comp), static_cast<char>(c.precincts ? 1 : 0)} + style(c));
}

struct Stream {
  uint32_t w = 64, h = 48;
  uint32_t tile_w = 0, tile_h = 0;  // 0: the image's
  unsigned comps = 1;
  Coding main;
  std::string tile_header;  // in the first tile-part's header
  size_t packet_bytes = 64;  // a tile-part's data: empty packets
};

// A codestream: the main header (SIZ, COD, QCD), then one tile-part a tile
// holding an empty packet's byte for each of its first packets; with
// `empty_tile_part_first`, an empty tile-part of the first tile before
// them (its SOT's length 12, then SOD), as tile-part 0 of 2, the first
// tile's own tile-part coming second.
inline std::string codestream(const Stream& s, bool empty_tile_part_first = false) {
  const uint32_t tw = s.tile_w ? s.tile_w : s.w, th = s.tile_h ? s.tile_h : s.h;
  std::string siz = be(0, 2) + be(s.w, 4) + be(s.h, 4) + be(0, 8) + be(tw, 4) + be(th, 4) + be(0, 8) + be(s.comps, 2);
  for (unsigned c = 0; c < s.comps; ++c) siz += std::string{7, 1, 1};
  std::string out = "\xff\x4f" + segment(0xff51, siz) + cod(s.comps, s.main);
  out += segment(0xff5c, std::string(1, 0x40) + std::string(1 + 3 * s.main.levels, 9 << 3));
  const uint64_t tiles = uint64_t{(s.w + tw - 1) / tw} * ((s.h + th - 1) / th);
  const std::string data(s.packet_bytes, '\0');
  if (empty_tile_part_first) out += be(0xff90, 2) + be(10, 2) + be(0, 2) + be(12, 4) + std::string{0, 2} + "\xff\x93";
  for (uint64_t t = 0; t < tiles; ++t) {
    const std::string header = t == 0 ? s.tile_header : "";
    const std::string part = t == 0 && empty_tile_part_first ? std::string{1, 2} : std::string{0, 1};
    out += be(0xff90, 2) + be(10, 2) + be(t, 2) + be(14 + header.size() + data.size(), 4) + part;
    out += header + "\xff\x93" + data;
  }
  return out + "\xff\xd9";
}

// Where a JP2 file's palette boxes (pclr, cmap) stand: in its header box;
// in a second header box, or a third, after ones that have none; its pclr
// in the first and its cmap in a second; in a header box after the
// codestream's box.
enum class PaletteAt { Header, SecondHeader, ThirdHeader, Split, AfterCodestream };

// The same in a JP2 file; with a palette of `palette` columns (one entry of
// zeros) mapping the first component to as many, in its boxes at `at`.
inline std::string jp2(const Stream& s, unsigned palette = 0, PaletteAt at = PaletteAt::Header) {
  auto box = [](const char* kind, const std::string& body) { return be(8 + body.size(), 4) + kind + body; };
  const std::string ihdr = box("ihdr", be(s.h, 4) + be(s.w, 4) + be(s.comps, 2) + std::string{7, 7, 0, 0});
  // sRGB, or grey for one component and no palette (as a header box
  // without the palette says).
  const std::string colr = box("colr", std::string{1, 0, 0} + be(s.comps >= 3 || palette ? 16 : 17, 4));
  const std::string grey_colr = box("colr", std::string{1, 0, 0} + be(s.comps >= 3 ? 16 : 17, 4));
  std::string pclr, cmap;
  if (palette > 0) {
    pclr = box("pclr", be(1, 2) + be(palette, 1) + std::string(palette, 7) + std::string(palette, 0));
    std::string map;
    for (unsigned k = 0; k < palette; ++k) map += be(0, 2) + be(1, 1) + be(k, 1);
    cmap = box("cmap", map);
  }
  const std::string plain = box("jp2h", ihdr + grey_colr);
  std::string before = box("jp2h", ihdr + colr + pclr + cmap), after;
  if (at == PaletteAt::SecondHeader) before = plain + before;
  if (at == PaletteAt::ThirdHeader) before = plain + plain + before;
  if (at == PaletteAt::Split) before = box("jp2h", ihdr + colr + pclr) + box("jp2h", ihdr + colr + cmap);
  if (at == PaletteAt::AfterCodestream) {
    after = before;
    before = plain;
  }
  return std::string("\x00\x00\x00\x0cjP  \r\n\x87\n", 12) + box("ftyp", "jp2 " + be(0, 4) + "jp2 ") + before +
         box("jp2c", codestream(s)) + after;
}

}  // namespace crafted_jpeg2000
