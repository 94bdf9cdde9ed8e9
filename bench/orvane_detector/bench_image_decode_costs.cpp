// What reading an image from outside (images::read_image) costs for files
// whose decode once cost far more than their bytes, and for ordinary files
// of the same formats: the time and the rise of the peak resident size of
// one read, each in a child process of its own stopped after `seconds`.
//   tile bomb     a 184-byte TIFF of 61 x 43 pixels in tiles of 16 x 2^24
//   strip bomb    a 142-byte TIFF of 61 x 43 pixels in one strip of 2^22 rows
//   scan bomb     a progressive grey JPEG of side x side pixels and `scans`
//                 empty scans more (1448 and 100,000: 1.7 MB)
//   tiles bomb    a 1 MB JP2 file of 255 x 256 grey pixels in 65,280 tiles
//                 of 1 x 1
//   precincts     a 126-byte JPEG 2000 of 255 x 256 colour pixels in
//                 precincts of 2 x 2 and code-blocks of 4 x 4
//   layers        a 144-byte JPEG 2000 of 255 x 256 colour pixels whose
//                 tile-part brings 65,535 layers over precincts of 16 x 16
//   palette       a 2 kB JP2 file of 1024 x 1024 grey pixels whose palette
//                 makes 255 components
//   empty tile-part
//                 a JPEG 2000 of 128 x 64 colour pixels whose first
//                 tile-part is empty and whose second brings 65,535 layers
//                 over precincts of 2 x 2
//   second header box
//                 the palette file with its palette in a second header box
//   one block     OpenEXRs of one line whose one block holds the data of
//                 all its lines (16 for ZIP, 256 for DWAB)
//   honest        files their formats' own writers make that the check
//                 once refused: a TIFF of RowsPerStrip past its height,
//                 OpenEXR renders of many channels, OpenEXRs of one or two
//                 lines, JPEG 2000s in tiles of 32 and 16
//   ordinary      a tiled TIFF (tiles of 256 x 256), a striped TIFF
//                 (OpenCV's writer), a progressive JPEG, a JPEG 2000 and a
//                 float OpenEXR (OpenCV's writers) of side x side colour
//                 pixels
//
//   bench_image_decode_costs [threads=1] [scans=100000] [side=1448] [seconds=300]
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "../bench_args.h"
#include "../bench_image_reads.h"
#include "../bench_memory.h"
#include "../../tests/cpp/crafted_exr.h"
#include "../../tests/cpp/crafted_jpeg2000.h"
#include "../../tests/cpp/crafted_tiff.h"
#include "../../tests/cpp/honest_encoders.h"
#include "detector/image_file.h"


namespace {

using TiffEntry = crafted_tiff::Entry;
using crafted_tiff::le16;
using crafted_tiff::le32;
std::string be16(unsigned v) { return std::string{char((v >> 8) & 255), char(v & 255)}; }

std::vector<TiffEntry> rgb(uint32_t w, uint32_t h, unsigned compression) {
  return {{256, 4, {w}}, {257, 4, {h}}, {258, 3, {8, 8, 8}}, {259, 3, {compression}},
          {262, 3, {2}}, {277, 3, {3}}, {284, 3, {1}}};
}

// Tiles of tw x th, each (one shared copy) `tile` bytes.
std::string tiled_tiff(uint32_t w, uint32_t h, uint32_t tw, uint32_t th, const std::string& tile) {
  std::vector<TiffEntry> e = rgb(w, h, 1);
  const uint32_t tiles = ((w + tw - 1) / tw) * ((h + th - 1) / th);
  e.push_back({322, 4, {tw}});
  e.push_back({323, 4, {th}});
  e.push_back({324, 4, std::vector<uint32_t>(tiles, 0)});
  e.push_back({325, 4, std::vector<uint32_t>(tiles, static_cast<uint32_t>(tile.size()))});
  return crafted_tiff::file(e, tile);
}

std::string strip_bomb() {
  std::vector<TiffEntry> e = rgb(61, 43, 32773);  // PackBits: libtiff cuts no compressed strip
  const std::string data = std::string("\x81\x40", 2);  // 128 bytes of 0x40
  e.push_back({273, 4, {0}});
  e.push_back({278, 4, {1u << 22}});
  e.push_back({279, 4, {static_cast<uint32_t>(data.size())}});
  return crafted_tiff::file(e, data);
}

using bench::encode;
using bench::picture;

// What `write(path)` writes to a file of its own, read back.
template <typename Write>
std::string written(Write write) {
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("orvane_bench_written_" + std::to_string(::getpid()));
  write(path.string());
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(path);
  return bytes;
}

std::string exr(const honest_encoders::ExrOptions& o) {
  return written([&](const std::string& path) { honest_encoders::write_exr(path, o); });
}

// An OpenEXR of `width` x 1 pixels whose one block holds the data of as
// many lines as a block of `compression` takes.
std::string exr_full_block(int width, Imf::Compression compression, int channels, Imf::PixelType type, int lines) {
  return crafted_exr::cut_to_lines(exr({width, lines, compression, channels, type}), 1);
}

// A progressive grey JPEG of side x side and `scans` scans more before its
// end, each one run of empty blocks over the whole image: a DHT whose one
// code ("0") is an EOB run of 2^r blocks and r bits more, then per scan an
// SOS of component 1, coefficients 1 to 63, and that code.
std::string scan_bomb(int side, int scans) {
  std::string jpeg = encode(".jpg", picture(side, CV_8UC1), {cv::IMWRITE_JPEG_PROGRESSIVE, 1});
  const int blocks = ((side + 7) / 8) * ((side + 7) / 8);
  int r = 0;
  while ((2 << r) <= blocks) ++r;  // 2^r <= blocks < 2^(r+1), at most 14 for sides up to 1448
  const std::string dht = std::string("\xff\xc4", 2) + be16(20) + std::string("\x11\x01", 2) + std::string(15, '\0') +
                          std::string(1, char(r << 4));
  std::string bits = "0";
  for (int k = r - 1; k >= 0; --k) bits += ((blocks - (1 << r)) >> k & 1) ? '1' : '0';
  while (bits.size() % 8 != 0) bits += '1';
  std::string data;
  for (size_t k = 0; k < bits.size(); k += 8) data.push_back(static_cast<char>(std::stoi(bits.substr(k, 8), nullptr, 2)));
  const std::string sos = std::string("\xff\xda", 2) + be16(8) + std::string("\x01\x01\x01\x01\x3f\x00", 6);
  std::string out = jpeg.substr(0, jpeg.size() - 2) + dht;
  out.reserve(out.size() + (sos.size() + data.size()) * static_cast<size_t>(scans) + 2);
  for (int k = 0; k < scans; ++k) out += sos + data;
  return out + "\xff\xd9";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--read") == 0) return bench::read_one(argv[2]);
  const bench::Args args(argc, argv, "[threads=1] [scans=100000] [side=1448] [seconds=300]");
  args.at_most(4);
  const int threads = args.integer(1, "threads", 1, 1, 256);
  const int scans = args.integer(2, "scans", 100000, 0, 10000000);
  const int side = args.integer(3, "side", 1448, 16, 1448);
  const int seconds = args.integer(4, "seconds", 300, 1, 86400);
  cv::setNumThreads(threads);
  const cv::Mat colour = picture(side, CV_8UC3);
  cv::Mat colour_float;
  colour.convertTo(colour_float, CV_32FC3, 1.0 / 255);
  cv::Mat tile_pixels = colour(cv::Rect(0, 0, std::min(side, 256), std::min(side, 256))).clone();
  if (tile_pixels.cols < 256 || tile_pixels.rows < 256) cv::resize(tile_pixels, tile_pixels, {256, 256});
  cv::cvtColor(tile_pixels, tile_pixels, cv::COLOR_BGR2RGB);
  const std::string tile(reinterpret_cast<const char*>(tile_pixels.data), tile_pixels.total() * 3);
  const std::string s = std::to_string(side);
  using crafted_jpeg2000::Coding;
  using crafted_jpeg2000::Stream;
  const Stream empty_first{128, 64, 0, 0, 3, {2, 1, 6, {}}, crafted_jpeg2000::cod(3, {2, 65535, 2, 0x11}), 64};
  const std::vector<bench::File> files = {
      {"tile bomb (61 x 43, tiles 16 x 2^24)", tiled_tiff(61, 43, 16, 1u << 24, "")},
      {"strip bomb (61 x 43, one strip of 2^22 rows)", strip_bomb()},
      {"scan bomb (" + s + " x " + s + " grey, " + std::to_string(scans) + " scans more)", scan_bomb(side, scans)},
      {"tiled TIFF (" + s + " x " + s + ", tiles 256 x 256)", tiled_tiff(side, side, 256, 256, tile)},
      {"striped TIFF (" + s + " x " + s + ", OpenCV's LZW)", encode(".tif", colour)},
      {"progressive JPEG (" + s + " x " + s + ")", encode(".jpg", colour, {cv::IMWRITE_JPEG_PROGRESSIVE, 1})},
      {"JPEG 2000 tiles bomb (255 x 256, 65280 tiles)", crafted_jpeg2000::jp2({255, 256, 1, 1, 1, {}, "", 2})},
      {"JPEG 2000 precincts 2 x 2 (255 x 256)", crafted_jpeg2000::codestream({255, 256, 0, 0, 3, {5, 1, 2, 0x11}})},
      {"JPEG 2000 65535 layers (255 x 256)",
       crafted_jpeg2000::codestream({255, 256, 0, 0, 3, {5, 1, 6, {}}, crafted_jpeg2000::cod(3, {5, 65535, 4, 0x44})})},
      {"JPEG 2000 palette of 255 (1024 x 1024)", crafted_jpeg2000::jp2({1024, 1024, 0, 0, 1}, 255)},
      {"JPEG 2000 (255 x 256, OpenCV's)",
       encode(".jp2", colour(cv::Rect(0, 0, std::min(side, 255), std::min(side, 256))))},
      {"JPEG 2000 (" + s + " x " + s + ", OpenCV's)", encode(".jp2", colour)},
      {"OpenEXR (" + s + " x " + s + ", OpenCV's float)", encode(".exr", colour_float)},
      // Refused before: honest files.
      {"TIFF RowsPerStrip 100000 (1921 x 1081, ZIP)",
       written([](const std::string& path) { honest_encoders::write_tiff(path, {1921, 1081, 100000}); })},
      {"OpenEXR 48 half channels (1920 x 1080, ZIP)",
       exr({1920, 1080, Imf::ZIP_COMPRESSION, 48, Imf::HALF, 0, true})},
      {"OpenEXR 64 half channels (3840 x 2160, ZIP)",
       exr({3840, 2160, Imf::ZIP_COMPRESSION, 64, Imf::HALF, 0, true})},
      {"OpenEXR 100000 x 1 half RGBA, PIZ", exr({100000, 1, Imf::PIZ_COMPRESSION, 4, Imf::HALF, 0, true})},
      {"OpenEXR 80000 x 2 float RGBA, ZIP", exr({80000, 2, Imf::ZIP_COMPRESSION, 4, Imf::FLOAT, 0, true})},
      {"OpenEXR 200000 x 1 float RGBA, DWAB", exr({200000, 1, Imf::DWAB_COMPRESSION, 4, Imf::FLOAT, 0, true})},
      {"JPEG 2000 tiles of 32 (1500 x 1150, OpenJPEG)",
       honest_encoders::opj_encoded(1500, 1150, 3, {.tile = 32, .jp2 = true})},
      {"JPEG 2000 tiles of 16 (1500 x 1150, OpenJPEG)",
       honest_encoders::opj_encoded(1500, 1150, 3, {.tile = 16, .resolutions = 5, .jp2 = true})},
      // Admitted before, at a cost far beyond their size.
      {"OpenEXR 786453 x 1, one ZIP block of 16 lines",
       exr_full_block(786453, Imf::ZIP_COMPRESSION, 3, Imf::HALF, 16)},
      {"OpenEXR 200000 x 1, one DWAB block of 256 lines",
       exr_full_block(200000, Imf::DWAB_COMPRESSION, 4, Imf::FLOAT, 256)},
      {"JPEG 2000 empty tile-part, then 65535 layers", crafted_jpeg2000::codestream(empty_first, true)},
      {"JP2 palette of 255 in a second header box (1024 x 1024)",
       crafted_jpeg2000::jp2({1024, 1024, 0, 0, 1, {}, "", 64}, 255, crafted_jpeg2000::PaletteAt::SecondHeader)},
  };
  std::printf("threads %d; one read_image each, in a process of its own; peak = the rise of the peak resident size, "
              "address = of the peak address space\n",
              threads);
  bench::print_reads("orvane_bench_decode_costs_", files, 1, seconds, 56);
  return 0;
}
