// The process's standard output and standard error, as the system writes them.
// Everything the system prints goes through here, so that a host (the Python
// modules) can point both streams at its own (sys.stdout / sys.stderr) and
// capture and redirection work there. Native programs keep the default, the
// C streams.
#pragma once

#include <functional>
#include <string_view>

namespace orvane {

enum class Stream { Out, Err };

using OutputSink = std::function<void(Stream, std::string_view)>;

// Writes `text` as is (no line end added).
void write_out(std::string_view text);
void write_err(std::string_view text);
// Writes `text` followed by "\n".
void print_out(std::string_view text);
void print_err(std::string_view text);

// Replaces the sink; an empty sink restores the C streams. Returns the old one.
OutputSink set_output_sink(OutputSink sink);

}  // namespace orvane
