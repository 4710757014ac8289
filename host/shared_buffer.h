#pragma once

// The plain parts of a file's bytes posted to a page as a WebView2 shared
// buffer (shared_buffer_win32.cpp), kept apart so they are tested on any
// system: the WebView2 runtime cannot run on the build machines.

#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::host {

// The buffer's additionalDataAsJson: {"velmoraCall":"<id>","length":<n>}.
// The page API resolves the call of that id with the first `length` bytes
// (fewer than the buffer holds when the file shrank while it was read). The
// id is the page's own text, escaped, so the JSON is always valid (the
// engine refuses invalid JSON with E_INVALIDARG).
[[nodiscard]] std::string shared_buffer_data(std::string_view call_id, std::uint64_t length);

}  // namespace velmora::host
