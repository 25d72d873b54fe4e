#pragma once

// googletest gives every thread that uses its per-thread state (a scoped trace, a mock) a thread
// of its own that waits for that thread's end. The main thread's one is still waiting when the
// program exits, and under Wine 8 a process that exits while another of its threads waits dies
// now and then on a fault in Wine's own code, after every test passed. The main thread's watcher
// is started up front, where it can be told from every other thread, and ended before the exit.
void StartMainThreadWatcher();
void EndMainThreadWatcher();
