/*
 * Checks the icon files in the source tree and the images compiled into the program against fixed
 * lists of sizes. The integer helpers assemble values byte by byte, since ICO stores them
 * little-endian and ICNS big-endian, and the two container tests use them to cut out each embedded
 * image. Those slices, the loose PNG files and the compiled-in images all go to
 * expect_square_rgba_png, which decodes them through decode_png. The byte readers check no bounds,
 * so the container tests assert the size first.
 */
#include <png.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "icons/app_icon.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Test data only: the committed icon files, read straight from the source tree.
Bytes read_icon_file(const std::string& name) {
  // A file that cannot be opened gives an empty vector, which then fails the size or PNG checks of
  // the calling test.
  std::ifstream in(std::string(VELMORA_ICONS_DIR) + "/" + name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::uint32_t le16(std::span<const std::uint8_t> b, std::size_t at) {
  return b[at] | (b[at + 1] << 8u);
}
// The low half comes first: the bytes 16 01 00 00 (hex) give 0x0116, or 278.
std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
  return le16(b, at) | (le16(b, at + 2) << 16u);
}
// Each shifted byte is widened first, because 0x80 or more shifted by 24 does not fit in a signed
// 32-bit int.
std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24u) | (std::uint32_t{b[at + 1]} << 16u) |
         (std::uint32_t{b[at + 2]} << 8u) | b[at + 3];
}

bool has_png_signature(std::span<const std::uint8_t> data) {
  static constexpr std::array<std::uint8_t, 8> kSignature{0x89, 'P',  'N',  'G',
                                                          '\r', '\n', 0x1a, '\n'};
  return data.size() >= kSignature.size() &&
         std::memcmp(data.data(), kSignature.data(), kSignature.size()) == 0;
}

struct PngFacts {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool rgba8 = false;  // what Windows calls a 32-bit image
};

// Decodes the whole image, so bad chunk checksums or a cut-off stream fail.
std::optional<PngFacts> decode_png(std::span<const std::uint8_t> data) {
  if (!has_png_signature(data)) {
    return std::nullopt;
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&image, data.data(), data.size()) == 0) {
    return std::nullopt;
  }
  // IHDR sits at a fixed place right after the signature.
  const bool rgba8 = data[24] == 8 && data[25] == 6;
  // Asking for RGBA makes libpng convert other layouts too, so the decoded pixels cannot show how
  // the file stores them. That is why rgba8 comes from the header: 8 signature bytes, 8 of chunk
  // length and type, and 8 of width and height put the bit depth at 24 and the colour type, 6 for
  // RGBA, at 25.
  image.format = PNG_FORMAT_RGBA;
  Bytes pixels(PNG_IMAGE_SIZE(image));
  if (png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr) == 0) {
    return std::nullopt;
  }
  return PngFacts{image.width, image.height, rgba8};
}

void expect_square_rgba_png(std::span<const std::uint8_t> data, std::uint32_t side) {
  const auto png = decode_png(data);
  // A failure here ends only this helper, so a caller's loop still goes on to its other images.
  ASSERT_TRUE(png.has_value()) << "not a readable PNG";
  EXPECT_EQ(png->width, side);
  EXPECT_EQ(png->height, side);
  EXPECT_TRUE(png->rgba8) << "not 8-bit RGBA";
}

TEST(IconIco, HoldsSixPngImagesInWindowsOrder) {
  const Bytes ico = read_icon_file("icon.ico");
  ASSERT_GE(ico.size(), 6u);
  EXPECT_EQ(le16(ico, 0), 0u);  // reserved
  EXPECT_EQ(le16(ico, 2), 1u);  // 1 = icon, 2 = cursor
  ASSERT_EQ(le16(ico, 4), 6u);
  static constexpr std::array<std::uint32_t, 6> kSides{32, 16, 24, 48, 64, 256};
  ASSERT_GE(ico.size(), 6u + 16u * kSides.size());
  for (std::size_t i = 0; i < kSides.size(); ++i) {
    SCOPED_TRACE("entry " + std::to_string(i));
    // The header takes 6 bytes and each entry 16, so entry 2 starts at 38.
    const std::size_t entry = 6 + 16 * i;
    const std::uint32_t stored_side = kSides[i] % 256;  // 256 px is written as 0
    EXPECT_EQ(ico[entry], stored_side);
    EXPECT_EQ(ico[entry + 1], stored_side);
    EXPECT_EQ(le16(ico, entry + 4), 1u);   // planes
    EXPECT_EQ(le16(ico, entry + 6), 32u);  // bits per pixel
    const std::uint32_t size = le32(ico, entry + 8);
    const std::uint32_t offset = le32(ico, entry + 12);
    // Added in 64 bits, as an offset near 4 GiB plus a size could wrap to a small 32-bit sum and
    // pass.
    ASSERT_LE(std::uint64_t{offset} + size, ico.size());
    const std::span<const std::uint8_t> image(ico.data() + offset, size);
    EXPECT_TRUE(has_png_signature(image));
    expect_square_rgba_png(image, kSides[i]);
  }
}

TEST(IconIcns, ChunksAreWholePngsOfTheirTypeSize) {
  const Bytes icns = read_icon_file("icon.icns");
  ASSERT_GE(icns.size(), 8u);
  EXPECT_EQ(std::string(icns.begin(), icns.begin() + 4), "icns");
  EXPECT_EQ(be32(icns, 4), icns.size());
  struct Chunk {
    const char* type;
    std::uint32_t side;
  };
  static constexpr std::array<Chunk, 6> kChunks{
      {{"icp4", 16}, {"icp5", 32}, {"icp6", 64}, {"ic07", 128}, {"ic08", 256}, {"ic09", 512}}};
  std::size_t at = 8;
  for (const Chunk& chunk : kChunks) {
    SCOPED_TRACE(chunk.type);
    ASSERT_LE(at + 8, icns.size());
    EXPECT_EQ(std::string(icns.begin() + at, icns.begin() + at + 4), chunk.type);
    const std::uint32_t length = be32(icns, at + 4);
    // The length counts the chunk's own 8 header bytes; a smaller value would make length - 8
    // below wrap to a huge size.
    ASSERT_GE(length, 8u);
    ASSERT_LE(at + length, icns.size());
    expect_square_rgba_png({icns.data() + at + 8, length - 8}, chunk.side);
    at += length;
  }
  // Fails on further chunks or stray bytes after the sixth one.
  EXPECT_EQ(at, icns.size());
}

TEST(IconPngFiles, EachIsTheSizeItsNameSays) {
  struct Case {
    const char* name;
    std::uint32_t side;
  };
  static constexpr std::array<Case, 7> kFiles{{{"16x16.png", 16},
                                               {"24x24.png", 24},
                                               {"32x32.png", 32},
                                               {"48x48.png", 48},
                                               {"64x64.png", 64},
                                               {"128x128.png", 128},
                                               {"128x128@2x.png", 256}}};
  for (const Case& file : kFiles) {
    SCOPED_TRACE(file.name);
    expect_square_rgba_png(read_icon_file(file.name), file.side);
  }
}

TEST(AppIcon, CompiledInImagesDecodeAtTheirSizes) {
  expect_square_rgba_png(velmora::icons::app_icon_png(), 256);

  const auto all = velmora::icons::app_icon_pngs();
  static constexpr std::array<std::uint32_t, 7> kSides{16, 24, 32, 48, 64, 128, 256};
  // Must stop on a mismatch, since the loop indexes the images by the positions in kSides.
  ASSERT_EQ(all.size(), kSides.size());
  for (std::size_t i = 0; i < kSides.size(); ++i) {
    SCOPED_TRACE("image " + std::to_string(i));
    expect_square_rgba_png(all[i], kSides[i]);
  }
  // The compiled-in copy must be the committed file byte for byte, not a stale one.
  const Bytes committed = read_icon_file("128x128@2x.png");
  const auto largest = velmora::icons::app_icon_png();
  // The four-iterator form compares the lengths too, so a shortened copy also fails.
  EXPECT_TRUE(std::equal(largest.begin(), largest.end(), committed.begin(), committed.end()));
}

}  // namespace
