/*
 * Checks that the embedded product description yields the expected id and a prefixed variable
 * name.
 */
#include "core/product.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace kvr {
namespace {

TEST(Product, EmbeddedDescriptionParses) {
  const Product& p = product();
  EXPECT_EQ(p.id, "kvr");
  EXPECT_EQ(p.env_var("DATA_DIR"), "KVR_DATA_DIR");
}

}  // namespace
}  // namespace kvr
