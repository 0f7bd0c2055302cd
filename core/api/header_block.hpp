// Which header block of a transfer is the final response's, read from the header lines libcurl
// hands over one by one: a 1xx block and a redirect block with a Location (which libcurl follows)
// come before it. Everything here comes from the server, so nothing in a line can overflow a
// number or undo a block already read.
#pragma once

#include <string_view>

namespace kvr::http {

class HeaderBlocks {
 public:
  // One header line as received, line ending included.
  void add_line(std::string_view line);

  // True once a final response's block has ended; nothing after it (trailers) changes that.
  bool final_headers() const { return final_; }

 private:
  bool at_block_start_ = true;
  int status_ = 0;  // of the current block; 0 when its first line is no status line
  bool location_ = false;
  bool final_ = false;
};

// The code of a status line ("HTTP/1.1 200 OK", "HTTP/2 204"): exactly three digits after the
// first space; 0 for anything else.
int status_line_code(std::string_view line);

}  // namespace kvr::http
