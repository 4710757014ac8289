/*
 * Runs Url::parse over two tables, one of URLs it must split into scheme and host and one of
 * inputs it must refuse with a set message. A wrong outcome ends that test at once, since the
 * value or error read next would not exist.
 */
#include "update/url.h"

#include <gtest/gtest.h>

namespace velmora::update {
namespace {

TEST(UrlTest, ParsesAbsoluteUrls) {
  struct Case {
    const char* input;
    const char* scheme;
    const char* host;
  };
  // The scheme comes back in lower case but the host as written, without its port; an IPv6 host
  // keeps its brackets.
  const Case cases[] = {
      {"https://releases.example.com/velmora/latest.json", "https", "releases.example.com"},
      {"HTTP://LocalHost:3780/desktop", "http", "LocalHost"},
      {"http://127.0.0.1:8080/a?b=c#d", "http", "127.0.0.1"},
      {"http://[::1]:9/x", "http", "[::1]"},
  };
  for (const auto& c : cases) {
    auto url = Url::parse(c.input);
    ASSERT_TRUE(url.has_value()) << c.input << ": " << url.error().message;
    EXPECT_EQ(url->scheme(), c.scheme) << c.input;
    EXPECT_EQ(url->host(), c.host) << c.input;
  }
}

TEST(UrlTest, RejectsWithTheParsersMessage) {
  struct Case {
    const char* input;
    const char* message;
  };
  const Case cases[] = {
      {"releases.example.com/latest.json", "Bad scheme"},
      {"https://", "No host part in the URL"},
      {"http://host:99999/", "Port number was not a decimal number between 0 and 65535"},
      {"", "Bad scheme"},
  };
  for (const auto& c : cases) {
    auto url = Url::parse(c.input);
    ASSERT_FALSE(url.has_value()) << c.input;
    EXPECT_EQ(url.error().message, c.message) << c.input;
  }
}

}  // namespace
}  // namespace velmora::update
