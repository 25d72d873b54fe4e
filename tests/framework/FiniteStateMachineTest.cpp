// The table-driven state machine on a small owner that records which actions ran and in which
// state the machine stood while each ran.
#include <gtest/gtest.h>

#include <vector>

#include "framework/FiniteStateMachine.h"

using namespace Vorel;

namespace {

// Exercises a machine that maps an input to an action and a next state. Each action of Owner
// records a number for itself plus the current state, so 102 means that A ran in state 2 and the
// state had moved before the action was called. Two of the actions call back into the machine to
// test nesting. Rows are added first, then Start arms the machine and handles its first input.
class Owner : public TFiniteStateMachine<Owner> {
 public:
  void A() { seen.push_back(100 + GetState()); }
  void B() { seen.push_back(200 + GetState()); }
  void FireAgain() {
    seen.push_back(300 + GetState());
    Fire(7);
  }
  void ResetInside() {
    seen.push_back(400 + GetState());
    Reset(1);
  }
  std::vector<i32> seen;
};

TEST(FiniteStateMachine, DisarmedMachineIgnoresFire) {
  Owner m;
  m.AddTransition(1, &Owner::A, 2);
  m.SetState(1);
  m.Fire(1);
  EXPECT_EQ(1, m.GetState());
  EXPECT_TRUE(m.seen.empty());
  EXPECT_FALSE(m.IsArmed());
}

TEST(FiniteStateMachine, StartArmsAndActionSeesTheNextState) {
  Owner m;
  m.AddTransition(1, &Owner::A, 2);
  m.AddTransition(3, &Owner::B, 4);
  m.Start(1);
  EXPECT_TRUE(m.IsArmed());
  EXPECT_EQ(2, m.GetState());
  m.Fire(3);
  EXPECT_EQ(4, m.GetState());
  EXPECT_EQ((std::vector<i32>{102, 204}), m.seen);
}

TEST(FiniteStateMachine, InputWithoutRowBecomesTheState) {
  Owner m;
  m.AddTransition(1, &Owner::A, 2);
  m.Start(9);
  EXPECT_EQ(9, m.GetState());
  EXPECT_TRUE(m.seen.empty());
}

TEST(FiniteStateMachine, LaterRowReplacesEarlierOneForSameInput) {
  Owner m;
  m.AddTransition(1, &Owner::A, 2);
  m.AddTransition(1, &Owner::B, 5);
  m.Start(1);
  EXPECT_EQ(5, m.GetState());
  EXPECT_EQ((std::vector<i32>{205}), m.seen);
}

TEST(FiniteStateMachine, ResetDisarmsSetStateDoesNot) {
  Owner m;
  m.AddTransition(1, &Owner::A, 2);
  m.Start(1);
  // Puts the state back by hand without disarming, so the next Fire runs A again and 102 appears
  // twice.
  m.SetState(1);
  m.Fire(1);
  EXPECT_EQ(2, m.GetState());
  m.Reset(1);
  EXPECT_EQ(1, m.GetState());
  m.Fire(1);
  EXPECT_EQ(1, m.GetState());
  EXPECT_EQ((std::vector<i32>{102, 102}), m.seen);
}

TEST(FiniteStateMachine, ActionMayFireOrResetTheMachine) {
  Owner m;
  m.AddTransition(1, &Owner::FireAgain, 2);
  m.AddTransition(7, &Owner::ResetInside, 11);
  // Start(1) moves to 2 and records 302, the nested Fire(7) moves to 11 and records 411, and
  // Reset(1) then disarms. The final state 1 shows that the outer calls write no state after their
  // actions return.
  m.Start(1);
  EXPECT_EQ((std::vector<i32>{302, 411}), m.seen);
  EXPECT_EQ(1, m.GetState());
  EXPECT_FALSE(m.IsArmed());
}

TEST(FiniteStateMachine, EmptyActionOnlyMoves) {
  Owner m;
  m.AddTransition(1, nullptr, 3);
  m.Start(1);
  EXPECT_EQ(3, m.GetState());
}

}  // namespace
