#pragma once
#include <string>

#include "vorel/IVorelComponentFactory.h"

Vorel::IComponent* MemoryComponent();
Vorel::IComponent* LogSinkComponent();
std::wstring LogSinkText();
void LogSinkClear();
