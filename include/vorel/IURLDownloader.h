#pragma once
#include "vorel/IDownloader.h"

namespace Vorel {

// Codes of the URL downloader beside those of IDownloader.h.
enum : u32 {
  // A lookup that gave no usable address, and the end of the walk at its overall time-out.
  kURLDownloaderErrDns = 0x2C00016C,
};

// One file from a list of servers given by host name or address: names are resolved (once per
// process while their addresses serve) and the addresses gathered so far are tried as one
// address group, then the next ones (component 952). To its owner it is one task with one end.
struct IURLDownloader : IDownloader {
  enum : u32 { DefaultComponentID = 952 };
};

}  // namespace Vorel
