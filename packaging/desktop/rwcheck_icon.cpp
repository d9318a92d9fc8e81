// Writes rwcheck's own icon (its IDR_MAINFRAME resource) as the PNG files a desktop's menu
// shows: rwcheck_icon SIZE OUT.png, SIZE 16, 32 or 48. 16 and 32 are the program's two images
// as drawn; 48 is the 16-pixel image with every pixel made 3 by 3, so the art stays sharp.
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "resource.h"
#include "win32_resources.h"

namespace {

// The 16-colour palette icon images index, as every front paints them.
constexpr uint8_t kPalette[16][3] = {{0, 0, 0},       {128, 0, 0},   {0, 128, 0},   {128, 128, 0},
                                     {0, 0, 128},     {128, 0, 128}, {0, 128, 128}, {192, 192, 192},
                                     {128, 128, 128}, {255, 0, 0},   {0, 255, 0},   {255, 255, 0},
                                     {0, 0, 255},     {255, 0, 255}, {0, 255, 255}, {255, 255, 255}};

void Put32(std::vector<uint8_t> &out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

void Chunk(std::vector<uint8_t> &png, const char *type, const std::vector<uint8_t> &data) {
  Put32(png, static_cast<uint32_t>(data.size()));
  std::vector<uint8_t> body(type, type + 4);
  body.insert(body.end(), data.begin(), data.end());
  png.insert(png.end(), body.begin(), body.end());
  Put32(png, static_cast<uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))));
}

// An 8-bit RGBA PNG of `image`, each pixel `scale` by `scale`; empty on failure.
std::vector<uint8_t> Png(const win32::IconImage &image, int scale) {
  const int w = image.width * scale, h = image.height * scale;
  std::vector<uint8_t> raw;
  for (int y = 0; y < h; ++y) {
    raw.push_back(0);  // no filter
    for (int x = 0; x < w; ++x) {
      const uint8_t index = image.pixels[static_cast<size_t>((y / scale) * image.width + x / scale)];
      const bool clear = index >= 16;
      for (int c = 0; c < 3; ++c) raw.push_back(clear ? 0 : kPalette[index][c]);
      raw.push_back(clear ? 0 : 255);
    }
  }
  uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
  std::vector<uint8_t> packed(packedSize);
  if (compress2(packed.data(), &packedSize, raw.data(), static_cast<uLong>(raw.size()), 9) != Z_OK) return {};
  packed.resize(packedSize);
  std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<uint8_t> header;
  Put32(header, static_cast<uint32_t>(w));
  Put32(header, static_cast<uint32_t>(h));
  header.insert(header.end(), {8, 6, 0, 0, 0});  // 8 bits, RGBA, deflate, no filter, no interlace
  Chunk(png, "IHDR", header);
  Chunk(png, "IDAT", packed);
  Chunk(png, "IEND", {});
  return png;
}

}  // namespace

int main(int argc, char **argv) {
  const int size = argc == 3 ? std::atoi(argv[1]) : 0;
  if (size != 16 && size != 32 && size != 48) {
    std::fprintf(stderr, "usage: rwcheck_icon 16|32|48 OUT.png\n");
    return 2;
  }
  const win32::IconResource *icon = win32::FindIconResource(IDR_MAINFRAME);
  const int drawn = size == 32 ? 32 : 16;
  const win32::IconImage *image = nullptr;
  if (icon != nullptr) {
    for (const win32::IconImage &candidate : icon->images) {
      if (candidate.width == drawn && candidate.height == drawn) image = &candidate;
    }
  }
  if (image == nullptr) {
    std::fprintf(stderr, "rwcheck_icon: rwcheck has no %dx%d icon image\n", drawn, drawn);
    return 1;
  }
  const std::vector<uint8_t> png = Png(*image, size / drawn);
  FILE *out = std::fopen(argv[2], "wb");
  const bool ok = !png.empty() && out != nullptr && std::fwrite(png.data(), 1, png.size(), out) == png.size();
  if (out != nullptr && std::fclose(out) != 0) return 1;
  return ok ? 0 : 1;
}
