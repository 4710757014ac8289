// Build step: compresses one asset with Brotli and writes it as a C++ byte
// array, so the program carries it compressed and decompresses it per request.
//   velmora_compress_asset <input> <output.cpp> <symbol>

#include <brotli/encode.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <input> <output.cpp> <symbol>\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  const std::vector<unsigned char> input((std::istreambuf_iterator<char>(in)),
                                         std::istreambuf_iterator<char>());
  std::vector<unsigned char> output(BrotliEncoderMaxCompressedSize(input.size()) + 64);
  size_t output_size = output.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                             input.size(), input.data(), &output_size, output.data())) {
    std::fprintf(stderr, "brotli compression of %s failed\n", argv[1]);
    return 1;
  }
  std::string text = "// Generated from " + std::string(argv[1]) + "; do not edit.\n";
  text += "#include <cstddef>\n#include <cstdint>\n";
  text += "namespace velmora::shell::embedded {\n";
  text += "extern const std::uint8_t " + std::string(argv[3]) + "[];\n";
  text += "extern const std::size_t " + std::string(argv[3]) + "Size;\n";
  text += "const std::uint8_t " + std::string(argv[3]) + "[] = {";
  for (size_t i = 0; i < output_size; ++i) {
    text += (i % 20 == 0) ? "\n" : "";
    text += std::to_string(output[i]) + ",";
  }
  text += "\n};\nconst std::size_t " + std::string(argv[3]) +
          "Size = " + std::to_string(output_size) + ";\n}\n";
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out << text;
  return out ? 0 : 1;
}
