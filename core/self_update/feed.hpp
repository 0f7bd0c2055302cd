// The launcher's update feed: one JSON document per environment at the feed address.
//
//   {"version": "1.3.0", "notes": "What changed" or null,
//    "packages": {"linux-x86_64": {"url": "https://…/KVR-Launcher.AppImage", "size": 123,
//                                  "signature": "the package's signature text"}}}
//
// One package per target; the launcher takes the one for its own target and ignores the rest.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/json.hpp"

namespace kvr {

inline constexpr std::string_view kUpdateTarget = "linux-x86_64";

struct FeedPackage {
  std::string url;
  uint64_t size = 0;
  std::string signature;  // the text the release step wrote (core/self_update/signature.hpp)
};

struct UpdateFeed {
  std::string version;
  std::optional<std::string> notes;
  std::map<std::string, FeedPackage> packages;
};

// Throws "update feed: {the reader's text}".
UpdateFeed read_update_feed(std::string_view bytes);

}  // namespace kvr

template <>
struct kvr::json::Record<kvr::FeedPackage> {
  static constexpr std::string_view name = "FeedPackage";
  static constexpr auto fields =
      std::make_tuple(req("url", &FeedPackage::url), req("size", &FeedPackage::size),
                      req("signature", &FeedPackage::signature));
};

template <>
struct kvr::json::Record<kvr::UpdateFeed> {
  static constexpr std::string_view name = "UpdateFeed";
  static constexpr auto fields =
      std::make_tuple(req("version", &UpdateFeed::version), opt("notes", &UpdateFeed::notes),
                      req("packages", &UpdateFeed::packages));
};
