// Escaping of text and attribute values in the XML documents the system
// writes, as the host's DOM writer escapes them.
#pragma once

#include <string>
#include <string_view>

namespace orvane {

// Appends `s` with "&", "<", ">" and '"' written as entities.
void append_xml_escaped(std::string& out, std::string_view s);

}  // namespace orvane
