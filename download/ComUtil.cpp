/*
 * Turns a DLL path and a class id into an object without the registry. The CreateInstance
 * overloads differ in how they settle the path and whether the library is freed automatically; all
 * end in Load, which loads the DLL, gets its class factory and asks that for the object. The
 * remaining functions convert class ids, strings and error codes between the ANSI code page and
 * the wide text COM uses, and strings they return belong to the caller.
 */
#include "download/ComUtil.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

namespace Vorel {
namespace {

typedef HRESULT(__stdcall* GetClassObjectFn)(REFCLSID, REFIID, void**);

std::string ModuleFolderAnsi(HMODULE base) {
  wchar_t wide[MAX_PATH] = {};
  GetModuleFileNameW(base, wide, MAX_PATH);
  char full[MAX_PATH * 2] = {};
  WideCharToMultiByte(CP_ACP, 0, wide, -1, full, sizeof full, nullptr, nullptr);
  char drive[_MAX_DRIVE] = {}, dir[_MAX_DIR] = {}, name[_MAX_FNAME] = {}, ext[_MAX_EXT] = {};
  _splitpath(full, drive, dir, name, ext);
  std::string folder = std::string(drive) + dir;
  if (folder.empty() || folder.back() != '\\') folder += '\\';
  return folder;
}

}  // namespace

HRESULT CComUtil::CreateInstance(HMODULE* library, const char* path, IUnknown* outer, REFCLSID classId, REFIID iid,
                                 void** object, HMODULE base) {
  if (path == nullptr) return E_POINTER;
  std::string full = path;
  // A path with a drive or a leading backslash is left alone, while bin/x.dll for a module in
  // C:\app becomes C:\app\bin/x.dll here and gets its backslash in the loop below.
  if (strchr(path, ':') == nullptr && path[0] != '\\') full = ModuleFolderAnsi(base) + path;
  for (char& c : full) {
    if (c == '/') c = '\\';
  }
  return Load(library, full.c_str(), FALSE, outer, classId, iid, object);
}

HRESULT CComUtil::CreateInstance(HMODULE* library, const char* absolutePath, IUnknown* outer, REFCLSID classId,
                                 REFIID iid, void** object) {
  return Load(library, absolutePath, TRUE, outer, classId, iid, object);
}

HRESULT CComUtil::CreateInstance(const char* path, IUnknown* outer, REFCLSID classId, REFIID iid, void** object,
                                 HMODULE base) {
  HMODULE library = nullptr;
  return CreateInstance(&library, path, outer, classId, iid, object, base);
}

// *library keeps the handle even when a later step fails, so the caller can still free it. A DLL
// that does not load or lacks the export gives E_FAIL; after that the result is the library's own.
HRESULT CComUtil::Load(HMODULE* library, const char* path, BOOL autoFree, IUnknown* outer, REFCLSID classId,
                       REFIID iid, void** object) {
  if (library == nullptr || object == nullptr || path == nullptr) return E_POINTER;
  *object = nullptr;
  HRESULT result = E_FAIL;
  int n = MultiByteToWideChar(CP_ACP, 0, path, -1, nullptr, 0);
  if (n <= 0) return result;
  std::wstring wide(n, L'\0');
  MultiByteToWideChar(CP_ACP, 0, path, -1, &wide[0], n);
  *library = CoLoadLibrary(&wide[0], autoFree);
  if (*library == nullptr) return result;
  GetClassObjectFn getClassObject =
      reinterpret_cast<GetClassObjectFn>(reinterpret_cast<void*>(GetProcAddress(*library, "DllGetClassObject")));
  if (getClassObject == nullptr) return result;
  IClassFactory* factory = nullptr;
  result = getClassObject(classId, IID_IClassFactory, reinterpret_cast<void**>(&factory));
  if (factory != nullptr) {
    result = factory->CreateInstance(outer, iid, object);
    factory->Release();
  }
  return result;
}

HRESULT CComUtil::FreeLibrary(HMODULE* library) {
  if (library != nullptr && *library != nullptr) CoFreeLibrary(*library);
  return E_FAIL;
}

HRESULT CComUtil::CLSIDToText(REFCLSID classId, char* out, int size) {
  LPOLESTR text = nullptr;
  HRESULT result = StringFromCLSID(classId, &text);
  if (SUCCEEDED(result) && out != nullptr && size > 0) {
    WideCharToMultiByte(CP_ACP, 0, text, -1, out, size, nullptr, nullptr);
    // A buffer too small for the 38 characters and the terminator may be left unterminated by the
    // conversion, so the last byte is set in any case.
    out[size - 1] = '\0';
  }
  if (text != nullptr) CoTaskMemFree(text);
  return result;
}

HRESULT CComUtil::TextToCLSID(CLSID* out, const char* text) {
  BSTR wide = AnsiToBSTR(text);
  if (wide == nullptr) return E_INVALIDARG;
  HRESULT result = CLSIDFromString(wide, out);
  SysFreeString(wide);
  return result;
}

BSTR CComUtil::AnsiToBSTR(const char* text) {
  if (text == nullptr) return nullptr;
  int n = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
  if (n <= 0) return nullptr;
  BSTR out = SysAllocStringLen(nullptr, static_cast<UINT>(n * 2));
  if (out == nullptr) return nullptr;
  MultiByteToWideChar(CP_ACP, 0, text, -1, out, n);
  return out;
}

char* CComUtil::BSTRToAnsi(BSTR text) {
  if (text == nullptr) return nullptr;
  // Counting the terminator makes the conversion write it too, and giving a length instead of -1
  // keeps nulls inside the string.
  int chars = static_cast<int>(SysStringLen(text)) + 1;
  int n = WideCharToMultiByte(CP_ACP, 0, text, chars, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return nullptr;
  char* out = static_cast<char*>(malloc(n));
  if (out == nullptr) return nullptr;
  if (WideCharToMultiByte(CP_ACP, 0, text, chars, out, n, nullptr, nullptr) != n) {
    free(out);
    return nullptr;
  }
  return out;
}

void CComUtil::ErrorText(DWORD code, char* out, int size) {
  if (out == nullptr || size <= 0) return;
  char* text = nullptr;
  // No arguments are passed, so inserts such as %1 must be ignored. Code 87 gives "57:" and its
  // system text; for an unknown code nothing follows the colon.
  FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                 code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<char*>(&text), 0, nullptr);
  snprintf(out, size, "%lx:%s", code, text != nullptr ? text : "");
  if (text != nullptr) LocalFree(text);
}

}  // namespace Vorel
