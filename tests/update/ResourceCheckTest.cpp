// The resource check road as a host drives it: checker (1040) -> version reader (946) -> resource
// storage (276) -> version center (280) -> download engine (148) against nginx, with the update
// centre copying each download into place; and the input a host can get wrong.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include "VersionTestSupport.h"
#include "engine/EngineTestSupport.h"
#include "support/Scenario.h"
#include "support/Slots.h"
#include "vorel/IResourceChecker.h"

using namespace Vorel;
using namespace versiontest;

namespace {

// Has to agree with the "game@" prefix that Entries puts before plain names.
const wchar_t kType[] = L"game";

struct CheckerSink : IEventImpl<IResourceCheckerEvent, 1> {
  // Counters rather than flags, so that a second end event shows up as a wrong total.
  int successes = 0, failures = 0;
  u32 code = 0;
  void OnCheckSuccess() override { ++successes; }
  void OnCheckFail(u32 errorCode) override {
    ++failures;
    code = errorCode;
  }
  int Ends() const { return successes + failures; }
};

// Records each finished batch with the number of requests nginx had answered by then.
struct StorageSink : IEventImpl<IResourceStorageEvent, 1> {
  // May stay empty, in which case each success is recorded as 0; Road sets it to count the
  // requests in nginx's log.
  std::function<size_t()> requests;
  std::vector<size_t> atSuccess;
  std::vector<std::pair<i32, u32>> fails;
  void OnGetResourceSuccess(i32) override { atSuccess.push_back(requests ? requests() : 0); }
  void OnGetResourceFail(i32 taskId, u32 errorCode) override { fails.push_back({taskId, errorCode}); }
  void OnProgressChanged(i32, u32, u32) override {}
  void OnUpdateSuccess() override {}
  void OnUpdateFail(u32) override {}
};

// A controller of the host's own that calls every file current.
struct AllCurrent : IVersionControler {
  int asked = 0;
  u32 GetComponentID() override { return 0; }
  u32 GetImplFlag() override { return 0; }
  // Does nothing because the instances live on a test's stack and must not be deleted through the
  // interface.
  void Release(i32) override {}
  i32 IsAutoRelease() override { return 0; }
  void SetAutoRelease(i32) override {}
  void Reserved1() override {}
  void Reserved2() override {}
  void Reserved3() override {}
  void AddEventSink(IEvent*, u32) override {}
  i32 RemoveEventSink(IEvent*) override { return 0; }
  i32 IsUpdateVersionFileExist() override { return 1; }
  i32 GetLocalFileVersion(const wchar_t*, const wchar_t*) override { return 1; }
  i32 GetUpdateFileVersion(const wchar_t*, const wchar_t*) override { return 1; }
  void SyncLocalFileVersion(const wchar_t*, const wchar_t*) override {}
  void SetLocalFileVersion(const wchar_t*, const wchar_t*, i32) override {}
  i32 DeleteLocalFileVersion(const wchar_t*, const wchar_t*) override { return 0; }
  i32 IsFileVersionCurrent(const wchar_t*, const wchar_t*) override {
    // Counts the questions, which lets a test prove that its own controller was consulted and how
    // often.
    ++asked;
    return 1;
  }
  i32 IsValidVersion(i32 v) override { return v != -1; }
  void LoadUpdateVersionFile() override {}
  void Reserved17(u32) override {}
};

// Nginx serving www/g as type "game" into the host folder's "dl"; the update centre copies
// each download into place (no command list of the type's own).
struct Road {
  Peer nginx;
  HostLibrary host;
  IResourceStorage* storage = nullptr;
  IResourceChecker* checker = nullptr;
  CheckerSink checks;
  StorageSink batches;
  bool ok = false;
  // Each step runs only while ok still holds where a later one depends on it, and an early return
  // leaves storage and checker null. A scenario therefore has to test ok before it touches either
  // pointer.
  explicit Road(const std::vector<std::string>& served) {
    ok = enginetest::StartNginx(nginx);
    for (const std::string& name : served) ok = ok && enginetest::ServeRandom(nginx, "g/" + name, 1000 + name.size());
    // Saved in "got", then copied to "dl" by the update centre (no command list of the type's own).
    enginetest::WriteTypes(nginx.port(), {{kType, L"g", L"dl", false, L"    <demand list=\"DL2TEM got;\"/>\n"}});
    CreateDirectoryW(HostPath(L"got").c_str(), nullptr);
    CreateDirectoryW(HostPath(L"dl").c_str(), nullptr);
    ok = ok && host.Load();
    if (!ok) return;
    storage = host.Create<IResourceStorage>(IResourceStorage::DefaultComponentID);
    checker = host.Create<IResourceChecker>(IResourceChecker::DefaultComponentID);
    ok = storage != nullptr && checker != nullptr;
    if (!ok) return;
    checker->AddEventSink(&checks, 0);
    storage->AddEventSink(&batches, 0);
    // The lambda keeps this, so a Road must stay where it was built and not be copied or moved.
    batches.requests = [this] { return Requests(); };
  }
  // The body runs before the members are destroyed, so both components go while the sinks and the
  // loaded libraries still exist. The null tests cover a failed constructor and a scenario that
  // released the checker itself.
  ~Road() {
    if (checker != nullptr) checker->Release(0);
    if (storage != nullptr) storage->Release(0);
  }
  // Counts over the whole log since nginx started, so a scenario with several checks has to
  // compare against an earlier count.
  size_t Requests() const { return Occurrences(nginx.ReadFile("access.log"), "GET "); }
  // Fits only the first check of a Road: the end counters are never reset, so after one end this
  // returns at once. Later checks must wait for Ends() to pass a saved value.
  bool WaitEnd() { return PumpUntil([this] { return checks.Ends() > 0; }, 90000); }
};

std::vector<Entry> Entries(const std::vector<std::string>& names, const char* version) {
  std::vector<Entry> out;
  for (const std::string& n : names) out.push_back({n.find('@') == std::string::npos ? "game@" + n : n, version});
  return out;
}

}  // namespace

// Two entries current by the host's own controller (a batch of task 0), then five stale ones:
// downloads of 2, 2 and 1 files, success, versions recorded, every file in place; a second
// Check finds all current and asks nothing.
TEST_SCENARIO(resource_check_end_to_end) {
  const std::vector<std::string> files = {"1.bin", "2.bin", "3.bin", "4.bin", "5.bin"};
  Road road(files);
  CHILD_CHECK(road.ok, road.nginx.error());
  if (!road.ok) return ChildFinish();
  // The two skip entries stand first so that together they fill the first batch. The file then
  // splits into skip x and y, 1 and 2, 3 and 4, and 5 alone.
  std::vector<Entry> entries = Entries({"skip@x.bin", "skip@y.bin"}, "1");
  for (const Entry& e : Entries(files, "3")) entries.push_back(e);
  WriteVersionFile(kUpdate, entries);
  AllCurrent own;
  CHILD_CHECK(road.storage->SetVersionControler(L"skip", &own) == 1, "own controller for skip");

  // The result is 1 although the first batch needs nothing: the same call has to go on to the
  // first batch with a stale entry.
  CHILD_CHECK(road.checker->Check(road.storage) == 1, "a download started");
  CHILD_CHECK(road.WaitEnd(), "the check ends");
  // Keeps pumping after the first end event, so that a surplus one would arrive before the counts
  // are compared.
  PumpFor(1000);
  CHILD_CHECK(road.checks.successes == 1 && road.checks.failures == 0, "one OnCheckSuccess");
  CHILD_CHECK(own.asked == 2, "the batch the own controller found current was passed over");
  // The numbers are running totals of requests at each batch's success: 2 after files 1 and 2, 4
  // after 3 and 4, 5 after the last. A batch started before the previous one had finished could
  // raise an earlier number. The loop leaves a blank after each, hence the one at the end of the
  // expected text.
  std::string counts;
  for (size_t n : road.batches.atSuccess) counts += std::to_string(n) + " ";
  CHILD_CHECK(counts == "2 4 5 ", "requests after each batch: " + counts);
  HostLibrary& host = road.host;
  IVersionControler* versions = host.Create<IVersionControler>(IVersionControler::DefaultComponentID);
  for (const std::string& f : files) {
    std::wstring name = enginetest::Widen(f);
    CHILD_CHECK(versions->GetLocalFileVersion(kType, name.c_str()) == 3, f + " recorded");
    // Compares the copy in dl with what nginx serves, so this covers the update centre's copy step
    // as well as the download.
    CHILD_CHECK(enginetest::Md5Of(HostPath(L"dl\\" + name)) == enginetest::ServedMd5(road.nginx, "g/" + f), f + " in place");
  }
  versions->Release(0);

  CHILD_CHECK(road.checker->Check(road.storage) == 0, "everything current");
  PumpFor(1500);
  // Both are totals since the Road was built, so unchanged values of 5 and 1 mean that the second
  // check added nothing.
  CHILD_CHECK(road.Requests() == 5 && road.checks.Ends() == 1, "no request and no event");

  // A second storage: the first one's events no longer reach the checker, even once it is gone.
  IResourceStorage* other = host.Create<IResourceStorage>(IResourceStorage::DefaultComponentID);
  // The skip entries are still in the update file, so this storage needs the controller too for
  // the expected result of 0.
  other->SetVersionControler(L"skip", &own);
  i32 again = road.checker->Check(other);
  CHILD_CHECK(again == 0, "checked with another storage: " + std::to_string(again));
  road.checker->Release(0);
  // Cleared so that ~Road does not release the checker a second time.
  road.checker = nullptr;
  // Version 4 makes the files recorded at 3 stale again; otherwise the direct GetResource below
  // would have nothing to download.
  WriteVersionFile(kUpdate, Entries(files, "4"));
  size_t before = road.batches.atSuccess.size();
  CHILD_CHECK(road.storage->GetResource(kType, L"1.bin", 0, 4, 0) >= 1, "the first storage downloads again");
  // atSuccess still holds the batches of the first check, so the wait looks for growth rather than
  // for a first element.
  CHILD_CHECK(PumpUntil([&] { return road.batches.atSuccess.size() > before; }, 60000), "and reports to its host only");
  other->Release(0);
  return ChildFinish();
}

TEST(ResourceChecker, StaleEntriesDownloadTwoAtATimeAndAreRecorded) { ExpectScenarioPasses("resource_check_end_to_end"); }

// Both forms of GetResource by slot number, as a host reaches them: slot 8 takes a list, slot 9
// one file. The list form asks the type's controller for each of its entries; the one-file form
// downloads its file, and the storage's events come in the slots of a sink of the test's own.
TEST_SCENARIO(resource_storage_get_resource_slots) {
  Road road({"a.bin"});
  CHILD_CHECK(road.ok, road.nginx.error());
  if (!road.ok) return ChildFinish();
  // Notes type and file in the order asked, then lets the base answer "current", so no skip entry
  // starts a download.
  struct Asked : AllCurrent {
    std::vector<std::wstring> names;
    i32 IsFileVersionCurrent(const wchar_t* type, const wchar_t* file) override {
      names.push_back(std::wstring(type) + L"@" + file);
      return AllCurrent::IsFileVersionCurrent(type, file);
    }
  } own;
  CHILD_CHECK(road.storage->SetVersionControler(L"skip", &own) == 1, "own controller for skip");
  // The position in the array is the slot number: the event version first, then the five storage
  // events with the argument types that StorageSink overrides, in the same order.
  static const void* const kStorageEvents[] = {RawSlot(&RawEventVersion), RawSlot(&RawEntry<1, i32>),
                                               RawSlot(&RawEntry<2, i32, u32>), RawSlot(&RawEntry<3, i32, u32, u32>),
                                               RawSlot(&RawEntry<4>), RawSlot(&RawEntry<5, u32>)};
  RawSink sink(kStorageEvents);
  IComponent* storage = road.storage;
  // Passes the sink and 0 as AddEventSink takes them. The cast selects the producer base with its
  // own slot table; slots 8 and 9 below are called through the component pointer instead.
  CallSlot<void>(static_cast<IEventProducer*>(road.storage), 0, sink.Event<IEvent>(), 0u);
  std::unique_ptr<VersionFileList> list(new VersionFileList);
  memset(list.get(), 0, sizeof(VersionFileList));
  list->Count = 2;
  for (int i = 0; i < 2; ++i) {
    wcscpy(list->DownloadType[i], L"skip");
    wcscpy(list->FileName[i], i == 0 ? L"x.bin" : L"y.bin");
  }
  // GetResource is overloaded, so its address can be taken only with a cast to the exact member
  // type; these two typedefs pick the form.
  typedef i32 (IResourceStorage::*ListForm)(const VersionFileList*, u32, u32);
  typedef i32 (IResourceStorage::*FileForm)(const wchar_t*, const wchar_t*, u32, u32, u32);
  CheckSlots(
      "IResourceStorage",
      {
          {8, SlotOf(static_cast<ListForm>(&IResourceStorage::GetResource)), "GetResource (list)",
           [&](unsigned s) {
             i32 r = CallSlot<i32>(storage, s, static_cast<const VersionFileList*>(list.get()), 0u, 0u);
             // 0 means that nothing had to be fetched, and the names must come in list order,
             // x.bin before y.bin.
             return r == 0 && own.names == std::vector<std::wstring>{L"skip@x.bin", L"skip@y.bin"};
           }},
          {9, SlotOf(static_cast<FileForm>(&IResourceStorage::GetResource)), "GetResource (one file)",
           [&](unsigned s) {
             // Drops the two names left by the list form, so that the comparison sees only z.bin.
             own.names.clear();
             bool current = CallSlot<i32>(storage, s, L"skip", L"z.bin", 0u, 4u, 0u) == 0 &&
                            own.names == std::vector<std::wstring>{L"skip@z.bin"};
             i32 task = CallSlot<i32>(storage, s, kType, L"a.bin", 0u, 4u, 0u);
             // Also stops on a failure event, so that a failed download is reported at once
             // instead of after the full minute.
             bool ended = task >= 1 && PumpUntil([&] { return !sink.Of(1).empty() || !sink.Of(2).empty(); }, 60000);
             return current && ended && sink.Of(1) == std::vector<std::string>{"1 " + RawArg(&sink, task)} &&
                    sink.Of(2).empty();
           }},
      },
      [](const std::string& failure) { ChildFail(__FILE__, __LINE__, failure); });
  // The sink is declared after the Road and dies first, so it has to be detached before ~Road
  // releases the storage.
  road.storage->RemoveEventSink(sink.Event<IEvent>());
  return ChildFinish();
}

TEST(ResourceStorage, BothGetResourceFormsAnswerInTheirSlots) { ExpectScenarioPasses("resource_storage_get_resource_slots"); }

// A 404 in the second batch ends the check with the engine's code; the entry after it is never
// asked for and nothing of the failed batch is recorded.
TEST_SCENARIO(resource_check_fails_in_second_batch) {
  Road road({"a.bin", "b.bin", "d.bin", "e.bin"});
  CHILD_CHECK(road.ok, road.nginx.error());
  if (!road.ok) return ChildFinish();
  road.storage->SetRetryParam(1, 0);
  // c.bin is listed but not served, which gives the 404. The batches are a and b, then c and d,
  // then e, so the failure falls in the second with one entry still to come.
  WriteVersionFile(kUpdate, Entries({"a.bin", "b.bin", "c.bin", "d.bin", "e.bin"}, "2"));
  CHILD_CHECK(road.checker->Check(road.storage) == 1, "started");
  CHILD_CHECK(road.WaitEnd(), "the check ends");
  // Leaves time for a late event or a request for e.bin to appear before the log is read.
  PumpFor(1500);
  CHILD_CHECK(road.checks.failures == 1 && road.checks.successes == 0, "one OnCheckFail");
  // The checker must hand on the very code that the storage reported, so the two sinks are
  // compared with each other instead of with a fixed number.
  CHILD_CHECK(road.batches.fails.size() == 1 && road.checks.code == road.batches.fails[0].second && road.checks.code > 2,
              "with the download's own code " + std::to_string(road.checks.code));
  std::string log = road.nginx.ReadFile("access.log");
  CHILD_CHECK(log.find("/g/e.bin") == std::string::npos, "the entry after the batch is never asked for");
  IVersionControler* versions = road.host.Create<IVersionControler>(IVersionControler::DefaultComponentID);
  CHILD_CHECK(versions->GetLocalFileVersion(kType, L"b.bin") == 2, "the first batch recorded");
  // d.bin is served, yet it has to stay unrecorded because it shares its batch with c.bin; -1 is
  // the answer for a file without a recorded version.
  CHILD_CHECK(versions->GetLocalFileVersion(kType, L"c.bin") == -1 && versions->GetLocalFileVersion(kType, L"d.bin") == -1,
              "the failed batch not");
  versions->Release(0);
  return ChildFinish();
}

TEST(ResourceChecker, ADownloadErrorEndsTheCheckWithItsCode) { ExpectScenarioPasses("resource_check_fails_in_second_batch"); }

// An entry without a usable name (malformed, or 262 characters long) is passed over wherever it
// stands: every stale entry around it is fetched, and the check ends well.
TEST_SCENARIO(resource_check_unreadable_entries) {
  Road road({"a.bin", "b.bin", "d.bin", "short.bin", "third.bin"});
  CHILD_CHECK(road.ok, road.nginx.error());
  if (!road.ok) return ChildFinish();
  // "game@" takes 5 of the 262 characters, so 257 are filled with x.
  const std::string longName = "game@" + std::string(262 - 5, 'x');
  struct Row {
    const char* name;
    std::vector<Entry> entries;
    std::vector<std::string> fetched;
  };
  // The rows share one storage and its recorded versions, so a file that returns in a later row
  // needs a higher version to be stale again: a.bin goes from 1 to 2, and so does short.bin. A new
  // row has to follow this, or its files count as current and nothing is fetched.
  const std::vector<Row> rows = {
      {"malformed before the end", {{"game@a.bin", "1"}, {"game@b.bin", "1"}, {"bad", "1"}, {"game@d.bin", "1"}},
       {"a.bin", "b.bin", "d.bin"}},
      {"malformed last", {{"game@a.bin", "2"}, {"game@b.bin", "2"}, {"bad@", "2"}}, {"a.bin", "b.bin"}},
      {"long name last", {{"game@short.bin", "1"}, {longName, "1"}}, {"short.bin"}},
      {"long name between", {{"game@short.bin", "2"}, {longName, "2"}, {"game@third.bin", "2"}}, {"short.bin", "third.bin"}},
  };
  IVersionControler* versions = road.host.Create<IVersionControler>(IVersionControler::DefaultComponentID);
  for (const Row& row : rows) {
    WriteVersionFile(kUpdate, row.entries);
    // The sink and the log run on through all rows, so each row is judged by the difference from
    // these values.
    int ends = road.checks.Ends(), successes = road.checks.successes;
    size_t requests = road.Requests();
    CHILD_CHECK(road.checker->Check(road.storage) == 1, std::string(row.name) + ": a download started");
    CHILD_CHECK(PumpUntil([&] { return road.checks.Ends() > ends; }, 90000), row.name);
    PumpFor(500);
    CHILD_CHECK(road.checks.successes == successes + 1 && road.checks.Ends() == ends + 1,
                std::string(row.name) + ": ends well, code " + std::to_string(road.checks.code));
    // Equality works in both directions: a stale file left out and a request made for the unusable
    // entry would each change the total.
    CHILD_CHECK(road.Requests() == requests + row.fetched.size(), std::string(row.name) + ": every stale file asked for");
    // All entries of a row carry the same version, so the first one stands for the row.
    const char* version = row.entries[0].version;
    for (const std::string& f : row.fetched) {
      CHILD_CHECK(versions->GetLocalFileVersion(kType, enginetest::Widen(f).c_str()) == atoi(version),
                  std::string(row.name) + ": " + f + " recorded");
    }
  }
  versions->Release(0);
  return ChildFinish();
}

TEST(ResourceChecker, AnUnreadableEntryIsPassedOverAndTheStaleOnesAroundItFetched) {
  ExpectScenarioPasses("resource_check_unreadable_entries");
}

// A download whose update fails reaches the host as OnGetResourceFail with its task id and code;
// resumed later and failing again, it comes as OnUpdateFail, and its version stays unrecorded
// so that the next check fetches it again.
TEST_SCENARIO(resource_storage_failed_update) {
  Peer nginx;
  CHILD_CHECK(enginetest::StartNginx(nginx) && enginetest::ServeRandom(nginx, "g/a.zip", 3000), nginx.error());
  // The download itself succeeds into dl; the COPY that follows names a source that does not
  // exist, so the failure comes from the update step and not from the transfer.
  enginetest::WriteTypes(nginx.port(), {{L"broken", L"g", L"dl", false, L"    <demand list=\"DL2TEM dl;COPY nosuch\\x nosuch\\y;\"/>\n"}});
  CreateDirectoryW(HostPath(L"dl").c_str(), nullptr);
  WriteVersionFile(kUpdate, {{"broken@a.zip", "3"}});
  HostLibrary host;
  CHILD_CHECK(host.Load(), "libraries");
  IResourceStorage* storage = host.Create<IResourceStorage>(IResourceStorage::DefaultComponentID);
  // StorageSink ignores OnUpdateFail, so this one counts it separately from the download failures
  // kept in fails.
  struct Sink : StorageSink {
    int updateFails = 0;
    u32 updateCode = 0;
    void OnUpdateFail(u32 code) override {
      ++updateFails;
      updateCode = code;
    }
  } sink;
  storage->AddEventSink(&sink, 0);
  i32 task = storage->GetResource(L"broken", L"a.zip", 0, 4, 0);
  CHILD_CHECK(task >= 1, "a task: " + std::to_string(task));
  CHILD_CHECK(PumpUntil([&] { return !sink.fails.empty(); }, 60000), "the download fails");
  // Exactly one failure, under the id that GetResource returned, ties the event to this task.
  CHILD_CHECK(sink.fails.size() == 1 && sink.fails[0].first == task && sink.fails[0].second == 0x2C000190u,
              "with its task id and the update's code");
  // The source of the COPY is still missing, so the resumed update is bound to fail again, this
  // time without a new download call from the test.
  CHILD_CHECK(storage->ResumeCachedUpdates() == 1, "resumed");
  CHILD_CHECK(PumpUntil([&] { return sink.updateFails > 0; }, 60000), "and fails again");
  PumpFor(500);
  CHILD_CHECK(sink.updateFails == 1 && sink.updateCode != 0, "one OnUpdateFail with a code");
  IVersionControler* versions = host.Create<IVersionControler>(IVersionControler::DefaultComponentID);
  CHILD_CHECK(versions->GetLocalFileVersion(L"broken", L"a.zip") == -1, "nothing recorded for the failed batch");
  versions->Release(0);
  // The sink is a local of this scenario, so it is detached before the storage is released.
  storage->RemoveEventSink(&sink);
  storage->Release(0);
  return ChildFinish();
}

TEST(ResourceStorage, AFailedUpdateIsRelayedAndNeverRecorded) { ExpectScenarioPasses("resource_storage_failed_update"); }

// What a host can hand over wrongly: refused with -1, no download and no event.
TEST_SCENARIO(resource_check_bad_input) {
  // No nginx is started here, since every call below is expected to be refused before a download.
  HostLibrary host;
  CHILD_CHECK(host.Load(), "libraries");
  IResourceStorage* storage = host.Create<IResourceStorage>(IResourceStorage::DefaultComponentID);
  IResourceChecker* checker = host.Create<IResourceChecker>(IResourceChecker::DefaultComponentID);
  CheckerSink checks;
  checker->AddEventSink(&checks, 0);
  std::unique_ptr<VersionFileList> list(new VersionFileList);
  struct Row {
    const char* name;
    // Each function damages one field of a list that is otherwise valid, so a refusal can only
    // come from that field.
    std::function<void(VersionFileList&)> spoil;
  } rows[] = {
      {"count 21", [](VersionFileList& l) { l.Count = 21; }},
      {"count -1", [](VersionFileList& l) { l.Count = -1; }},
      {"unterminated type", [](VersionFileList& l) { wmemset(l.DownloadType[1], L'x', kDownloadNameChars); }},
      {"unterminated name", [](VersionFileList& l) { wmemset(l.FileName[0], L'y', kDownloadNameChars); }},
  };
  for (const Row& row : rows) {
    // Cleared and refilled for every row, or the damage of one row, such as the unterminated type,
    // would still be there in the next and hide its result.
    memset(list.get(), 0, sizeof(VersionFileList));
    list->Count = 2;
    wcscpy(list->DownloadType[0], kType);
    wcscpy(list->FileName[0], L"a.bin");
    wcscpy(list->DownloadType[1], kType);
    wcscpy(list->FileName[1], L"b.bin");
    row.spoil(*list);
    CHILD_CHECK(storage->GetResource(list.get(), 0, 0) == -1, row.name);
  }
  CHILD_CHECK(storage->GetResource(static_cast<const VersionFileList*>(nullptr), 0, 0) == -1, "null list");
  // As long as the whole name field, so no room is left for the terminating zero.
  std::wstring tooLong(kDownloadNameChars, L'z');
  CHILD_CHECK(storage->GetResource(kType, tooLong.c_str(), 0, 4, 0) == -1 && storage->GetResource(nullptr, L"a", 0, 4, 0) == -1,
              "one file with a name too long or null");
  CHILD_CHECK(checker->Check(nullptr) == -1, "null storage");
  // Has to run before the WriteText calls below, while no update file exists yet.
  CHILD_CHECK(checker->Check(storage) == -1, "no update file");
  // The text breaks off inside a tag, so it cannot be parsed as XML.
  WriteText(kUpdate, "<filelist><file name=\"game@a\" version=");
  CHILD_CHECK(checker->Check(storage) == -1, "a damaged update file");
  // Well-formed this time, but the first entry has no name and the second no version. Unlike an
  // unusable entry among good ones, which is passed over, this refuses the whole check.
  WriteText(kUpdate, "<?xml version=\"1.0\"?>\n<filelist>\n  <file version=\"1\"/>\n  <file name=\"game@a\"/>\n</filelist>\n");
  CHILD_CHECK(checker->Check(storage) == -1, "a nameless first entry");
  // An event could arrive later than the refused call, so messages are pumped for a second before
  // the count is taken.
  PumpFor(1000);
  CHILD_CHECK(checks.Ends() == 0, "no event");
  checker->Release(0);
  storage->Release(0);
  return ChildFinish();
}

TEST(ResourceChecker, BadInputIsRefusedWithoutEvents) { ExpectScenarioPasses("resource_check_bad_input"); }
