#pragma once
#include <map>

#include "vorel/Types.h"

namespace Vorel {

// Table-driven state machine of an owner T. Inputs and states share one number space: a fired
// input without a row becomes the current value itself.
template <class T>
class TFiniteStateMachine {
 public:
  typedef void (T::*Action)();

  TFiniteStateMachine() = default;
  TFiniteStateMachine(const TFiniteStateMachine&) = delete;
  TFiniteStateMachine& operator=(const TFiniteStateMachine&) = delete;
  virtual ~TFiniteStateMachine() = default;

  void AddTransition(i32 input, Action action, i32 next) { table_[input] = Row{action, next}; }
  void Reset(i32 state) {
    current_ = state;
    armed_ = 0;
  }
  void SetState(i32 state) { current_ = state; }
  void Start(i32 input) {
    armed_ = 1;
    Fire(input);
  }
  // The action runs last: it may fire again, reset the machine or release the owner.
  void Fire(i32 input) {
    if (!armed_) return;
    current_ = input;
    auto it = table_.find(input);
    if (it == table_.end()) return;
    current_ = it->second.next;
    Action action = it->second.action;
    if (action != nullptr) (static_cast<T*>(this)->*action)();
  }
  i32 GetState() const { return current_; }
  bool IsArmed() const { return armed_ != 0; }
  bool HasTransitions() const { return !table_.empty(); }

 private:
  struct Row {
    Action action;
    i32 next;
  };
  std::map<i32, Row> table_;
  i32 current_ = 0;
  i32 armed_ = 0;
};

}  // namespace Vorel
