#pragma once
#include <stddef.h>

#include <list>

#include "vorel/ITaskExecutor.h"

namespace Vorel {

// One file that a "COPY" with a '*' source moved: where it came from and where it went.
struct CopyPair {
  wchar_t source[260];  // full path of the matching source entry
  wchar_t target[260];  // the target folder joined with the entry's name
};
static_assert(sizeof(CopyPair) == 1040 && offsetof(CopyPair, target) == 520, "CopyPair layout");
typedef std::list<CopyPair> CopyPairList;

// Error codes the file commands record; OnTaskFail carries the last one.
enum : u32 {
  kCommandDeletePathFailed = 0x2C000181,   // a ".bkp" folder could not be deleted
  kCommandUnknown = 0x2C000182,            // the type is not known, or no mode is set
  kCommandSourceMissing = 0x2C000183,      // the source of a "COPY" or "INSERT" does not exist
  kCommandMoveFailed = 0x2C000184,         // a move failed (a locked file, a backup in the way)
  kCommandReadOnlyStuck = 0x2C000185,      // the read-only attribute could not be cleared
  kCommandTargetFolderFailed = 0x2C000186, // the target's folder could not be made
  kCommandRestoreFailed = 0x2C000187,      // a failed "COPY" could not put the old target back
  kCommandPackageMutexTimeout = 0x2C00018E,  // another holder kept "UPDATE_VFS_OPERATION_MUTEX"
  kCommandPackageSystemUnavailable = 0x2C000180,  // no package file system to write ".vfs" files
  kCommandBackupDeleteFailed = 0x2C00015E, // a ".bkp" could not be deleted at commit
};

// Modes of a command (SetMode).
enum : u32 {
  kCommandModeExecute = 1,
  kCommandModeCommit = 2,
  kCommandModeUndo = 4,
  kCommandModeNone = 0xF0000000,
};

// Carries out one reversible file command ("DELETE", "DELETEEX", "COPY", "INSERT"; the unzip
// interpreter: "UNZIP") in the mode of the current pass. Execute finishes at once: it fires
// OnTaskSuccess or OnTaskFail and returns 0 or -1, never 1.
struct ICommandInterpreter : ITaskExecutor {
  enum : u32 { DefaultComponentID = 278 };
  // 18: the type is copied exactly (case matters); '/' in the parameter becomes '\'. A null
  // parameter, or one of 520 characters or more, leaves it empty. TRUE when the type was taken.
  virtual i32 SetCommand(const wchar_t* type, const wchar_t* parameter) = 0;
  virtual i32 SetMode(u32 flags) = 0;  // 19: kCommandMode*; returns 1
  // 20: for a "COPY" whose source holds '*': the (source, target) of every matching entry, listed
  // while the sources are still there. FALSE for any other command.
  virtual i32 GetCopyPairs(CopyPairList* pairs) = 0;
  // 21: the pairs GetCopyPairs gave, handed back before that command's undo or commit.
  virtual void SetCopyPairs(const CopyPairList* pairs) = 0;
};

}  // namespace Vorel
