// Storage for process-wide objects that exit handlers and static destructors may still
// use: built on first use, never destroyed.
#pragma once

#include <utility>

namespace common {

template <class T>
class Immortal {
 public:
  template <class... Args>
  constexpr explicit Immortal(Args&&... args) : value_(std::forward<Args>(args)...) {}
  ~Immortal() {}  // NOLINT(modernize-use-equals-default): must not destroy the member
  Immortal(const Immortal&) = delete;
  Immortal& operator=(const Immortal&) = delete;
  T& get() { return value_; }

 private:
  union {
    T value_;
  };
};

}  // namespace common
