#pragma once

#include <cstdint>
#include <span>

// The application icon, compiled into the program as PNG files drawn from
// icons/logo.svg. The data is static: the spans stay valid for the whole run
// and may be read from any thread.
namespace velmora::icons {

// The largest image: a 256 x 256 8-bit RGBA PNG.
[[nodiscard]] std::span<const std::uint8_t> app_icon_png();

// Every size the window may pick from (16, 24, 32, 48, 64, 128 and 256 px
// square), smallest first.
[[nodiscard]] std::span<const std::span<const std::uint8_t>> app_icon_pngs();

}  // namespace velmora::icons
