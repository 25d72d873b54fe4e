#pragma once
#include "vorel/IComponent.h"
#include "vorel/IEvent.h"

namespace Vorel {

enum : i32 { kNoVersion = -1 };

// The version files of the resource check: "config\LocalVersionFile.xml" (installed, written
// here) and "config\UpdateVersionFile.xml" (offered, only read), one element per file below
// "filelist" with the attributes "name" (downloadType@fileName, any case) and "version".
struct IVersionControler;

// Fired by a controller once its update file was loaded after OnReady.
struct IVersionControlerEvent : IEvent {
  virtual void OnVersionControlerReady(IVersionControler* sender) = 0;  // 1
};

// What a controller listens to: the update file is in place.
struct IVersionControlerReadyEvent : IEvent {
  virtual void OnReady() = 0;  // 1
};

struct IVersionControler : IComponent, IEventProducer {
  enum : u32 { DefaultComponentID = 138 };
  virtual i32 IsUpdateVersionFileExist() = 0;                                             // 8
  // 9: the installed version, kNoVersion when the entry is not listed.
  virtual i32 GetLocalFileVersion(const wchar_t* downloadType, const wchar_t* fileName) = 0;
  // 10: the offered version, 0 when the entry is not listed or the file is missing.
  virtual i32 GetUpdateFileVersion(const wchar_t* downloadType, const wchar_t* fileName) = 0;
  // 11: records the offered version (0 when not offered) as installed.
  virtual void SyncLocalFileVersion(const wchar_t* downloadType, const wchar_t* fileName) = 0;
  // 12: a version of 0 or more.
  virtual void SetLocalFileVersion(const wchar_t* downloadType, const wchar_t* fileName, i32 version) = 0;
  virtual i32 DeleteLocalFileVersion(const wchar_t* downloadType, const wchar_t* fileName) = 0;  // 13
  // 14: installed and either not offered or offered with the same number.
  virtual i32 IsFileVersionCurrent(const wchar_t* downloadType, const wchar_t* fileName) = 0;
  virtual i32 IsValidVersion(i32 version) = 0;                                            // 15
  virtual void LoadUpdateVersionFile() = 0;                                               // 16
  virtual void Reserved17(u32 value) = 0;                                                 // 17
};

}  // namespace Vorel
