#pragma once
// An output stream that hands each line written to it (ended by std::endl, which flushes) to a
// function: the service module writes lines, and each becomes a dialog, an event-log entry or an
// escaped line on standard error, whole, whatever its text holds.

#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>

namespace painel {

class LineStream : public std::ostream {
 public:
  explicit LineStream(std::function<void(const std::string&)> sink)
      : std::ostream(&buffer_), buffer_(std::move(sink)) {}

 private:
  class Buffer : public std::stringbuf {
   public:
    explicit Buffer(std::function<void(const std::string&)> sink) : sink_(std::move(sink)) {}
    int sync() override {
      std::string text = str();
      str({});
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      if (!text.empty()) sink_(text);
      return 0;
    }

   private:
    std::function<void(const std::string&)> sink_;
  };
  Buffer buffer_;
};

}  // namespace painel
