// Entity escaping of XML text and attribute values.
#include <gtest/gtest.h>

#include <string>

#include "common/xml_escape.h"

namespace {

TEST(XmlEscape, EscapesMarkupCharactersOnly) {
  std::string out = "<a>";
  orvane::append_xml_escaped(out, "x & y < z > \"q\" 'single' \xC3\xA9");
  EXPECT_EQ(out, "<a>x &amp; y &lt; z &gt; &quot;q&quot; 'single' \xC3\xA9");
}

}  // namespace
