// The shared XML element tree and its pretty printer.
#include <gtest/gtest.h>

#include "common/xml_writer.h"

namespace orvane::xmltree {
namespace {

TEST(XmlTree, LayoutOfTextsTailsAndAttributes) {
  Element root("r");
  root.text = "lead";
  Element& a = root.add("a", "t&<>\"");
  a.set("k", "1");
  a.set("j", "\"x\"");
  a.set("k", "2");  // replaced in place
  a.tail = "after a";
  Element& b = root.add("b");
  b.add("c").tail = "  ";
  root.add("name\xff", "bad \xff\xfe byte");
  EXPECT_EQ(pretty(root),
            "<r>\n"
            "  lead\n"
            "  <a k=\"2\" j=\"&quot;x&quot;\">t&amp;&lt;&gt;&quot;</a>\n"
            "  after a\n"
            "  <b>\n"
            "    <c/>\n"
            "      \n"
            "  </b>\n"
            "  <name\xEF\xBF\xBD>bad \xEF\xBF\xBD\xEF\xBF\xBD byte</name\xEF\xBF\xBD>\n"
            "</r>\n");
  EXPECT_EQ(pretty(Element("e")), "<e/>\n");
}

// Destruction walks the tree itself: a chain far deeper than the call stack
// could hold in recursive destructors goes without a crash.
TEST(XmlTree, DeepChainIsDestroyedWithoutRecursion) {
  auto root = std::make_unique<Element>("n");
  Element* tip = root.get();
  for (int i = 0; i < 300000; ++i) tip = &tip->add("n");
  root.reset();
  SUCCEED();
}

}  // namespace
}  // namespace orvane::xmltree
