#include "update/ordered_json.h"

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace velmora::update {
namespace {

using nlohmann::ordered_json;

// Builds the value from nlohmann's SAX events. Members are appended to the
// object's storage directly; each open object keeps a hash index of its
// names, so a repeated name is found without a scan.
class OrderedBuilder {
 public:
  using number_integer_t = ordered_json::number_integer_t;
  using number_unsigned_t = ordered_json::number_unsigned_t;
  using number_float_t = ordered_json::number_float_t;
  using string_t = ordered_json::string_t;
  using binary_t = ordered_json::binary_t;

  OrderedBuilder(ordered_json& root, std::size_t max_depth)
      : m_root(root), m_max_depth(max_depth) {}

  bool null() { return put(nullptr); }
  bool boolean(bool value) { return put(value); }
  bool number_integer(number_integer_t value) { return put(value); }
  bool number_unsigned(number_unsigned_t value) { return put(value); }
  bool number_float(number_float_t value, const string_t&) { return put(value); }
  bool string(string_t& value) { return put(std::move(value)); }
  bool binary(binary_t& value) { return put(ordered_json::binary(std::move(value))); }

  bool key(string_t& name) {
    Frame& frame = m_open.back();
    // The storage under ordered_map: its own emplace and [] scan for the name.
    auto& members = static_cast<ordered_json::object_t::Container&>(
        frame.value->get_ref<ordered_json::object_t&>());
    const auto [at, added] = frame.index.try_emplace(name, members.size());
    if (added)
      members.emplace_back(std::move(name), nullptr);
    frame.member = &members[at->second].second;
    return true;
  }

  bool start_object(std::size_t) { return open(ordered_json::object()); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(ordered_json::array()); }
  bool end_array() { return close(); }

  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& error) {
    m_error = error.what();
    return false;
  }

  [[nodiscard]] const std::string& error() const { return m_error; }
  [[nodiscard]] bool too_deep() const { return m_too_deep; }

 private:
  struct Frame {
    ordered_json* value;
    std::unordered_map<std::string, std::size_t> index;  // objects only
    ordered_json* member = nullptr;                      // where the next value goes
  };

  // Where a new value goes: the root, the member just named, or the end of
  // the open array. Pointers into an open container stay valid, since only
  // the innermost open container grows.
  ordered_json* place() {
    if (m_open.empty())
      return &m_root;
    Frame& frame = m_open.back();
    if (frame.value->is_array()) {
      frame.value->get_ref<ordered_json::array_t&>().emplace_back();
      return &frame.value->back();
    }
    return frame.member;
  }

  bool put(ordered_json value) {
    *place() = std::move(value);
    return true;
  }

  bool open(ordered_json container) {
    if (m_open.size() + 1 > m_max_depth) {
      m_too_deep = true;
      return false;
    }
    ordered_json* slot = place();
    *slot = std::move(container);
    m_open.push_back(Frame{slot, {}, nullptr});
    return true;
  }

  bool close() {
    m_open.pop_back();
    return true;
  }

  ordered_json& m_root;
  std::size_t m_max_depth;
  std::vector<Frame> m_open;
  bool m_too_deep = false;
  std::string m_error;
};

}  // namespace

Result<ordered_json> read_ordered_json(std::string_view text, std::size_t max_depth) {
  ordered_json result;
  OrderedBuilder builder(result, max_depth);
  bool parsed = false;
  try {
    parsed = ordered_json::sax_parse(text.begin(), text.end(), &builder);
  } catch (const std::exception& error) {
    // The parser reports through parse_error; this only catches allocation
    // failures and the like.
    return fail(error.what());
  }
  if (parsed)
    return result;
  if (builder.too_deep())
    return fail(fmt::format("nesting deeper than {} levels", max_depth));
  if (!builder.error().empty())
    return fail(builder.error());
  return fail("invalid JSON");
}

}  // namespace velmora::update
