#pragma once
#include <windows.h>

namespace Vorel {

// Hidden "static" windows that components subclass for their own messages and timers. Under Wine
// making and destroying one costs a few milliseconds of wineserver time, and a download used to
// make and destroy four; a window given back is parked on its thread instead, keeping its title
// and its last owner's procedure (which, with no owner in the user data, only frees what a late
// message carries), and the next component of that thread takes it over, one of the same kind
// first, so that neither is set again. Only threads
// that run download after download (a task manager's workers) keep windows; elsewhere a window
// given back is destroyed as before.
namespace HiddenWindowPool {

// From now on windows given back on the calling thread are kept for its next components.
void KeepOnThisThread();

// A hidden window of class "static" on the calling thread, titled title, whose procedure is
// replaced by proc (the replaced one in *previous) and whose owner is owner; null when none could
// be made. Style 0 is an overlapped window at the default place; under Wine making one computes
// its caption, several times the cost of a WS_POPUP one, which a window only for messages can be.
HWND Take(const wchar_t* title, WNDPROC proc, void* owner, WNDPROC* previous, DWORD style = 0);

// The owner of a window taken from the pool, for its procedure; null once it is given back. Kept
// in this process, not in the window's user data: under Wine every change of that is a round trip
// to the server, two per window and download.
void* Owner(HWND window);

// Takes the window away from its owner so that no late message reaches it: owner cleared,
// timer (when not 0) killed, pending messages handed to the owner's procedure (which sees no
// owner and only frees what they carry). Parked when the caller is the window's thread, that
// thread keeps windows and has room; else the old procedure is put back and the window destroyed.
// Clears *window.
void GiveBack(HWND* window, WNDPROC previous, UINT_PTR timer = 0);

}  // namespace HiddenWindowPool
}  // namespace Vorel
