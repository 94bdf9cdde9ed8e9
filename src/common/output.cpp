/*
 * Sends text for either stream to the installed sink, or to the C streams when there is none. The
 * print and write functions and log_line's fallback meet in write, which reads the one sink shared
 * by the process under a mutex.
 */
#include "common/output.h"

#include <cstdio>
#include <mutex>
#include <string>

#include "common/log.h"

namespace orvane {
namespace {

std::mutex& sink_mutex() {
  static std::mutex m;
  return m;
}

OutputSink& sink_slot() {
  static OutputSink sink;
  return sink;
}

void write(Stream stream, std::string_view text) {
  // The sink is copied under the lock and called after its release, so a sink that itself prints
  // or replaces the sink does not deadlock. A call already under way may still reach the old sink
  // after set_output_sink returns.
  OutputSink sink;
  {
    std::lock_guard<std::mutex> lock(sink_mutex());
    sink = sink_slot();
  }
  if (sink) {
    sink(stream, text);
    return;
  }
  std::FILE* f = stream == Stream::Out ? stdout : stderr;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

}  // namespace

void write_out(std::string_view text) { write(Stream::Out, text); }
void write_err(std::string_view text) { write(Stream::Err, text); }

void print_out(std::string_view text) {
  // Text and line end are joined first so that the sink gets the whole line in one call.
  std::string line(text);
  line += '\n';
  write(Stream::Out, line);
}

void print_err(std::string_view text) {
  std::string line(text);
  line += '\n';
  write(Stream::Err, line);
}

OutputSink set_output_sink(OutputSink sink) {
  std::lock_guard<std::mutex> lock(sink_mutex());
  OutputSink old = std::move(sink_slot());
  sink_slot() = std::move(sink);
  return old;
}

void log_line(const LogFn& log, const std::string& message) {
  if (log) {
    log(message);
  } else {
    print_out(message);
  }
}

}  // namespace orvane
