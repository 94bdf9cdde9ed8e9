#include "orvane_engine/progress/progress.h"

#include <set>

#include "common/errors.h"
#include "common/pytext.h"
#include "orvane_engine/config/config.h"

namespace orvane::progress {

bool enabled() {
  // Read as the run reads the flag ("off" is off); a value the flag's rule
  // refuses counts by its truth value, so that no event ever raises.
  try {
    return config::get_bool("PROGRESS_EVENTS");
  } catch (const ValueError&) {
  } catch (const TypeError&) {
  }
  return config::get("PROGRESS_EVENTS").truthy();
}

std::string event_line(const std::string& event, const std::vector<Field>& fields) {
  std::string line = "ORVANE_" + event + " ";
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) line += ' ';
    line += fields[i].first + "=" + pytext::str(fields[i].second);
  }
  return pytext::rstrip(line);
}

void emit(const LogFn& log_fn, const std::string& event, const std::vector<Field>& fields) {
  if (!log_fn) return;
  try {
    if (!enabled()) return;
    log_fn(event_line(event, fields));
  } catch (const std::exception&) {
    // The event is lost; training goes on.
  }
}

std::vector<std::string> ordered(const std::vector<std::string>& all_types,
                                 const std::vector<std::string>& selected) {
  const std::set<std::string> wanted(selected.begin(), selected.end());
  std::vector<std::string> out;
  for (const std::string& t : all_types) {
    if (wanted.count(t)) out.push_back(t);
  }
  return out;
}

}  // namespace orvane::progress
