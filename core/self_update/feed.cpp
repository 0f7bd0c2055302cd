/*
 * Reads the feed's JSON and puts "update feed" before reader errors.
 */
#include "core/self_update/feed.hpp"

namespace kvr {

UpdateFeed read_update_feed(std::string_view bytes) {
  return with_context("update feed", [&] { return json::read<UpdateFeed>(bytes); });
}

}  // namespace kvr
