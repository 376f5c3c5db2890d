// Other terminals' quit keys, watched for in the keys the program takes: they go to the
// line as typed (they are ordinary keys here), and the first one of a session is
// answered once with the key that quits. Pure: key bytes in, so tests can feed it; one
// state byte, looked at once per key.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace host {

class QuitHabits {
 public:
  // Only a person types habits: a script's bytes are its own business.
  void watch(bool on) {
    if (state_ != State::answered) state_ = on ? State::ground : State::off;
  }
  bool watching() const { return state_ != State::off && state_ != State::answered; }

  // The next key byte as getch gives it (an extended key is 0 and its scan code): the
  // keys of the habit it completes, as they were typed ("Ctrl+A Ctrl+X"), the first time
  // one is; else nothing.
  std::optional<std::string_view> took(std::uint8_t key);

 private:
  enum class State : std::uint8_t {
    off,
    ground,
    extended,     // 0 taken: its scan code comes next, and is no key of its own
    ctrl_a,       // Ctrl+A, the escape of some terminals
    ctrl_t,       // Ctrl+T, the escape of others
    enter,        // Enter: a line begins, where ~ is the escape of remote shells
    enter_tilde,  // Enter ~
    answered,
  };
  State state_ = State::off;
};

}  // namespace host
