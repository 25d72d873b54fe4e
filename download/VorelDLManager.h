#pragma once
#include <windows.h>

#include <string>

#include "framework/ComponentImpl.h"
#include "framework/FileManipulate.h"
#include "framework/LogClient.h"
#include "framework/ProcessHelp.h"
#include "framework/StringManipulate.h"
#include "download/VorelDLPaths.h"
#include "vorel/IVorelDLManager.h"

namespace Vorel {

// Owns the process's connection to the engine library "VorelDL.dll": keeps a per-user copy of
// the engine files in step with the host's "Vorel\VorelDL", loads the library on first demand,
// creates and initialises the engine, and at the end shuts it down and unloads it once. One per
// library; no lock: its callers use it from one thread at a time.
class CVorelDLManager : public TComponentImpl<IVorelDLManager, CVorelDLManager, 1435, 1, 1>,
                        public FileManipulate<CVorelDLManager>,
                        public StringManipulate<CVorelDLManager>,
                        public ProcessHelp<CVorelDLManager>,
                        public TLogHelp<CVorelDLManager, 1435> {
 public:
  using TComponentImpl::Release;

  enum : u32 {
    kPathChars = 260,
    kCopyPathChars = 520,
    kEngineStopPauseMs = 5,
    // DownloadComponentID when the update configuration cannot be read at all.
    kUnreadConfigComponentId = 1043,
    kDigestBytes = 16,
  };

  CVorelDLManager();
  ~CVorelDLManager() override;

  HMODULE GetModule() override;
  IVorelDownloader* GetDownloader() override;
  void ReleaseVorelDL() override;
  void ComponentFinalize() override;

 private:
  void PrepareEngineFolder();
  void CopyEngineFile(const std::wstring& folder, const wchar_t* name);
  void CreateVorelDL();
  // The library to load: the per-user copy while it is in use and still the host's file, else
  // the host folder's.
  std::wstring LibraryPath();
  static bool CreateDirectories(const wchar_t* path);
  static bool SameDigest(const wchar_t* a, const wchar_t* b);

  HMODULE m_hModule = nullptr;
  IVorelDownloader* m_pEngine = nullptr;
  i32 m_bPerUser = 1;
};

}  // namespace Vorel
