#include "platform/host/console/quit_habits.h"

#include <array>

namespace host {

namespace {

constexpr std::uint8_t ctrl_a = 0x01;
constexpr std::uint8_t ctrl_q = 0x11;
constexpr std::uint8_t ctrl_t = 0x14;
constexpr std::uint8_t ctrl_x = 0x18;
constexpr std::uint8_t ctrl_close_bracket = 0x1D;
constexpr std::uint8_t enter = 0x0D;

}  // namespace

std::optional<std::string_view> QuitHabits::took(std::uint8_t key) {
  // The key that ends a habit, after the keys that lead to it (ground: after any key).
  struct Habit {
    State after;
    std::uint8_t key;
    std::string_view typed;
  };
  static constexpr auto habits = std::to_array<Habit>({
      {State::ctrl_a, ctrl_x, "Ctrl+A Ctrl+X"},
      {State::ctrl_a, ctrl_q, "Ctrl+A Ctrl+Q"},
      {State::ctrl_a, 'x', "Ctrl+A x"},
      {State::ctrl_t, 'q', "Ctrl+T q"},
      {State::enter_tilde, '.', "Enter ~ ."},
      {State::ground, ctrl_close_bracket, "Ctrl+]"},
  });
  if (!watching()) return std::nullopt;
  if (state_ == State::extended) {
    state_ = State::ground;
    return std::nullopt;
  }
  for (const Habit& h : habits) {
    if ((h.after == state_ || h.after == State::ground) && h.key == key) {
      state_ = State::answered;
      return h.typed;
    }
  }
  switch (key) {
    case 0: state_ = State::extended; break;
    case ctrl_a: state_ = State::ctrl_a; break;
    case ctrl_t: state_ = State::ctrl_t; break;
    case enter: state_ = State::enter; break;
    case '~': state_ = state_ == State::enter ? State::enter_tilde : State::ground; break;
    default: state_ = State::ground; break;
  }
  return std::nullopt;
}

}  // namespace host
