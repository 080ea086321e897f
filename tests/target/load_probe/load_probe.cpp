// LoadProbe, a test application for a firmware running our PlatformSupport image: reads its own
// device path as the firmware writes it and back through the from-text service PlatformSupport
// added, then loads a data file lying beside it through FetchImage three ways: by its full path
// on the firmware's file system, as a memory range, and by a partition short form (which needs
// the disk I/O driver of PlatformSupport). Relies on bootkite's FetchImage, common/lib and
// common/print.
#include "bootkite/fetch_image.h"
#include "common/lib/device_path.h"
#include "common/lib/globals.h"
#include "common/lib/image_entry.h"
#include "common/lib/memory.h"
#include "common/lib/pool.h"
#include "common/lib/protocols.h"
#include "common/print/print.h"
#include "uefi/protocol/loaded_image.h"

extern "C" const CHAR8 kModuleImageName[] = "LoadProbe";

namespace {

// The data file repeats this block (97 characters: a prime, so that a piece read from the wrong
// place shows); tests/target/CMakeLists.txt writes it.
const CHAR8 kBlock[] =
    "LoadProbe data: the quick brown fox jumps over the lazy dog 0123456789 "
    "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
static_assert(sizeof(kBlock) - 1 == 97, "the block of the data file");
constexpr UINTN kDataSize = 97 * 1031;
const CHAR16 kDataName[] = u"\\LoadData.bin";
// The disk signature of the disk the runner makes (its MBR, offset 440).
const CHAR16 kShortForm[] = u"HD(1,MBR,0x4B544F42)/\\LoadData.bin";

BOOLEAN AsWritten(EFI_PHYSICAL_ADDRESS Address, UINTN Size) {
  const CHAR8 *Data = (const CHAR8 *)(UINTN)Address;
  if (Size != kDataSize) {
    return FALSE;
  }
  for (UINTN Index = 0; Index < Size; Index++) {
    if (Data[Index] != kBlock[Index % 97]) {
      return FALSE;
    }
  }
  return TRUE;
}

// Loads Path anywhere and says how it went; the pages are given back, the start (when it
// worked) stays in *Kept for the memory-range load.
VOID Fetch(const CHAR16 *What, EFI_DEVICE_PATH_PROTOCOL *Path, EFI_PHYSICAL_ADDRESS *Kept) {
  EFI_PHYSICAL_ADDRESS Address = 0;
  UINTN Size = 0;
  EFI_STATUS Status =
      Path == nullptr ? EFI_INVALID_PARAMETER : FetchImage(Path, AllocateAnyPages, &Address, &Size);
  BOOLEAN Good = !EFI_ERROR(Status) && AsWritten(Address, Size);
  ConsolePrint(u"LoadProbe: %s: %r, %ld bytes, %s\r\n", What, Status,
               (UINT64)(EFI_ERROR(Status) ? 0 : Size), Good ? u"as written" : u"FAIL");
  if (!EFI_ERROR(Status)) {
    if (Kept != nullptr && Good) {
      *Kept = Address;
    } else {
      gBS->FreePages(Address, EFI_SIZE_TO_PAGES(Size));
    }
  }
}

}  // namespace

EFI_STATUS ModuleEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (VOID) SystemTable;
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  if (EFI_ERROR(HandleProtocolInterface(ImageHandle, &kEfiLoadedImageProtocolGuid, &Loaded))) {
    ConsolePrint(u"LoadProbe: FAIL: no loaded image protocol\r\n");
    return EFI_NOT_FOUND;
  }

  // The firmware's text of our own path, read back by the from-text service.
  EFI_DEVICE_PATH_PROTOCOL *Own =
      AppendDevicePath(DevicePathFromHandle(Loaded->DeviceHandle), Loaded->FilePath);
  CHAR16 *Text = ConvertDevicePathToText(Own, FALSE, FALSE);
  EFI_DEVICE_PATH_PROTOCOL *Back = ConvertTextToDevicePath(Text);
  UINTN Size = GetDevicePathSize(Own);
  BOOLEAN Same = Size != 0 && GetDevicePathSize(Back) == Size && CompareMem(Own, Back, Size) == 0;
  ConsolePrint(u"LoadProbe: own path %s\r\n", Text != nullptr ? Text : u"(no text)");
  ConsolePrint(u"LoadProbe: the firmware's text of its path reads back %s\r\n",
               Same ? u"the same" : u"FAIL");
  FreePool(Back);
  FreePool(Text);
  FreePool(Own);

  EFI_PHYSICAL_ADDRESS Kept = 0;
  EFI_DEVICE_PATH_PROTOCOL *Data = FileDevicePath(Loaded->DeviceHandle, kDataName);
  Fetch(u"file system", Data, &Kept);
  FreePool(Data);

  if (Kept != 0) {
    CHAR16 Range[80];
    WideSPrint(Range, sizeof(Range), u"MemoryMapped(0xB,0x%lx,0x%lx)", (UINT64)Kept,
               (UINT64)(Kept + kDataSize));
    EFI_DEVICE_PATH_PROTOCOL *Memory = ConvertTextToDevicePath(Range);
    Fetch(u"memory range", Memory, nullptr);
    FreePool(Memory);
    gBS->FreePages(Kept, EFI_SIZE_TO_PAGES(kDataSize));
  }

  EFI_DEVICE_PATH_PROTOCOL *Short = ConvertTextToDevicePath(kShortForm);
  Fetch(u"partition short form", Short, nullptr);
  FreePool(Short);

  ConsolePrint(u"LoadProbe: done\r\n");
  return EFI_SUCCESS;
}
