#pragma once

// A fault no one handles prints one line on stderr and ends the program with the exception's
// code, instead of starting the debugger: "crash: C0000005 at 6A8C1234 DruBase.dll+0x1234 ...".
// Addresses in a module that is no longer loaded print "(no module)"; map them with the image
// base the module was last loaded at.
void InstallCrashReport();
