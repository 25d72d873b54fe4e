#include "framework/KeptConnections.h"

#include <wchar.h>

#include <memory>
#include <string>
#include <vector>

#include "framework/EventImpl.h"

namespace Vorel {
namespace KeptConnections {
namespace {

// Listens to a kept connection: anything it says before it is taken again (a close, bytes no
// request asked for) makes it unusable.
class Watch : public IEventImpl<IConnectorEvent, 1> {
 public:
  void OnConnectSuccess() override {}
  void OnConnectFail(i32) override { spoiled = true; }
  void OnClosed(i32) override { spoiled = true; }
  void OnDataArrive(const char*, i32) override { spoiled = true; }
  bool spoiled = false;
};

struct Entry {
  IConnector* connector;
  std::wstring server;
  u16 port;
  DWORD parkedAt;
  std::unique_ptr<Watch> watch;
};

struct Shelf {
  std::vector<Entry> entries;
};

// Made by KeepOnThisThread and ended by CloseOnThisThread, both on the thread itself.
thread_local Shelf* t_shelf = nullptr;

IConnector* Unwatch(Entry& entry) {
  IConnector* connector = entry.connector;
  connector->RemoveEventSink(entry.watch.get());
  entry.connector = nullptr;
  return connector;
}

void Close(IConnector* connector) {
  connector->Disconnect();
  connector->Release(0);
}

// Entries to close are taken out of the shelf first: closing fires nothing to the shelf, but a
// release may run other code of this thread.
void CloseAll(std::vector<Entry>* entries) {
  std::vector<IConnector*> closing;
  for (Entry& entry : *entries) closing.push_back(Unwatch(entry));
  entries->clear();
  for (IConnector* connector : closing) Close(connector);
}

}  // namespace

void KeepOnThisThread() {
  if (t_shelf == nullptr) t_shelf = new (std::nothrow) Shelf();
}

bool Park(IConnector* connector, const wchar_t* server, u16 port) {
  Shelf* shelf = t_shelf;
  if (shelf == nullptr || connector == nullptr || server == nullptr || server[0] == L'\0') return false;
  std::unique_ptr<Watch> watch(new (std::nothrow) Watch());
  if (watch == nullptr) return false;
  std::vector<Entry> oldest;
  if (shelf->entries.size() >= kPerThread) {
    oldest.push_back(std::move(shelf->entries.front()));
    shelf->entries.erase(shelf->entries.begin());
  }
  connector->AddEventSink(watch.get(), 0);
  shelf->entries.push_back(Entry{connector, server, port, GetTickCount(), std::move(watch)});
  CloseAll(&oldest);
  return true;
}

IConnector* Take(const wchar_t* server, u16 port) {
  Shelf* shelf = t_shelf;
  if (shelf == nullptr || server == nullptr) return nullptr;
  IConnector* found = nullptr;
  std::vector<Entry> dead;
  DWORD now = GetTickCount();
  for (size_t i = 0; i < shelf->entries.size();) {
    Entry& entry = shelf->entries[i];
    // A connection whose thread has ended no longer has a socket, even before its close is heard.
    bool usable = !entry.watch->spoiled && now - entry.parkedAt <= kIdleMs && entry.connector->GetSocket() != -1;
    bool match = found == nullptr && usable && entry.port == port && _wcsicmp(entry.server.c_str(), server) == 0;
    if (match) {
      found = Unwatch(entry);
    } else if (usable) {
      ++i;
      continue;
    } else {
      dead.push_back(std::move(entry));
    }
    shelf->entries.erase(shelf->entries.begin() + static_cast<std::ptrdiff_t>(i));
  }
  CloseAll(&dead);
  return found;
}

void CloseOnThisThread() {
  Shelf* shelf = t_shelf;
  t_shelf = nullptr;
  if (shelf == nullptr) return;
  CloseAll(&shelf->entries);
  delete shelf;
}

}  // namespace KeptConnections
}  // namespace Vorel
