#pragma once
#include <windows.h>

#include "vorel/IComponent.h"

// Downloads the names of "demo-download.txt" through the download engine, showing progress.
void DownloadThroughEngine(Vorel::IComponent* (*create)(Vorel::u32, Vorel::u32));
