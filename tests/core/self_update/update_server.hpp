// A feed and a package on a real HTTP server on 127.0.0.1, for the updater's tests: the feed at
// "/kvr-launcher/linux/latest.json", the package beside it, sent with or without
// "Content-Length" and in small blocks so progress has several steps.
#pragma once

#include <algorithm>
#include <string>

#include "core/base/json.hpp"
#include "tests/core/api/test_server.hpp"

namespace kvr::test {

class UpdateServer {
 public:
  static constexpr const char* kFeedPath = "/kvr-launcher/linux/latest.json";
  static constexpr const char* kPackageName = "KVR-Launcher.AppImage";

  UpdateServer() {
    server_.server.Get(kFeedPath, [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(feed, "application/json");
    });
    server_.server.Get(
        std::string("/kvr-launcher/linux/") + kPackageName,
        [this](const httplib::Request&, httplib::Response& res) {
          std::string bytes = package;
          bool chunks = chunked;
          auto send = [bytes, chunks](size_t offset, httplib::DataSink& sink) {
            size_t n = std::min<size_t>(1000, bytes.size() - offset);
            sink.write(bytes.data() + offset, n);
            if (chunks && offset + n == bytes.size()) sink.done();
            return true;
          };
          if (chunks) {
            res.set_chunked_content_provider(
                "application/octet-stream",
                [send](size_t offset, httplib::DataSink& sink) { return send(offset, sink); });
          } else {
            res.set_content_provider(bytes.size(), "application/octet-stream",
                                     [send](size_t offset, size_t, httplib::DataSink& sink) {
                                       return send(offset, sink);
                                     });
          }
        });
    server_.start();
  }

  std::string feed_url() const { return server_.base() + kFeedPath; }
  std::string package_url() const { return server_.base() + "/kvr-launcher/linux/" + kPackageName; }

  // The feed offering `version` with this package entry.
  void offer(const std::string& version, const std::string& signature, uint64_t size,
             std::string url = "") {
    json::Value f = {{"version", version},
                     {"notes", "Faster installs."},
                     {"packages",
                      {{"linux-x86_64",
                        {{"url", url.empty() ? package_url() : url},
                         {"size", size},
                         {"signature", signature}}}}}};
    feed = f.dump();
  }

  size_t requests_to(const std::string& path) const {
    auto seen = server_.seen();
    return size_t(std::count_if(seen.begin(), seen.end(),
                                [&](const SeenRequest& s) { return s.path == path; }));
  }
  size_t requests() const { return server_.seen().size(); }

  // Set before the requests come.
  std::string feed = "{}";
  std::string package;
  bool chunked = false;  // no "Content-Length"

 private:
  TestServer server_;
};

}  // namespace kvr::test
