// Every record type through the one record reader; what it accepts must write, read back and
// write again to the same bytes. The first byte picks the type. One seed per type, and one in the
// array form (member values in field order in place of an object).
#include <string>

#include "core/api/channel.hpp"
#include "core/api/status.hpp"
#include "core/base/catalogue.hpp"
#include "core/base/envelope.hpp"
#include "core/base/error.hpp"
#include "core/base/json.hpp"
#include "core/install/install_folder.hpp"
#include "core/install/manifest.hpp"
#include "core/install/progress.hpp"
#include "core/local/settings.hpp"
#include "core/product/product.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

kvr::fuzz::DeepPoint array_form("a record in array form accepted");
// One per type, made before the first input.
template <class T>
kvr::fuzz::DeepPoint accepted(kvr::json::Record<T>::name.data());

template <class T>
void round_trip(std::string_view text) {
  T first;
  try {
    first = kvr::json::read<T>(text);
  } catch (const kvr::Error&) {
    return;  // refused: the expected answer to most inputs
  }
  accepted<T>.reached();
  const size_t start = text.find_first_not_of(" \t\r\n");
  if (start != std::string_view::npos && text[start] == '[') array_form.reached();
  std::string written;
  try {
    written = kvr::json::write_compact(first);
  } catch (const kvr::Error&) {
    return;  // a value the writer refuses (a path that is not UTF-8)
  }
  T second;
  try {
    second = kvr::json::read<T>(written);
  } catch (const kvr::Error&) {
    kvr::fuzz::finding("a written record does not read back");
  }
  kvr::fuzz::require(kvr::json::write_compact(second) == written,
                     "a record read back writes other bytes");
}

using Reader = void (*)(std::string_view);
constexpr Reader kReaders[] = {
    &round_trip<kvr::Settings>,        &round_trip<kvr::InstallIndex>, &round_trip<kvr::Journal>,
    &round_trip<kvr::Manifest>,        &round_trip<kvr::Envelope>,     &round_trip<kvr::Catalogue>,
    &round_trip<kvr::Status>,          &round_trip<kvr::NewsPost>,     &round_trip<kvr::Channel>,
    &round_trip<kvr::InstallProgress>, &round_trip<kvr::Product>,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  constexpr size_t n = sizeof kReaders / sizeof kReaders[0];
  kReaders[data[0] % n](kvr::fuzz::text_of(data + 1, size - 1));
  return 0;
}
