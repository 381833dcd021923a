/*
 * Checks field lookup by name, where the first match in list order wins, and the ASCII comparison
 * that ignores case.
 */
#include "http/fields.hpp"

#include <gtest/gtest.h>

namespace velmarin::http {
namespace {

TEST(Fields, FindsFirstValueWithoutRegardToCase) {
  const HeaderFields fields = {{"Host", "a"}, {"range", "bytes=0-1"}, {"RANGE", "bytes=2-3"}};
  EXPECT_EQ(find_field(fields, "Range"), "bytes=0-1");
  EXPECT_EQ(find_field(fields, "host"), "a");
  EXPECT_FALSE(find_field(fields, "If-Range").has_value());
}

TEST(Fields, IequalsComparesAsciiOnly) {
  EXPECT_TRUE(iequals("Content-Length", "content-length"));
  EXPECT_FALSE(iequals("Content-Length", "content-lengt"));
  // These are the UTF-8 forms of a small and a capital accented A, which stay different because no
  // case folding reaches beyond ASCII.
  EXPECT_FALSE(iequals("\xC3\xA1", "\xC3\x81"));
}

}  // namespace
}  // namespace velmarin::http
