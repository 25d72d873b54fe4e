#pragma once
#include <windows.h>
#define SECURITY_WIN32
#include <security.h>

#include <string>

namespace Vorel {

// The NTLM client side of the HTTP proxy socket, through the system's "Security.dll".
// Handles and the library are released by Reset and at destruction.
class CHttpProxyNtlm {
 public:
  CHttpProxyNtlm() = default;
  ~CHttpProxyNtlm() { Reset(); }
  CHttpProxyNtlm(const CHttpProxyNtlm&) = delete;
  CHttpProxyNtlm& operator=(const CHttpProxyNtlm&) = delete;

  // Loads the library and acquires outbound credentials for the given identity.
  bool Init(const wchar_t* user, const wchar_t* domain, const wchar_t* password);
  // The negotiate token.
  bool Negotiate(std::string* token);
  // The authenticate token answering the proxy's decoded challenge.
  bool Authenticate(const std::string& challenge, std::string* token);
  bool HasTable() const { return table_ != nullptr; }
  void Reset();

  // Largest token either side may produce; an NTLM token is a few hundred bytes.
  enum : unsigned { kMaxToken = 4096 };

 private:
  bool Step(PCtxtHandle existing, unsigned long requirements, const std::string* input, std::string* token);
  void DropContext();

  HMODULE library_ = nullptr;
  PSecurityFunctionTableW table_ = nullptr;
  CredHandle credentials_ = {};
  bool haveCredentials_ = false;
  CtxtHandle context_ = {};
  bool haveContext_ = false;
  unsigned long attributes_ = 0;
  TimeStamp expiry_ = {};
};

}  // namespace Vorel
