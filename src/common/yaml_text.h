// Texts in the YAML files the system writes (the YOLO dataset description,
// the detector's run settings): double-quoted scalars in ASCII that every
// YAML parser, the host's and ours, reads back as the same text.
//
// A scalar takes the JSON string form (json.dumps with ensure_ascii), whose
// escapes YAML shares, except that a character beyond U+FFFF is one
// "\UXXXXXXXX" escape: YAML reads the JSON surrogate pair as two lone
// surrogates, or refuses it. YAML cannot carry a lone surrogate (an
// undecodable byte of a file name among them; see common/utf8.h) at all: it
// is written as U+FFFD, and the writer warns about the text.
#pragma once

#include <string>
#include <string_view>

namespace orvane {

// Appends `s` as a double-quoted scalar; false when a character of it had to
// be written as U+FFFD.
bool append_yaml_quoted(std::string& out, std::string_view s);

// True when YAML can carry every character of `s`.
bool yaml_can_carry(std::string_view s);

}  // namespace orvane
