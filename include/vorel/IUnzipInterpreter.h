#pragma once
#include "vorel/ICommandInterpreter.h"

namespace Vorel {

// Error codes of the unzip interpreter (besides the command interpreter's 0x2C000184 and
// 0x2C000186).
enum : u32 {
  kUnzipNotZip = 0x2C000188,             // the archive's extension is not "zip"
  kUnzipNoZipUtility = 0x2C000189,       // the zip utility component was not created
  kUnzipExtractFailed = 0x2C00018A,      // the archive could not be unpacked; reported as 0x2C00018B
  kUnzipDecompressFailed = 0x2C00018B,   // the archive is no zip, damaged, empty or does not fit
};

// Carries out "UNZIP archive [target folder]" reversibly: the archive is unpacked into
// "<archive name>.Folder" beside the targets, every replaced target and the archive itself go to
// their ".bkp"; commit deletes the backups and that folder, undo puts everything back. Same slots
// as ICommandInterpreter; GetCopyPairs answers TRUE and leaves the list as it is.
struct IUnzipInterpreter : ICommandInterpreter {
  enum : u32 { DefaultComponentID = 944 };
};

}  // namespace Vorel
