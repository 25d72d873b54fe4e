/*
 * Declares the component that offers file and folder operations through IFileOperator. Callers use
 * the public overrides; the private methods are the recursive or repeated parts behind them. Only
 * ReplaceFolder keeps data in the object, in two lists that are valid while it runs.
 */
#pragma once
#include <string>
#include <vector>

#include "framework/ComponentImpl.h"
#include "framework/FileManipulate.h"
#include "framework/LogClient.h"
#include "framework/StringManipulate.h"
#include "vorel/IFileOperator.h"

namespace Vorel {

class CFileOperator : public TComponentImpl<IFileOperator, CFileOperator, 178, 1, 0>,
                      public StringManipulate<CFileOperator>,
                      public FileManipulate<CFileOperator>,
                      public TLogHelp<CFileOperator, 178> {
 public:
  i32 CreateDirectory(const wchar_t* path) override;
  i32 MakeUniqueName(const wchar_t* folder, const wchar_t* prefix, wchar_t* out, i32 capacity) override;
  i32 MoveFile(const wchar_t* source, const wchar_t* target) override;
  i32 RebasePath(const wchar_t* path, const wchar_t* oldBase, const wchar_t* newBase, wchar_t* out, i32 capacity,
                 wchar_t* relative, i32 relativeCapacity) override;
  i32 CopyFile(const wchar_t* source, const wchar_t* target) override;
  i32 CopyFileToDir(const wchar_t* source, const wchar_t* folder) override;
  i32 DeleteToRecycleBin(const wchar_t* path) override;
  i32 DeleteFolder(const wchar_t* path) override;
  i32 MoveFolder(const wchar_t* source, const wchar_t* target) override;
  i32 CopyFolder(const wchar_t* source, const wchar_t* target) override;
  // A null array turns the call into a count, which tells the caller how large an array to bring.
  // The last argument is ignored.
  i32 FindFiles(const wchar_t* pattern, FindFileEntry* entries, i32 capacity, u32 unused) override;
  i32 CopyDir(const wchar_t* source, const wchar_t* target, i32 useShell) override;
  i32 CompareFiles(const wchar_t* a, const wchar_t* b) override;
  i32 CompareFileHashes(const wchar_t* a, const wchar_t* b) override;
  i32 EnumFiles(const wchar_t* folder, const wchar_t* pattern, i32 recursive, IEnumFileCallback* callback) override;
  u32 GetFileSize(const wchar_t* path) override;
  i32 IsReadOnly(const wchar_t* path) override;
  // ReadFile and WriteFile return byte counts, so 0 can mean a failure as well as an empty file or
  // a count of 0.
  u32 ReadFile(void* buffer, u32 count, const wchar_t* path) override;
  u32 WriteFile(const void* buffer, u32 count, const wchar_t* path, i32 append) override;
  i32 ReplaceFolder(const wchar_t* source, const wchar_t* target) override;
  void ComponentFinalize() override {}

 private:
  bool CreateEachLevel(const wchar_t* path);
  // The caller owns the array and has to release it with Free.
  bool FindAll(const wchar_t* pattern, FindFileEntry** entries, i32* count);
  bool Walk(const std::wstring& folder, const wchar_t* pattern, i32 recursive, IEnumFileCallback* callback);
  // BackUp must have run before CopyContents, and Restore makes sense only while the lists of that
  // run are still filled.
  bool BackUp(const std::wstring& source, const std::wstring& target);
  bool BackUpFile(const std::wstring& file);
  bool CopyContents(const std::wstring& source, const std::wstring& target);
  void Restore();

  // The ".backup" files made by the running ReplaceFolder, in the order they were made, and the
  // files and folders it adds where the target had none.
  std::vector<std::wstring> backups_;
  // Both lists are cleared at the start and the end of ReplaceFolder, so two such calls must not
  // overlap on one instance.
  std::vector<std::wstring> added_;
};

}  // namespace Vorel
