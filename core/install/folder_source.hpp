// A part source over a folder laid out as the service lays out a build's parts ("chunks/ab/
// {hash}.zst", patches under their keys): what the developer tool installs from.
#pragma once

#include <filesystem>
#include <string>

#include "core/install/parts.hpp"

namespace kvr {

class FolderSource : public PartSource {
 public:
  explicit FolderSource(std::filesystem::path root) : root_(std::move(root)) {}

  // The file at the key below the folder. A key that breaks the manifest path rule is refused,
  // so a key never reads outside the folder; a missing part is the system error.
  std::string fetch_part(const std::string& key) override;
  // Read and handed over a block at a time.
  void fetch_part_into(const std::string& key, BodySink& body) override;

 private:
  std::filesystem::path root_;
};

}  // namespace kvr
