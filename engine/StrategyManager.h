#pragma once
#include <map>
#include <string>

#include "framework/ComponentImpl.h"
#include "framework/FileManipulate.h"
#include "framework/LogClient.h"
#include "framework/StringManipulate.h"
#include "vorel/IDownloadConfig.h"
#include "vorel/IStrategyManager.h"
#include "vorel/ITinyXMLParser.h"

namespace Vorel {

// Download type -> parameter object, and downloader name -> component id. The two type files are
// loaded once, at the first type that is not cached; later changes on disk need a new manager.
class CStrategyManager : public TComponentImpl<IStrategyManager, CStrategyManager, 281, 1, 0>,
                         public FileManipulate<CStrategyManager>,
                         public StringManipulate<CStrategyManager>,
                         public TLogHelp<CStrategyManager, 281> {
 public:
  enum : i32 { kPathChars = 260, kNameChars = 260, kHostChars = 64, kShortIpChars = 32, kLongIpChars = 256 };

  CStrategyManager();

  void RegisterDownloadConfig(const wchar_t* downloadType, IDownloadConfig* config) override;
  void UnregisterDownloadConfig(const wchar_t* downloadType) override;
  i32 GetDownloadParam(const wchar_t* downloadType, IDownloadConfig** out) override;
  u32 GetDownloaderID(const wchar_t* downloaderName) override;
  void ComponentFinalize() override;

  // A "DL2TEM <place>;" command moves the download to <place> and hands the configured local
  // path on as the substitute; the command leaves the list.
  static void ApplyDownloadToTemp(DownloadParamBlock* block);

 private:
  struct Entry {
    IDownloadConfig* config;
    u32 registered;
  };
  // The names of the server sets a type refers to in "config\DlPredefined.xml".
  struct SetNames {
    wchar_t http[kNameChars];
    wchar_t p2p[kNameChars];
  };

  bool LoadFiles();
  bool GetParam(const wchar_t* downloadType, DownloadParamBlock* block);
  bool ReadTypeNode(DownloadParamBlock* block, SetNames* names);
  bool ReadPredefined(const SetNames& names, DownloadParamBlock* block);
  bool ReadP2PSet(P2PParam* p2p);
  bool ReadHttpGroup(DownloadParamBlock* block);
  void ReleaseEntry(Entry* entry);

  std::map<std::wstring, Entry> cache_;
  ITinyXMLParser* types_ = nullptr;
  ITinyXMLParser* predefined_ = nullptr;
  wchar_t typesPath_[kPathChars] = {};
  wchar_t predefinedPath_[kPathChars] = {};
  bool loaded_ = false;
};

}  // namespace Vorel
