/*
 * Declares a cabinet packer and unpacker together with the events that report its work. A call
 * names a folder and a cabinet, and progress and decisions then pass through the sink: slots 1 to
 * 5 parallel the callbacks of the cabinet writer (FCI), slots 6 to 11 the notifications of the
 * reader (FDI). The event methods return nothing, so a sink answers by writing through the
 * pointers it is handed.
 */
#pragma once
#include <windows.h>

#include <fdi.h>
#include <stddef.h>

#include "vorel/IComponent.h"
#include "vorel/IEvent.h"

namespace Vorel {

// What OnCloseFileInfo is told of a file the cabinet reader has written.
struct ExtractedFileInfo {
  const wchar_t* path;
  // This points to the handle instead of holding it, so a sink can change the stored value.
  INT_PTR* fdiHandle;
  u16 date;
  u16 time;
  u16 zero;
};
// With 4-byte pointers the two pointers fill bytes 0 to 7 and the three words bytes 8 to 13,
// padded to 16. Wider pointers move these offsets, so the check then passes without testing them.
static_assert(sizeof(void*) != 4 || (sizeof(ExtractedFileInfo) == 16 && offsetof(ExtractedFileInfo, date) == 8 &&
                                     offsetof(ExtractedFileInfo, time) == 10 && offsetof(ExtractedFileInfo, zero) == 12),
              "ExtractedFileInfo layout");

// A sink stops the work by storing 0 (or less) through a result pointer, which starts at 1.
struct IFolderCompressEvent : IEvent {
  // There is no result pointer here or in OnGetNextCabinet, so neither event can stop the work.
  virtual void OnFilePlaced(const wchar_t* cabinetPath, const wchar_t* name, i32 size, i32 continuation) = 0;  // 1
  virtual void OnCompressFileStatus(u32 compressed, u32 uncompressed, i32* result) = 0;                      // 2
  virtual void OnCompressFolderStatus(u32 copied, u32 total, i32* result) = 0;                               // 3
  virtual void OnCompressCabinetStatus(u32 estimated, u32 actual, i32* result) = 0;                          // 4
  virtual void OnGetNextCabinet(const wchar_t* cabinet, const wchar_t* disk, const wchar_t* folder,
                                u32 previousSize) = 0;  // 5
  virtual void OnCabinetInfo(const wchar_t* nextCabinet, const wchar_t* nextDisk, const wchar_t* folder,
                             u16 setId, u16 number, i32* result) = 0;  // 6
  virtual void OnEnumerate(FDINOTIFICATION* note, u16* filesLeft, i32* result) = 0;  // 7
  virtual void OnPartialFile(const wchar_t* name, const wchar_t* firstCabinet, const wchar_t* firstDisk,
                             i32* result) = 0;  // 8
  // The answer goes through copy, not through a result pointer as in the neighbouring events.
  virtual void OnCopyFile(const wchar_t* target, u32 size, INT_PTR* handle, i32* copy) = 0;  // 9
  virtual void OnCloseFileInfo(ExtractedFileInfo* info, u16 folder, FDINOTIFICATION* note, i32* finish,
                               i32* result) = 0;  // 10
  virtual void OnNextCabinet(const wchar_t* nextCabinet, const wchar_t* nextDisk, const wchar_t* folder,
                             i32* result) = 0;  // 11
};

// Packs a folder tree into a cabinet (MSZIP) and unpacks cabinets (component 179).
struct IFolderCompress : IComponent, IEventProducer {
  enum : u32 { DefaultComponentID = 179 };
  // Slot 8 continues the table of IComponent because that is the first base; swapping the two
  // bases would move both methods.
  virtual i32 CompressFolder(const wchar_t* folder, const wchar_t* cabinetPath) = 0;  // 8
  virtual i32 ExtractCabinet(const wchar_t* cabinetPath, const wchar_t* folder) = 0;  // 9
};

}  // namespace Vorel
