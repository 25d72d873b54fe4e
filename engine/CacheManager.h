#pragma once
#include "framework/ComponentImpl.h"
#include "framework/FileManipulate.h"
#include "framework/LogClient.h"
#include "framework/StringManipulate.h"
#include "vorel/ICacheManager.h"
#include "vorel/ITinyXMLParser.h"

namespace Vorel {
namespace CacheRegistry {
class View;
}


// The registry of download files, "config\CacheConfig.xml": one "file" element per download
// file below "filelist", with the version, size and modification time its download began with.
class CCacheManager : public TComponentImpl<ICacheManager, CCacheManager, 972, 1, 0>,
                      public FileManipulate<CCacheManager>,
                      public StringManipulate<CCacheManager>,
                      public TLogHelp<CCacheManager, 972> {
 public:
  enum : i32 { kNameChars = 260, kNumberChars = 16 };
  // Attributes are read whole into this much room, so that a long stored text never matches
  // or parses as a cut one.
  enum : i32 { kAttributeChars = 1024 };

  CCacheManager();
  ~CCacheManager() override;

  i32 IsCacheValid(CacheFileRecord* record) override;
  u32 GetCacheSize(const wchar_t* path) override;
  i32 UpdateCache(CacheFileRecord* record) override;
  i32 QueryCache(CacheFileRecord* record) override;
  i32 DeleteCache(const wchar_t* name) override;
  void ComponentFinalize() override;

 private:
  bool Initialize();
  bool MakeEntryName(const wchar_t* name, wchar_t* out);
  // Makes the process's copy of the registry current; false, logged, for a damaged registry.
  bool OpenFileList(const wchar_t* caller);
  static bool DeleteDownloadFile(const wchar_t* path);

  wchar_t registryPath_[kNameChars] = {};
  ITinyXMLParser* document_ = nullptr;  // creates the registry when there is none
  CacheRegistry::View* view_ = nullptr;
  bool initialised_ = false;
};

}  // namespace Vorel
