#include "core/self_update/version.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "core/base/error.hpp"

namespace kvr {

namespace {

struct Version {
  uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string_view> pre;    // dot-separated identifiers
  std::vector<std::string_view> build;  // likewise
};

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t dot = s.find('.');
    out.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

// A number without a leading zero (0 itself is fine) that fits in 64 bits.
bool read_number(std::string_view s, uint64_t& out) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0') || s.size() > 19) return false;
  out = 0;
  for (char c : s) out = out * 10 + uint64_t(c - '0');
  return true;
}

Version parse(std::string_view text) {
  auto bad = [&] { return message_error(fmt::format("`{}` is no semantic version", text)); };
  Version v;
  std::string_view rest = text;
  size_t plus = rest.find('+');
  if (plus != std::string_view::npos) {
    v.build = split_dots(rest.substr(plus + 1));
    rest = rest.substr(0, plus);
  }
  size_t dash = rest.find('-');
  if (dash != std::string_view::npos) {
    v.pre = split_dots(rest.substr(dash + 1));
    rest = rest.substr(0, dash);
  }
  std::vector<std::string_view> core = split_dots(rest);
  if (core.size() != 3 || !read_number(core[0], v.major) || !read_number(core[1], v.minor) ||
      !read_number(core[2], v.patch)) {
    throw bad();
  }
  for (std::string_view id : v.pre) {
    if (id.empty() || !std::all_of(id.begin(), id.end(), identifier_char)) throw bad();
    if (all_digits(id) && id.size() > 1 && id[0] == '0') throw bad();
  }
  for (std::string_view id : v.build) {
    if (id.empty() || !std::all_of(id.begin(), id.end(), identifier_char)) throw bad();
  }
  return v;
}

int three_way(auto a, auto b) { return a < b ? -1 : (a > b ? 1 : 0); }

// Numeric identifiers by value and below alphanumeric ones, which compare in ASCII order.
int compare_identifier(std::string_view a, std::string_view b) {
  bool na = all_digits(a), nb = all_digits(b);
  if (na && nb) {
    // Without leading zeros a longer run of digits is the larger number; build identifiers may
    // carry them, so those are stripped first.
    auto strip = [](std::string_view s) {
      while (s.size() > 1 && s[0] == '0') s.remove_prefix(1);
      return s;
    };
    a = strip(a);
    b = strip(b);
    if (a.size() != b.size()) return three_way(a.size(), b.size());
    return three_way(a.compare(b), 0);
  }
  if (na != nb) return na ? -1 : 1;
  return three_way(a.compare(b), 0);
}

int compare_identifiers(const std::vector<std::string_view>& a,
                        const std::vector<std::string_view>& b) {
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    if (int c = compare_identifier(a[i], b[i])) return c;
  }
  return three_way(a.size(), b.size());
}

}  // namespace

int compare_versions(std::string_view a, std::string_view b) {
  Version x = parse(a), y = parse(b);
  if (int c = three_way(x.major, y.major)) return c;
  if (int c = three_way(x.minor, y.minor)) return c;
  if (int c = three_way(x.patch, y.patch)) return c;
  // A release ranks above its own pre-releases.
  if (x.pre.empty() != y.pre.empty()) return x.pre.empty() ? 1 : -1;
  if (int c = compare_identifiers(x.pre, y.pre)) return c;
  // The build part counts last; none ranks below any.
  return compare_identifiers(x.build, y.build);
}

bool is_newer_version(std::string_view offered, std::string_view running) {
  return compare_versions(offered, running) > 0;
}

}  // namespace kvr
