/*
 * Writes lines to standard output under one mutex, or hands them to a sink when one is set, and
 * renders an optional error as text.
 */
#include "lookup/console_output.h"

#include <unistd.h>

#include <mutex>
#include <string>

namespace corvane {

// Standard output is one per process; only tests replace it (their process-services header
// declares this switch, the application has none).
using PrintSink = void (*)(std::string_view line, void* context);
void setPrintSink(PrintSink sink, void* context);

namespace {

struct PrintState {
  std::mutex mutex;
  PrintSink sink = nullptr;
  void* context = nullptr;
};

PrintState& printState() {
  static PrintState state;
  return state;
}

}  // namespace

void printLine(std::string_view text) {
  PrintState& state = printState();
  const std::lock_guard<std::mutex> lock(state.mutex);
  // A sink receives the text without a newline, and nothing reaches standard output.
  if (state.sink != nullptr) {
    state.sink(text, state.context);
    return;
  }
  std::string line(text);
  line += '\n';
  std::string_view rest = line;
  // write may take only part of the buffer, so the loop continues from where it stopped. An error
  // or a zero-byte write drops the rest.
  while (!rest.empty()) {
    const ssize_t written = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (written <= 0) {
      return;
    }
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
}

void setPrintSink(PrintSink sink, void* context) {
  PrintState& state = printState();
  const std::lock_guard<std::mutex> lock(state.mutex);
  // Passing a null sink sends printing back to standard output.
  state.sink = sink;
  state.context = context;
}

std::string errorText(const std::optional<platform::Error>& error) {
  if (!error) {
    return "(null)";
  }
  return "Error Domain=" + error->domain + " Code=" + std::to_string(error->code) + " \"" +
         error->description + "\"";
}

}  // namespace corvane
