#pragma once
#include <windows.h>

#include "vorel/IComponent.h"

// Updates the demo client "demo-client" beside DruHost.exe as a launcher does, through the
// common version updater: the version server's answer is the address in VERSERVER_SCRIPT (set
// by scripts/demo.sh); nothing happens without it. Returns whether the update succeeded.
bool UpdateDemoClient(Vorel::IComponent* (*create)(Vorel::u32, Vorel::u32));
