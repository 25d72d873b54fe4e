#pragma once
#include <windows.h>
#include <objbase.h>

namespace Vorel {

// Creates COM objects from a library that is not registered: the library is loaded with the
// COM library-load call and asked through its "DllGetClassObject" export, with no registry,
// apartment or proxy involved. Holds no state.
class CComUtil {
 public:
  virtual ~CComUtil() = default;

  // A relative path (no ':', not beginning with '\') is taken from the folder of base (the host
  // executable when null); '/' becomes '\', as the system finds the library's own dependencies
  // only then. The library is not freed automatically; its handle goes to library.
  static HRESULT CreateInstance(HMODULE* library, const char* path, IUnknown* outer, REFCLSID classId, REFIID iid,
                                void** object, HMODULE base);
  // An absolute path, the library freed automatically.
  static HRESULT CreateInstance(HMODULE* library, const char* absolutePath, IUnknown* outer, REFCLSID classId,
                                REFIID iid, void** object);
  static HRESULT CreateInstance(const char* path, IUnknown* outer, REFCLSID classId, REFIID iid, void** object,
                                HMODULE base);
  // Frees with the COM library-free call; the handle is left as it is. Always E_FAIL.
  static HRESULT FreeLibrary(HMODULE* library);
  static HRESULT CLSIDToText(REFCLSID classId, char* out, int size);
  static HRESULT TextToCLSID(CLSID* out, const char* text);
  static BSTR AnsiToBSTR(const char* text);
  // A new buffer the caller frees with free(); null for a null string or a failed conversion.
  static char* BSTRToAnsi(BSTR text);
  static void ErrorText(DWORD code, char* out, int size);

 private:
  static HRESULT Load(HMODULE* library, const char* path, BOOL autoFree, IUnknown* outer, REFCLSID classId, REFIID iid,
                      void** object);
};

}  // namespace Vorel
