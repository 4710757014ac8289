#include "update/ordered_json.h"

#include <gtest/gtest.h>

#include <string>

#include "host/json_input.h"

namespace velmora::update {
namespace {

// The reader must give what nlohmann's own ordered reader gives (members in
// order, a repeated name in its first place with its last value), only
// without scanning; its refusals read as the host's reader's do.
TEST(OrderedJsonTest, ReadsAsTheLibrarysOrderedReaderDoes) {
  const char* texts[] = {
      R"({"z":1,"a":{"y":2,"b":[3,{"q":null,"p":true}]},"m":"text"})",
      R"({"k":1,"j":2,"k":3})",
      R"({"k":{"deep":[1,2]},"j":2,"k":[true]})",
      R"({"k":[1,{"x":1,"x":2}],"k":{"y":1}})",
      R"([{"b":1,"a":2},[],{},"s",1.5,-7,18446744073709551615])",
      R"("just a string")",
      R"({"":0,"\u00e9":1,"e\u0301":2})",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    auto ours = read_ordered_json(text);
    auto reference = host::parse_ordered_json(text);
    ASSERT_TRUE(ours.has_value()) << ours.error().message;
    ASSERT_TRUE(reference.has_value());
    EXPECT_EQ(ours->dump(), reference->dump());
  }
  const std::string too_deep =
      std::string(host::kMaxJsonDepth + 1, '[') + std::string(host::kMaxJsonDepth + 1, ']');
  const std::string deep_enough =
      std::string(host::kMaxJsonDepth, '[') + std::string(host::kMaxJsonDepth, ']');
  const std::string refused[] = {too_deep, R"({"a":1,})", R"({"a" 1})", "", "[1] 2", "1e999"};
  for (const std::string& text : refused) {
    SCOPED_TRACE(text.substr(0, 40));
    auto ours = read_ordered_json(text);
    auto reference = host::parse_ordered_json(text);
    ASSERT_FALSE(ours.has_value());
    ASSERT_FALSE(reference.has_value());
    EXPECT_EQ(ours.error().message, reference.error().message);
  }
  EXPECT_TRUE(read_ordered_json(deep_enough).has_value());
}

}  // namespace
}  // namespace velmora::update
