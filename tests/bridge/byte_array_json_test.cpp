#include "bridge/byte_array_json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

namespace velmora::bridge {
namespace {

std::string bytes_of(std::initializer_list<int> values) {
  std::string bytes;
  for (const int value : values) bytes.push_back(static_cast<char>(value));
  return bytes;
}

TEST(ByteArrayJson, WritesCompactDecimalArrays) {
  struct Case {
    std::string bytes;
    std::string expected;
  };
  const Case cases[] = {
      {"", "[]"},
      {bytes_of({0}), "[0]"},
      {bytes_of({9}), "[9]"},
      {bytes_of({10}), "[10]"},
      {bytes_of({99}), "[99]"},
      {bytes_of({100}), "[100]"},
      {bytes_of({255}), "[255]"},
      {bytes_of({0, 127, 255}), "[0,127,255]"},
      // The last number's width decides how far the final copy reaches.
      {bytes_of({255, 255, 7}), "[255,255,7]"},
      {bytes_of({7, 7, 42}), "[7,7,42]"},
      {bytes_of({0, 0, 0, 0}), "[0,0,0,0]"},
  };
  // Written anew and over a longer earlier reply, which must leave no tail.
  std::string reused(64, 'x');
  for (const Case& c : cases) {
    EXPECT_EQ(byte_array_json(c.bytes), c.expected);
    EXPECT_EQ(byte_array_json_size(c.bytes), c.expected.size()) << c.expected;
    write_byte_array_json(c.bytes, reused);
    EXPECT_EQ(reused, c.expected);
  }
}

TEST(ByteArrayJson, EveryByteValueRoundTripsThroughAJsonReader) {
  std::string bytes;
  for (int value = 0; value < 256; ++value) bytes.push_back(static_cast<char>(value));
  for (int value = 255; value >= 0; --value) bytes.push_back(static_cast<char>(value));

  const auto parsed = nlohmann::json::parse(byte_array_json(bytes));
  ASSERT_TRUE(parsed.is_array());
  ASSERT_EQ(parsed.size(), bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    EXPECT_EQ(parsed[i].get<int>(), static_cast<unsigned char>(bytes[i])) << "at " << i;
  }
}

// Sizes computed in advance must match what is written, or the reply would
// carry garbage or lose its end.
TEST(ByteArrayJson, SizeIsExactForRandomContentOfManyLengths) {
  std::mt19937 random(20240611);
  for (std::size_t length : {1u, 2u, 3u, 7u, 8u, 9u, 17u, 1000u, 1016u, 1017u, 65537u}) {
    std::string bytes(length, '\0');
    for (char& byte : bytes) byte = static_cast<char>(random() & 0xFF);
    const std::string text = byte_array_json(bytes);
    EXPECT_EQ(text.size(), byte_array_json_size(bytes));
    EXPECT_EQ(nlohmann::json::parse(text).get<std::vector<unsigned char>>(),
              std::vector<unsigned char>(bytes.begin(), bytes.end()));
  }
  // The size is counted eight bytes at a time in blocks of 1016: runs of one
  // value on either side of each digit boundary, long enough to fill every
  // counter of a block to its top and to leave a tail.
  for (const int value : {0, 9, 10, 99, 100, 127, 128, 255}) {
    const std::string bytes(3 * 1016 + 5, static_cast<char>(value));
    const std::size_t digits = value >= 100 ? 3 : value >= 10 ? 2 : 1;
    EXPECT_EQ(byte_array_json_size(bytes), bytes.size() * (digits + 1) + 1) << value;
    EXPECT_EQ(byte_array_json(bytes).size(), byte_array_json_size(bytes)) << value;
  }
}

// A large file is written by several threads, each into its own stretch of
// the text: every split must join into the text one writer makes, with no
// piece's copy reaching into the next one's stretch.
TEST(ByteArrayJson, TextWrittenInPiecesMatchesTheTextWrittenWhole) {
  std::mt19937 random(7);
  const auto reference = [](const std::string& bytes) {
    std::string text = "[";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (i > 0)
        text += ',';
      text += std::to_string(static_cast<unsigned char>(bytes[i]));
    }
    return text + "]";
  };
  for (const std::size_t length : {0u, 1u, 2u, 5u, 63u, 4096u, 100003u}) {
    std::string bytes(length, '\0');
    for (char& byte : bytes) byte = static_cast<char>(random() & 0xFF);
    // Pieces that end on three-digit numbers, where a four-byte copy would
    // reach furthest past them.
    if (length > 10)
      bytes.replace(length / 2 - 2, 4, 4, static_cast<char>(255));
    for (const std::size_t pieces : {1u, 2u, 3u, 7u, 64u}) {
      std::string text;
      detail::write_byte_array_json(bytes, text, pieces);
      EXPECT_EQ(text, reference(bytes)) << length << " bytes in " << pieces << " pieces";
    }
  }
  // Through the public form, large enough that this machine splits it.
  std::string large(5u << 20, '\0');
  for (char& byte : large) byte = static_cast<char>(random() & 0xFF);
  EXPECT_EQ(byte_array_json(large), reference(large));
}

}  // namespace
}  // namespace velmora::bridge
