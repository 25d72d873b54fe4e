#pragma once
#include "framework/ComponentImpl.h"
#include "framework/FileManipulate.h"
#include "framework/LogClient.h"
#include "framework/StringManipulate.h"
#include "vorel/IDownloadConfig.h"
#include "vorel/ITinyXMLParser.h"

namespace Vorel {

// The parameters of one download type. Init takes the block once; SetCurrentFile then points
// the three paths at each file of the type in turn, always built from the block's own paths.
class CDownloadConfig : public TComponentImpl<IDownloadConfig, CDownloadConfig, 140, 1, 0>,
                        public FileManipulate<CDownloadConfig>,
                        public StringManipulate<CDownloadConfig>,
                        public TLogHelp<IDownloadConfig, 140> {
 public:
  // Every path this object builds, the current file included, stays below this many characters.
  enum : i32 { kPathChars = 260, kAnsiHostBytes = 256 };

  CDownloadConfig() = default;

  i32 Init(const DownloadParamBlock* block) override;
  i32 SetCurrentFile(const wchar_t* relativeName) override;
  i32 GetBandWidth(u32* downloadKBps) override;
  i32 GetBandWidth(UploadBandWidth* upload) override;
  i32 GetTimeOut(u32* seconds) override;
  i32 GetNoDataArriveTimeOut(u32* seconds) override;
  i32 GetIPPortPackets(IPPortPacketList* out) override;
  i32 GetDetectPort(u16* out) override;
  i32 GetP2PParam(P2PParam* out) override;
  i32 GetServerPath(wchar_t* out, i32 length) override;
  i32 GetSaveFileName(wchar_t* out, i32 length) override;
  i32 GetTempFilePath(wchar_t* out, i32 length) override;
  i32 GetSubstituteFileName(wchar_t* out, i32 length) override;
  i32 GetCommandList(wchar_t* out, i32 length) override;
  i32 GetDownloaderType(wchar_t* out, i32 length) override;
  void ComponentFinalize() override;

  // A name that stays below the type's folders: no drive, colon, leading separator or "..".
  static bool IsContainedName(const wchar_t* name);

 private:
  bool Assemble(const wchar_t* file);
  void ParseAddresses();
  i32 CreateRegistry();

  DownloadParamBlock block_ = {};
  // The block's own paths; the copies in block_ carry the current file.
  wchar_t baseServerPath_[kServerPathChars] = {};
  wchar_t baseLocalPath_[kLocalPathChars] = {};
  wchar_t baseSubstitute_[kLocalPathChars] = {};
  wchar_t currentFile_[kPathChars] = {};
  wchar_t registryPath_[kPathChars] = {};
  ITinyXMLParser* document_ = nullptr;
  bool initialised_ = false;
};

}  // namespace Vorel
