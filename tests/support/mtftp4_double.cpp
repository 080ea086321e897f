// The MTFTP4 double: its service binding, its children's members with the UEFI argument and
// state rules, the server's answers to the size query and the block-by-block read. Relies on the
// boot-services table it was given (protocol installation, pool for the packets and option
// tables it hands out) and on the TFTP wire layout of common/wire/tftp.h.
#include "tests/support/mtftp4_double.h"

#include <algorithm>
#include <cstring>

#include "common/wire/tftp.h"
#include "tests/support/call_sequence.h"

namespace {

// Marks a child made without its protocol: a handle needs one protocol to exist.
const EFI_GUID kChildWithoutProtocolGuid = {
    0x5d0c6a3e, 0x7b21, 0x4f49, {0x8e, 0x16, 0x2a, 0x9c, 0x40, 0x7d, 0x1b, 0x63}};

bool IsZero(const EFI_IPv4_ADDRESS &Address) {
  return std::all_of(Address.Addr, Address.Addr + 4, [](UINT8 B) { return B == 0; });
}

// A station or server address: not zero, not broadcast, not class D or E.
bool IsUnicast(const EFI_IPv4_ADDRESS &Address) {
  // One comparison on the first byte rules out class D (224 to 239), class E (240 and up) and the
  // broadcast address 255.255.255.255.
  return !IsZero(Address) && Address.Addr[0] < 224;
}

// The closing zero byte is what ParseOptions searches for to find where a string ends.
void PutString(std::vector<UINT8> &Bytes, const std::string &Text) {
  Bytes.insert(Bytes.end(), Text.begin(), Text.end());
  Bytes.push_back(0);
}

std::vector<UINT8> WithOpcode(UINT16 Opcode) {
  std::vector<UINT8> Bytes(TFTP_OPCODE_SIZE);
  WireWrite16(Bytes.data() + TFTP_OPCODE_OFFSET, Opcode);
  return Bytes;
}

}  // namespace

// The firmware is given the address of Record.Protocol, and Begin casts that address back to a
// ProtocolRecord to reach Self. Protocol must therefore stay the first member of the record.
struct Mtftp4Double::Child {
  struct ProtocolRecord {
    EFI_MTFTP4_PROTOCOL Protocol;
    Child *Self;
  } Record;
  // This refers into the object's own Record, so a copied Child would still point at the
  // original's. Children are held through unique_ptr and keep their address when the list grows.
  EFI_MTFTP4_PROTOCOL &Protocol = Record.Protocol;
  Mtftp4Double *Owner = nullptr;
  // The value of ChildrenMade_ at creation, not the position in Children_, so it still names the
  // same child after older ones are destroyed.
  size_t Index = 0;
  EFI_HANDLE Handle = nullptr;
  // Tells DestroyChild which of the two GUIDs the interface was installed under.
  bool WithProtocol = true;
  // Empty until Configure accepts a configuration, and again after a reset; GetModeData, GetInfo
  // and ReadFile then answer EFI_NOT_STARTED.
  std::optional<EFI_MTFTP4_CONFIG_DATA> Config;
};

// The slot receives the address of Service_.Binding, so the double must stay where it was built
// while the binding is installed.
Mtftp4Double::Mtftp4Double(EFI_BOOT_SERVICES *BootServices)
    : Bs_(BootServices),
      Slot_(BootServices, &kEfiMtftp4ServiceBindingProtocolGuid, &Service_.Binding) {
  Service_.Binding.CreateChild = CreateChild;
  Service_.Binding.DestroyChild = DestroyChild;
  Service_.Owner = this;
}

Mtftp4Double::~Mtftp4Double() {
  if (Installed()) {
    Uninstall();
  }
}

EFI_STATUS Mtftp4Double::InstallOn(EFI_HANDLE Controller) {
  return Slot_.InstallOn(Controller);
}

EFI_STATUS Mtftp4Double::Uninstall() {
  // The callback names the newest child left, or null when there is none. A successful
  // DestroyChild erases its entry, so the next query yields an older child; a failed one leaves
  // the same handle in place.
  return Slot_.Uninstall(
      [this]() { return Children_.empty() ? nullptr : Children_.back()->Handle; });
}

// Calls that a scripted failure took count too, because Enter records a call before it looks for a
// failure.
size_t Mtftp4Double::CountOf(Mtftp4Member Member) const {
  return static_cast<size_t>(std::count_if(
      Calls_.begin(), Calls_.end(), [&](const Mtftp4Call &C) { return C.Member == Member; }));
}

// The pointer leads into Calls_, so it is good until the next recorded call or ClearCalls.
const Mtftp4Call *Mtftp4Double::LastCall(Mtftp4Member Member) const {
  for (auto It = Calls_.rbegin(); It != Calls_.rend(); ++It) {
    if (It->Member == Member) {
      return &*It;
    }
  }
  return nullptr;
}

// Options go out in the order given. "tsize" with "1000" adds 6 and 5 bytes after the opcode, each
// string with its zero byte.
std::vector<UINT8> Mtftp4Double::BuildOack(const Mtftp4Options &Options) {
  std::vector<UINT8> Bytes = WithOpcode(TFTP_OPCODE_OACK);
  for (const auto &[Name, Value] : Options) {
    PutString(Bytes, Name);
    PutString(Bytes, Value);
  }
  return Bytes;
}

std::vector<UINT8> Mtftp4Double::BuildData(UINT16 Block, const UINT8 *Data, size_t Size) {
  std::vector<UINT8> Bytes(TFTP_DATA_HEADER_SIZE + Size);
  WireWrite16(Bytes.data() + TFTP_OPCODE_OFFSET, TFTP_OPCODE_DATA);
  WireWrite16(Bytes.data() + TFTP_BLOCK_OFFSET, Block);
  // An empty file's content may have a null data pointer, which memcpy must not be given even for
  // zero bytes.
  if (Size != 0) {
    std::memcpy(Bytes.data() + TFTP_DATA_HEADER_SIZE, Data, Size);
  }
  return Bytes;
}

std::vector<UINT8> Mtftp4Double::BuildError(UINT16 Code, const std::string &Message) {
  // Sized to end where the message starts, so that PutString appends the text in the right place.
  std::vector<UINT8> Bytes(TFTP_ERROR_MESSAGE_OFFSET);
  WireWrite16(Bytes.data() + TFTP_OPCODE_OFFSET, TFTP_OPCODE_ERROR);
  WireWrite16(Bytes.data() + TFTP_ERROR_CODE_OFFSET, Code);
  PutString(Bytes, Message);
  return Bytes;
}

Mtftp4Double *Mtftp4Double::FromBinding(EFI_SERVICE_BINDING_PROTOCOL *This) {
  // The cast holds because Binding is the first member of ServiceRecord.
  return This == nullptr ? nullptr : reinterpret_cast<ServiceRecord *>(This)->Owner;
}

// The record is made first, with EFI_SUCCESS as its result until Finish or a scripted failure
// replaces it. FailNext keeps one status per member, and erasing it here makes the failure happen
// once.
bool Mtftp4Double::Enter(Mtftp4Member Member, size_t ChildIndex, EFI_STATUS *Result) {
  Mtftp4Call Call;
  Call.Member = Member;
  Call.Child = ChildIndex;
  Call.Sequence = NextCallSequence();
  Calls_.push_back(Call);
  auto It = Failures_.find(Member);
  if (It == Failures_.end()) {
    return false;
  }
  *Result = It->second;
  Failures_.erase(It);
  Calls_.back().Result = *Result;
  return true;
}

// A null This leads to no double, so that call is not recorded and *CallIndex is left alone. In
// the other cases *CallIndex is set, even when a scripted failure takes the call.
Mtftp4Double::Child *Mtftp4Double::Begin(EFI_MTFTP4_PROTOCOL *This, Mtftp4Member Member,
                                         EFI_STATUS *Result, size_t *CallIndex) {
  if (This == nullptr) {
    *Result = EFI_INVALID_PARAMETER;
    return nullptr;
  }
  Child *C = reinterpret_cast<Child::ProtocolRecord *>(This)->Self;
  bool Failed = C->Owner->Enter(Member, C->Index, Result);
  *CallIndex = C->Owner->Calls_.size() - 1;
  return Failed ? nullptr : C;
}

// Takes an index because a check-packet callback may call the protocol again and make Calls_
// reallocate. The list must not be cleared between Begin and this call.
EFI_STATUS Mtftp4Double::Finish(size_t CallIndex, EFI_STATUS Result) {
  Calls_[CallIndex].Result = Result;
  return Result;
}

// The double keeps no pointer to the buffer, so freeing it is up to whoever receives the packet.
EFI_MTFTP4_PACKET *Mtftp4Double::PoolPacket(const std::vector<UINT8> &Bytes) {
  VOID *Buffer = nullptr;
  if (Bs_->AllocatePool(EfiBootServicesData, Bytes.size(), &Buffer) != EFI_SUCCESS) {
    return nullptr;
  }
  std::memcpy(Buffer, Bytes.data(), Bytes.size());
  return static_cast<EFI_MTFTP4_PACKET *>(Buffer);
}

EFI_STATUS EFIAPI Mtftp4Double::CreateChild(EFI_SERVICE_BINDING_PROTOCOL *This,
                                            EFI_HANDLE *Handle) {
  Mtftp4Double *Self = FromBinding(This);
  if (Self == nullptr || Handle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS Failure;
  // Records the index the child would get. A failed creation does not advance ChildrenMade_, so
  // the next attempt is recorded under the same number.
  if (Self->Enter(Mtftp4Member::CreateChild, Self->ChildrenMade_, &Failure)) {
    return Failure;
  }
  size_t CallIndex = Self->Calls_.size() - 1;
  auto C = std::make_unique<Child>();
  // The initialisers are positional and must follow the member order of EFI_MTFTP4_PROTOCOL.
  C->Protocol = {GetModeData, Configure, GetInfo,       ParseOptions,
                 ReadFile,    WriteFile, ReadDirectory, Poll};
  C->Record.Self = C.get();
  C->Owner = Self;
  C->Index = Self->ChildrenMade_;
  C->WithProtocol = !Self->WithoutProtocol_;
  const EFI_GUID *Guid = C->WithProtocol ? &kEfiMtftp4ProtocolGuid : &kChildWithoutProtocolGuid;
  // A null *Handle makes the firmware create a new handle and store it there. On failure the child
  // is freed on return and the counter stays as it was.
  EFI_STATUS Status =
      Self->Bs_->InstallProtocolInterface(Handle, Guid, EFI_NATIVE_INTERFACE, &C->Protocol);
  if (Status != EFI_SUCCESS) {
    return Self->Finish(CallIndex, Status);
  }
  C->Handle = *Handle;
  Self->ChildrenMade_++;
  Self->Children_.push_back(std::move(C));
  return Self->Finish(CallIndex, EFI_SUCCESS);
}

EFI_STATUS EFIAPI Mtftp4Double::DestroyChild(EFI_SERVICE_BINDING_PROTOCOL *This,
                                             EFI_HANDLE Handle) {
  Mtftp4Double *Self = FromBinding(This);
  if (Self == nullptr || Handle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The lookup comes before Enter so that the record can name the child. An unknown handle is
  // recorded as ChildrenMade_, an index no child has yet: after three creations, 3 where the
  // children are 0 to 2.
  auto It = std::find_if(Self->Children_.begin(), Self->Children_.end(),
                         [&](const std::unique_ptr<Child> &C) { return C->Handle == Handle; });
  size_t Index = It == Self->Children_.end() ? Self->ChildrenMade_ : (*It)->Index;
  EFI_STATUS Failure;
  if (Self->Enter(Mtftp4Member::DestroyChild, Index, &Failure)) {
    return Failure;
  }
  size_t CallIndex = Self->Calls_.size() - 1;
  if (It == Self->Children_.end()) {
    return Self->Finish(CallIndex, EFI_UNSUPPORTED);
  }
  Child &C = **It;
  const EFI_GUID *Guid = C.WithProtocol ? &kEfiMtftp4ProtocolGuid : &kChildWithoutProtocolGuid;
  // A user still holding the protocol BY_DRIVER is asked to let go by the firmware, and the
  // loader has no driver binding to do so: the uninstall, and so the destruction, fails.
  EFI_STATUS Status = Self->Bs_->UninstallProtocolInterface(C.Handle, Guid, &C.Protocol);
  if (Status != EFI_SUCCESS) {
    return Self->Finish(CallIndex, Status);
  }
  // Erasing frees the memory the interface lives in, so it has to wait until the uninstall has
  // succeeded.
  Self->Children_.erase(It);
  return Self->Finish(CallIndex, EFI_SUCCESS);
}

EFI_STATUS EFIAPI Mtftp4Double::GetModeData(EFI_MTFTP4_PROTOCOL *This, EFI_MTFTP4_MODE_DATA *Mode) {
  EFI_STATUS Failure;
  size_t CallIndex = 0;
  Child *C = Begin(This, Mtftp4Member::GetModeData, &Failure, &CallIndex);
  if (C == nullptr) {
    return Failure;
  }
  if (Mode == nullptr) {
    return C->Owner->Finish(CallIndex, EFI_INVALID_PARAMETER);
  }
  // Cleared before the configuration check, so a caller that gets EFI_NOT_STARTED reads zeros and
  // not stale data.
  std::memset(Mode, 0, sizeof(*Mode));
  if (!C->Config) {
    return C->Owner->Finish(CallIndex, EFI_NOT_STARTED);
  }
  Mode->ConfigData = *C->Config;
  return C->Owner->Finish(CallIndex, EFI_SUCCESS);
}

EFI_STATUS EFIAPI Mtftp4Double::Configure(EFI_MTFTP4_PROTOCOL *This,
                                          EFI_MTFTP4_CONFIG_DATA *Config) {
  EFI_STATUS Failure;
  size_t CallIndex = 0;
  Child *C = Begin(This, Mtftp4Member::Configure, &Failure, &CallIndex);
  if (C == nullptr) {
    return Failure;
  }
  Mtftp4Double *Self = C->Owner;
  if (Config == nullptr) {
    // The child returns to its unconfigured state, and the recorded call keeps an empty Config,
    // which is how a test recognises a reset.
    C->Config.reset();
    return Self->Finish(CallIndex, EFI_SUCCESS);
  }
  // Stored before the checks, so a test can also look at a configuration that was rejected.
  Self->Calls_[CallIndex].Config = *Config;
  if (!IsUnicast(Config->ServerIp) ||
      (!Config->UseDefaultSetting &&
       (!IsUnicast(Config->StationIp) || IsZero(Config->SubnetMask) ||
        (!IsZero(Config->GatewayIp) && !IsUnicast(Config->GatewayIp))))) {
    return Self->Finish(CallIndex, EFI_INVALID_PARAMETER);
  }
  C->Config = *Config;
  return Self->Finish(CallIndex, EFI_SUCCESS);
}

EFI_STATUS EFIAPI Mtftp4Double::GetInfo(EFI_MTFTP4_PROTOCOL *This,
                                        EFI_MTFTP4_OVERRIDE_DATA *Override, UINT8 *Filename,
                                        UINT8 *ModeStr, UINT8 OptionCount,
                                        EFI_MTFTP4_OPTION *OptionList, UINT32 *PacketLength,
                                        EFI_MTFTP4_PACKET **Packet) {
  EFI_STATUS Failure;
  size_t CallIndex = 0;
  Child *C = Begin(This, Mtftp4Member::GetInfo, &Failure, &CallIndex);
  if (C == nullptr) {
    return Failure;
  }
  Mtftp4Double *Self = C->Owner;
  if (Filename == nullptr || PacketLength == nullptr ||
      (OptionCount != 0 && OptionList == nullptr)) {
    return Self->Finish(CallIndex, EFI_INVALID_PARAMETER);
  }
  Mtftp4Call &Call = Self->Calls_[CallIndex];
  Call.Filename = reinterpret_cast<const char *>(Filename);
  Call.WithOverride = Override != nullptr;
  Call.WithMode = ModeStr != nullptr;
  bool AskedSize = false;
  for (UINT8 I = 0; I < OptionCount; I++) {
    std::string Name = reinterpret_cast<const char *>(OptionList[I].OptionStr);
    Call.Options.emplace_back(Name, reinterpret_cast<const char *>(OptionList[I].ValueStr));
    // The comparison is exact, so an option spelled "TSIZE" does not count as asking for the size.
    AskedSize = AskedSize || Name == TFTP_OPTION_TSIZE;
  }
  // Checked after the request is recorded, so the name and options sent to an unconfigured child
  // can still be inspected.
  if (!C->Config) {
    return Self->Finish(CallIndex, EFI_NOT_STARTED);
  }

  EFI_STATUS Status = EFI_SUCCESS;
  std::vector<UINT8> Answer;
  // The first match wins: an unknown name gets an ERROR packet, then InfoPacket goes before Tsize,
  // and Tsize is used when the request asked for it. What remains is the first DATA packet, 512
  // bytes for a 1000-byte file with the default block size.
  auto It = Self->Files_.find(Call.Filename);
  if (It == Self->Files_.end()) {
    Answer = BuildError(TFTP_ERROR_FILE_NOT_FOUND, "File not found");
    // The function does not return here: the caller receives the ERROR packet and its length
    // together with this status.
    Status = EFI_TFTP_ERROR;
  } else if (It->second.InfoPacket) {
    Answer = *It->second.InfoPacket;
  } else if (It->second.Tsize && AskedSize) {
    Answer = BuildOack({{TFTP_OPTION_TSIZE, *It->second.Tsize}});
  } else {
    const Mtftp4File &File = It->second;
    Answer =
        BuildData(1, File.Content.data(), std::min<size_t>(File.BlockSize, File.Content.size()));
  }
  if (Answer.size() < TFTP_OPCODE_SIZE) {
    // Too short to be a packet: a service drops it, and no answer comes.
    return Self->Finish(CallIndex, EFI_TIMEOUT);
  }
  *PacketLength = static_cast<UINT32>(Answer.size());
  // Without a Packet pointer the caller still learns the length, and nothing is allocated.
  if (Packet != nullptr) {
    *Packet = Self->PoolPacket(Answer);
    if (*Packet == nullptr) {
      return Self->Finish(CallIndex, EFI_OUT_OF_RESOURCES);
    }
  }
  return Self->Finish(CallIndex, Status);
}

EFI_STATUS EFIAPI Mtftp4Double::ParseOptions(EFI_MTFTP4_PROTOCOL *This, UINT32 PacketLength,
                                             EFI_MTFTP4_PACKET *Packet, UINT32 *OptionCount,
                                             EFI_MTFTP4_OPTION **OptionList) {
  EFI_STATUS Failure;
  size_t CallIndex = 0;
  Child *C = Begin(This, Mtftp4Member::ParseOptions, &Failure, &CallIndex);
  if (C == nullptr) {
    return Failure;
  }
  Mtftp4Double *Self = C->Owner;
  if (PacketLength < TFTP_OPCODE_SIZE || Packet == nullptr || OptionCount == nullptr) {
    return Self->Finish(CallIndex, EFI_INVALID_PARAMETER);
  }
  UINT8 *Bytes = reinterpret_cast<UINT8 *>(Packet);
  if (WireRead16(Bytes + TFTP_OPCODE_OFFSET) != TFTP_OPCODE_OACK) {
    return Self->Finish(CallIndex, EFI_INVALID_PARAMETER);
  }
  // Names and values alternate, each ended by a zero byte inside the packet; a name is never
  // empty.
  std::vector<UINT8 *> Strings;
  for (size_t At = TFTP_OACK_OPTIONS_OFFSET; At < PacketLength;) {
    UINT8 *End = static_cast<UINT8 *>(std::memchr(Bytes + At, 0, PacketLength - At));
    if (End == nullptr || (Strings.size() % 2 == 0 && End == Bytes + At)) {
      return Self->Finish(CallIndex, EFI_PROTOCOL_ERROR);
    }
    Strings.push_back(Bytes + At);
    // Continues behind the zero byte. With the options at offset 2, "tsize" ends at 7 and "1000"
    // starts at 8 and ends at 12, so At becomes 13, the packet's length, and the loop stops.
    At = static_cast<size_t>(End - Bytes) + 1;
  }
  // An odd number of strings means the last name came without a value.
  if (Strings.size() % 2 != 0) {
    return Self->Finish(CallIndex, EFI_PROTOCOL_ERROR);
  }
  if (Strings.empty()) {
    *OptionCount = 0;
    return Self->Finish(CallIndex, EFI_NOT_FOUND);
  }
  *OptionCount = static_cast<UINT32>(Strings.size() / 2);
  // A caller may pass no list to learn the count alone.
  if (OptionList != nullptr) {
    VOID *Table = nullptr;
    if (Self->Bs_->AllocatePool(EfiBootServicesData, *OptionCount * sizeof(EFI_MTFTP4_OPTION),
                                &Table) != EFI_SUCCESS) {
      return Self->Finish(CallIndex, EFI_OUT_OF_RESOURCES);
    }
    auto *Options = static_cast<EFI_MTFTP4_OPTION *>(Table);
    for (UINT32 I = 0; I < *OptionCount; I++) {
      // The table points into the caller's packet and copies no text, so the packet must outlive
      // the table. The table is a single pool allocation that passes to the caller.
      Options[I].OptionStr = Strings[2 * I];
      Options[I].ValueStr = Strings[2 * I + 1];
    }
    *OptionList = Options;
  }
  return Self->Finish(CallIndex, EFI_SUCCESS);
}

// Offers each block to the callback and then copies it, until a block shorter than BlockSize ends
// the file. BlockSize must not be zero, or no block would ever be short. A failure part way leaves
// the blocks already copied in the caller's buffer.
EFI_STATUS Mtftp4Double::Transfer(Child &C, EFI_MTFTP4_TOKEN *Token, size_t CallIndex) {
  // No callback counts as consent and leaves the counter at zero. A packet is counted before the
  // callback runs, so a refused one is included.
  auto Check = [&](std::vector<UINT8> &Packet) {
    if (Token->CheckPacket == nullptr) {
      return true;
    }
    Calls_[CallIndex].PacketsChecked++;
    return Token->CheckPacket(&C.Protocol, Token, static_cast<UINT16>(Packet.size()),
                              reinterpret_cast<EFI_MTFTP4_PACKET *>(Packet.data())) == EFI_SUCCESS;
  };
  auto It = Files_.find(reinterpret_cast<const char *>(Token->Filename));
  if (It == Files_.end()) {
    std::vector<UINT8> Error = BuildError(TFTP_ERROR_FILE_NOT_FOUND, "File not found");
    // The callback's verdict makes no difference here, since the read ends with EFI_TFTP_ERROR
    // either way.
    Check(Error);
    return EFI_TFTP_ERROR;
  }
  const Mtftp4File &File = It->second;
  const size_t Size = File.Content.size();
  UINT8 *Buffer = static_cast<UINT8 *>(Token->Buffer);
  // Full blocks, then one shorter (empty when the size is a multiple of the block size).
  for (size_t Offset = 0, Block = 1;; Offset += File.BlockSize, Block++) {
    // Block - 1 is the number of packets already offered. For a file of two packets, 0 fails
    // before the first and 1 before the second, while 2 has no effect because the loop ends first.
    if (File.FailAfterPackets && Block - 1 == File.FailAfterPackets->first) {
      return File.FailAfterPackets->second;
    }
    // Offset cannot pass Size, because the loop goes on only after a full block; the subtraction
    // does not wrap.
    size_t Length = std::min<size_t>(File.BlockSize, Size - Offset);
    // The wire number has 16 bits, so block 65536 goes out as 0 while Block itself counts on.
    std::vector<UINT8> Data =
        BuildData(static_cast<UINT16>(Block), File.Content.data() + Offset, Length);
    if (!Check(Data)) {
      return EFI_ABORTED;
    }
    // Tested after the callback, which therefore sees the block that does not fit. With 1000 bytes
    // of content and room for 600, the first 512 are copied, then 512 + 488 exceeds 600 and
    // BufferSize becomes 1000.
    if (Offset + Length > Token->BufferSize) {
      Token->BufferSize = Size;
      return EFI_BUFFER_TOO_SMALL;
    }
    if (Length != 0) {
      std::memcpy(Buffer + Offset, File.Content.data() + Offset, Length);
    }
    if (Length < File.BlockSize) {
      break;
    }
  }
  // ReportedSize changes the number alone; the whole content has been copied by now.
  Token->BufferSize = File.ReportedSize.value_or(Size);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Mtftp4Double::ReadFile(EFI_MTFTP4_PROTOCOL *This, EFI_MTFTP4_TOKEN *Token) {
  EFI_STATUS Failure;
  size_t CallIndex = 0;
  Child *C = Begin(This, Mtftp4Member::ReadFile, &Failure, &CallIndex);
  if (C == nullptr) {
    return Failure;
  }
  Mtftp4Double *Self = C->Owner;
  if (Token == nullptr || Token->Filename == nullptr || Token->Buffer == nullptr ||
      (Token->OptionCount != 0 && Token->OptionList == nullptr)) {
    return Self->Finish(CallIndex, EFI_INVALID_PARAMETER);
  }
  // This reference is used for filling in the record and not after Transfer, whose callback may
  // add calls and move the list.
  Mtftp4Call &Call = Self->Calls_[CallIndex];
  Call.Filename = reinterpret_cast<const char *>(Token->Filename);
  for (UINT32 I = 0; I < Token->OptionCount; I++) {
    Call.Options.emplace_back(reinterpret_cast<const char *>(Token->OptionList[I].OptionStr),
                              reinterpret_cast<const char *>(Token->OptionList[I].ValueStr));
  }
  Call.WithOverride = Token->OverrideData != nullptr;
  Call.WithMode = Token->ModeStr != nullptr;
  Call.WithEvent = Token->Event != nullptr;
  Call.BufferSize = Token->BufferSize;
  Call.WithCheckPacket = Token->CheckPacket != nullptr;
  if (!C->Config) {
    return Self->Finish(CallIndex, EFI_NOT_STARTED);
  }
  // Only waiting reads: a completion event would need a transfer that outlives the call.
  if (Token->Event != nullptr) {
    return Self->Finish(CallIndex, EFI_UNSUPPORTED);
  }
  // Token->Status is written once a transfer was tried; the rejections above leave it untouched.
  EFI_STATUS Status = Self->Transfer(*C, Token, CallIndex);
  Token->Status = Status;
  return Self->Finish(CallIndex, Status);
}

// A scripted failure takes precedence over Status, so FailNext works for these members as well.
EFI_STATUS Mtftp4Double::Answer(EFI_MTFTP4_PROTOCOL *This, Mtftp4Member Member, EFI_STATUS Status) {
  EFI_STATUS Failure;
  size_t CallIndex = 0;
  Child *C = Begin(This, Member, &Failure, &CallIndex);
  return C == nullptr ? Failure : C->Owner->Finish(CallIndex, Status);
}

// The token is not looked at, so even a null one gets EFI_UNSUPPORTED.
EFI_STATUS EFIAPI Mtftp4Double::WriteFile(EFI_MTFTP4_PROTOCOL *This, EFI_MTFTP4_TOKEN *) {
  return Answer(This, Mtftp4Member::WriteFile, EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI Mtftp4Double::ReadDirectory(EFI_MTFTP4_PROTOCOL *This, EFI_MTFTP4_TOKEN *) {
  return Answer(This, Mtftp4Member::ReadDirectory, EFI_UNSUPPORTED);
}

// There is nothing to drive forward, because ReadFile completes its transfer before it returns.
EFI_STATUS EFIAPI Mtftp4Double::Poll(EFI_MTFTP4_PROTOCOL *This) {
  return Answer(This, Mtftp4Member::Poll, EFI_SUCCESS);
}
