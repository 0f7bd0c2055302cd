// kvr-standin: the local stand-in of the studio's service. `init` makes a content folder with
// the sample catalogue and the development product description; `serve` serves one; `product`
// writes the description again for other ports.
#include <fmt/format.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/base/error.hpp"
#include "tools/standin/sample.hpp"
#include "tools/standin/standin.hpp"

namespace {

using namespace kvr;
using namespace kvr::standin;

constexpr const char* kUsage =
    "usage:\n"
    "  kvr-standin serve --content DIR [--port N] [--content-port N] [--staging]\n"
    "                    [--token-seconds N] [--sign-in-seconds N] [--sign-in-as ACCOUNT]\n"
    "                    [--fault JSON]...\n"
    "  kvr-standin init DIR [--devtool PATH] [--port N] [--staging-port N]\n"
    "                    [--product PRODUCT_JSON]\n"
    "  kvr-standin product DIR [--port N] [--staging-port N] [--product PRODUCT_JSON]\n"
    "init makes DIR with the sample content; product writes DIR/product.json again for a\n"
    "stand-in of DIR on other ports (such as the one a `serve --port 0` printed).\n"
    "Serves only on 127.0.0.1, over plain HTTP. --sign-in-seconds makes sign-in tokens expire.\n"
    "A fault is a JSON object such as\n"
    "  {\"path\":\"/downloads/\",\"tamper\":true,\"times\":1}\n"
    "with the members path, delay_ms, status (200 to 599), cut, tamper and times.\n";

// Takes the whole text or nothing: stoll stops at the first character it cannot use, so "12x"
// leaves used at 2 of 3 and falls through to the error. Text without a number and values out of
// range throw inside stoll and end at the same message.
int64_t number(const std::string& text, const char* what) {
  try {
    size_t used = 0;
    long long v = std::stoll(text, &used);
    if (used == text.size()) return v;
  } catch (const std::exception&) {
  }
  throw message_error(fmt::format("{} must be a number, not \"{}\"", what, text));
}

// The signal handlers do nothing but set this flag, as little else is allowed in one; the orderly
// stop then runs on the main thread. The type is what the language permits a handler to write.
volatile std::sig_atomic_t g_stop = 0;

int serve(const std::vector<std::string>& args) {
  Options o;
  bool port_given = false, content_port_given = false;
  for (size_t i = 0; i < args.size(); ++i) {
    // Moves `i` on to the value, so the loop's own step then passes it. The check comes before the
    // move, so the message names the option and not its missing value.
    auto value = [&]() -> const std::string& {
      if (i + 1 >= args.size()) throw message_error(fmt::format("{} needs a value", args[i]));
      return args[++i];
    };
    if (args[i] == "--content") {
      o.content = value();
    } else if (args[i] == "--port") {
      o.port = int(number(value(), "--port"));
      port_given = true;
    } else if (args[i] == "--content-port") {
      o.content_port = int(number(value(), "--content-port"));
      content_port_given = true;
    } else if (args[i] == "--sign-in-seconds") {
      o.sign_in_token_seconds = number(value(), "--sign-in-seconds");
    } else if (args[i] == "--staging") {
      o.environment = Environment::Staging;
    } else if (args[i] == "--token-seconds") {
      o.download_token_seconds = number(value(), "--token-seconds");
    } else if (args[i] == "--sign-in-as") {
      o.sign_in_as = value();
    } else if (args[i] == "--fault") {
      o.faults.push_back(json::read<Fault>(value()));
    } else {
      throw message_error(fmt::format("unknown option {}", args[i]));
    }
  }
  if (o.content.empty()) throw message_error("--content DIR is needed");
  bool staging = o.environment == Environment::Staging;
  // Default ports are chosen after the loop because --staging may stand anywhere among the
  // options. Separate flags record what was given, since 0 is a port a caller may ask for and
  // cannot mean "not set".
  if (!port_given) o.port = staging ? kStagingPort : kProductionPort;
  if (!content_port_given) o.content_port = staging ? kStagingContentPort : kProductionContentPort;
  Standin standin(o);
  standin.start();
  std::printf("kvr-standin: %s serving %s on %s (content host %s)\n",
              std::string(environment_name(o.environment)).c_str(), o.content.c_str(),
              standin.base_url().c_str(), standin.content_base_url().c_str());
  // Output to a pipe or file is held in a buffer, and the process now waits; without the flush a
  // script reading the chosen port from this line would not see it.
  std::fflush(stdout);
  std::signal(SIGINT, [](int) { g_stop = 1; });
  std::signal(SIGTERM, [](int) { g_stop = 1; });
  while (!g_stop) pause();
  standin.stop();
  return 0;
}

// The options that init and product share: the folder, the ports and the product description.
SampleOptions sample_options(const std::vector<std::string>& args, bool with_devtool) {
  // The first word without a leading "-" is the folder. A second such word is reported as an
  // unknown option, and so is --devtool when the caller does not take it.
  SampleOptions o;
  for (size_t i = 0; i < args.size(); ++i) {
    auto value = [&]() -> const std::string& {
      if (i + 1 >= args.size()) throw message_error(fmt::format("{} needs a value", args[i]));
      return args[++i];
    };
    if (with_devtool && args[i] == "--devtool") {
      o.devtool = value();
    } else if (args[i] == "--port") {
      o.port = int(number(value(), "--port"));
    } else if (args[i] == "--staging-port") {
      o.staging_port = int(number(value(), "--staging-port"));
    } else if (args[i] == "--product") {
      o.product = value();
    } else if (o.folder.empty() && !args[i].starts_with("-")) {
      o.folder = args[i];
    } else {
      throw message_error(fmt::format("unknown option {}", args[i]));
    }
  }
  // The macro must be a string literal, as it is joined to the path at compile time; the default
  // therefore points into the source tree of the build.
  if (o.product.empty()) o.product = KVR_SOURCE_DIR "/core/product/product.json";
  return o;
}

int init(const std::vector<std::string>& args) {
  SampleOptions o = sample_options(args, /*with_devtool=*/true);
#ifdef KVR_DEVTOOL_PATH
  // A build that defines this path lets init run without --devtool; a path given on the command
  // line still wins.
  if (o.devtool.empty()) o.devtool = KVR_DEVTOOL_PATH;
#endif
  if (o.folder.empty() || o.devtool.empty()) throw message_error("init needs DIR and --devtool");
  make_sample_content(o);
  std::printf("kvr-standin: sample content in %s\n  development product description: %s\n",
              o.folder.c_str(), (o.folder / "product.json").c_str());
  return 0;
}

// Needs a folder that init has filled, because the public keys in the description are derived from
// the key files there. The sample content is left as it is.
int product(const std::vector<std::string>& args) {
  SampleOptions o = sample_options(args, /*with_devtool=*/false);
  if (o.folder.empty()) throw message_error("product needs DIR");
  write_development_product(o.folder, o.product, o.port, o.staging_port);
  std::printf("kvr-standin: development product description for port %d: %s\n", o.port,
              (o.folder / "product.json").c_str());
  return 0;
}

}  // namespace

// Exit codes: 0 for success and for help that was asked for, 1 for a reported error, 2 for a
// missing or unknown command. Usage goes to standard output only when asked for.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] == "--help" || args[0] == "-h") {
    std::fputs(kUsage, args.empty() ? stderr : stdout);
    return args.empty() ? 2 : 0;
  }
  std::string command = args[0];
  // Drops the command, so the parsers see options from index 0.
  args.erase(args.begin());
  try {
    if (command == "serve") return serve(args);
    if (command == "init") return init(args);
    if (command == "product") return product(args);
    std::fputs(kUsage, stderr);
    return 2;
  } catch (const Error& e) {
    // Read by a person at a terminal: each layer's text, from the outside in.
    fmt::print(stderr, "kvr-standin: {}\n", fmt::join(e.chain(), ": "));
    return 1;
  }
}
