// A scripted MTFTP4 service for tests: EFI_MTFTP4_SERVICE_BINDING_PROTOCOL on a controller
// handle and EFI_MTFTP4_PROTOCOL on each child it makes. There is no network: a server is a table
// of files, each with what the server says about it (a "tsize" answer, none, or packet bytes the
// test writes), and a read hands the file over block by block through the token's check-packet
// callback into the caller's buffer, with EFI_BUFFER_TOO_SMALL and the file's size when it does
// not fit. Every call is recorded (with the shared sequence of call_sequence.h), and any member
// can fail once with a status the test chooses. Host code for tests, written against the
// boot-services table it is given; packets are built with common/wire/tftp.h.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/service_binding_slot.h"
#include "uefi/protocol/mtftp4.h"
#include "uefi/system_table.h"

using Mtftp4Options = std::vector<std::pair<std::string, std::string>>;

// One file of the server and how the server behaves for it.
struct Mtftp4File {
  std::vector<UINT8> Content;
  // The "tsize" value the server answers a request for it with, as text (it need not be the
  // content's size, nor a number); none: the server ignores options and answers with the
  // file's first DATA packet.
  std::optional<std::string> Tsize;
  // When set, GetInfo answers with exactly these packet bytes instead (fewer than two: no answer,
  // EFI_TIMEOUT).
  std::optional<std::vector<UINT8>> InfoPacket;
  UINT16 BlockSize = 512;
  // The read ends with this status once this many DATA packets went to the callback.
  std::optional<std::pair<size_t, EFI_STATUS>> FailAfterPackets;
  // A successful read reports this many bytes instead of the content's size (a driver that
  // miscounts).
  std::optional<UINT64> ReportedSize;
};

enum class Mtftp4Member {
  CreateChild,
  DestroyChild,
  GetModeData,
  Configure,
  GetInfo,
  ParseOptions,
  ReadFile,
  WriteFile,
  ReadDirectory,
  Poll,
};

// One call as the double saw it.
struct Mtftp4Call {
  Mtftp4Member Member;
  size_t Child = 0;  // index of the child in creation order
  EFI_STATUS Result = EFI_SUCCESS;
  uint64_t Sequence = 0;  // place among the calls of every double
  // Configure: the configuration given (none: a reset).
  std::optional<EFI_MTFTP4_CONFIG_DATA> Config;
  // GetInfo and ReadFile: the file asked for, the options sent and what else came along.
  std::string Filename;
  Mtftp4Options Options;
  bool WithOverride = false;
  bool WithMode = false;
  bool WithEvent = false;
  // ReadFile: the room given, whether a check-packet callback came, and the packets it saw.
  UINT64 BufferSize = 0;
  bool WithCheckPacket = false;
  size_t PacketsChecked = 0;
};

class Mtftp4Double {
 public:
  explicit Mtftp4Double(EFI_BOOT_SERVICES *BootServices);
  // Uninstalls when installed (destroying the children left).
  ~Mtftp4Double();
  Mtftp4Double(const Mtftp4Double &) = delete;
  Mtftp4Double &operator=(const Mtftp4Double &) = delete;

  // Installs the service binding on Controller (none: a new handle); EFI_ALREADY_STARTED when
  // installed.
  EFI_STATUS InstallOn(EFI_HANDLE Controller);
  // Destroys the children and uninstalls the service binding.
  EFI_STATUS Uninstall();
  bool Installed() const { return Slot_.Installed(); }
  EFI_HANDLE Controller() const { return Slot_.Controller(); }

  void AddFile(const std::string &Name, Mtftp4File File) { Files_[Name] = std::move(File); }
  // The next call of Member fails with Status and does nothing else.
  void FailNext(Mtftp4Member Member, EFI_STATUS Status) { Failures_[Member] = Status; }
  // Children made from now on carry no EFI_MTFTP4_PROTOCOL, so that opening it fails.
  void SetChildrenWithoutProtocol(bool Without) { WithoutProtocol_ = Without; }

  const std::vector<Mtftp4Call> &Calls() const { return Calls_; }
  void ClearCalls() { Calls_.clear(); }
  size_t CountOf(Mtftp4Member Member) const;
  // The last call of Member, or none.
  const Mtftp4Call *LastCall(Mtftp4Member Member) const;
  size_t LiveChildren() const { return Children_.size(); }
  size_t ChildrenMade() const { return ChildrenMade_; }

  // Packets as a server sends them.
  static std::vector<UINT8> BuildOack(const Mtftp4Options &Options);
  static std::vector<UINT8> BuildData(UINT16 Block, const UINT8 *Data, size_t Size);
  static std::vector<UINT8> BuildError(UINT16 Code, const std::string &Message);

 private:
  struct Child;
  struct ServiceRecord {
    EFI_SERVICE_BINDING_PROTOCOL Binding;
    Mtftp4Double *Owner;
  };

  static EFI_STATUS EFIAPI CreateChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *Handle);
  static EFI_STATUS EFIAPI DestroyChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE Handle);
  static EFI_STATUS EFIAPI GetModeData(EFI_MTFTP4_PROTOCOL *This, EFI_MTFTP4_MODE_DATA *Mode);
  static EFI_STATUS EFIAPI Configure(EFI_MTFTP4_PROTOCOL *This, EFI_MTFTP4_CONFIG_DATA *Config);
  static EFI_STATUS EFIAPI GetInfo(EFI_MTFTP4_PROTOCOL *This, EFI_MTFTP4_OVERRIDE_DATA *Override,
                                   UINT8 *Filename, UINT8 *ModeStr, UINT8 OptionCount,
                                   EFI_MTFTP4_OPTION *OptionList, UINT32 *PacketLength,
                                   EFI_MTFTP4_PACKET **Packet);
  static EFI_STATUS EFIAPI ParseOptions(EFI_MTFTP4_PROTOCOL *This, UINT32 PacketLength,
                                        EFI_MTFTP4_PACKET *Packet, UINT32 *OptionCount,
                                        EFI_MTFTP4_OPTION **OptionList);
  static EFI_STATUS EFIAPI ReadFile(EFI_MTFTP4_PROTOCOL *This, EFI_MTFTP4_TOKEN *Token);
  static EFI_STATUS EFIAPI WriteFile(EFI_MTFTP4_PROTOCOL *This, EFI_MTFTP4_TOKEN *Token);
  static EFI_STATUS EFIAPI ReadDirectory(EFI_MTFTP4_PROTOCOL *This, EFI_MTFTP4_TOKEN *Token);
  static EFI_STATUS EFIAPI Poll(EFI_MTFTP4_PROTOCOL *This);

  static Mtftp4Double *FromBinding(EFI_SERVICE_BINDING_PROTOCOL *This);
  // Records the call; true (with *Result set) when a scripted failure takes it.
  bool Enter(Mtftp4Member Member, size_t ChildIndex, EFI_STATUS *Result);
  // The child behind This with the call recorded at *CallIndex; none, with *Result set, when
  // This is missing or a scripted failure takes the call.
  static Child *Begin(EFI_MTFTP4_PROTOCOL *This, Mtftp4Member Member, EFI_STATUS *Result,
                      size_t *CallIndex);
  EFI_STATUS Finish(size_t CallIndex, EFI_STATUS Result);
  // A member that only records its call and answers Status.
  static EFI_STATUS Answer(EFI_MTFTP4_PROTOCOL *This, Mtftp4Member Member, EFI_STATUS Status);
  // The packet in pool memory, as GetInfo hands it out; none when the pool is out.
  EFI_MTFTP4_PACKET *PoolPacket(const std::vector<UINT8> &Bytes);
  EFI_STATUS Transfer(Child &C, EFI_MTFTP4_TOKEN *Token, size_t CallIndex);

  EFI_BOOT_SERVICES *Bs_;
  ServiceRecord Service_{};
  ServiceBindingSlot Slot_;
  std::vector<std::unique_ptr<Child>> Children_;
  size_t ChildrenMade_ = 0;
  bool WithoutProtocol_ = false;
  std::map<std::string, Mtftp4File> Files_;
  std::map<Mtftp4Member, EFI_STATUS> Failures_;
  std::vector<Mtftp4Call> Calls_;
};
