// BASE_CR and CR: the record is found from an embedded member, and a record whose signature
// does not match is reported as "CR has Bad Signature" on the debug UART, naming this file and
// the line of the CR.
#include <gtest/gtest.h>

#include <string>

#include "common/lib/containing_record.h"
#include "common/lib/globals.h"
#include "common/lib/list.h"
#include "recording_host.h"

namespace {

struct RECORD {
  UINT32 Signature;
  UINT64 Payload;
  LIST_ENTRY Link;
  UINT32 Tail;
};

constexpr UINT32 kRecordSignature = SIGNATURE_32('R', 'E', 'C', 'D');

class LibContainingRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SavedName = gModuleName;
    gModuleName = "LibTest";
  }
  void TearDown() override { gModuleName = SavedName; }
  const CHAR8 *SavedName = nullptr;
  RecordingHost Host;
};

TEST_F(LibContainingRecordTest, FindsTheRecordFromAnyMember) {
  RECORD Record{kRecordSignature, 7, {}, 9};
  EXPECT_EQ(BASE_CR(&Record.Link, RECORD, Link), &Record);
  EXPECT_EQ(BASE_CR(&Record.Tail, RECORD, Tail), &Record);
  EXPECT_EQ(CR(&Record.Link, RECORD, Link, kRecordSignature), &Record);
  EXPECT_EQ(Host.DeadLoops, 0);
  EXPECT_EQ(Host.Uart, "");
}

TEST_F(LibContainingRecordTest, BadSignatureIsReportedWithTheCallersLine) {
  RECORD Record{SIGNATURE_32('R', 'E', 'C', 'X'), 7, {}, 9};
  UINTN Line = __LINE__ + 1;
  RECORD *Found = CR(&Record.Link, RECORD, Link, kRecordSignature);
  EXPECT_EQ(Found, &Record) << "the record is still returned once the loop lets go";
  EXPECT_EQ(Host.DeadLoops, 1);
  EXPECT_EQ(Host.Uart, "ASSERT [LibTest] containing_record_test.cpp(" + std::to_string(Line) +
                           "): CR has Bad Signature\r\n")
      << "the formatter turns the line feed into CR LF";
}

TEST_F(LibContainingRecordTest, SignatureByteOrderMatters) {
  // The first character is the lowest byte: "DCER" is not "RECD".
  RECORD Record{SIGNATURE_32('D', 'C', 'E', 'R'), 0, {}, 0};
  EXPECT_EQ(Record.Signature & 0xFF, static_cast<UINT32>('D'));
  CR(&Record.Link, RECORD, Link, kRecordSignature);
  EXPECT_EQ(Host.DeadLoops, 1);
}

TEST_F(LibContainingRecordTest, NoCheckWhenAssertionsAreOff) {
  DEBUG_SETTINGS Settings = *DebugSettingsCurrent();
  Settings.PropertyMask = 0;
  DebugSettingsSet(&Settings);
  RECORD Record{0, 0, {}, 0};
  EXPECT_EQ(CR(&Record.Link, RECORD, Link, kRecordSignature), &Record);
  EXPECT_EQ(Host.DeadLoops, 0);
  EXPECT_EQ(Host.Uart, "");
}

}  // namespace
