// The two ways a bridge call fails on the engine side. Both travel as C++ exceptions up to the export's
// fault guard (call.h), which turns them into status 2 and never lets them cross into the application.
#pragma once

#include <stdexcept>
#include <string>

namespace engine::bridge {

// An engine fault: a malformed buffer, a failing callback, a missing callback table. `what()` is the
// message the application receives.
class Fault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

[[noreturn]] inline void fault(const std::string& message) { throw Fault(message); }

// A reason why an encoded argument cannot be read ("unexpected tag byte for Option", ...). The export
// names the argument when it reports it.
class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An argument that failed to decode, named as the engine names its parameter.
class ArgumentError : public std::runtime_error {
 public:
  ArgumentError(std::string name, const std::string& reason)
      : std::runtime_error("Failed to convert arg '" + name + "':\n" + reason), name_(std::move(name)) {}
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

}  // namespace engine::bridge
