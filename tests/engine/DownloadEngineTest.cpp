// The download engine (148) as a host drives it through DruBase.dll, in children with their own
// host folder and "config\Dltype.xml": slots, a list from nginx end to end, refused input, a list
// asked for twice, Stop, the update hand-over without an update center, and releasing the engine
// inside its own event or while it downloads.
#include <gtest/gtest.h>

#include <string.h>

#include "EngineTestSupport.h"
#include "engine/DownloadEngine.h"
#include "engine/ExecuteThread.h"
#include "support/Scenario.h"
#include "support/Slots.h"
#include "vorel/ICommandCacheManager.h"
#include "vorel/IUpdateCenter.h"

using namespace enginetest;

namespace {

// Download and OnProgressChanged are overloaded, so their address alone is ambiguous. Casting to
// one of these three pointer types picks the overload whose slot the table below checks.
typedef i32 (IDownloadEngine::*OneFileDownload)(const wchar_t*, const wchar_t*, u32, u32, u32, u32);
typedef i32 (IDownloadEngine::*ListDownload)(const DownloadFileList*, u32, u32);
typedef void (IDownloadAndUpdateEvent::*ProgressEvent)(i32, u32, u32, u32, u32);

// The same name goes into "config\Dltype.xml" and into the Download calls. A call with a type the
// file does not list is refused with -1.
const wchar_t kType[] = L"game";

// Nginx with the files and one type "game" from www/g to the host folder's "dl".
struct Served {
  Peer nginx;
  // Turns true only when nginx runs and every file was served. After the first failure the &&
  // skips the remaining files, while the type file and the folder are still written.
  bool ok = false;
  // nginx has to start first, because the type entry carries the port it listens on. extra is put
  // into that entry as raw XML, which is how some scenarios add a BandWidth param. The scenarios
  // build this before their EngineHost, so the engine finds the type file and "dl" in place.
  explicit Served(const std::vector<std::pair<std::string, unsigned long long>>& files, const std::wstring& extra = L"") {
    ok = StartNginx(nginx);
    for (const auto& f : files) ok = ok && ServeRandom(nginx, "g/" + f.first, f.second);
    WriteTypes(nginx.port(), {{kType, L"g", L"dl", true, extra}});
    CreateDirectoryW(HostPath(L"dl").c_str(), nullptr);
  }
  // Counts the "GET " entries in nginx's access log, read anew on each call. The number covers all
  // files since nginx started, so a refused download shows up as a count that did not grow.
  size_t Requests() const {
    std::string log = nginx.ReadFile("access.log");
    size_t n = 0;
    for (size_t at = log.find("GET "); at != std::string::npos; at = log.find("GET ", at + 1)) ++n;
    return n;
  }
};

}  // namespace

TEST(DownloadEngineSlots, InterfacesLieAsAHostSeesThem) {
  // A host calls by position in the virtual table, so each number here is part of the contract.
  // Inserting, removing or reordering a virtual method shifts every slot behind it, and a host
  // built against the old order would then call the wrong method. The component interfaces' own
  // methods are listed from 8 on, behind the inherited ones, and the event interfaces' from 1.
  ExpectSlotOf({
      {"Download one file", SlotOf(static_cast<OneFileDownload>(&IDownloadEngine::Download)), 8},
      {"Download list", SlotOf(static_cast<ListDownload>(&IDownloadEngine::Download)), 9},
      {"SetTaskPriority", SlotOf(&IDownloadEngine::SetTaskPriority), 10},
      {"AdvanceTask", SlotOf(&IDownloadEngine::AdvanceTask), 11},
      {"RegisterDownloader", SlotOf(&IDownloadEngine::RegisterDownloader), 12},
      {"UnregisterDownloader", SlotOf(&IDownloadEngine::UnregisterDownloader), 13},
      {"SetUpdateValue", SlotOf(&IDownloadEngine::SetUpdateValue), 14},
      {"RemoveUpdateValue", SlotOf(&IDownloadEngine::RemoveUpdateValue), 15},
      {"SetDefaultProxy", SlotOf(&IDownloadEngine::SetDefaultProxy), 16},
      {"SetTotalBandWidth", SlotOf(&IDownloadEngine::SetTotalBandWidth), 17},
      {"Stop", SlotOf(&IDownloadEngine::Stop), 18},
      {"ResumeCachedUpdates", SlotOf(&IDownloadEngine::ResumeCachedUpdates), 19},
      {"SetMaxDownloadTasks", SlotOf(&IDownloadEngine::SetMaxDownloadTasks), 20},
      {"SetMaxUpdateTasks", SlotOf(&IDownloadEngine::SetMaxUpdateTasks), 21},
      {"SetRetryParam", SlotOf(&IDownloadEngine::SetRetryParam), 22},
      {"SetP2PSpeedLimit", SlotOf(&IDownloadEngine::SetP2PSpeedLimit), 23},
      {"EnableP2PSpeedLimit", SlotOf(&IDownloadEngine::EnableP2PSpeedLimit), 24},
      {"IsZRDownload", SlotOf(&IDownloadEngine::IsZRDownload), 25},
      {"TerminateP2PEngineProcess", SlotOf(&IDownloadEngine::TerminateP2PEngineProcess), 26},
      {"OnDownloadSuccess", SlotOf(&IDownloadAndUpdateEvent::OnDownloadSuccess), 1},
      {"OnDownloadError", SlotOf(&IDownloadAndUpdateEvent::OnDownloadError), 2},
      {"OnProgressChanged", SlotOf(static_cast<ProgressEvent>(&IDownloadAndUpdateEvent::OnProgressChanged)), 3},
      {"OnProgressVerify", SlotOf(&IDownloadAndUpdateEvent::OnProgressVerify), 4},
      {"OnProgressFixing", SlotOf(&IDownloadAndUpdateEvent::OnProgressFixing), 5},
      {"OnProgressUpdating", SlotOf(&IDownloadAndUpdateEvent::OnProgressUpdating), 6},
      {"OnUpdateSuccess", SlotOf(&IDownloadAndUpdateEvent::OnUpdateSuccess), 7},
      {"OnUpdateFail", SlotOf(&IDownloadAndUpdateEvent::OnUpdateFail), 8},
      {"CreateUpdateTask", SlotOf(&IUpdateCenter::CreateUpdateTask), 8},
      {"SetValue", SlotOf(&IUpdateCenter::SetValue), 9},
      {"RemoveValue", SlotOf(&IUpdateCenter::RemoveValue), 10},
      {"SetMaxUpdateTasks", SlotOf(&IUpdateCenter::SetMaxUpdateTasks), 11},
      {"center OnUpdateSuccess", SlotOf(&IUpdateCenterEvent::OnUpdateSuccess), 1},
      {"center OnUpdateFail", SlotOf(&IUpdateCenterEvent::OnUpdateFail), 2},
      {"GetGroupCount", SlotOf(&ICommandCacheManager::GetGroupCount), 8},
      {"GetFirstGroup", SlotOf(&ICommandCacheManager::GetFirstGroup), 9},
      {"GetNextGroup", SlotOf(&ICommandCacheManager::GetNextGroup), 10},
      {"GetGroup", SlotOf(&ICommandCacheManager::GetGroup), 11},
      {"AddGroup", SlotOf(&ICommandCacheManager::AddGroup), 12},
      {"FindGroup", SlotOf(&ICommandCacheManager::FindGroup), 13},
      {"RemoveGroup", SlotOf(&ICommandCacheManager::RemoveGroup), 14},
      {"RenumberGroups", SlotOf(&ICommandCacheManager::RenumberGroups), 15},
  });
}

// The operations that need no download, called by slot number as a host compiled elsewhere does.
TEST_SCENARIO(engine_slots_answer) {
  EngineHost run;
  CHILD_CHECK(run.engine != nullptr, "the engine is created");
  // Each call below goes through this pointer, so the scenario ends here when there is no engine.
  if (run.engine == nullptr) return ChildFinish();
  IDownloadEngine* e = run.engine;
  // The slots without a peer-to-peer center: the factory serves neither center here.
  run.host.Control(L"refuse 945");
  run.host.Control(L"refuse 1434");
  CHILD_CHECK(CallSlot<u32>(e, 0) == 148u, "component id");
  // The null needs its cast: CallSlot deduces the argument types from what it is given, and a bare
  // nullptr would not have the pointer type the method declares. The u suffixes keep the unsigned
  // parameters unsigned for the same reason.
  CHILD_CHECK(CallSlot<i32>(e, 9, static_cast<const DownloadFileList*>(nullptr), 0u, 0u) == -1, "null list");
  CHILD_CHECK(CallSlot<i32>(e, 8, static_cast<const wchar_t*>(nullptr), L"a", 0u, 0u, 4u, 0u) == -1, "null type");
  CHILD_CHECK(CallSlot<i32>(e, 18, 12345) == 1, "Stop of an unknown id still answers 1");
  CHILD_CHECK(CallSlot<i32>(e, 19) == 0, "no saved group to resume");
  // Each limit is set twice, to 2 and to 9, and both calls must answer 1. The answer alone does
  // not tell which limit is then in force.
  CHILD_CHECK(CallSlot<i32>(e, 20, 2) == 1 && CallSlot<i32>(e, 20, 9) == 1, "SetMaxDownloadTasks");
  CHILD_CHECK(CallSlot<i32>(e, 21, 2) == 1 && CallSlot<i32>(e, 21, 9) == 1, "SetMaxUpdateTasks");
  // No peer-to-peer center before the first one-file download, and none can be made here.
  CHILD_CHECK(CallSlot<i32>(e, 23, 10u, 10u, 0) == 0, "SetP2PSpeedLimit without a center");
  // 77 is neither 0 nor 1, so an answer written by mistake would be noticed.
  i32 zr = 77;
  CallSlot<void, i32*>(e, 25, &zr);
  CHILD_CHECK(zr == 77, "IsZRDownload leaves the variable alone");
  // These slots return nothing, so the check is that each call comes back and the scenario reaches
  // its end.
  CallSlot<void, i32>(e, 24, 1);
  CallSlot<void, const wchar_t*, u32>(e, 14, L"COPY", 0u);
  CallSlot<void, u32>(e, 17, 0u);
  CallSlot<void, u32, u32>(e, 22, 2u, 3u);
  CallSlot<void, i32>(e, 26, 0);
  return ChildFinish();
}

// The string must equal the name given to TEST_SCENARIO, since it is the only link between this
// test and the body that runs in the child.
TEST(DownloadEngine, OperationsAnswerInTheirSlots) { ExpectScenarioPasses("engine_slots_answer"); }

// A list of three files: progress (total first) summed over the list, one success with the list,
// nothing after it, every file equal to nginx's and no temporary file left.
TEST_SCENARIO(engine_list_end_to_end) {
  // The sizes add up to 300000 + 1100000 + 5 = 1400005, the total the last progress event must
  // show. The order matters too: the loop at the end pairs these entries with the local paths by
  // index.
  std::vector<std::pair<std::string, unsigned long long>> files = {{"a.bin", 300000}, {"sub/b.bin", 1100000}, {"c.bin", 5}};
  Served served(files);
  CHILD_CHECK(served.ok, served.nginx.error());
  // An older file already stands at the target, so the MD5 comparison at the end also proves that
  // a finished download replaces it.
  WriteBytes(HostPath(L"dl\\a.bin"), "an older a.bin");
  EngineHost run;
  // Served creates only "dl", so the subfolder for "sub\b.bin" is made here.
  CreateDirectoryW(HostPath(L"dl\\sub").c_str(), nullptr);
  DownloadFileList list = MakeList(kType, {L"a.bin", L"sub\\b.bin", L"c.bin"});
  i32 id = run.engine->Download(&list, 0, 1);
  CHILD_CHECK(id >= 2, "a task id: " + std::to_string(id));
  CHILD_CHECK(run.PumpUntilEnded(id), "the task ends");
  // Pumping goes on after the end event, so that a second end or a late progress event has time to
  // arrive before the events are counted.
  PumpFor(1500);
  CHILD_CHECK(run.sink.Outcome(id) == "success", run.sink.Outcome(id));
  CHILD_CHECK(run.sink.Ends(id) == 1, "one end event");
  CHILD_CHECK(!run.sink.EventAfterEnd(id), "nothing after the end");
  CHILD_CHECK(!run.sink.offThread, "events on the host's thread");
  u32 lastTotal = 0, lastDone = 0;
  bool ordered = true;
  for (const EngineEvent& e : run.sink.events) {
    if (e.kind != EngineEvent::kProgress) continue;
    // In a progress event a is the list's total and b the bytes done. The total may grow from
    // event to event but not fall: 300000 followed by 1400005 passes, the reverse does not. The
    // done count is compared only with its own event's total.
    ordered = ordered && e.a >= e.b && e.a >= lastTotal;
    lastTotal = e.a;
    lastDone = e.b;
  }
  CHILD_CHECK(ordered, "total first, never below done, never shrinking");
  CHILD_CHECK(lastTotal == 1400005u && lastDone == 1400005u,
              "last progress " + std::to_string(lastDone) + "/" + std::to_string(lastTotal));
  for (const EngineEvent& e : run.sink.events) {
    if (e.kind != EngineEvent::kSuccess) continue;
    CHILD_CHECK(e.files.Count == 3 && wcscmp(e.files.FileName[1], L"sub\\b.bin") == 0, "the list comes with the success");
  }
  // Same order as files, written as local paths with backslashes where the served names have
  // slashes.
  const wchar_t* locals[] = {L"dl\\a.bin", L"dl\\sub\\b.bin", L"dl\\c.bin"};
  for (size_t i = 0; i < files.size(); ++i) {
    CHILD_CHECK(Md5Of(HostPath(locals[i])) == ServedMd5(served.nginx, "g/" + files[i].first), files[i].first);
    CHILD_CHECK(!Exists(HostPath(std::wstring(locals[i]) + L".TEM")), "no temporary file");
  }
  return ChildFinish();
}

TEST(DownloadEngine, AListFromNginxEndsOnceWithEveryFileInPlace) { ExpectScenarioPasses("engine_list_end_to_end"); }

// Refused input gives -1, fires nothing and asks nginx for nothing.
TEST_SCENARIO(engine_bad_input) {
  Served served({{"a.bin", 1000}});
  EngineHost run;
  // 260 characters need 261 with the terminating null, so this name does not fit a buffer of 260.
  const std::wstring longName(260, L'n');
  struct Row {
    const char* name;
    std::function<i32()> call;
  };
  // Each list row starts from the same two entries and spoils one field, so the row's name tells
  // what is being refused. The list is returned by value, and the row keeps it in a local variable
  // whose address stays valid during Download.
  auto list = [](std::function<void(DownloadFileList&)> edit) {
    DownloadFileList l = MakeList(kType, {L"a.bin", L"a.bin"});
    edit(l);
    return l;
  };
  // The rows cover the edges of each input: a Count of 0, 21 and -1, priorities outside the
  // accepted range, and texts that are null, empty or too long. The unterminated name fills all
  // kDownloadNameChars characters, so code looking for its end without a bound would read past the
  // array.
  std::vector<Row> rows = {
      {"null list", [&] { return run.engine->Download(nullptr, 0, 0); }},
      {"Count 0", [&] { DownloadFileList l = list([](DownloadFileList& x) { x.Count = 0; }); return run.engine->Download(&l, 0, 0); }},
      {"Count 21", [&] { DownloadFileList l = list([](DownloadFileList& x) { x.Count = 21; }); return run.engine->Download(&l, 0, 0); }},
      {"Count -1", [&] { DownloadFileList l = list([](DownloadFileList& x) { x.Count = -1; }); return run.engine->Download(&l, 0, 0); }},
      {"priority 1", [&] { DownloadFileList l = list([](DownloadFileList& x) { x.Priority[1] = 1; }); return run.engine->Download(&l, 0, 0); }},
      {"priority 9", [&] { DownloadFileList l = list([](DownloadFileList& x) { x.Priority[0] = 9; }); return run.engine->Download(&l, 0, 0); }},
      {"an empty name", [&] { DownloadFileList l = list([](DownloadFileList& x) { x.FileName[1][0] = 0; }); return run.engine->Download(&l, 0, 0); }},
      {"an unterminated name",
       [&] { DownloadFileList l = list([](DownloadFileList& x) { wmemset(x.FileName[0], L'x', kDownloadNameChars); }); return run.engine->Download(&l, 0, 0); }},
      {"unknown type", [&] { return run.engine->Download(L"nosuchtype", L"a.bin", 0xFFFFFFFF, 0, 4, 0); }},
      {"null type", [&] { return run.engine->Download(nullptr, L"a.bin", 0xFFFFFFFF, 0, 4, 0); }},
      {"null name", [&] { return run.engine->Download(kType, nullptr, 0xFFFFFFFF, 0, 4, 0); }},
      {"type of 260", [&] { return run.engine->Download(longName.c_str(), L"a.bin", 0xFFFFFFFF, 0, 4, 0); }},
      {"name of 260", [&] { return run.engine->Download(kType, longName.c_str(), 0xFFFFFFFF, 0, 4, 0); }},
      {"one-file priority 0", [&] { return run.engine->Download(kType, L"a.bin", 0xFFFFFFFF, 0, 0, 0); }},
      {"a name that climbs out", [&] { return run.engine->Download(kType, L"..\\..\\x.bin", 0xFFFFFFFF, 0, 4, 0); }},
  };
  for (const Row& row : rows) {
    // The sink keeps its events across rows, so each row compares with the count taken just before
    // its own call.
    size_t before = run.sink.events.size();
    i32 result = row.call();
    CHILD_CHECK(result == -1, std::string(row.name) + ": " + std::to_string(result));
    // An event could also be delivered later through the message loop, so the loop runs for a
    // moment before the count is compared.
    PumpFor(100);
    CHILD_CHECK(run.sink.events.size() == before, std::string(row.name) + ": no event");
  }
  CHILD_CHECK(served.Requests() == 0, "nothing reached nginx");
  // A damaged type file: a new engine reads it afresh.
  run.Release();
  // The text breaks off inside the Http start tag, so it is not well-formed XML. The request that
  // follows uses the type and name the earlier file described, which leaves the damaged file as
  // the reason for the -1.
  WriteBytes(HostPath(L"config\\Dltype.xml"), "<DlType><Default><Http server=\"local\"");
  EngineHost damaged;
  CHILD_CHECK(damaged.engine->Download(kType, L"a.bin", 0xFFFFFFFF, 0, 4, 0) == -1, "damaged Dltype.xml");
  PumpFor(300);
  CHILD_CHECK(damaged.sink.events.empty(), "no event");
  return ChildFinish();
}

TEST(DownloadEngine, BadInputIsRefusedWithoutEvents) { ExpectScenarioPasses("engine_bad_input"); }

// A name given percent-encoded is asked for as it stands (nginx decodes it) and saved under its
// decoded form; one that climbs out once decoded is refused like any other.
TEST_SCENARIO(engine_encoded_names) {
  // The name holds a space and a plus sign. "%20" must become the space and "%2B" the plus, so
  // "p%20q%2Br.bin" is saved as "p q+r.bin". Decoding that also turned a plus into a space would
  // give a different name and fail the MD5 check.
  Served served({{"p q+r.bin", 3000}});
  EngineHost run;
  i32 id = run.engine->Download(kType, L"p%20q%2Br.bin", 0xFFFFFFFF, 0, 4, 0);
  CHILD_CHECK(id > 0 && run.PumpUntilEnded(id), "the task ends");
  CHILD_CHECK(run.sink.Outcome(id) == "success", run.sink.Outcome(id));
  CHILD_CHECK(Md5Of(HostPath(L"dl\\p q+r.bin")) == ServedMd5(served.nginx, "g/p q+r.bin"), "saved under the decoded name");
  CHILD_CHECK(!Exists(HostPath(L"dl\\p%20q%2Br.bin")), "no file under the encoded name");
  size_t before = run.sink.events.size();
  // Decoded, each pair of dots is followed by a space. The refusal therefore has to recognise this
  // form as well as a bare "..".
  CHILD_CHECK(run.engine->Download(kType, L"..%20\\..%20\\x.bin", 0xFFFFFFFF, 0, 4, 0) == -1, "a name that climbs out decoded");
  PumpFor(100);
  CHILD_CHECK(run.sink.events.size() == before, "no event");
  CHILD_CHECK(served.Requests() == 1, "nginx was asked once");
  return ChildFinish();
}

TEST(DownloadEngine, PercentEncodedNamesAreSavedDecoded) { ExpectScenarioPasses("engine_encoded_names"); }

// A list in progress, or part of it, gives the running task's id; Stop ends it at once, quietly,
// the local file untouched and the partial download gone, and the list can be asked for anew.
TEST_SCENARIO(engine_same_list_and_stop) {
  // The big file is made to last with the BandWidth param, because the repeated requests and Stop
  // below need a task that is still running.
  Served served({{"big.bin", 4000000}, {"small.bin", 2000}}, L"    <param BandWidth=\"200\"/>\n");
  EngineHost run;
  WriteBytes(HostPath(L"dl\\big.bin"), "the installed big.bin");
  DownloadFileList list = MakeList(kType, {L"big.bin", L"small.bin"});
  i32 id = run.engine->Download(&list, 0, 1);
  CHILD_CHECK(id > 0, "started");
  // Asking again must return the running id whatever the order or letter case of the names. A
  // comparison entry by entry, or one that minds case, would start a second task writing the same
  // files.
  DownloadFileList again = MakeList(kType, {L"SMALL.BIN", L"big.bin"});
  DownloadFileList part = MakeList(kType, {L"big.bin"});
  CHILD_CHECK(run.engine->Download(&again, 0, 1) == id, "the same files in another order and case");
  CHILD_CHECK(run.engine->Download(&part, 0, 1) == id, "a subset");
  CHILD_CHECK(run.engine->Download(kType, L"big.bin", 0xFFFFFFFF, 0, 4, 1) == id, "one file of it");
  CHILD_CHECK(PumpUntil([&] {
                for (const EngineEvent& e : run.sink.events) {
                  // small.bin has only 2000 bytes, so a done count above 300000 proves that
                  // big.bin is being received. It is also far below the list's 4002000 bytes, so
                  // the task is not about to finish by itself.
                  if (e.kind == EngineEvent::kProgress && e.b > 300000) return true;
                }
                return false;
              }, 30000),
              "the big file is under way");
  CHILD_CHECK(Exists(HostPath(L"dl\\big.bin.TEM")), "it is written aside");
  // The difference of two unsigned tick counts stays right even when GetTickCount wraps to 0 in
  // between.
  DWORD start = GetTickCount();
  CHILD_CHECK(run.engine->Stop(id) == 1, "Stop");
  DWORD took = GetTickCount() - start;
  // Not waited out: a stop that waited for the worker would take kWorkerStopWaitMs, the rest of the
  // file far longer; a loaded machine may take a second or two for the stop itself.
  CHILD_CHECK(took < Vorel::kWorkerStopWaitMs / 2, "Stop took " + std::to_string(took) + " ms");
  // Taken once Stop has returned. Two seconds of pumping must not add a single event to it.
  size_t seen = run.sink.events.size();
  PumpFor(2000);
  CHILD_CHECK(run.sink.events.size() == seen, "nothing after Stop");
  CHILD_CHECK(ReadBytes(HostPath(L"dl\\big.bin")) == "the installed big.bin", "the local file is untouched");
  // Checked only after the pumping, because Stop does not wait for the worker and the partial file
  // may disappear a little after Stop returns.
  CHILD_CHECK(!Exists(HostPath(L"dl\\big.bin.TEM")), "the partial download is gone");
  CHILD_CHECK(!LogHas(run.host, L"TerminateThread"), "no worker was terminated");
  // A stopped task must no longer be found by its files. Otherwise this call would hand back the
  // old id, for which no end event will ever come.
  i32 anew = run.engine->Download(&list, 0, 1);
  CHILD_CHECK(anew > 0 && anew != id, "a stopped list starts afresh: " + std::to_string(anew));
  CHILD_CHECK(run.engine->Stop(anew) == 1, "stopped again");
  return ChildFinish();
}

TEST(DownloadEngine, ARunningListIsFoundAgainAndStopEndsItQuietly) { ExpectScenarioPasses("engine_same_list_and_stop"); }

// The hand-over: a list whose files need no update ends well without the update center; one whose
// update cannot run (here: its command list copies from a folder that does not exist) fails with
// the update's code and is left saved in "config\DLScript.xml" for a later resumption.
TEST_SCENARIO(engine_update_handover) {
  Served served({{"a.zip", 3000}});
  TypeSpec plain = {L"plain", L"g", L"dl", true, L""};
  TypeSpec moved = {L"moved", L"g", L"dl", false, L"    <demand list=\"DL2TEM dl2;\"/>\n"};
  TypeSpec broken = {L"broken", L"g", L"dl", false, L"    <demand list=\"DL2TEM dl;COPY nosuch\\x nosuch\\y;\"/>\n"};
  // Replaces the single type Served wrote with these three, on the same nginx port. It has to
  // happen before the EngineHost below is created, so that the engine reads this version.
  WriteTypes(served.nginx.port(), {plain, moved, broken});
  // "moved" names "dl2" in its command list, and Served made only "dl".
  CreateDirectoryW(HostPath(L"dl2").c_str(), nullptr);
  struct Row {
    const wchar_t* type;
    const char* outcome;
    bool saved;
  };
  // The broken list comes last and is the only one expected in the script file. The two before it
  // must leave no entry there, so exactly one group remains for the resumption.
  const Row rows[] = {{L"plain", "success", false}, {L"moved", "success", false}, {L"broken", "error 0x2C000190", true}};
  EngineHost run;
  for (const Row& row : rows) {
    // Each list runs to its end before the next starts, since all three ask for the same a.zip.
    i32 id = run.engine->Download(row.type, L"a.zip", 0xFFFFFFFF, 0, 4, 0);
    CHILD_CHECK(id > 0 && run.PumpUntilEnded(id), Narrow(row.type));
    CHILD_CHECK(run.sink.Outcome(id) == row.outcome, Narrow(row.type) + ": " + run.sink.Outcome(id));
    std::string script = ReadBytes(HostPath(L"config\\DLScript.xml"));
    // Looks for the row's own type attribute and not just for any content, as all saved groups
    // share one file.
    bool saved = script.find("Type=\"" + Narrow(row.type) + "\"") != std::string::npos;
    CHILD_CHECK(saved == row.saved, Narrow(row.type) + ": saved " + std::to_string(saved));
  }
  CHILD_CHECK(Md5Of(HostPath(L"dl\\a.zip")) == ServedMd5(served.nginx, "g/a.zip"), "moved: copied into place");
  // With nothing saved this call answers 0, as engine_slots_answer checks; here one group is
  // waiting and it answers 1.
  CHILD_CHECK(run.engine->ResumeCachedUpdates() == 1, "the broken one is resumed");
  CHILD_CHECK(PumpUntil([&] {
                for (const EngineEvent& e : run.sink.events) {
                  // The resumed update reports its failure as an update event, so the wait looks
                  // for that kind and not for the end of a download task.
                  if (e.kind == EngineEvent::kUpdateFail) return true;
                }
                return false;
              }, 30000),
              "and fails again");
  return ChildFinish();
}

TEST(DownloadEngine, ListsNeedingNoUpdateSkipTheUpdateCenterAndFailedUpdatesAreSaved) {
  ExpectScenarioPasses("engine_update_handover");
}

// Releasing the engine from its own event, and while lists download: nothing is fired after.
TEST_SCENARIO(engine_release_in_event) {
  Served served({{"a.bin", 2000000}, {"b.bin", 2000000}}, L"    <param BandWidth=\"300\"/>\n");
  struct Row {
    const char* name;
    bool fromEvent;
  };
  // Each case gets its own engine, while nginx and the host folder are shared. That works because
  // neither case may leave a finished file in "dl".
  for (const Row& row : {Row{"inside its progress event", true}, Row{"with downloads running", false}}) {
    EngineHost run;
    size_t atRelease = 0;
    bool released = false;
    // The handler acts once, on the first progress event. released is set before Release, so an
    // event fired during the release would not start a second one. run.engine is cleared first, so
    // that run no longer holds a pointer to the released engine. The count includes the event
    // being handled, which the sink has already stored when it calls onEvent.
    run.sink.onEvent = [&](const EngineEvent& e) {
      if (!row.fromEvent || released || e.kind != EngineEvent::kProgress) return;
      released = true;
      atRelease = run.sink.events.size();
      IDownloadEngine* engine = run.engine;
      run.engine = nullptr;
      engine->Release(0);
    };
    DownloadFileList one = MakeList(kType, {L"a.bin"});
    DownloadFileList two = MakeList(kType, {L"b.bin"});
    i32 a = run.engine->Download(&one, 0, 1), b = run.engine->Download(&two, 0, 1);
    CHILD_CHECK(a > 0 && b > 0, row.name);
    if (row.fromEvent) {
      CHILD_CHECK(PumpUntil([&] { return released; }, 30000), row.name);
    } else {
      // Waits for a first event, so that the release meets an engine at work and not one that has
      // yet to begin.
      CHILD_CHECK(PumpUntil([&] { return !run.sink.events.empty(); }, 30000), row.name);
      atRelease = run.sink.events.size();
      run.Release();
    }
    // Gives workers that are still winding down time to show themselves, by a late event or by a
    // file moved into place.
    PumpFor(2500);
    CHILD_CHECK(run.sink.events.size() == atRelease, std::string(row.name) + ": no event after the release");
    CHILD_CHECK(!Exists(HostPath(L"dl\\a.bin")) && !Exists(HostPath(L"dl\\b.bin")), "nothing half-done is moved in");
  }
  return ChildFinish();
}

TEST(DownloadEngine, ReleasedInsideItsEventOrWhileRunningItFallsSilent) { ExpectScenarioPasses("engine_release_in_event"); }

// The update record's command list: "ZIP_FOLDER" becomes the file's name without its extension.
TEST(DownloadEngineUpdateRecord, ZipFolderIsTheNameBeforeItsLastDot) {
  struct Row {
    const char* name;
    const wchar_t* file;
    std::wstring commands, expected;
  };
  // 1010 characters and the 10 of "ZIP_FOLDER" make 1020. Putting in the 18 of
  // "a_much_longer_name" would make 1028, more than the command list can hold, so the text must
  // stay whole and unchanged.
  std::wstring nearlyFull(1010, L'c');
  // The folder part of the file name is kept and only the text from the last dot on is dropped, so
  // "a.b.zip" gives "a.b". A name without a dot gives an empty text. In the fourth row the
  // inserted text is the searched word itself, so the search must go on behind what it inserted or
  // it would never end.
  const Row rows[] = {
      {"a folder and extension", L"pkg\\data.zip", L"UNZIP ZIP_FOLDER;COPY ZIP_FOLDER\\x", L"UNZIP pkg\\data;COPY pkg\\data\\x"},
      {"no dot", L"readme", L"UNZIP ZIP_FOLDER;", L"UNZIP ;"},
      {"two dots", L"a.b.zip", L"ZIP_FOLDER", L"a.b"},
      {"the name holds the word", L"ZIP_FOLDER.zip", L"ZIP_FOLDER;ZIP_FOLDER", L"ZIP_FOLDER;ZIP_FOLDER"},
      {"no room is not cut", L"a_much_longer_name.zip", nearlyFull + L"ZIP_FOLDER", nearlyFull + L"ZIP_FOLDER"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The replacement is done in place and can lengthen the text, so the buffer has the full size
    // of a command list and not just that of the row's text.
    wchar_t commands[kUpdateCommandListChars] = L"";
    wcscpy(commands, row.commands.c_str());
    CDownloadEngine::ReplaceZipFolder(commands, row.file);
    EXPECT_EQ(row.expected, std::wstring(commands));
  }
}

TEST(DownloadEngineUpdateRecord, WorkIsADifferentPlaceOrACommand) {
  // The record holds arrays of paths and command lists, so it is kept on the heap. Zeroing it
  // makes every text empty, and the test then fills in only what it needs.
  std::unique_ptr<UpdateTaskInfo> info(new UpdateTaskInfo());
  memset(info.get(), 0, sizeof(UpdateTaskInfo));
  info->Count = 2;
  wcscpy(info->SaveFileName[0], L"C:\\dl\\a.bin");
  // Differs from the save name only in letter case, which is the same file on Windows and so no
  // work.
  wcscpy(info->SubstituteFileName[0], L"c:\\DL\\A.BIN");
  wcscpy(info->SaveFileName[1], L"C:\\dl\\b.bin");
  wcscpy(info->SubstituteFileName[1], L"C:\\dl\\b.bin");
  EXPECT_FALSE(CDownloadEngine::HasUpdateWork(*info)) << "equal ignoring case, no commands";
  // Both places of this entry are still equal, so the command alone makes it work.
  wcscpy(info->CommandList[1], L"UNZIP THIS");
  EXPECT_TRUE(CDownloadEngine::HasUpdateWork(*info));
  // The command is removed again, so that the different target folder is the only reason left for
  // the next answer.
  info->CommandList[1][0] = 0;
  wcscpy(info->SubstituteFileName[1], L"C:\\game\\b.bin");
  EXPECT_TRUE(CDownloadEngine::HasUpdateWork(*info));
  // Entry 1 still has its different target, but a Count of 1 leaves only entry 0, which needs
  // nothing.
  info->Count = 1;
  EXPECT_FALSE(CDownloadEngine::HasUpdateWork(*info)) << "entries past Count are not read";
}
