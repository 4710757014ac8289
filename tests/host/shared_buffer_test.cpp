// The data a WebView2 shared buffer carries to the page API, tested without
// the runtime (which cannot run on our build machines): whatever the call's
// id holds, it is valid JSON (the engine refuses anything else with
// E_INVALIDARG, and the call would never be answered) that gives back the
// same id and length.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "host/shared_buffer.h"

namespace velmora::host {
namespace {

TEST(SharedBuffer, TheDataIsValidJsonCarryingTheCallsIdAndLength) {
  struct Case {
    std::string id;
    std::uint64_t length;
    std::string read_back;  // the id as the page reads it
  };
  const Case cases[] = {
      {"3012.99.4-17", 52428800, "3012.99.4-17"},
      {"quote \" backslash \\ newline \n", 0, "quote \" backslash \\ newline \n"},
      {"</script>\u2028", 1, "</script>\u2028"},
      // Not UTF-8: replaced, never thrown on or passed through.
      {"bad \xff byte", 7, "bad \xef\xbf\xbd byte"},
      {"", std::uint64_t{2} << 30, ""},
  };
  for (const Case& c : cases) {
    const std::string data = shared_buffer_data(c.id, c.length);
    const auto parsed = nlohmann::json::parse(data, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << data;
    EXPECT_EQ(parsed.at("velmoraCall").get<std::string>(), c.read_back) << data;
    EXPECT_EQ(parsed.at("length").get<std::uint64_t>(), c.length) << data;
  }
}

}  // namespace
}  // namespace velmora::host
