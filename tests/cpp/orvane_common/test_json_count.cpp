// Counting a JSON list's items without making them: the count loads() would
// give for every list, texts and nested containers skipped over whatever
// they hold; nothing for text that is no list or ends inside one.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/json.h"
#include "common/value.h"

using namespace orvane;

TEST(JsonCount, ListItemsAsLoadsReadsThem) {
  const char* lists[] = {
      "[]",
      " \n[ ]",
      "[1]",
      "[\"a\", \"b\"]",
      "[\"a,b\", \"]\", \"[\", \"\\\"],\", \"\\\\\"]",
      "[[1, 2], {\"k\": [3, 4], \"l\": \"]\"}, null]",
      "[ [], {}, \"\", 0 ]",
      "[true,false,-1.5e3,NaN,\"\\u00e9t\\u00e9\"]",
  };
  for (const char* text : lists) {
    SCOPED_TRACE(text);
    const auto n = json::count_list_items(text);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, json::loads(text).as<List>().items.size());
  }
}

TEST(JsonCount, NothingForTextThatIsNoWholeList) {
  for (const char* text : {"", "  ", "{\"a\": [1, 2]}", "\"[1]\"", "3", "[1, 2", "[\"a]", "[[1], [2]", "[\"\\\"]"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(json::count_list_items(text), std::nullopt);
  }
}

TEST(JsonCount, LongListCountedWhole) {
  std::string text = "[";
  for (int i = 0; i < 100000; ++i) text += (i ? ", \"tag" : "\"tag") + std::to_string(i) + "\"";
  EXPECT_EQ(json::count_list_items(text + "]"), std::optional<size_t>(100000));
}
