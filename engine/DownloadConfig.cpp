#include "engine/DownloadConfig.h"

#include <string.h>
#include <wchar.h>
#include <winsock2.h>

#include <string>

#include "engine/CacheRegistry.h"

namespace Vorel {
namespace {

const wchar_t kP2PDownloader[] = L"P2PDOWNLOADER";
const wchar_t kUrlGroupDownloader[] = L"URLGROUPDOWNLOADER";
const wchar_t kIpGroupDownloader[] = L"IPGROUPDOWNLOADER";
const wchar_t kTempSuffix[] = L".TEM";

const CacheRegistry::Texts kRegistryTexts = {
    L"[Download][CDownloadConfig::CreateCacheConfigFile]Error : 目录 %s 创建失败!",
    L"[Download][CDownloadConfig::CreateCacheConfigFile]缓存配置文件 %s 创建成功!",
    L"[Download][CDownloadConfig::CreateCacheConfigFile]Error : cache registry %s could not be written, removed again",
};

template <size_t N>
void Terminate(wchar_t (&text)[N]) {
  text[N - 1] = L'\0';
}

void TerminateTexts(DownloadParamBlock* block) {
  Terminate(block->ServerPath);
  Terminate(block->LocalPath);
  Terminate(block->SubstituteFilename);
  Terminate(block->CommandList);
  for (IPPortPacket& packet : block->IPPortPackets) Terminate(packet.host);
  P2PParam& p = block->P2PParam;
  Terminate(p.TCPServerIP);
  Terminate(p.UDPServerIP);
  Terminate(p.STUNServerIP);
  Terminate(p.P2PNetUDPSvrIP);
  Terminate(p.P2PNetTCPSvrIP);
  Terminate(p.OnlineServerIP);
  Terminate(p.Url2HashServerIP);
  Terminate(p.Hash2UrlServerIP);
  Terminate(p.StatServerIP);
}

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// base with one trailing separator taken off, then separator and file; file alone for an empty
// base. A backslash is not doubled where the base still ends in one.
bool BuildPath(const wchar_t* base, const wchar_t* file, wchar_t separator, wchar_t* out, i32 capacity) {
  size_t n = wcslen(base);
  if (n > 0 && IsSeparator(base[n - 1])) --n;
  if (n == 0) return StringOps::SafeStrCopy(out, capacity, file) != 0;
  wchar_t joint[2] = {separator, L'\0'};
  if (separator == L'\\' && base[n - 1] == L'\\') joint[0] = L'\0';
  return StringOps::SafeFormat(out, capacity, 0, L"%.*s%s%s", static_cast<int>(n), base, joint, file) != 0;
}

// A copy with every from turned into to, and suffix after it; 0 for an empty text or one that
// does not fit, out untouched.
i32 CopyConverted(const wchar_t* text, wchar_t from, wchar_t to, const wchar_t* suffix, wchar_t* out, i32 length) {
  if (out == nullptr || length < 1 || text[0] == L'\0') return 0;
  size_t n = wcslen(text), extra = wcslen(suffix);
  if (n + extra >= static_cast<size_t>(length)) return 0;
  for (size_t i = 0; i < n; ++i) out[i] = text[i] == from ? to : text[i];
  wmemcpy(out + n, suffix, extra + 1);
  return 1;
}

int HexDigit(wchar_t c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'a' && c <= L'f') return c - L'a' + 10;
  if (c >= L'A' && c <= L'F') return c - L'A' + 10;
  return -1;
}

// The byte of a "%XX" at p that a file name may hold; -1 for none: a control character or a
// character no part of a path may have stays encoded.
int EscapedNameByte(const wchar_t* p) {
  if (p[0] != L'%' || HexDigit(p[1]) < 0 || HexDigit(p[2]) < 0) return -1;
  int byte = HexDigit(p[1]) * 16 + HexDigit(p[2]);
  if (byte < 0x20 || byte == 0x7F || (byte < 0x80 && strchr("\\/:*?\"<>|", byte) != nullptr)) return -1;
  return byte;
}

// The name as the server decodes a percent-encoded one: runs of "%XX" become their ANSI bytes.
// A run that is no text of the code page stays as written.
std::wstring LocalName(const wchar_t* name) {
  std::wstring out;
  for (const wchar_t* p = name; *p != L'\0';) {
    std::string bytes;
    const wchar_t* run = p;
    for (int byte; (byte = EscapedNameByte(p)) >= 0; p += 3) bytes += static_cast<char>(byte);
    if (bytes.empty()) {
      out += *p++;
      continue;
    }
    int n = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    std::wstring text(n > 0 ? static_cast<size_t>(n) : 0, L'\0');
    if (n > 0 && MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, bytes.data(), static_cast<int>(bytes.size()), &text[0],
                                     n) == n) {
      out += text;
    } else {
      out.append(run, p);
    }
  }
  return out;
}

}  // namespace

// Names come from servers (version files, packages): one that climbs out of the type's folders
// would have the batch executor delete and replace a file anywhere. Windows drops trailing dots
// and spaces of a path part, so ". ." style parts count as ".." too.
bool CDownloadConfig::IsContainedName(const wchar_t* name) {
  if (name == nullptr || IsSeparator(name[0]) || wcschr(name, L':') != nullptr) return false;
  const wchar_t* part = name;
  for (const wchar_t* p = name;; ++p) {
    if (*p != L'\0' && !IsSeparator(*p)) continue;
    i32 dots = 0;
    bool onlyDots = true;
    for (const wchar_t* q = part; q < p && onlyDots; ++q) {
      if (*q == L'.') {
        ++dots;
      } else if (*q != L' ') {
        onlyDots = false;
      }
    }
    if (onlyDots && dots >= 2) return false;
    if (*p == L'\0') return true;
    part = p + 1;
  }
}

i32 CDownloadConfig::Init(const DownloadParamBlock* block) {
  VOREL_CALL_GUARD();
  if (block == nullptr || block->IPPortPacketCount == 0) return 0;
  if (document_ == nullptr && (!CreateComponent(&document_) || document_ == nullptr)) return 0;
  initialised_ = true;
  block_ = *block;
  TerminateTexts(&block_);
  if (block_.IPPortPacketCount > kMaxServerAddresses) {
    LogInfo(L"[Download][CDownloadConfig::Init]address count %u kept at %d", static_cast<u32>(block_.IPPortPacketCount),
            static_cast<i32>(kMaxServerAddresses));
    block_.IPPortPacketCount = kMaxServerAddresses;
  }
  ParseAddresses();
  wmemcpy(baseServerPath_, block_.ServerPath, kServerPathChars);
  wmemcpy(baseLocalPath_, block_.LocalPath, kLocalPathChars);
  wmemcpy(baseSubstitute_, block_.SubstituteFilename, kLocalPathChars);
  currentFile_[0] = L'\0';
  return CreateRegistry();
}

// A dotted address is stored in network order; a host name keeps the ip its writer gave.
void CDownloadConfig::ParseAddresses() {
  for (i32 i = 0; i < block_.IPPortPacketCount; ++i) {
    IPPortPacket& packet = block_.IPPortPackets[i];
    char ansi[kAnsiHostBytes] = {};
    if (!WideCharToMultiByte(CP_ACP, 0, packet.host, -1, ansi, kAnsiHostBytes, nullptr, nullptr)) continue;
    unsigned long address = inet_addr(ansi);
    if (address != INADDR_NONE) packet.ip = static_cast<u32>(address);
  }
}

i32 CDownloadConfig::CreateRegistry() {
  if (!CacheRegistry::GetPath(registryPath_, kPathChars)) return 0;
  CacheRegistry::Lock lock(registryPath_, L"CDownloadConfig::CreateCacheConfigFile");
  if (!lock.Held()) return 0;
  return CacheRegistry::Ensure(registryPath_, document_, kRegistryTexts);
}

i32 CDownloadConfig::SetCurrentFile(const wchar_t* relativeName) {
  VOREL_CALL_GUARD();
  if (relativeName == nullptr) return 0;
  i32 result = 1;
  if (currentFile_[0] != L'\0' && _wcsicmp(currentFile_, relativeName) == 0) {
    // The same file again: its paths stand.
  } else if (!IsContainedName(relativeName)) {
    LogInfo(L"[Download][CDownloadConfig::SetCurrentFile]Error : %s leaves the download folder, refused", relativeName);
    result = 0;
  } else {
    result = Assemble(relativeName) ? 1 : 0;
  }
  LogInfo(L"[Download][CDownloadConfig::SetCurrentFile]( %s ), result (%d)", relativeName, result);
  return result;
}

// All three paths and the current file change together or not at all.
// A name given percent-encoded is asked for as it stands and kept on disk under its decoded form,
// which must stay inside the folders as well.
bool CDownloadConfig::Assemble(const wchar_t* file) {
  wchar_t server[kPathChars], local[kPathChars], substitute[kPathChars];
  std::wstring name = LocalName(file);
  if (name != file && !IsContainedName(name.c_str())) {
    LogInfo(L"[Download][CDownloadConfig::SetCurrentFile]Error : %s leaves the download folder once decoded, refused", file);
    return false;
  }
  if (!IsShorterThan(file, kPathChars) || !BuildPath(baseServerPath_, file, L'/', server, kPathChars) ||
      !BuildPath(baseLocalPath_, name.c_str(), L'\\', local, kPathChars) ||
      !BuildPath(baseSubstitute_, name.c_str(), L'\\', substitute, kPathChars)) {
    return false;
  }
  SafeStrCopy(block_.ServerPath, kServerPathChars, server);
  SafeStrCopy(block_.LocalPath, kLocalPathChars, local);
  SafeStrCopy(block_.SubstituteFilename, kLocalPathChars, substitute);
  SafeStrCopy(currentFile_, kPathChars, file);
  return true;
}

i32 CDownloadConfig::GetBandWidth(u32* downloadKBps) {
  VOREL_CALL_GUARD();
  if (downloadKBps == nullptr) return 0;
  *downloadKBps = block_.BandWidth;
  LogInfo(L"[Download][CDownloadConfig::GetBandWidth]( %d )", static_cast<i32>(block_.BandWidth));
  return 1;
}

i32 CDownloadConfig::GetBandWidth(UploadBandWidth* upload) {
  VOREL_CALL_GUARD();
  if (upload == nullptr) return 0;
  upload->KBps = block_.UploadBandWidth;
  LogInfo(L"[Download][CDownloadConfig::GetBandWidth]( %d )", static_cast<i32>(block_.UploadBandWidth));
  return 1;
}

i32 CDownloadConfig::GetTimeOut(u32* seconds) {
  VOREL_CALL_GUARD();
  if (seconds == nullptr) return 0;
  *seconds = block_.TimeOut;
  LogInfo(L"[Download][CDownloadConfig::GetTimeOut]( %d )", static_cast<i32>(block_.TimeOut));
  return 1;
}

i32 CDownloadConfig::GetNoDataArriveTimeOut(u32* seconds) {
  VOREL_CALL_GUARD();
  if (seconds == nullptr) return 0;
  *seconds = block_.NoDataArriveTimeOut;
  LogInfo(L"[Download][CDownloadConfig::GetNoDataArriveTimeOut]( %d )", static_cast<i32>(block_.NoDataArriveTimeOut));
  return 1;
}

i32 CDownloadConfig::GetIPPortPackets(IPPortPacketList* out) {
  VOREL_CALL_GUARD();
  i32 result = 0;
  if (out != nullptr && block_.IPPortPacketCount != 0) {
    out->count = block_.IPPortPacketCount;
    out->reserved = 0;
    memcpy(out->packets, block_.IPPortPackets, sizeof out->packets);
    result = 1;
  }
  LogInfo(L"[Download][ CDownloadConfig::GetIPPortPackets]Result( %d )", result);
  return result;
}

i32 CDownloadConfig::GetDetectPort(u16* out) {
  VOREL_CALL_GUARD();
  if (out == nullptr) return 0;
  *out = block_.DetectPort;
  return 1;
}

i32 CDownloadConfig::GetP2PParam(P2PParam* out) {
  VOREL_CALL_GUARD();
  if (out == nullptr) return 0;
  if (block_.P2PParam.TCPServerIP[0] == L'\0') {
    memset(out, 0, sizeof *out);
  } else {
    *out = block_.P2PParam;
  }
  return 1;
}

i32 CDownloadConfig::GetServerPath(wchar_t* out, i32 length) {
  VOREL_CALL_GUARD();
  return CopyConverted(block_.ServerPath, L'\\', L'/', L"", out, length);
}

i32 CDownloadConfig::GetSaveFileName(wchar_t* out, i32 length) {
  VOREL_CALL_GUARD();
  return CopyConverted(block_.LocalPath, L'/', L'\\', L"", out, length);
}

i32 CDownloadConfig::GetTempFilePath(wchar_t* out, i32 length) {
  VOREL_CALL_GUARD();
  if (block_.SubstituteFilename[0] == L'\0') return 0;
  return CopyConverted(block_.LocalPath, L'/', L'\\', kTempSuffix, out, length);
}

i32 CDownloadConfig::GetSubstituteFileName(wchar_t* out, i32 length) {
  VOREL_CALL_GUARD();
  return CopyConverted(block_.SubstituteFilename, L'/', L'\\', L"", out, length);
}

i32 CDownloadConfig::GetCommandList(wchar_t* out, i32 length) {
  VOREL_CALL_GUARD();
  if (out == nullptr || !SafeStrCopy(out, length, block_.CommandList)) return 0;
  size_t n = wcslen(out), first = 0;
  while (first < n && out[first] == L' ') ++first;
  while (n > first && out[n - 1] == L' ') --n;
  wmemmove(out, out + first, n - first);
  out[n - first] = L'\0';
  return 1;
}

i32 CDownloadConfig::GetDownloaderType(wchar_t* out, i32 length) {
  VOREL_CALL_GUARD();
  if (out == nullptr || block_.IPPortPacketCount == 0) return 0;
  const wchar_t* name = kIpGroupDownloader;
  if (block_.P2PParam.TCPServerIP[0] != L'\0') {
    name = kP2PDownloader;
  } else {
    for (i32 i = 0; i < block_.IPPortPacketCount; ++i) {
      if (block_.IPPortPackets[i].ip == 0) name = kUrlGroupDownloader;
    }
  }
  return SafeStrCopy(out, length, name);
}

void CDownloadConfig::ComponentFinalize() {
  LogInfo(L"[Download][CDownloadConfig::ComponentFinalize]");
  initialised_ = false;
  if (document_ != nullptr) ReleaseComponent(&document_);
}

VOREL_REGISTER_COMPONENT(CDownloadConfig);

}  // namespace Vorel
