#pragma once
#include <windows.h>

#include <string>
#include <vector>

// Top-level windows of a thread whose class name begins with prefix.
std::vector<HWND> ThreadWindows(DWORD thread, const std::wstring& prefix);
std::wstring WindowClassName(HWND window);
