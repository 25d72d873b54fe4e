#pragma once
// The stand-in engines' one way of really downloading: an HTTP/1.0 GET over Winsock into a file,
// resuming with Range when the file already has bytes. Shared source of "VorelDL.dll" and
// "vavodadado.dll"; each binary has its own copy.
#include <windows.h>

#include <atomic>
#include <functional>
#include <string>

namespace standin {

enum class FetchResult { Complete, Connect, Status, Write, Stopped };

struct Fetch {
  std::string url;             // "http://host[:port]/path"
  unsigned short port = 0;     // used instead of the URL's port when not 0
  std::wstring path;           // the file to write
  // The whole size once the answer's header is read, then bytes of the file done after each
  // piece; either may be empty.
  std::function<void(unsigned long long total)> onSize;
  std::function<void(unsigned long long done, unsigned long long total, unsigned long bytesPerSecond)> onProgress;
  // Read before every piece: the cap in KB/s, 0 for none.
  std::function<unsigned long()> limitKbps;
  const std::atomic<bool>* stop = nullptr;
  int status = 0;  // the server's status code
};

FetchResult Run(Fetch& fetch);
// Lower-case hex MD5 of the bytes (the system's crypto provider).
std::string Md5Hex(const std::string& bytes);

}  // namespace standin
