#pragma once
#include <string>

#include "vorel/IVorelComponentFactory.h"

Vorel::IComponent* MemoryComponent();
Vorel::IComponent* LogSinkComponent();
std::wstring LogSinkText();
void LogSinkClear();

// A task strategy of a sibling library, played from a control file (ScriptedStrategy.cpp).
enum : Vorel::u32 { kScriptedStrategyId = 0x3000037 };
Vorel::IComponent* ScriptedStrategyCreate();
