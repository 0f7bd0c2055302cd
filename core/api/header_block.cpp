#include "core/api/header_block.hpp"

#include <cctype>

namespace kvr::http {

namespace {

bool is_digit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

bool starts_with_location(std::string_view line) {
  constexpr std::string_view kName = "location:";
  if (line.size() <= kName.size()) return false;
  for (size_t i = 0; i < kName.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(line[i])) != kName[i]) return false;
  }
  return true;
}

}  // namespace

int status_line_code(std::string_view line) {
  if (!line.starts_with("HTTP/")) return 0;
  const size_t space = line.find(' ');
  if (space == std::string_view::npos || line.size() < space + 4) return 0;
  const std::string_view code = line.substr(space + 1, 3);
  for (char c : code) {
    if (!is_digit(c)) return 0;
  }
  if (line.size() > space + 4 && is_digit(line[space + 4])) return 0;  // more than three digits
  return (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
}

void HeaderBlocks::add_line(std::string_view line) {
  if (final_) return;
  if (line == "\r\n" || line == "\n") {
    const bool interim = status_ < 200;
    const bool followed = status_ >= 300 && status_ < 400 && location_;
    final_ = !interim && !followed;
    at_block_start_ = true;
    return;
  }
  if (at_block_start_) {
    // Only the first line of a block can be its status line.
    at_block_start_ = false;
    status_ = status_line_code(line);
    location_ = false;
    return;
  }
  if (starts_with_location(line)) location_ = true;
}

}  // namespace kvr::http
