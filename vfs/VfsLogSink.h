#pragma once

namespace Vorel {
// The filters' and creation functions' diagnostics come here and are dropped: they have no log
// client of their own.
void VfsLogSink(const wchar_t* format, ...);
}  // namespace Vorel
