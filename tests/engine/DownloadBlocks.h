#pragma once
#include <memory>
#include <string>
#include <vector>

#include "vorel/IDownloadConfig.h"

// A download type's block as the strategy manager writes it: paths, and the servers' host texts
// with their ip left 0.
inline std::unique_ptr<Vorel::DownloadParamBlock> MakeBlock(const std::wstring& server, const std::wstring& local,
                                                            const std::wstring& substitute,
                                                            const std::vector<std::wstring>& hosts) {
  std::unique_ptr<Vorel::DownloadParamBlock> block(new Vorel::DownloadParamBlock());
  server.copy(block->ServerPath, Vorel::kServerPathChars - 1);
  local.copy(block->LocalPath, Vorel::kLocalPathChars - 1);
  substitute.copy(block->SubstituteFilename, Vorel::kLocalPathChars - 1);
  block->IPPortPacketCount = static_cast<Vorel::u16>(hosts.size());
  for (size_t i = 0; i < hosts.size() && i < Vorel::kMaxServerAddresses; ++i) {
    hosts[i].copy(block->IPPortPackets[i].host, 63);
    block->IPPortPackets[i].port = 80;
  }
  return block;
}
