/*
 * Hands a page's request for a new window to the system browser unless popup_action refuses it;
 * nothing is returned, so each outcome shows only in the log.
 */
#include "host/popup.h"
#include "logging/log.h"
#include "platform/open_url.h"

namespace velmora::host {

void handle_popup(std::string_view page_url, std::string_view target,
                  const std::vector<std::string>& page_origins) {
  // Decided before open_url runs, so a refused target never reaches the system browser.
  if (popup_action(page_url, target, page_origins) == PopupAction::Refuse) {
    VLOG_INFO("app_lib", "Refused a new window for {} asked by {}", target,
              page_url.empty() ? std::string_view("no page") : page_url);
    return;
  }
  if (auto opened = platform::open_url(target); !opened.has_value()) {
    VLOG_ERROR("app_lib", "Failed to open system browser: {}", opened.error().message);
    return;
  }
  VLOG_INFO("app_lib", "Opened {} in the system browser, asked by {} for a new window", target,
            page_url);
}

}  // namespace velmora::host
