#include "internal/server/head.h"

#include <array>
#include <cstdint>

namespace quillon::server {
namespace {

// The icon is computed at compile time, so the binary carries the finished
// file and the picture is described by the geometry below rather than by an
// opaque blob. Integer arithmetic only, so every build yields the same bytes.
//
// The picture: a rounded tile with the landing page's diagonal gradient and a
// white quill lying on the rising diagonal, its nib at the lower left.

constexpr int kSize = 32;
constexpr int kHeaderSize = 6;
constexpr int kEntrySize = 16;
constexpr int kInfoSize = 40;
constexpr int kPixelBytes = kSize * kSize * 4;  // BGRA
constexpr int kMaskBytes = kSize * 4;           // 1 bit per pixel, rows padded to 4 bytes
constexpr int kImageSize = kInfoSize + kPixelBytes + kMaskBytes;
constexpr int kFileSize = kHeaderSize + kEntrySize + kImageSize;
static_assert(kFileSize == 4286);

struct Rgb {
  int r, g, b;
};
constexpr Rgb kGradientFrom{0x6e, 0x7d, 0xff};  // lower left
constexpr Rgb kGradientTo{0x00, 0xb5, 0xe2};    // upper right
constexpr Rgb kQuill{0xff, 0xff, 0xff};
constexpr Rgb kInk{0x1b, 0x25, 0x5e};

// Geometry is in eighths of a pixel; each pixel is sampled 4x4 times at odd
// eighths, which gives the edges soft, anti-aliased alpha.
constexpr int kUnit = 8;
constexpr int kSamples = 4;

// Tile: a square inset by one pixel with rounded corners.
constexpr int kTileMin = 1 * kUnit;
constexpr int kTileMax = 31 * kUnit;
constexpr int kTileRadius = 7 * kUnit;

// The quill is placed in rotated coordinates: u = x - y runs along the rising
// diagonal (towards the upper right), v = x + y - 32 across it (towards the
// lower right), both in eighths of a pixel times sqrt(2).
constexpr int kNibStart = -17 * kUnit;  // the nib's point
constexpr int kVaneStart = -8 * kUnit;  // where the feather begins
constexpr int kVaneEnd = 20 * kUnit;    // the feather's tip
// Half-widths of the feather at its widest; the upper-left side is broader,
// as on a real flight feather.
constexpr int kVaneLeft = 7 * kUnit;
constexpr int kVaneRight = 4 * kUnit;
// The shaft shows as a groove along the feather.
constexpr int kShaftStart = -5 * kUnit;
constexpr int kShaftEnd = 15 * kUnit;
constexpr int kShaftHalfWidth = kUnit / 2;
// Gaps between barbs: cuts that start at the shaft and slant towards the
// tip as they run outwards, at these places along the shaft.
constexpr int kNotches[] = {1 * kUnit, 8 * kUnit};
constexpr int kNotchHalfWidth = kUnit * 3 / 4;
// The nib widens from its point to the shaft's width.
constexpr int kNibHalfWidth = kUnit + kUnit / 2;
// A drop of ink just beyond the nib's point.
constexpr int kInkX = 5 * kUnit + kUnit / 2;
constexpr int kInkY = 26 * kUnit + kUnit / 2;
constexpr int kInkRadius = 2 * kUnit;

constexpr bool InTile(int x, int y) {
  auto outside = [](int c) {
    if (c < kTileMin + kTileRadius) return kTileMin + kTileRadius - c;
    if (c > kTileMax - kTileRadius) return c - (kTileMax - kTileRadius);
    return 0;
  };
  if (x < kTileMin || x > kTileMax || y < kTileMin || y > kTileMax) return false;
  int dx = outside(x);
  int dy = outside(y);
  return dx * dx + dy * dy <= kTileRadius * kTileRadius;
}

constexpr bool InInk(int x, int y) {
  int dx = x - kInkX;
  int dy = y - kInkY;
  return dx * dx + dy * dy <= kInkRadius * kInkRadius;
}

// A parabolic leaf between the vane's ends; the sides have their own widths.
constexpr bool InVane(int u, int v) {
  if (u <= kVaneStart || u >= kVaneEnd) return false;
  const int64_t half = (kVaneEnd - kVaneStart) / 2;
  const int64_t bulge = int64_t{u - kVaneStart} * (kVaneEnd - u);
  const int64_t width = v < 0 ? kVaneLeft : kVaneRight;
  const int64_t distance = v < 0 ? -v : v;
  return distance * half * half <= width * bulge;
}

constexpr bool InShaft(int u, int v) {
  return u >= kShaftStart && u <= kShaftEnd && v >= -kShaftHalfWidth && v <= kShaftHalfWidth;
}

constexpr bool InNotch(int u, int v) {
  if (v > -kUnit && v < kUnit) return false;
  const int distance = v < 0 ? -v : v;
  for (int at : kNotches) {
    // Slope 1:2 along the feather; the right side's cuts sit half a step on.
    const int start = v < 0 ? at : at + 3 * kUnit;
    const int offset = u - (start + distance / 2);
    if (offset >= -kNotchHalfWidth && offset <= kNotchHalfWidth) return true;
  }
  return false;
}

constexpr bool InNib(int u, int v) {
  if (u < kNibStart || u > kVaneStart + 2 * kUnit) return false;
  const int64_t reach = kVaneStart - kNibStart;
  const int64_t along = u > kVaneStart ? reach : u - kNibStart;
  const int64_t distance = v < 0 ? -v : v;
  return distance * reach <= kNibHalfWidth * along;
}

// The colour at one sample point, or nothing (transparent).
struct Sample {
  bool opaque;
  Rgb colour;
};

constexpr Rgb Gradient(int x, int y) {
  // 0 at the lower-left corner, kSize * kUnit * 2 at the upper-right one.
  const int span = 2 * kSize * kUnit;
  const int t = x - y + kSize * kUnit;
  auto mix = [&](int from, int to) { return (from * (span - t) + to * t + span / 2) / span; };
  return {mix(kGradientFrom.r, kGradientTo.r), mix(kGradientFrom.g, kGradientTo.g),
          mix(kGradientFrom.b, kGradientTo.b)};
}

constexpr Sample SampleAt(int x, int y) {
  const int u = x - y;
  const int v = x + y - kSize * kUnit;
  if (InInk(x, y)) return {true, kInk};
  if (!InTile(x, y)) return {false, {}};
  if ((InVane(u, v) && !InShaft(u, v) && !InNotch(u, v)) || InNib(u, v)) return {true, kQuill};
  return {true, Gradient(x, y)};
}

constexpr void Put16(std::array<uint8_t, kFileSize>& out, int& at, int value) {
  out[at++] = static_cast<uint8_t>(value & 0xff);
  out[at++] = static_cast<uint8_t>((value >> 8) & 0xff);
}

constexpr void Put32(std::array<uint8_t, kFileSize>& out, int& at, int value) {
  Put16(out, at, value & 0xffff);
  Put16(out, at, (value >> 16) & 0xffff);
}

constexpr std::array<uint8_t, kFileSize> BuildIcon() {
  std::array<uint8_t, kFileSize> out{};
  int at = 0;
  // Icon header: reserved, type 1 (icon), one image.
  Put16(out, at, 0);
  Put16(out, at, 1);
  Put16(out, at, 1);
  // Directory entry: 32x32, no palette, reserved, 1 plane, 32 bpp, size, offset.
  out[at++] = kSize;
  out[at++] = kSize;
  out[at++] = 0;
  out[at++] = 0;
  Put16(out, at, 1);
  Put16(out, at, 32);
  Put32(out, at, kImageSize);
  Put32(out, at, kHeaderSize + kEntrySize);
  // BITMAPINFOHEADER; the height counts the colour rows and the mask rows.
  Put32(out, at, kInfoSize);
  Put32(out, at, kSize);
  Put32(out, at, 2 * kSize);
  Put16(out, at, 1);
  Put16(out, at, 32);
  Put32(out, at, 0);  // BI_RGB
  Put32(out, at, kPixelBytes);
  Put32(out, at, 0);
  Put32(out, at, 0);
  Put32(out, at, 0);
  Put32(out, at, 0);

  const int pixels = at;
  const int mask = pixels + kPixelBytes;
  for (int y = 0; y < kSize; ++y) {
    const int row = kSize - 1 - y;  // bitmaps run bottom to top
    for (int x = 0; x < kSize; ++x) {
      int covered = 0, r = 0, g = 0, b = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          Sample s = SampleAt(x * kUnit + 2 * sx + 1, y * kUnit + 2 * sy + 1);
          if (!s.opaque) continue;
          ++covered;
          r += s.colour.r;
          g += s.colour.g;
          b += s.colour.b;
        }
      }
      const int p = pixels + (row * kSize + x) * 4;
      if (covered > 0) {
        out[p + 0] = static_cast<uint8_t>((b + covered / 2) / covered);
        out[p + 1] = static_cast<uint8_t>((g + covered / 2) / covered);
        out[p + 2] = static_cast<uint8_t>((r + covered / 2) / covered);
        out[p + 3] = static_cast<uint8_t>((covered * 255 + 8) / 16);
      } else {
        // Fully transparent: set in the AND mask too, for readers that ignore alpha.
        out[mask + row * 4 + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
      }
    }
  }
  return out;
}

constexpr std::array<uint8_t, kFileSize> kIcon = BuildIcon();

}  // namespace

std::string_view FaviconFile() {
  return {reinterpret_cast<const char*>(kIcon.data()), kIcon.size()};
}

favicon NewFavicon() {
  favicon icon;
  icon.body = FaviconFile();
  return icon;
}

void favicon::ServeHTTP(platform::http::ResponseWriter& writer,
                        const platform::http::Request&) const {
  writer.SetHeader("Content-Type", "image/x-icon");
  writer.WriteHeader(200);
  writer.Write(body);
}

}  // namespace quillon::server
