// Fuzzes what a TFTP server sends the loader. Input: a 16-bit length, that many bytes as the
// server's answer to the size query (served by the MTFTP4 double, parsed by its ParseOptions and
// read by QueryTftpFileSize), then packets for the progress display, three bytes each: the low
// three bits of the first choose the opcode (DATA most often), the next two give the packet
// length. The display runs with the announced size the query found (0 when it failed).
// Invariants: the pool is as it was after the query and after the display; a size found is
// written in the answer (as decimal digits) unless it saturated; the received count is the sum
// of the DATA packets' data; and the display never reaches past its own width (53 characters
// with a bar, 10 without) as a terminal would place the cursor.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "bootkite/tftp_progress.h"
#include "bootkite/tftp_size.h"
#include "common/wire/tftp.h"
#include "platform/core/console.h"
#include "platform/core/devices.h"
#include "platform/core/memory.h"
#include "tests/fuzz/platform/fuzz_model.h"
#include "tests/support/mtftp4_double.h"
#include "tests/support/static_module.h"

namespace {

using fuzz_model::Check;

struct Platform {
  FirmwareModel Model;
  StaticModuleBinding Binding{Model, "Bootkite"};
  Mtftp4Double Server{Model.BootServices()};
  EFI_MTFTP4_PROTOCOL *Mtftp4 = nullptr;

  Platform() {
    EFI_HANDLE Child = nullptr;
    EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
    EFI_MTFTP4_CONFIG_DATA Config{};
    Config.StationIp = {{10, 0, 0, 2}};
    Config.SubnetMask = {{255, 255, 255, 0}};
    Config.ServerIp = {{10, 0, 0, 1}};
    // The service binding on a handle of its own.
    Check(
        Server.InstallOn(nullptr) == EFI_SUCCESS &&
            gBS->HandleProtocol(Server.Controller(), &kEfiMtftp4ServiceBindingProtocolGuid,
                                (VOID **)&Binding) == EFI_SUCCESS &&
            Binding->CreateChild(Binding, &Child) == EFI_SUCCESS &&
            gBS->HandleProtocol(Child, &kEfiMtftp4ProtocolGuid, (VOID **)&Mtftp4) == EFI_SUCCESS &&
            Mtftp4->Configure(Mtftp4, &Config) == EFI_SUCCESS,
        "the MTFTP4 child is ready");
  }
};

// The furthest column the console's text reaches, placing the cursor as a terminal does
// (a backspace at the first column stays there).
size_t FurthestColumn(const std::string &Text) {
  size_t Column = 0;
  size_t Furthest = 0;
  for (char C : Text) {
    if (C == '\b') {
      Column = Column > 0 ? Column - 1 : 0;
    } else {
      Furthest = std::max(Furthest, ++Column);
    }
  }
  return Furthest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  static Platform *Live = new Platform();
  static std::vector<UINT8> Packet(65536);
  FirmwareModel &Model = Live->Model;
  if (Size < 2) {
    return 0;
  }
  size_t AnswerLength = std::min<size_t>(Data[0] | (Data[1] << 8), Size - 2);
  std::vector<UINT8> Answer(Data + 2, Data + 2 + AnswerLength);
  Mtftp4File File;
  File.InfoPacket = Answer;
  Live->Server.AddFile("f", File);

  size_t Pool = Model.Memory().OutstandingPoolAllocations();
  UINT8 Name[] = "f";
  UINT64 Announced = 0;
  EFI_STATUS Status = QueryTftpFileSize(Live->Mtftp4, Name, &Announced);
  Check(Model.Memory().OutstandingPoolAllocations() == Pool, "the query frees what it got");
  if (Status != EFI_SUCCESS) {
    Announced = 0;
  } else if (Announced != ~UINT64{0}) {
    std::string Digits = std::to_string(Announced);
    Check(std::search(Answer.begin(), Answer.end(), Digits.begin(), Digits.end()) != Answer.end(),
          "the size found is written in the answer");
  }

  TFTP_PROGRESS Progress = {Announced, 0, 0};
  EFI_MTFTP4_TOKEN Token{};
  Token.Context = &Progress;
  UINT64 Expected = 0;
  Model.Console().ClearTranscripts();
  for (size_t At = 2 + AnswerLength; At + 3 <= Size; At += 3) {
    static const UINT16 kOpcodes[] = {
        TFTP_OPCODE_DATA,  TFTP_OPCODE_DATA, TFTP_OPCODE_DATA, TFTP_OPCODE_DATA,
        TFTP_OPCODE_ERROR, TFTP_OPCODE_OACK, TFTP_OPCODE_ACK,  0};
    UINT16 Opcode = kOpcodes[Data[At] & 7];
    UINT16 Length = static_cast<UINT16>(Data[At + 1] | (Data[At + 2] << 8));
    WireWrite16(Packet.data() + TFTP_OPCODE_OFFSET, Opcode);
    Check(ShowTftpProgress(Live->Mtftp4, &Token, Length,
                           reinterpret_cast<EFI_MTFTP4_PACKET *>(Packet.data())) == EFI_SUCCESS,
          "the display never stops the transfer");
    if (Opcode == TFTP_OPCODE_DATA && Length >= TFTP_DATA_HEADER_SIZE) {
      Expected += Length - TFTP_DATA_HEADER_SIZE;
    }
  }
  Check(Progress.Received == Expected, "every data byte is counted");
  Check(FurthestColumn(Model.Console().Transcript()) <= (Announced != 0 ? 53u : 10u),
        "the display stays within its width");
  Check(Model.Memory().OutstandingPoolAllocations() == Pool, "the display frees what it prints");
  // What the double and the console keep would otherwise grow over a long run.
  Live->Server.ClearCalls();
  Model.Console().ClearTranscripts();
  Model.Devices().ClearSerialLog();
  Model.Devices().BoardUart().ClearAccesses();
  return 0;
}
