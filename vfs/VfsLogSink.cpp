#include "vfs/VfsLogSink.h"

namespace Vorel {
void VfsLogSink(const wchar_t*, ...) {}
}  // namespace Vorel
