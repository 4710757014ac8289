/*
 * Answers a request path with a page from the table compiled into the program. serve_asset() gives
 * embedded_assets() to find_asset(), which decodes the path and tries four keys in turn; the
 * chosen entry's bytes then go through brotli_decompress(). Nothing is cached, so two requests for
 * one page decompress it twice. The table is static, which keeps the entry pointer used by
 * serve_asset() good for the whole run.
 */
#include "shell/asset_table.h"

#include <brotli/decode.h>

#include <array>

#include "host/url_text.h"
#include "logging/log.h"

namespace velmora::shell {

namespace embedded {
extern const std::uint8_t kIndexHtmlBrotli[];
extern const std::size_t kIndexHtmlBrotliSize;
}  // namespace embedded

namespace {

constexpr std::string_view kLogTarget = "velmora::assets";

Result<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> compressed) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state)
    return fail("cannot create a Brotli decoder");
  std::vector<std::uint8_t> out;
  std::array<std::uint8_t, 16384> chunk;
  std::size_t available_in = compressed.size();
  const std::uint8_t* next_in = compressed.data();
  for (;;) {
    // The chunk is offered afresh each turn, while next_in and available_in carry the decoder's
    // place in the input. next_out ends just past the bytes written, so 40000 bytes arrive in
    // pieces of at most 16384.
    std::size_t available_out = chunk.size();
    std::uint8_t* next_out = chunk.data();
    const BrotliDecoderResult result = BrotliDecoderDecompressStream(
        state.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    out.insert(out.end(), chunk.data(), next_out);
    if (result == BROTLI_DECODER_RESULT_SUCCESS)
      return out;
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT)
      continue;
    // The whole input was offered from the start, so a wish for more means the stream ends early.
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT)
      return fail("truncated Brotli data");
    return fail(std::string("corrupt Brotli data: ") +
                BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get())));
  }
}

}  // namespace

std::span<const EmbeddedAsset> embedded_assets() {
  static const std::array<EmbeddedAsset, 1> table = {EmbeddedAsset{
      "/index.html",
      std::span<const std::uint8_t>(embedded::kIndexHtmlBrotli, embedded::kIndexHtmlBrotliSize),
      "text/html"}};
  return table;
}

std::string percent_decode_utf8(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text: in "%41" i is 0 and 2 < 3 holds, giving "A", while
    // "%4" is copied as written.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = host::hex_digit_value(text[i + 1]);
      const int low = host::hex_digit_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        bytes.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    bytes.push_back(text[i]);
  }
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t length = host::utf8_sequence_length(bytes, i);
    // One bad byte is replaced at a time, so the byte after it can still start a valid sequence.
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(bytes, i, length);
      i += length;
    }
  }
  return out;
}

Result<const EmbeddedAsset*> find_asset(std::span<const EmbeddedAsset> table,
                                        std::string_view request_path) {
  std::string_view path = request_path;
  if (path.ends_with('/'))
    path.remove_suffix(1);
  const std::string decoded = percent_decode_utf8(path);
  // The first character, normally the leading "/", is dropped here; lookup() puts one back.
  const std::string key = decoded.empty() ? std::string("index.html") : decoded.substr(1);

  const auto lookup = [&](const std::string& candidate) -> const EmbeddedAsset* {
    const std::string table_key = "/" + candidate;
    for (const EmbeddedAsset& asset : table) {
      if (asset.key == table_key)
        return &asset;
    }
    return nullptr;
  };
  // "/help/" is looked up as "/help", "/help.html", "/help/index.html" and "/index.html". The
  // program's table has the last one, so an unknown path gets the start page there, not an error.
  const std::array<std::string, 4> candidates = {key, key + ".html", key + "/index.html",
                                                 std::string("index.html")};
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (const EmbeddedAsset* asset = lookup(candidates[i]); asset != nullptr)
      return asset;
    if (i + 1 < candidates.size()) {
      VLOG_DEBUG(kLogTarget, "asset `{}` not found; fallback to {}", candidates[i],
                 candidates[i + 1]);
    }
  }
  return fail("not found");
}

Result<host::Asset> serve_asset(std::string_view request_path) {
  auto asset = find_asset(embedded_assets(), request_path);
  if (!asset.has_value())
    return fail(asset.error());
  auto bytes = brotli_decompress((*asset)->brotli);
  if (!bytes.has_value())
    return fail(bytes.error());
  return host::Asset{std::move(*bytes), std::string((*asset)->content_type)};
}

}  // namespace velmora::shell
