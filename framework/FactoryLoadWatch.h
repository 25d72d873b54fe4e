#pragma once

namespace Vorel {

// Counts a factory change (NoteFactoryChange) whenever a library named like the factory
// library is loaded, by whoever loads it. Starting twice is harmless; stopping is needed only
// before this library is unloaded while the process goes on.
void StartFactoryLoadWatch();
void StopFactoryLoadWatch();

}  // namespace Vorel
