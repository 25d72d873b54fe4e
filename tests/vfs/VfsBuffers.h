#pragma once
// Byte buffers (component 256) and filters for the filter and format tests, with the factory
// forwarded to this program.
#include <gtest/gtest.h>

#include <string.h>

#include <memory>
#include <string>

#include "support/HostLibrary.h"
#include "vorel/IBuffer.h"
#include "vorel/IRWFilter.h"

class VfsBufferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host.Load());
    ForwardFactoryToThisProgram();
  }
  // A buffer holding bytes, with at least capacity bytes of storage (-1: just the bytes).
  Vorel::IBuffer* Bytes(const std::string& bytes, int capacity = -1) {
    int size = capacity < 0 ? static_cast<int>(bytes.size()) : capacity;
    Vorel::IBuffer* buffer = Vorel::CreateBuffer(size, 0);
    EXPECT_NE(nullptr, buffer);
    if (buffer == nullptr) return nullptr;
    memcpy(buffer->GetData(), bytes.data(), bytes.size());
    buffer->SetLength(static_cast<int>(bytes.size()));
    return buffer;
  }
  static std::string Text(Vorel::IBuffer* buffer) {
    return std::string(reinterpret_cast<const char*>(buffer->GetData()), static_cast<size_t>(buffer->GetLength()));
  }
  HostLibrary host;
};

// Releases a buffer at the end of the scope.
struct Held {
  explicit Held(Vorel::IBuffer* b) : buffer(b) {}
  ~Held() {
    if (buffer) buffer->Release();
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  Vorel::IBuffer* operator->() const { return buffer; }
  operator Vorel::IBuffer*() const { return buffer; }
  Vorel::IBuffer* buffer;
};

struct FilterDeleter {
  void operator()(Vorel::IRWFilter* f) const { f->Release(); }
};
typedef std::unique_ptr<Vorel::IRWFilter, FilterDeleter> Filter;
