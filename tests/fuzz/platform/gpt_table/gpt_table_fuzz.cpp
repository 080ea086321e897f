// Fuzzes the GPT reader: the input (after its first byte) is the disk, in 512-byte blocks. The
// first byte's bits ask the harness to make the primary's and the backup's CRCs right for what
// the input put there, so that the checks behind the CRCs are reached too. Every read must stay
// inside the disk, every partition reported must lie inside the disk's usable blocks, and the
// pool must be as it was.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/lib/pool.h"
#include "platform/drivers/storage/gpt.h"
#include "tests/fuzz/platform/fuzz_model.h"

namespace {

using fuzz_model::Check;

constexpr size_t kBlock = 512;

UINT64 Get(const std::vector<UINT8> &Disk, size_t At, size_t Width) {
  UINT64 Value = 0;
  for (size_t I = 0; I < Width && At + I < Disk.size(); I++) {
    Value |= static_cast<UINT64>(Disk[At + I]) << (8 * I);
  }
  return Value;
}

void Put(std::vector<UINT8> &Disk, size_t At, size_t Width, UINT64 Value) {
  for (size_t I = 0; I < Width && At + I < Disk.size(); I++) {
    Disk[At + I] = static_cast<UINT8>(Value >> (8 * I));
  }
}

// Makes the entry-array CRC and the header CRC of the header at Lba right, where they fit.
void FixCrcs(std::vector<UINT8> &Disk, UINT64 Lba) {
  size_t Header = Lba * kBlock;
  if (Header + kBlock > Disk.size()) {
    return;
  }
  UINT64 Entries = Get(Disk, Header + 72, 8);
  UINT64 Bytes = Get(Disk, Header + 80, 4) * Get(Disk, Header + 84, 4);
  if (Entries < Disk.size() / kBlock && Bytes <= Disk.size() - Entries * kBlock) {
    Put(Disk, Header + 88, 4, ModelCrc32(Disk.data() + Entries * kBlock, Bytes));
  }
  UINT64 Size = Get(Disk, Header + 12, 4);
  Put(Disk, Header + 16, 4, 0);
  if (Size <= kBlock) {
    Put(Disk, Header + 16, 4, ModelCrc32(Disk.data() + Header, Size));
  }
}

EFI_STATUS ReadDisk(VOID *Context, UINT64 Offset, UINTN Size, VOID *Buffer) {
  const std::vector<UINT8> *Disk = static_cast<const std::vector<UINT8> *>(Context);
  Check(Offset <= Disk->size() && Size <= Disk->size() - Offset, "reads stay inside the disk");
  std::memcpy(Buffer, Disk->data() + Offset, Size);
  return EFI_SUCCESS;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  fuzz_model::Platform &Live = fuzz_model::Live();
  if (Size < 1) {
    return 0;
  }
  std::vector<UINT8> Disk(Data + 1, Data + Size);
  Disk.resize((Disk.size() + kBlock - 1) / kBlock * kBlock);
  if (Disk.size() < 3 * kBlock) {
    Disk.resize(3 * kBlock);
  }
  UINT64 LastBlock = Disk.size() / kBlock - 1;
  if ((Data[0] & 1) != 0) {
    FixCrcs(Disk, 1);
  }
  if ((Data[0] & 2) != 0) {
    FixCrcs(Disk, LastBlock);
  }
  size_t PoolBefore = Live.Model.Memory().OutstandingPoolAllocations();
  GPT_DISK Gpt = {ReadDisk, &Disk, kBlock, LastBlock};
  GPT_PARTITION *Partitions = nullptr;
  UINTN Count = 0;
  GPT_REFUSALS Refusals = {};
  if (GptReadPartitions(&Gpt, &Partitions, &Count, &Refusals) == EFI_SUCCESS) {
    for (UINTN Index = 0; Index < Count; Index++) {
      Check(Partitions[Index].StartingLba >= 2 &&
                Partitions[Index].StartingLba <= Partitions[Index].EndingLba &&
                Partitions[Index].EndingLba < LastBlock,
            "partitions lie inside the usable blocks");
      Check(Partitions[Index].Number >= 1, "partitions are numbered from 1");
    }
    FreePool(Partitions);
  } else {
    Check(Partitions == nullptr && Count == 0, "nothing handed out on failure");
  }
  Check(Live.Model.Memory().OutstandingPoolAllocations() == PoolBefore, "pool balanced");
  return 0;
}
