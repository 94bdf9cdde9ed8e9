// Progress events: machine-readable lines on a training run's log stream,
// "ORVANE_<EVENT> key=value ...", sent while the knob PROGRESS_EVENTS is on.
// Emitting never raises an ordinary error: progress must not break training.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "common/log.h"
#include "common/value.h"

namespace orvane::progress {

// One event field; the value is written in its plain text form (str()).
using Field = std::pair<std::string, Value>;

// The current PROGRESS_EVENTS read as a flag ("off" is off), at every call;
// a value that is no flag counts by its truth value.
bool enabled();

// The event line: "ORVANE_" + event + " " + key=value pairs joined with one
// blank, with trailing white space removed.
std::string event_line(const std::string& event, const std::vector<Field>& fields);

// Sends the event line through `log_fn` once. An empty `log_fn` drops the
// event (here empty means "no callable", not "print"), as does a disabled
// knob; an error while formatting or inside `log_fn` loses the event
// silently. A host interrupt (not a std::exception) passes through.
void emit(const LogFn& log_fn, const std::string& event, const std::vector<Field>& fields = {});

// The items of `all_types`, in their order, that are in `selected`.
std::vector<std::string> ordered(const std::vector<std::string>& all_types,
                                 const std::vector<std::string>& selected);

}  // namespace orvane::progress
