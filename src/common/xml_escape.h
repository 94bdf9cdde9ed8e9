// Escaping of text and attribute values in the XML documents the system
// writes: the one place that decides how a text goes into XML.
//
// "&", "<", ">" and '"' are written as entities, as the host's DOM writer
// writes them. Tab, line feed and carriage return inside an attribute value,
// and a carriage return in text, are written as character references: a
// parser reads them raw as a blank (in a value) or a line feed (a CR in
// text), and the text would not come back as it went in.
//
// XML 1.0 cannot carry the C0 controls other than tab, LF and CR, U+FFFE,
// U+FFFF or a lone surrogate (an undecodable byte of a file name among them;
// see common/utf8.h), not even as a reference. Each such character is
// written as U+FFFD, so the document stays well-formed; the writers warn
// about every text that lost characters this way (xml_can_carry tells which).
#pragma once

#include <string>
#include <string_view>

namespace orvane {

enum class XmlPlace { Text, Attribute };

// Appends `s` escaped for its place; false when a character of it had to be
// written as U+FFFD.
bool append_xml_escaped(std::string& out, std::string_view s, XmlPlace place = XmlPlace::Text);

// True when XML 1.0 can carry every character of `s`.
bool xml_can_carry(std::string_view s);

}  // namespace orvane
