// QueryTftpFileSize (tftp_size.h). The option strings point into the server's answer: a value is
// read only as far as that packet goes. Relies on the string and pool routines, tftp_refusals.h
// and the TFTP wire names.
#include "bootkite/tftp_size.h"

#include "bootkite/tftp_refusals.h"
#include "common/lib/memory.h"
#include "common/lib/pool.h"
#include "common/lib/strings.h"
#include "common/wire/tftp.h"

namespace {

// The characters of an option string (name or value) before its terminator, which must lie in
// the packet; FALSE when the string starts or ends outside it.
BOOLEAN OptionText(const UINT8 *Text, const EFI_MTFTP4_PACKET *Packet, UINT32 PacketLength,
                   UINTN *Length) {
  const UINT8 *Start = (const UINT8 *)Packet;
  if (Text == nullptr || Text < Start || Text >= Start + PacketLength) {
    return FALSE;
  }
  UINTN Room = (UINTN)(Start + PacketLength - Text);
  *Length = AsciiStrnLenS((const CHAR8 *)Text, Room);
  return *Length < Room ? TRUE : FALSE;
}

// The value of the option as a decimal number of digits alone, saturated at 64 bits.
EFI_STATUS ReadSizeValue(const EFI_MTFTP4_OPTION *Option, const EFI_MTFTP4_PACKET *Packet,
                         UINT32 PacketLength, UINT64 *Size) {
  UINTN Length = 0;
  if (!OptionText(Option->ValueStr, Packet, PacketLength, &Length)) {
    CountLoadRefusal(&TftpRefusals()->BadAnnouncedSize, "a tsize value lies outside its packet");
    return EFI_PROTOCOL_ERROR;
  }
  const CHAR8 *Value = (const CHAR8 *)Option->ValueStr;
  CHAR8 *End = nullptr;
  UINTN Number = 0;
  EFI_STATUS Status = AsciiStrDecimalToUintnS(Value, &End, &Number);
  // The conversion skips leading blanks and stops at the first other character: both would let
  // a malformed value pass for a number.
  if ((Status != EFI_SUCCESS && Status != EFI_UNSUPPORTED) || Value[0] < '0' || Value[0] > '9' ||
      End != Value + Length) {
    CountLoadRefusal(&TftpRefusals()->BadAnnouncedSize, "a tsize value is not a decimal number");
    return EFI_PROTOCOL_ERROR;
  }
  static_assert(sizeof(UINTN) == sizeof(UINT64), "a saturated number is the largest size");
  *Size = Number;
  return EFI_SUCCESS;
}

BOOLEAN IsSizeOption(const EFI_MTFTP4_OPTION *Option, const EFI_MTFTP4_PACKET *Packet,
                     UINT32 PacketLength) {
  UINTN Length = 0;
  return OptionText(Option->OptionStr, Packet, PacketLength, &Length) &&
                 Length >= TFTP_OPTION_TSIZE_LENGTH &&
                 CompareMem(Option->OptionStr, TFTP_OPTION_TSIZE, TFTP_OPTION_TSIZE_LENGTH) == 0
             ? TRUE
             : FALSE;
}

}  // namespace

EFI_STATUS QueryTftpFileSize(EFI_MTFTP4_PROTOCOL *Mtftp4, UINT8 *FileName, UINT64 *FileSize) {
  CHAR8 Name[] = TFTP_OPTION_TSIZE;
  CHAR8 Zero[] = "0";
  EFI_MTFTP4_OPTION Request = {(UINT8 *)Name, (UINT8 *)Zero};
  UINT32 PacketLength = 0;
  EFI_MTFTP4_PACKET *Packet = nullptr;
  UINT32 OptionCount = 0;
  EFI_MTFTP4_OPTION *Options = nullptr;
  EFI_STATUS Status =
      Mtftp4->GetInfo(Mtftp4, nullptr, FileName, nullptr, 1, &Request, &PacketLength, &Packet);
  if (EFI_ERROR(Status)) {
    // An ERROR packet from the server comes back with the failure, and is ours too.
    goto OnFreePacket;
  }
  Status = Mtftp4->ParseOptions(Mtftp4, PacketLength, Packet, &OptionCount, &Options);
  if (EFI_ERROR(Status)) {
    goto OnFreePacket;
  }
  Status = EFI_UNSUPPORTED;
  for (UINT32 Index = 0; Index < OptionCount; Index++) {
    if (IsSizeOption(&Options[Index], Packet, PacketLength)) {
      Status = ReadSizeValue(&Options[Index], Packet, PacketLength, FileSize);
      break;
    }
  }
  if (Options != nullptr) {
    FreePool(Options);
  }
OnFreePacket:
  if (Packet != nullptr) {
    FreePool(Packet);
  }
  return Status;
}
