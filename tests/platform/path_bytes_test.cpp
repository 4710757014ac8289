// A path's bytes, as pages carry names that are not Unicode text: UTF-8
// checking, the text shown for such a name, and WTF-8 for Windows' UTF-16
// names (portable code, so both directions are checked on every system).

#include "platform/path_bytes.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora::platform {
namespace {

TEST(PathBytes, Utf8IsCheckedStrictlyAndShownWithReplacements) {
  struct Case {
    std::string bytes;
    bool utf8;
    std::string shown;
  };
  const Case cases[] = {
      {"", true, ""},
      {"/tmp/\xC3\xA9t\xC3\xA9-\xE6\x97\xA5-\xF0\x9F\x98\x80.dcm", true,
       "/tmp/\xC3\xA9t\xC3\xA9-\xE6\x97\xA5-\xF0\x9F\x98\x80.dcm"},
      // Latin-1: one byte that starts nothing.
      {"/tmp/caf\xE9.dcm", false, "/tmp/caf\xEF\xBF\xBD.dcm"},
      // A sequence cut short, then ASCII.
      {"a\xE6\x97z", false, "a\xEF\xBF\xBD\xEF\xBF\xBDz"},
      // Overlong "/", a surrogate, beyond U+10FFFF, a stray continuation byte.
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD"},
      {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\x80", false, "\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_utf8(c.bytes), c.utf8) << c.bytes;
    EXPECT_EQ(lossy_utf8(c.bytes), c.shown) << c.bytes;
  }
}

TEST(PathBytes, Utf16NamesGoToWtf8AndBackUnchanged) {
  struct Case {
    std::u16string units;
    std::string wtf8;
  };
  const Case cases[] = {
      {u"C:\\a\u00e9.dcm", "C:\\a\xC3\xA9.dcm"},
      {u"\U0001F600", "\xF0\x9F\x98\x80"},
      // Lone surrogates, high and low, at the end and in the middle.
      {std::u16string(u"a") + char16_t(0xD800), "a\xED\xA0\x80"},
      {std::u16string(1, char16_t(0xDC80)) + u"b",
       "\xED\xB2\x80"
       "b"},
      // A low before a high is two lone ones, not a pair.
      {std::u16string{char16_t(0xDC00), char16_t(0xD800)}, "\xED\xB0\x80\xED\xA0\x80"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wtf8_from_utf16(c.units), c.wtf8);
    EXPECT_EQ(utf16_from_wtf8(c.wtf8), c.units);
    // Unicode text exactly when there is no lone surrogate.
    EXPECT_EQ(is_utf8(c.wtf8), c.wtf8.find('\xED') == std::string::npos) << c.wtf8;
  }
  // Not WTF-8: a byte no UTF-16 name gives, and a pair written as two
  // surrogates (it would read back as another name).
  EXPECT_EQ(utf16_from_wtf8("a\xFF"), std::nullopt);
  EXPECT_EQ(utf16_from_wtf8("\xED\xA0\xBD\xED\xB8\x80"), std::nullopt);
}

// The system's own form of a name survives the trip through its bytes.
TEST(PathBytes, APathComesBackFromItsBytes) {
#ifdef _WIN32
  const std::filesystem::path path(std::wstring(L"C:\\d\\caf") + wchar_t(0xD800) + L".dcm");
#else
  const std::filesystem::path path(std::string("/d/caf\xE9.dcm"));
#endif
  const std::string bytes = path_bytes(path);
  EXPECT_FALSE(is_utf8(bytes));
  EXPECT_EQ(path_from_bytes(bytes), path);
}

}  // namespace
}  // namespace velmora::platform
