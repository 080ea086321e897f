// Fuzzes the firmware-volume protocol: the input (after its first byte) is the volume image;
// when the first byte is odd the harness makes the header checksum right, so that the file and
// section walks are reached. An image installs or is refused; an installed one lists its files,
// reads each whole (size first, then by the volume's allocation) and reads sections of several
// types and instances, every size reported within the image, and the pool as it was afterwards.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "common/lib/pool.h"
#include "platform/drivers/firmware_volume/firmware_volume.h"
#include "tests/fuzz/platform/fuzz_model.h"
#include "tests/support/firmware_volume_builder.h"

namespace {

using fuzz_model::Check;

const EFI_SECTION_TYPE kSections[] = {EFI_SECTION_PE32, EFI_SECTION_RAW, EFI_SECTION_ALL,
                                      EFI_SECTION_USER_INTERFACE};

void ReadEverything(EFI_FIRMWARE_VOLUME2_PROTOCOL *Fv, size_t ImageSize) {
  UINT64 Key = 0;
  for (int Files = 0; Files < 64; Files++) {
    EFI_FV_FILETYPE Type = EFI_FV_FILETYPE_ALL;
    EFI_GUID Name;
    EFI_FV_FILE_ATTRIBUTES Attributes = 0;
    UINTN Size = 0;
    if (Fv->GetNextFile(Fv, &Key, &Type, &Name, &Attributes, &Size) != EFI_SUCCESS) {
      return;
    }
    Check(Size <= ImageSize, "a file within the image");
    UINT32 Auth = 0;
    UINTN FileSize = 0;
    Check(Fv->ReadFile(Fv, &Name, nullptr, &FileSize, &Type, &Attributes, &Auth) == EFI_SUCCESS,
          "a listed file can be found");
    VOID *Buffer = nullptr;
    if (Fv->ReadFile(Fv, &Name, &Buffer, &FileSize, &Type, &Attributes, &Auth) == EFI_SUCCESS) {
      FreePool(Buffer);
    }
    for (EFI_SECTION_TYPE Section : kSections) {
      for (UINTN Instance = 0; Instance < 3; Instance++) {
        VOID *Data = nullptr;
        UINTN DataSize = 0;
        if (Fv->ReadSection(Fv, &Name, Section, Instance, &Data, &DataSize, &Auth) == EFI_SUCCESS) {
          // Within the file of that name that reads find (the first one: names may repeat).
          Check(DataSize <= FileSize, "a section within its file");
          FreePool(Data);
        }
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  fuzz_model::Platform &Live = fuzz_model::Live();
  if (Size < 1) {
    return 0;
  }
  std::vector<UINT8> Image(Data + 1, Data + Size);
  if ((Data[0] & 1) != 0 && Image.size() >= 56) {
    FixVolumeHeaderChecksum(Image);
  }
  size_t PoolBefore = Live.Model.Memory().OutstandingPoolAllocations();
  EFI_HANDLE Handle = nullptr;
  if (FirmwareVolumeInstall(Image.data(), Image.size(), nullptr, &Handle) == EFI_SUCCESS) {
    EFI_FIRMWARE_VOLUME2_PROTOCOL *Fv = nullptr;
    Check(
        gBS->HandleProtocol(Handle, &kEfiFirmwareVolume2ProtocolGuid, (VOID **)&Fv) == EFI_SUCCESS,
        "the protocol is installed");
    ReadEverything(Fv, Image.size());
    Check(FirmwareVolumeUninstall(Handle) == EFI_SUCCESS, "the volume uninstalls");
  }
  Check(Live.Model.Memory().OutstandingPoolAllocations() == PoolBefore, "pool balanced");
  return 0;
}
