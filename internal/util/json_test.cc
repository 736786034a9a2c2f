/*
 * Compares the encoder's output byte for byte, covering characters it must not escape, key order
 * and broken UTF-8.
 */
#include "internal/util/json.h"

#include <gtest/gtest.h>

namespace corvalod::util {
namespace {

TEST(UnescapedMarshal, KeepsHtmlCharactersAndAddsNoNewline) {
  auto out = UnescapedMarshal(nlohmann::json("a<b&c"));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, "\"a<b&c\"");
  EXPECT_EQ(out->size(), 7u);
}

TEST(UnescapedMarshal, CompactOrderedAndSafeOnInvalidUtf8) {
  nlohmann::ordered_json doc;
  doc["ociVersion"] = "1.0.2";
  doc["args"] = {"sh", "-c", "a > b && c"};
  // The byte 0xff cannot occur in UTF-8, so it alone becomes EF BF BD; the valid text around it
  // survives.
  doc["label"] = std::string("bad\xff") + "é";
  auto out = UnescapedMarshal(doc);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out,
            R"({"ociVersion":"1.0.2","args":["sh","-c","a > b && c"],"label":"bad)"
            "\xef\xbf\xbd"
            "é\"}");
}

}  // namespace
}  // namespace corvalod::util
