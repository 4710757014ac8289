/*
 * Turns JSON text into nlohmann values, with failures as error results, and can locate one kind of
 * failure. Both parse functions run parse_limited, which passes the library's SAX events through
 * DepthLimitedBuilder; that stops the read at the first container beyond the limit and keeps the
 * parser's message. find_lone_surrogate is a separate read of the text that builds no values and
 * only tracks which top-level member it is in.
 */
#include "host/json_input.h"

#include <cstdlib>
#include <string>

#include <fmt/format.h>

namespace velmora::host {
namespace {

// nlohmann's parser itself is iterative; the depth guard sits in front of
// the DOM builder so a hostile value is never built at all.
template <class Json>
class DepthLimitedBuilder {
 public:
  using number_integer_t = typename Json::number_integer_t;
  using number_unsigned_t = typename Json::number_unsigned_t;
  using number_float_t = typename Json::number_float_t;
  using string_t = typename Json::string_t;
  using binary_t = typename Json::binary_t;

  DepthLimitedBuilder(Json& result, std::size_t max_depth)
      : m_builder(result, false), m_max_depth(max_depth) {}

  // Scalars and keys pass straight on; only containers count towards the depth.
  bool null() { return m_builder.null(); }
  bool boolean(bool value) { return m_builder.boolean(value); }
  bool number_integer(number_integer_t value) { return m_builder.number_integer(value); }
  bool number_unsigned(number_unsigned_t value) { return m_builder.number_unsigned(value); }
  bool number_float(number_float_t value, const string_t& text) {
    return m_builder.number_float(value, text);
  }
  bool string(string_t& value) { return m_builder.string(value); }
  bool binary(binary_t& value) { return m_builder.binary(value); }
  bool key(string_t& value) { return m_builder.key(value); }
  bool start_object(std::size_t size) { return enter() && m_builder.start_object(size); }
  bool end_object() {
    // Leaving a container gives its level back, so the limit is on nesting and not on the number
    // of containers: [[],[]] reaches depth 2, not 3.
    --m_depth;
    return m_builder.end_object();
  }
  bool start_array(std::size_t size) { return enter() && m_builder.start_array(size); }
  bool end_array() {
    --m_depth;
    return m_builder.end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& error) {
    m_error = error.what();
    return false;
  }

  [[nodiscard]] const std::string& error() const { return m_error; }
  [[nodiscard]] std::size_t depth_exceeded_at() const { return m_depth_exceeded_at; }

 private:
  bool enter() {
    // Runs before the library's builder sees the container. With a limit of 128 the 128th open
    // level passes and the 129th stops the parse, leaving 129 in m_depth_exceeded_at; 0 there
    // means the limit was not hit.
    if (++m_depth > m_max_depth) {
      m_depth_exceeded_at = m_depth;
      return false;
    }
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<Json> m_builder;
  std::size_t m_max_depth;
  std::size_t m_depth = 0;
  std::size_t m_depth_exceeded_at = 0;
  std::string m_error;
};

template <class Json>
Result<Json> parse_limited(std::string_view text, std::size_t max_depth) {
  Json result;
  DepthLimitedBuilder<Json> builder(result, max_depth);
  bool parsed = false;
  try {
    parsed = Json::sax_parse(text.begin(), text.end(), &builder);
  } catch (const std::exception& error) {
    // The parser reports through parse_error; this only catches allocation
    // failures and the like.
    return fail(error.what());
  }
  if (parsed)
    return result;
  // A callback that returns false ends sax_parse without a call to parse_error, so error() is
  // empty after a depth stop and this test has to tell the case apart.
  if (builder.depth_exceeded_at() != 0)
    return fail(fmt::format("nesting deeper than {} levels", max_depth));
  if (!builder.error().empty())
    return fail(builder.error());
  return fail("invalid JSON");
}

// Follows the top-level object's members while the text is read, to say
// which one a lone surrogate stopped the reader in.
class SurrogateFinder : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override { return ++m_depth, true; }
  bool key(string_t& name) override {
    // Deeper names are ignored: in {"a":{"b":1}} the member stays a while b is read.
    if (m_depth == 1)
      m_member = name, m_in_member = true;
    return true;
  }
  // The depth must drop before value() looks at it: closing the inner object of {"a":{}} goes from
  // 2 to 1, which ends member a.
  bool end_object() override { return --m_depth, value(); }
  bool start_array(std::size_t) override { return ++m_depth, true; }
  bool end_array() override { return --m_depth, value(); }
  bool parse_error(std::size_t, const std::string& token,
                   const nlohmann::detail::exception& error) override {
    // The error is recognised by the wording of the library's message; other syntax errors end
    // here with nothing found.
    if (std::string_view(error.what()).find("surrogate") == std::string_view::npos)
      return false;
    // The token read so far holds the escape that cannot stand alone as its
    // last surrogate escape (a high one may be followed by another escape).
    for (std::size_t at = token.rfind("\\u"); at != std::string::npos;
         at = at == 0 ? std::string::npos : token.rfind("\\u", at - 1)) {
      // A tail shorter than the 6 characters of an escape is skipped. The loop treats index 0
      // apart because at - 1 would wrap there and start the search from the end again.
      if (token.size() < at + 6)
        continue;
      const std::string escape = token.substr(at, 6);
      const auto unit = std::strtoul(escape.c_str() + 2, nullptr, 16);
      if (unit >= 0xd800 && unit <= 0xdfff) {
        // key() is called only after a whole name was read, so an escape inside a top-level name
        // finds m_in_member false and gives an empty member.
        m_found = LoneSurrogate{m_in_member ? m_member : std::string(), escape};
        break;
      }
    }
    return false;
  }

  std::optional<LoneSurrogate> m_found;

 private:
  // A value at depth 1 ends the member it belongs to.
  bool value() {
    if (m_depth == 1)
      m_in_member = false;
    return true;
  }

  std::size_t m_depth = 0;
  std::string m_member;
  bool m_in_member = false;
};

}  // namespace

std::optional<LoneSurrogate> find_lone_surrogate(std::string_view text) {
  SurrogateFinder finder;
  try {
    (void)nlohmann::json::sax_parse(text.begin(), text.end(), &finder);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return finder.m_found;
}

Result<nlohmann::json> parse_json(std::string_view text, std::size_t max_depth) {
  return parse_limited<nlohmann::json>(text, max_depth);
}

Result<nlohmann::ordered_json> parse_ordered_json(std::string_view text, std::size_t max_depth) {
  return parse_limited<nlohmann::ordered_json>(text, max_depth);
}

}  // namespace velmora::host
