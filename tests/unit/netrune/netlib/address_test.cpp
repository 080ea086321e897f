// Address helpers: prefix masks and lengths, address classes, the unicast test with natural
// masks; and the random seed's arithmetic over the clock and the monotonic count.
#include <gtest/gtest.h>

#include "netlib_fixture.h"
#include "netrune/netlib/address.h"
#include "netrune/netlib/random_seed.h"

namespace {

// Packs the octets in host order with the first one highest: Ip(10, 0, 0, 1) is 0x0A000001.
constexpr UINT32 Ip(UINT32 A, UINT32 B, UINT32 C, UINT32 D) {
  return (A << 24) | (B << 16) | (C << 8) | D;
}

TEST(PrefixTest, MasksAndLengthsAgree) {
  for (UINT32 N = 0; N <= 32; N++) {
    // Zero is a case of its own because shifting a 32-bit value by 32 is undefined. For 24 the
    // shift is by 8 and gives 0xFFFFFF00.
    UINT32 Expected = N == 0 ? 0 : ~0u << (32 - N);
    EXPECT_EQ(NetPrefixMasks[N], Expected) << N;
    EXPECT_EQ(NetPrefixLength(Expected), N);
  }
  // A mask whose ones are not one run from the top bit has no prefix length, and 33 reports that:
  // 0xFFFFFFFE is 31, but 0xFFFFFFFD has a hole at bit 1.
  struct {
    UINT32 Mask, Length;
  } Cases[] = {{0, 0},
               {0xFFFFFF00u, 24},
               {0xFFFFFFFFu, 32},
               {0xFF00FF00u, 33},
               {0x00FFFFFFu, 33},
               {0x80000001u, 33},
               {0xFFFFFFFEu, 31},
               {0xFFFFFFFDu, 33}};
  for (const auto &Case : Cases) {
    EXPECT_EQ(NetPrefixLength(Case.Mask), Case.Length) << std::hex << Case.Mask;
  }
}

// The cases sit on both sides of the class limits: 127 and 128, 191 and 192, 223 and 224, 239 and
// 240.
TEST(AddressClassTest, ByTheLeadingBitsOfTheFirstOctet) {
  struct {
    UINT32 Address, Class;
  } Cases[] = {{Ip(0, 0, 0, 0), NET_CLASS_A},         {Ip(10, 1, 2, 3), NET_CLASS_A},
               {Ip(127, 0, 0, 1), NET_CLASS_A},       {Ip(128, 0, 0, 1), NET_CLASS_B},
               {Ip(191, 255, 1, 1), NET_CLASS_B},     {Ip(192, 168, 1, 1), NET_CLASS_C},
               {Ip(223, 1, 1, 1), NET_CLASS_C},       {Ip(224, 0, 0, 1), NET_CLASS_D},
               {Ip(239, 255, 255, 250), NET_CLASS_D}, {Ip(240, 0, 0, 1), NET_CLASS_E},
               {Ip(255, 255, 255, 255), NET_CLASS_E}};
  for (const auto &Case : Cases) {
    EXPECT_EQ(NetAddressClass(Case.Address), Case.Class) << std::hex << Case.Address;
  }
}

TEST(UnicastTest, HostPartNeitherZeroNorAllOnes) {
  struct {
    UINT32 Address, Mask;
    bool Unicast;
  } Cases[] = {
      {Ip(10, 0, 0, 255), Ip(255, 255, 255, 0), false},  // subnet broadcast
      {Ip(10, 0, 0, 255), 0, true},                      // natural /8
      {Ip(10, 255, 255, 255), 0, false},
      {Ip(10, 0, 0, 0), 0, false},
      {Ip(192, 168, 1, 0), 0, false},  // natural /24, host bits all zero
      {Ip(192, 168, 1, 1), 0, true},
      {Ip(172, 16, 0, 255), 0, true},  // natural /16
      {Ip(172, 16, 255, 255), 0, false},
      {Ip(0, 0, 0, 0), 0, false},
      {Ip(0, 0, 0, 0), Ip(255, 0, 0, 0), false},
      {Ip(224, 0, 0, 1), 0, false},
      {Ip(224, 0, 0, 1), Ip(255, 255, 255, 0), false},
      {Ip(240, 0, 0, 1), 0, false},
      {Ip(192, 168, 1, 5), Ip(255, 255, 255, 252), true},
      {Ip(192, 168, 1, 7), Ip(255, 255, 255, 252), false},
      {Ip(192, 168, 1, 4), Ip(255, 255, 255, 252), false},
  };
  for (const auto &Case : Cases) {
    EXPECT_EQ(NetIsUnicast(Case.Address, Case.Mask), Case.Unicast)
        << std::hex << Case.Address << " / " << Case.Mask;
  }
}

using RandomSeedTest = NetlibTest;

TEST_F(RandomSeedTest, MixesTheClockAndTheMonotonicCount) {
  EFI_TIME Time = {};
  Time.Year = 2024;
  Time.Month = 2;
  Time.Day = 29;
  Time.Hour = 13;
  Time.Minute = 45;
  Time.Second = 7;
  Time.Nanosecond = 123456789;
  Time.TimeZone = EFI_UNSPECIFIED_TIMEZONE;
  ASSERT_EQ(gRT->SetTime(&Time), EFI_SUCCESS);
  EFI_TIME Now = {};
  ASSERT_EQ(gRT->GetTime(&Now, nullptr), EFI_SUCCESS);

  UINT64 Before = 0;
  // Drawn directly before the two seeds, as each seed takes the next count: the first uses Before
  // + 1 and the second Before + 2. Another draw in between would shift the expected values.
  ASSERT_EQ(gBS->GetNextMonotonicCount(&Before), EFI_SUCCESS);
  UINT32 First = NetRandomSeed();
  UINT32 Second = NetRandomSeed();

  // The model's clock stands still and its count steps by one: so does the seed.
  // (NOT 13) << 24 | 29 << 16 | 45 << 8 | 7 = F21D2D07; XOR 123456789 (075BCD15) = F546E012;
  // XOR 2024 << 7 (0003F400) = F5451412.
  ASSERT_EQ(Now.Hour, 13);
  // The constant below is worked out from these clock values, so a clock that reads back
  // differently should stop the test here and not look like a wrong seed.
  ASSERT_EQ(Now.Nanosecond, 123456789u);
  UINT32 Expected = 0xF5451412u + (UINT32)(Before + 1);
  EXPECT_EQ(First, Expected);
  EXPECT_EQ(Second, Expected + 1);
}

}  // namespace
