// Shared pieces of the IPv4 core's unit tests: a fresh firmware model per test whose tables the
// module code reaches through gST/gBS/gRT, a teardown that fails the test on a leak or a run
// failure the model noticed, and dotted-quad address helpers (host order).
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "common/lib/globals.h"
#include "platform/core/firmware_model.h"
#include "platform/core/memory.h"
#include "tests/support/use_model.h"

// "a.b.c.d" as a host-order value; aborts the test program on a malformed text.
inline UINT32 Ip(const char *Text) {
  unsigned A, B, C, D;
  char Tail;
  if (std::sscanf(Text, "%u.%u.%u.%u%c", &A, &B, &C, &D, &Tail) != 4 || A > 255 || B > 255 ||
      C > 255 || D > 255) {
    ADD_FAILURE() << "bad address text " << Text;
    return 0;
  }
  return (A << 24) | (B << 16) | (C << 8) | D;
}

inline std::string IpText(UINT32 Address) {
  char Buffer[16];
  std::snprintf(Buffer, sizeof(Buffer), "%u.%u.%u.%u", Address >> 24, (Address >> 16) & 0xFF,
                (Address >> 8) & 0xFF, Address & 0xFF);
  return Buffer;
}

inline std::string IpText(const EFI_IPv4_ADDRESS &Address) {
  char Buffer[16];
  std::snprintf(Buffer, sizeof(Buffer), "%u.%u.%u.%u", Address.Addr[0], Address.Addr[1],
                Address.Addr[2], Address.Addr[3]);
  return Buffer;
}

// The mask of Prefix leading ones.
inline UINT32 Mask(unsigned Prefix) {
  return Prefix == 0 ? 0 : 0xFFFFFFFFu << (32 - Prefix);
}

class Ip4ModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Model = std::make_unique<FirmwareModel>();
    UseModel(*Model);
  }
  void TearDown() override {
    Model->Memory().ClearFaultInjection();
    BeforeLeakCheck();
    EXPECT_EQ(Model->LeakReport(), "");
    EXPECT_TRUE(Model->RunFailures().empty()) << Model->RunFailures().front();
    Model->AcknowledgeLeaks();
    Model.reset();
  }
  // Releases what a fixture holds before the leak report is read.
  virtual void BeforeLeakCheck() {}

  std::unique_ptr<FirmwareModel> Model;
};
