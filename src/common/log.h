// The log callable: takes one message (normally one line, without its line
// end) and writes it as one log entry. An empty LogFn means "print the
// message on standard output", as components do when given none.
#pragma once

#include <functional>
#include <string>

namespace orvane {

using LogFn = std::function<void(const std::string&)>;

// Calls `log` with `message`, or prints it plus "\n" on standard output when
// `log` is empty.
void log_line(const LogFn& log, const std::string& message);

}  // namespace orvane
