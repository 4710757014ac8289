// Which new windows a page may have opened in the system browser.

#include "host/popup.h"

#include <gtest/gtest.h>

#include "host/asset_origin.h"

namespace velmora::host {
namespace {

// Checks popup_action over a table of page address, link target and expected verdict. Rows with a
// page of the asset origin or a listed origin vary the target's scheme. Rows with a refused page
// all use the https link that the workstation page may open, so the page alone decides those
// refusals.
TEST(PopupTest, OnlyWebAndMailLinksOfTheProgramsOwnPagesGoToTheSystemBrowser) {
  const std::vector<std::string> page_origins = {"http://localhost:3780", "http://127.0.0.1:3780"};
  // The rows below also append ":8080/" and ".evil.example/" straight to kAssetOrigin, so a bare
  // prefix comparison would wrongly accept both.
  const std::string start_page = std::string(kAssetOrigin) + "/index.html";
  struct Case {
    const char* name;
    std::string page;
    const char* target;
    PopupAction action;
  };
  const Case cases[] = {
      {"web link of the start page", start_page, "https://example.org/guide",
       PopupAction::OpenInBrowser},
      {"plain http", start_page, "http://example.org/", PopupAction::OpenInBrowser},
      {"mail link", start_page, "mailto:radiology@example.org", PopupAction::OpenInBrowser},
      {"scheme in capitals", start_page, "HTTPS://example.org/", PopupAction::OpenInBrowser},
      {"workstation page", "http://localhost:3780/worklist?x=1", "https://example.org/",
       PopupAction::OpenInBrowser},
      {"local file", start_page, "file:///C:/Windows/win.ini", PopupAction::Refuse},
      {"script", start_page, "javascript:alert(1)", PopupAction::Refuse},
      {"settings page", start_page, "ms-settings:privacy", PopupAction::Refuse},
      {"foreign page", "https://evil.example/", "https://example.org/", PopupAction::Refuse},
      {"another port of the backend's host", "http://localhost:8080/", "https://example.org/",
       PopupAction::Refuse},
      {"another port of the asset host", std::string(kAssetOrigin) + ":8080/",
       "https://example.org/", PopupAction::Refuse},
      {"a look-alike host", std::string(kAssetOrigin) + ".evil.example/", "https://example.org/",
       PopupAction::Refuse},
      {"blank page", "about:blank", "https://example.org/", PopupAction::Refuse},
      {"no page", "", "https://example.org/", PopupAction::Refuse},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(popup_action(c.page, c.target, page_origins), c.action);
  }
}

}  // namespace
}  // namespace velmora::host
