#pragma once
#include <string>

#include "vorel/Types.h"

namespace Vorel {

// A package URL as the download step reads it: "http://" (any case) is skipped, the host ends at
// a colon before the first '/' after it (then a port of 1 to 65535 follows) or at that '/'. The
// server path runs from after that '/' up to and including the URL's last '/'. False, outputs
// untouched, without a '/' after the host, with an empty host or with a bad port; *portGiven says
// whether the URL named one.
bool SplitPackageUrl(const wchar_t* url, std::wstring* host, std::wstring* serverPath, u16* port, bool* portGiven);

// A package name that may be joined to the patch folder: one plain file name, no separator, drive,
// colon, part made only of dots and spaces, or device name.
bool IsPlainPackageName(const std::wstring& name);

// The keyed form of a package URL: false when the URL is returned unchanged (it ends in
// "version.list", or is shorter than 12 characters); else *keyed is the URL with "?keyid=" or
// "&keyid=" appended and *keyText what the key digest is taken of (the URL without its port and
// query). The servers compute the same key, so the rule stays as they apply it.
bool PackageKeyText(const std::wstring& url, std::wstring* keyed, std::wstring* keyText);

}  // namespace Vorel
