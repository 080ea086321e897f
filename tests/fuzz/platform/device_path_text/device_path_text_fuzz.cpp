// Fuzzes the device-path text reader: any text either is refused or gives a well-formed path
// within the size a device path may have; the text written for that path reads back to the
// very same bytes; the single-node reader holds to the same. Input: the first byte picks how
// the rest is read (odd: UTF-16LE units; even: one character per byte, which reaches the
// keywords sooner). Every input must leave the pool as it found it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/lib/device_path.h"
#include "common/lib/pool.h"
#include "platform/drivers/device_path/device_path_text.h"
#include "tests/fuzz/platform/fuzz_model.h"

namespace {

using fuzz_model::Check;

void CheckRoundTrip(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  UINTN Size = GetDevicePathSize(Path);
  Check(IsDevicePathValid(Path, 0) && Size > 0 && Size <= MAX_DEVICE_PATH_SIZE,
        "a well-formed path within the limit");
  CHAR16 *Text = gPlatformDevicePathToText.ConvertDevicePathToText(Path, FALSE, FALSE);
  Check(Text != nullptr, "every path read has a text");
  EFI_DEVICE_PATH_PROTOCOL *Again = gPlatformDevicePathFromText.ConvertTextToDevicePath(Text);
  Check(Again != nullptr, "the text written reads back");
  Check(GetDevicePathSize(Again) == Size && std::memcmp(Again, Path, Size) == 0,
        "to the same bytes");
  FreePool(Again);
  FreePool(Text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  fuzz_model::Platform &Live = fuzz_model::Live();
  if (Size < 1) {
    return 0;
  }
  std::u16string Text;
  if ((Data[0] & 1) != 0) {
    for (size_t Index = 1; Index + 1 < Size; Index += 2) {
      Text.push_back(static_cast<char16_t>(Data[Index] | (Data[Index + 1] << 8)));
    }
  } else {
    Text.assign(Data + 1, Data + Size);
  }
  size_t PoolBefore = Live.Model.Memory().OutstandingPoolAllocations();

  EFI_DEVICE_PATH_PROTOCOL *Path =
      gPlatformDevicePathFromText.ConvertTextToDevicePath(Text.c_str());
  if (Path != nullptr) {
    CheckRoundTrip(Path);
    FreePool(Path);
  }
  EFI_DEVICE_PATH_PROTOCOL *Node =
      gPlatformDevicePathFromText.ConvertTextToDeviceNode(Text.c_str());
  if (Node != nullptr) {
    UINTN Length = DevicePathNodeLength(Node);
    Check(Length >= 4 && !IsDevicePathEndType(Node), "a node that is not an end node");
    EFI_DEVICE_PATH_PROTOCOL *Single = AppendDevicePathNode(nullptr, Node);
    Check(Single != nullptr, "the node makes a path");
    CheckRoundTrip(Single);
    FreePool(Single);
    FreePool(Node);
  }
  Check(Live.Model.Memory().OutstandingPoolAllocations() == PoolBefore, "pool balanced");
  return 0;
}
