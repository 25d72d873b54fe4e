#pragma once
#include <windows.h>

#include <string>

#include "vorel/IVorelComponentFactory.h"

// DruBase.dll and the stand-in DruFact.dll loaded the way a host loads them.
struct HostLibrary {
  HMODULE base = nullptr;
  HMODULE fact = nullptr;
  Vorel::IComponent* (*CreateComponent)(Vorel::u32, Vorel::u32) = nullptr;
  Vorel::i32 (*SetDLLRegistry)(const wchar_t*) = nullptr;
  void (*VorelDllFreeMap)() = nullptr;
  Vorel::i32 (*VorelDllCanUnloadNow)() = nullptr;
  HMODULE (*SetFactoryHandle)(HMODULE) = nullptr;
  Vorel::i32 (*VorelSetDllSafe)(Vorel::i32) = nullptr;
  Vorel::u32 (*GetComponentIDs)(Vorel::u32*, Vorel::u32) = nullptr;

  // Loads both libraries; with setFactory the factory module is given by SetFactoryHandle.
  bool Load(bool setFactory = true);
  // The stand-in factory's call log and the log sink's lines (the newest ones it keeps).
  std::wstring CallLog() const;
  std::wstring LogText() const;
  // How many lines the log sink got since the last Clear, also those it no longer keeps.
  Vorel::u32 LogCount() const;
  void Control(const wchar_t* commands) const;
  void Clear() const;

  template <class I>
  I* Create(Vorel::u32 id, Vorel::u32 creator = 0) {
    return static_cast<I*>(CreateComponent(id, creator));
  }
};

// Makes the stand-in factory serve this test program's statically linked components.
void ForwardFactoryToThisProgram();
