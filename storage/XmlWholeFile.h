#pragma once
#include <string>

#include "vorel/Types.h"

namespace Vorel {

// The file's bytes exactly; on failure the document stays and the result is the runtime's
// error text.
i32 ReadWholeFile(const char* path, std::string& document, std::string& result);
// Writes beside the file first and moves it into place, so a failed write keeps the old file.
i32 WriteWholeFile(const char* path, const std::string& document, std::string& result);

}  // namespace Vorel
