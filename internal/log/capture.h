// Tests only: installs a default logger that keeps its lines in memory, and puts the previous one
// back on destruction. Made and destroyed on the test's thread; any thread may log meanwhile and
// call Lines.
#pragma once

#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "log/log.h"

namespace rw::log {

class Capture {
 public:
  Capture() {
    std::vector<std::unique_ptr<platform::Sink>> outs;
    outs.push_back(std::make_unique<Sink>(this));
    previous_ = Default();
    SetDefault(std::make_shared<Logger>(std::move(outs)));
  }
  ~Capture() { SetDefault(previous_); }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // The lines so far, each without its time field and line feed.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    std::vector<std::string> lines;
    std::istringstream in(text_);
    for (std::string line; std::getline(in, line);)
      lines.push_back(line.substr(line.find(' ') + 1));
    return lines;
  }

 private:
  // Written on whichever thread is writing for the logger while Lines reads on another: mu_
  // guards text_.
  struct Sink : platform::Sink {
    explicit Sink(Capture* c) : owner(c) {}
    bool Write(std::string_view data) override {
      std::lock_guard lock(owner->mu_);
      owner->text_ += data;
      return true;
    }
    Capture* owner;
  };

  std::mutex mu_;
  std::string text_;
  std::shared_ptr<Logger> previous_;
};

}  // namespace rw::log
