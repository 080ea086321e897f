// ShowTftpProgress (tftp_progress.h): the bar, its counter and the counter alone, each redrawn
// in place with backspaces. Relies on ConsolePrint and WideSPrint, tftp_refusals.h and the TFTP
// wire layout.
#include "bootkite/tftp_progress.h"

#include "bootkite/tftp_refusals.h"
#include "common/print/print.h"
#include "common/wire/tftp.h"

namespace {

// "[" + 40 positions + "]", then " %7d Kb".
constexpr UINTN kBarCharacters = TFTP_PROGRESS_BAR_POSITIONS + 2;
constexpr UINTN kBarCountCharacters = 11;
constexpr UINTN kBarDisplayCharacters = kBarCharacters + kBarCountCharacters;
// "%7d Kb" alone.
constexpr UINTN kCountDisplayCharacters = 10;

constexpr CHAR16 kEmptyBar[] = u"[                                        ]";
static_assert(sizeof(kEmptyBar) / sizeof(CHAR16) == kBarCharacters + 1, "the empty bar");

constexpr UINT64 kMaxUint64 = ~(UINT64)0;

static_assert(TFTP_OPCODE_DATA == EFI_MTFTP4_OPCODE_DATA, "one DATA opcode");
static_assert(TFTP_DATA_HEADER_SIZE == OFFSET_OF(EFI_MTFTP4_DATA_HEADER, Data), "DATA header");

// Positions of the bar that Received fills: Received * 40 / Announced, and never more than 40
// (a server may send more than it announced). Announced is not 0.
UINT64 BarStep(UINT64 Received, UINT64 Announced) {
  if (Received >= Announced) {
    return TFTP_PROGRESS_BAR_POSITIONS;
  }
  if (Received <= kMaxUint64 / TFTP_PROGRESS_BAR_POSITIONS) {
    return Received * TFTP_PROGRESS_BAR_POSITIONS / Announced;
  }
  // Only sizes beyond any buffer get here: Announced is then above 40, and a step off by one
  // is no matter.
  UINT64 Step = Received / (Announced / TFTP_PROGRESS_BAR_POSITIONS);
  return Step < TFTP_PROGRESS_BAR_POSITIONS ? Step : TFTP_PROGRESS_BAR_POSITIONS;
}

VOID FillBackspaces(CHAR16 *Text, UINTN Count) {
  for (UINTN Index = 0; Index < Count; Index++) {
    Text[Index] = u'\b';
  }
}

// Draws the bar with Step positions filled and the counter over the whole previous display.
VOID ShowBar(UINT64 Step, UINT64 Received) {
  CHAR16 Text[kBarDisplayCharacters + kBarDisplayCharacters + 1];
  FillBackspaces(Text, kBarDisplayCharacters);
  CHAR16 *Bar = Text + kBarDisplayCharacters;
  for (UINTN Index = 0; Index < kBarCharacters; Index++) {
    Bar[Index] = kEmptyBar[Index];
  }
  for (UINT64 Position = 1; Position < Step; Position++) {
    Bar[Position] = u'=';
  }
  Bar[Step] = u'>';
  // The counter is cut rather than let grow: the backspaces of the next update cover 53
  // characters.
  WideSPrint(Bar + kBarCharacters, (kBarCountCharacters + 1) * sizeof(CHAR16), u" %7ld Kb",
             (INT64)(Received / 1024));
  ConsolePrint(u"%s", Text);
}

VOID ShowCount(UINT64 Received) {
  CHAR16 Text[kCountDisplayCharacters + kCountDisplayCharacters + 1];
  FillBackspaces(Text, kCountDisplayCharacters);
  WideSPrint(Text + kCountDisplayCharacters, (kCountDisplayCharacters + 1) * sizeof(CHAR16),
             u"%7ld Kb", (INT64)(Received / 1024));
  ConsolePrint(u"%s", Text);
}

}  // namespace

EFI_STATUS EFIAPI ShowTftpProgress(EFI_MTFTP4_PROTOCOL *, EFI_MTFTP4_TOKEN *Token,
                                   UINT16 PacketLength, EFI_MTFTP4_PACKET *Packet) {
  if (Token == nullptr || Token->Context == nullptr || Packet == nullptr ||
      PacketLength < TFTP_OPCODE_SIZE) {
    return EFI_SUCCESS;
  }
  const UINT8 *Bytes = (const UINT8 *)Packet;
  if (WireRead16(Bytes + TFTP_OPCODE_OFFSET) != TFTP_OPCODE_DATA) {
    return EFI_SUCCESS;
  }
  if (PacketLength < TFTP_DATA_HEADER_SIZE) {
    CountLoadRefusal(&TftpRefusals()->ShortDataPacket, "a TFTP DATA packet ends inside its header");
    return EFI_SUCCESS;
  }
  TFTP_PROGRESS *Progress = (TFTP_PROGRESS *)Token->Context;
  UINT64 Data = (UINT64)(PacketLength - TFTP_DATA_HEADER_SIZE);
  // The display starts with the first data: a DATA packet without any (a repeated last block,
  // an empty file) would otherwise start it again after itself, outside the width the
  // backspaces cover.
  if (Progress->Received == 0 && Data != 0) {
    if (Progress->AnnouncedSize != 0) {
      ConsolePrint(u"%s       0 Kb", kEmptyBar);
    } else {
      ConsolePrint(u"    0 Kb");
    }
  }
  Progress->Received =
      Progress->Received <= kMaxUint64 - Data ? Progress->Received + Data : kMaxUint64;

  UINT64 Received = Progress->Received;
  UINT64 LastShown = Progress->LastShown;
  UINT64 Announced = Progress->AnnouncedSize;
  if (Announced != 0) {
    UINT64 Step = BarStep(Received, Announced);
    BOOLEAN Grew = Step > BarStep(LastShown, Announced) ? TRUE : FALSE;
    // Past an announced size that was too small the bar stays full; the counter still moves.
    BOOLEAN Beyond = Received > Announced && Received / TFTP_PROGRESS_UNKNOWN_STEP >
                                                 LastShown / TFTP_PROGRESS_UNKNOWN_STEP
                         ? TRUE
                         : FALSE;
    if (Grew || Beyond) {
      ShowBar(Step, Received);
      Progress->LastShown = Received;
    }
  } else if (Received / TFTP_PROGRESS_UNKNOWN_STEP > LastShown / TFTP_PROGRESS_UNKNOWN_STEP) {
    ShowCount(Received);
    Progress->LastShown = Received;
  }
  return EFI_SUCCESS;
}
