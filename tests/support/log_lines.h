// The log lines written while a LogLines lives, for tests that check what was logged.
//
// Threads: lines may arrive on any thread; the queries may run on any thread. Only one LogLines
// may live at a time (it takes the process's one log output, see process_services.h).
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/process_services.h"

namespace corvane::test {

class LogLines {
 public:
  LogLines() { platform::log::setSink(&LogLines::add, this); }
  ~LogLines() { platform::log::setSink(nullptr, nullptr); }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  // How many lines hold `text`.
  std::size_t countContaining(std::string_view text) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t n = 0;
    for (const auto& line : lines_) n += line.find(text) != std::string::npos;
    return n;
  }
  // How many lines end with `text`.
  std::size_t countEndingWith(std::string_view text) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t n = 0;
    for (const auto& line : lines_) n += std::string_view(line).ends_with(text);
    return n;
  }
  // Every line so far, each ended by a newline.
  std::string all() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string text;
    for (const auto& line : lines_) text.append(line).append("\n");
    return text;
  }

 private:
  static void add(std::string_view line, void* context) {
    auto* self = static_cast<LogLines*>(context);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->lines_.emplace_back(line);
  }

  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace corvane::test
