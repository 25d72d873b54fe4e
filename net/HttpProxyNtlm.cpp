/*
 * Produces the two client tokens of an NTLM handshake through the system's SSPI function table.
 * Init loads the library and acquires credentials, Negotiate opens a security context, and
 * Authenticate continues that context with the proxy's challenge, so they must run in that order.
 * Both token calls go through Step, which shares the credential and context handles held in the
 * object.
 */
#include "net/HttpProxyNtlm.h"

#include <wchar.h>

namespace Vorel {
namespace {

// Only the system's copy: a "Security.dll" beside the host is not trusted.
HMODULE LoadSystemSecurityLibrary() {
  wchar_t path[MAX_PATH];
  UINT n = GetSystemDirectoryW(path, MAX_PATH);
  // The appended name takes 13 characters plus the terminator, hence 14. When the buffer is too
  // small the call returns the size it needs, which this test also rejects.
  if (n == 0 || n + 14 >= MAX_PATH) return nullptr;
  wcscat(path, L"\\Security.dll");
  return LoadLibraryW(path);
}

unsigned long Length(const wchar_t* text) { return static_cast<unsigned long>(wcslen(text)); }

}  // namespace

bool CHttpProxyNtlm::Init(const wchar_t* user, const wchar_t* domain, const wchar_t* password) {
  // Releases whatever an earlier Init acquired, so the object can be initialised again. The three
  // texts must not be null, because Length runs wcslen on them.
  Reset();
  library_ = LoadSystemSecurityLibrary();
  if (library_ == nullptr) return false;
  auto init = reinterpret_cast<INIT_SECURITY_INTERFACE_W>(GetProcAddress(library_, "InitSecurityInterfaceW"));
  if (init == nullptr) return false;
  table_ = init();
  if (table_ == nullptr || table_->AcquireCredentialsHandleW == nullptr) return false;
  SEC_WINNT_AUTH_IDENTITY_W identity = {};
  identity.User = reinterpret_cast<unsigned short*>(const_cast<wchar_t*>(user));
  identity.UserLength = Length(user);
  identity.Domain = reinterpret_cast<unsigned short*>(const_cast<wchar_t*>(domain));
  identity.DomainLength = Length(domain);
  identity.Password = reinterpret_cast<unsigned short*>(const_cast<wchar_t*>(password));
  identity.PasswordLength = Length(password);
  identity.Flags = SEC_WINNT_AUTH_IDENTITY_UNICODE;
  SECURITY_STATUS status = table_->AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(L"NTLM"),
                                                             SECPKG_CRED_OUTBOUND, nullptr, &identity, nullptr,
                                                             nullptr, &credentials_, &expiry_);
  haveCredentials_ = status == 0;
  return haveCredentials_;
}

bool CHttpProxyNtlm::Negotiate(std::string* token) {
  if (table_ == nullptr || !haveCredentials_) return false;
  // A handshake starts from a fresh context, so one left by an earlier attempt is deleted before
  // its handle is overwritten.
  DropContext();
  return Step(nullptr, 0xA1F, nullptr, token);
}

bool CHttpProxyNtlm::Authenticate(const std::string& challenge, std::string* token) {
  // Without a context from Negotiate there is nothing for the challenge to continue.
  if (table_ == nullptr || !haveContext_ || challenge.empty() || challenge.size() > kMaxToken) return false;
  return Step(&context_, 0, &challenge, token);
}

bool CHttpProxyNtlm::Step(PCtxtHandle existing, unsigned long requirements, const std::string* input,
                          std::string* token) {
  // SecBuffer takes a non-const pointer, so the input is copied rather than cast.
  std::string in = input != nullptr ? *input : std::string();
  SecBuffer inBuffer = {static_cast<unsigned long>(in.size()), SECBUFFER_TOKEN, in.empty() ? nullptr : &in[0]};
  SecBufferDesc inDesc = {SECBUFFER_VERSION, 1, &inBuffer};
  std::string out(kMaxToken, '\0');
  SecBuffer outBuffer = {kMaxToken, SECBUFFER_TOKEN, &out[0]};
  SecBufferDesc outDesc = {SECBUFFER_VERSION, 1, &outBuffer};
  SECURITY_STATUS status = table_->InitializeSecurityContextW(
      haveCredentials_ ? &credentials_ : nullptr, existing, const_cast<wchar_t*>(L"NTLM"), requirements, 0, 0,
      input != nullptr ? &inDesc : nullptr, 0, &context_, &outDesc, &attributes_, &expiry_);
  // Negative values are errors. Positive ones, such as "continue needed" after the first token,
  // count as success.
  if (status < 0) return false;
  haveContext_ = true;
  // The call has replaced cbBuffer with the length written, so the 4096-byte buffer shrinks to the
  // token itself.
  out.resize(outBuffer.cbBuffer <= kMaxToken ? outBuffer.cbBuffer : 0);
  token->swap(out);
  return !token->empty();
}

void CHttpProxyNtlm::DropContext() {
  if (haveContext_ && table_ != nullptr && table_->DeleteSecurityContext != nullptr) {
    table_->DeleteSecurityContext(&context_);
  }
  haveContext_ = false;
  context_ = CtxtHandle();
}

void CHttpProxyNtlm::Reset() {
  // The order matters: the context goes before the credentials it was made from, and the library
  // last, because table_ points into it.
  DropContext();
  if (haveCredentials_ && table_ != nullptr && table_->FreeCredentialsHandle != nullptr) {
    table_->FreeCredentialsHandle(&credentials_);
  }
  haveCredentials_ = false;
  credentials_ = CredHandle();
  table_ = nullptr;
  if (library_ != nullptr) FreeLibrary(library_);
  library_ = nullptr;
}

}  // namespace Vorel
