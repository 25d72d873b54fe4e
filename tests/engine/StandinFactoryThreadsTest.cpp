// Task workers create and release components on their own threads: the stand-in factory's
// singleton records must hold up to several threads at once.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <vector>

#include "TaskTestSupport.h"
#include "support/HostLibrary.h"
#include "vorel/IVorelComponentFactory.h"

using namespace Vorel;

namespace {

enum { kRounds = 2000 };

typedef tasktest::TTestComponent<IComponent, 0x7E001002> Dummy;

struct Worker {
  IVorelComponentFactory* factory;
  std::vector<Dummy> components = std::vector<Dummy>(kRounds);  // a new record each round
  std::atomic<int>* wrong;
};

DWORD WINAPI Churn(void* arg) {
  Worker* w = static_cast<Worker*>(arg);
  for (Dummy& c : w->components) {
    w->factory->RegisterSingleton(c.GetComponentID(), &c);
    // A registered singleton's release is taken over by the factory.
    if (w->factory->ReleaseComponent(&c) != 1) ++*w->wrong;
  }
  return 0;
}

TEST(StandinFactoryThreads, SingletonRecordsTakeCallsFromManyThreads) {
  enum { kThreads = 8 };
  HostLibrary host;
  ASSERT_TRUE(host.Load());
  auto create = reinterpret_cast<PFN_CreateComponent>(reinterpret_cast<void*>(GetProcAddress(host.fact, "CreateComponent")));
  ASSERT_NE(nullptr, create);
  auto* factory = static_cast<IVorelComponentFactory*>(create(361, 0));
  ASSERT_NE(nullptr, factory);
  std::atomic<int> wrong{0};
  std::vector<Worker> workers(kThreads);
  std::vector<HANDLE> threads;
  for (Worker& w : workers) {
    w.factory = factory;
    w.wrong = &wrong;
    threads.push_back(CreateThread(nullptr, 0, &Churn, &w, 0, nullptr));
  }
  EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0),
            WaitForMultipleObjects(kThreads, threads.data(), TRUE, 60000));
  for (HANDLE t : threads) CloseHandle(t);
  EXPECT_EQ(0, wrong.load());
  host.Clear();
}

}  // namespace
