#pragma once

// New windows a page asks for (window.open, a link with target=_blank). The
// program opens no engine window of its own: such a window would have none
// of the request filters, the page API or the close flow. A web or mail link
// of one of the program's own pages goes to the system browser, as
// open_in_browser does; everything else is refused. Both hosts decide here.

#include <string>
#include <string_view>
#include <vector>

namespace velmora::host {

enum class PopupAction { OpenInBrowser, Refuse };

// `page_url` is the address of the document that asked (after redirects),
// `target` the address it asked for. The program's own pages are those of
// the asset origin and of `page_origins`, exactly (scheme, host and port).
// Pure; any thread.
[[nodiscard]] PopupAction popup_action(std::string_view page_url, std::string_view target,
                                       const std::vector<std::string>& page_origins);

// popup_open.cpp: does what popup_action says, logged at INFO under
// "app_lib". UI thread.
void handle_popup(std::string_view page_url, std::string_view target,
                  const std::vector<std::string>& page_origins);

}  // namespace velmora::host
