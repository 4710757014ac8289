/*
 * Parses, orders and writes semantic versions, and decides from that order whether a release is
 * offered. Parsing cuts off the build metadata and the pre-release first, then reads the three
 * numbers and checks each identifier list. Comparison goes from the numbers to the pre-release and
 * then to the build metadata, with both lists sharing the same identifier rules. Identifiers stay
 * strings throughout, so their length is not bound by an integer type and a parsed version is
 * written back unchanged.
 */
#include "update/semver.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace velmora::update {
namespace {

// Empty text does not count as digits, which also makes an absent core number, as in "1..3", an
// error.
bool is_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Numeric identifiers may be longer than any integer type; comparing the
// digit strings without leading zeros by length, then by text, orders them by
// value without overflow.
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
  // Zero in any spelling becomes an empty view, so it is shorter than, and orders below, every
  // other number.
  const auto strip = [](std::string_view s) {
    const auto first = s.find_first_not_of('0');
    return first == std::string_view::npos ? std::string_view{} : s.substr(first);
  };
  const std::string_view va = strip(a);
  const std::string_view vb = strip(b);
  // Without leading zeros, more digits mean a larger value: "10" beats "9" by length, though as
  // text it would sort first.
  if (va.size() != vb.size())
    return va.size() <=> vb.size();
  if (const auto by_value = va.compare(vb); by_value != 0)
    return by_value <=> 0;
  // Equal values written differently (build metadata allows "01"): keep the
  // order total and consistent with equality.
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  const bool num_a = is_digits(a);
  const bool num_b = is_digits(b);
  if (num_a && num_b)
    return compare_numeric(a, b);
  // A numeric identifier orders below one with a letter or hyphen, whatever its value: "999" comes
  // before "alpha".
  if (num_a != num_b)
    return num_a ? std::strong_ordering::less : std::strong_ordering::greater;
  // This is plain character order and case matters: "RC" sorts before "beta".
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_lists(const std::vector<std::string>& a,
                                   const std::vector<std::string>& b) {
  const std::size_t common = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (const auto order = compare_identifier(a[i], b[i]); order != 0)
      return order;
  }
  // With all shared positions equal, the longer list is greater: "rc" orders below "rc.1".
  return a.size() <=> b.size();
}

Result<std::uint64_t> parse_core_number(std::string_view text, std::string_view what) {
  if (!is_digits(text))
    return fail(fmt::format("invalid {} version number `{}`", what, text));
  // A single "0" is valid; "01" is not.
  if (text.size() > 1 && text.front() == '0') {
    return fail(fmt::format("invalid leading zero in {} version number", what));
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The text is known to be all digits here, so a failure can only mean that the value does not
  // fit 64 bits.
  if (ec != std::errc{} || end != text.data() + text.size()) {
    return fail(fmt::format("value of {} version number exceeds u64::MAX", what));
  }
  return value;
}

Result<std::vector<std::string>> parse_identifiers(std::string_view text, bool is_pre_release) {
  std::vector<std::string> identifiers;
  const std::string_view what = is_pre_release ? "pre-release" : "build metadata";
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    // Without a further dot the count is npos, and substr takes the rest of the text.
    const std::string_view part =
        text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (part.empty())
      return fail(fmt::format("empty identifier segment in {}", what));
    if (!std::all_of(part.begin(), part.end(), is_identifier_char)) {
      return fail(fmt::format("unexpected character in {} identifier `{}`", what, part));
    }
    // Applies to purely numeric pre-release identifiers only: "01" is refused, while "0", "0a" and
    // a build identifier "01" are accepted.
    if (is_pre_release && part.size() > 1 && part.front() == '0' && is_digits(part)) {
      return fail(fmt::format("invalid leading zero in pre-release identifier `{}`", part));
    }
    identifiers.emplace_back(part);
    if (dot == std::string_view::npos)
      break;
    // After a trailing dot, start equals the text's size, which substr allows; the next round then
    // finds an empty part and fails, as for "rc.".
    start = dot + 1;
  }
  return identifiers;
}

}  // namespace

std::strong_ordering operator<=>(const Version& a, const Version& b) {
  if (a.major != b.major)
    return a.major <=> b.major;
  if (a.minor != b.minor)
    return a.minor <=> b.minor;
  if (a.patch != b.patch)
    return a.patch <=> b.patch;
  // A version without pre-release outranks any pre-release of the same core.
  if (a.pre_release.empty() != b.pre_release.empty()) {
    return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  if (const auto order = compare_lists(a.pre_release, b.pre_release); order != 0)
    return order;
  // Reached only when everything else is equal. A version without metadata has an empty list,
  // which orders below any other.
  return compare_lists(a.build, b.build);
}

Result<Version> parse_version(std::string_view text) {
  if (text.empty())
    return fail("empty string, expected a semver version");
  std::string_view rest = text;
  std::string_view build_text;
  std::string_view pre_text;
  // The flags tell an absent part from an empty one: "1.0.0+" must reach parse_identifiers and
  // fail there, rather than pass as a version without metadata.
  bool has_build = false;
  bool has_pre = false;
  // The plus is split off before the dash, because metadata may itself contain hyphens:
  // "1.0.0+a-b" has metadata "a-b" and no pre-release.
  if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
    build_text = rest.substr(plus + 1);
    rest = rest.substr(0, plus);
    has_build = true;
  }
  // Only the first dash separates; later ones belong to the identifier, so "1.0.0-rc-1" has the
  // pre-release "rc-1".
  if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
    pre_text = rest.substr(dash + 1);
    rest = rest.substr(0, dash);
    has_pre = true;
  }

  Version version;
  const std::string_view names[3] = {"major", "minor", "patch"};
  std::uint64_t* fields[3] = {&version.major, &version.minor, &version.patch};
  for (int i = 0; i < 3; ++i) {
    const std::size_t dot = rest.find('.');
    const bool last = i == 2;
    if (last != (dot == std::string_view::npos)) {
      return fail(fmt::format("invalid semantic version `{}`: expected major.minor.patch", text));
    }
    auto number = parse_core_number(rest.substr(0, dot), names[i]);
    if (!number)
      return fail(fmt::format("invalid semantic version `{}`: {}", text, number.error().message));
    *fields[i] = *number;
    if (!last)
      rest = rest.substr(dot + 1);
  }
  if (has_pre) {
    auto identifiers = parse_identifiers(pre_text, true);
    if (!identifiers)
      return fail(
          fmt::format("invalid semantic version `{}`: {}", text, identifiers.error().message));
    version.pre_release = std::move(*identifiers);
  }
  if (has_build) {
    auto identifiers = parse_identifiers(build_text, false);
    if (!identifiers)
      return fail(
          fmt::format("invalid semantic version `{}`: {}", text, identifiers.error().message));
    version.build = std::move(*identifiers);
  }
  return version;
}

std::string format_version(const Version& version) {
  std::string text = fmt::format("{}.{}.{}", version.major, version.minor, version.patch);
  if (!version.pre_release.empty())
    text += fmt::format("-{}", fmt::join(version.pre_release, "."));
  if (!version.build.empty())
    text += fmt::format("+{}", fmt::join(version.build, "."));
  return text;
}

// An identical version is not offered in either mode. With 1.2.0 running, 1.1.0 is offered only
// when downgrades are allowed.
bool is_offered(const Version& current, const Version& release, bool allow_downgrades) {
  return allow_downgrades ? release != current : release > current;
}

}  // namespace velmora::update
