/*
 * Checks orvane::mapping_item, which looks up a text key in a Value holding a Dict. Success is
 * proved by address as well as by content, and a table of failures tells a missing key from a
 * value of the wrong type by exception class and complete message. Both tests draw their mapping
 * from config(), which builds a new one at each call.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/errors.h"
#include "common/value.h"
#include "common/value_mapping.h"

namespace {

using orvane::Dict;
using orvane::List;
using orvane::Value;

Value config() {
  Dict d;
  d.set(Value("backbone"), Value("hrnet_w18"));
  d.set(Value("input_size"), Value(512));
  return Value(d);
}

TEST(ValueMapping, ItemIsTheStoredValue) {
  // Held in a local because v refers into it: with mapping_item(config(), ...) the reference would
  // outlive the temporary.
  const Value cfg = config();
  const Value& v = orvane::mapping_item(cfg, "input_size");
  EXPECT_EQ(&v, cfg.as<Dict>().find("input_size"));  // a reference into the mapping, not a copy
  EXPECT_EQ(orvane::mapping_item(cfg, "backbone", "unused ").as<std::string>(), "hrnet_w18");
}

// Each failure with its complete text: the host's own TypeError by default,
// the reader's wording when given, and KeyError naming the key either way.
TEST(ValueMapping, FailuresAsTheHostRaisesThem) {
  struct Case {
    const char* name;
    Value mapping;
    const char* key;
    // A prefix shows up just in the wrong-type message, where the quoted type name follows it; a
    // missing key gives the bare key, "classes", with or without one.
    const char* prefix;  // nullptr: the host's default wording
    bool type_error;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"missing key", config(), "classes", nullptr, false, "classes"},
      {"missing key, own wording", config(), "classes", "a checkpoint entry is a mapping, not ", false, "classes"},
      {"list", Value(List{{Value(1)}}), "classes", nullptr, true, "'list' object is not subscriptable"},
      {"None", Value(), "config", nullptr, true, "'NoneType' object is not subscriptable"},
      {"int", Value(3), "config", nullptr, true, "'int' object is not subscriptable"},
      {"list, own wording", Value(List{}), "box", "detection records are mappings, not ", true,
       "detection records are mappings, not 'list'"},
      {"str, own wording", Value("x"), "config", "a checkpoint entry is a mapping, not ", true,
       "a checkpoint entry is a mapping, not 'str'"},
  };
  for (const Case& c : cases) {
    try {
      // The prefix is left out rather than passed as nullptr, so that the default wording itself
      // is exercised.
      if (c.prefix) {
        orvane::mapping_item(c.mapping, c.key, c.prefix);
      } else {
        orvane::mapping_item(c.mapping, c.key);
      }
      ADD_FAILURE() << c.name << ": no error";
    } catch (const orvane::TypeError& e) {
      EXPECT_TRUE(c.type_error) << c.name;
      EXPECT_EQ(std::string(e.what()), c.message) << c.name;
    } catch (const orvane::KeyError& e) {
      EXPECT_FALSE(c.type_error) << c.name;
      EXPECT_EQ(std::string(e.what()), c.message) << c.name;
    }
  }
}

}  // namespace
