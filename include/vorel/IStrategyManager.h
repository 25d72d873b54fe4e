#pragma once
#include "vorel/IComponent.h"
#include "vorel/IDownloadConfig.h"

namespace Vorel {

// Component ids that GetDownloaderID gives for the downloader names of a download type. 136 is
// no component: a batch executor hands such files to the peer-to-peer center.
enum : u32 {
  kDownloaderIdHttp = 135,      // "HTTPDOWNLOADER"
  kDownloaderIdP2P = 136,       // "P2PDOWNLOADER"
  kDownloaderIdIPGroup = 137,   // "IPGROUPDOWNLOADER"
  kDownloaderIdUrlGroup = 952,  // "URLGROUPDOWNLOADER"
};

// Download type name -> the parameter object serving its files, built from "config\Dltype.xml"
// and "config\DlPredefined.xml" unless registered (component 281). Host's thread only.
struct IStrategyManager : IComponent {
  enum : u32 { DefaultComponentID = 281 };
  // 8: the registrant keeps ownership; replaces whatever the type had.
  virtual void RegisterDownloadConfig(const wchar_t* downloadType, IDownloadConfig* config) = 0;
  virtual void UnregisterDownloadConfig(const wchar_t* downloadType) = 0;                  // 9
  // 10: *out stays owned by the manager or the registrant; null with 0 on failure.
  virtual i32 GetDownloadParam(const wchar_t* downloadType, IDownloadConfig** out) = 0;
  virtual u32 GetDownloaderID(const wchar_t* downloaderName) = 0;                          // 11: 0 unknown
};

}  // namespace Vorel
