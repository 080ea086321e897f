// Test fixture: just enough boot and runtime services for the library wrappers. Pool from
// malloc with a record of every live block; pages from a page-aligned arena with a page map
// (so partial frees are checked page by page); a configurable failure of the next allocation;
// TPL raise/restore recorded; one protocol table; variables in a map. Installs itself in
// gBS/gST/gRT for its lifetime and restores what was there.
#pragma once

#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/lib/globals.h"

// Fills the service tables with functions that work on this object's own maps, sets and arena, and
// points the globals at them, so library code under test runs unchanged. The table entries carry
// no context, so they reach the object through the static pointer behind Self(); therefore only
// one instance may live at a time. Tests steer it through the public fields, such as
// FailAllocation, and read the outcome from LivePool, TplLog and Faults. Misuse, such as freeing
// an unknown buffer, returns an error and is noted in Faults, which a test has to check itself.
class FakeFirmware {
 public:
  static constexpr UINTN kArenaPages = 256;

  FakeFirmware() {
    // The lambdas below capture nothing, as only such lambdas convert to plain function pointers;
    // this pointer is their only way to the object.
    Self() = this;
    Arena = static_cast<UINT8 *>(std::aligned_alloc(EFI_PAGE_SIZE, kArenaPages * EFI_PAGE_SIZE));
    PageUsed.assign(kArenaPages, false);

    BootServices.Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
    // Hands back the level before the raise, which the caller later passes to RestoreTPL. The log
    // marks a raise with 'R' and a restore with 'r', so a test can check the pairing and the
    // order.
    BootServices.RaiseTPL = [](EFI_TPL NewTpl) -> EFI_TPL {
      EFI_TPL Old = Self()->Tpl;
      Self()->TplLog.push_back({'R', NewTpl});
      Self()->Tpl = NewTpl;
      return Old;
    };
    BootServices.RestoreTPL = [](EFI_TPL OldTpl) {
      Self()->TplLog.push_back({'r', OldTpl});
      Self()->Tpl = OldTpl;
    };
    BootServices.AllocatePool = [](EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer) {
      return Self()->Pool(Type, Size, Buffer);
    };
    BootServices.FreePool = [](VOID *Buffer) -> EFI_STATUS {
      // The record is dropped before the memory is released. A buffer that isn't in it, such as
      // one freed twice, never gets to std::free.
      if (Self()->LivePool.erase(Buffer) == 0) {
        Self()->Faults.push_back("FreePool of an unknown buffer");
        return EFI_INVALID_PARAMETER;
      }
      std::free(Buffer);
      return EFI_SUCCESS;
    };
    BootServices.AllocatePages = [](EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                    EFI_PHYSICAL_ADDRESS *Memory) {
      return Self()->Pages(Type, MemoryType, Pages, Memory);
    };
    BootServices.FreePages = [](EFI_PHYSICAL_ADDRESS Memory, UINTN Pages) {
      return Self()->Unpage(Memory, Pages);
    };
    BootServices.LocateProtocol = [](const EFI_GUID *Protocol, VOID *, VOID **Interface) {
      // The handle is ignored, and the first match in the order of adding wins.
      for (auto &Entry : Self()->Protocols) {
        if (SameGuid(Entry.Guid, *Protocol)) {
          *Interface = Entry.Interface;
          return EFI_SUCCESS;
        }
      }
      return EFI_NOT_FOUND;
    };
    BootServices.HandleProtocol = [](EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                     VOID **Interface) {
      for (auto &Entry : Self()->Protocols) {
        if (Entry.Handle == Handle && SameGuid(Entry.Guid, *Protocol)) {
          *Interface = Entry.Interface;
          return EFI_SUCCESS;
        }
      }
      return EFI_UNSUPPORTED;
    };

    RuntimeServices.Hdr.Signature = EFI_RUNTIME_SERVICES_SIGNATURE;
    RuntimeServices.GetVariable = [](CHAR16 *Name, const EFI_GUID *Guid, UINT32 *Attributes,
                                     UINTN *DataSize, VOID *Data) {
      return Self()->ReadVariable(Name, Guid, Attributes, DataSize, Data);
    };
    RuntimeServices.SetVariable = [](CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes,
                                     UINTN DataSize, VOID *Data) -> EFI_STATUS {
      Self()->SetCalls++;
      auto Key = std::make_pair(std::u16string(Name), GuidKey(*Guid));
      // A size of 0 deletes, and deleting a missing variable reports EFI_NOT_FOUND. SetCalls has
      // already counted the call either way.
      if (DataSize == 0) {
        return Self()->Variables.erase(Key) ? EFI_SUCCESS : EFI_NOT_FOUND;
      }
      const UINT8 *Bytes = static_cast<const UINT8 *>(Data);
      Self()->Variables[Key] = {Attributes, std::vector<UINT8>(Bytes, Bytes + DataSize)};
      return EFI_SUCCESS;
    };

    SystemTable.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
    SystemTable.BootServices = &BootServices;
    SystemTable.RuntimeServices = &RuntimeServices;

    SavedST = gST;
    SavedBS = gBS;
    SavedRT = gRT;
    gST = &SystemTable;
    gBS = &BootServices;
    gRT = &RuntimeServices;
  }

  ~FakeFirmware() {
    // Blocks still live are released quietly; a leak is only noticed by a test that looks at
    // LivePool.
    for (VOID *Buffer : LivePool) {
      std::free(Buffer);
    }
    std::free(Arena);
    gST = SavedST;
    gBS = SavedBS;
    gRT = SavedRT;
    Self() = nullptr;
  }
  // The globals and Self() hold addresses inside this object, and a copy would also free the arena
  // twice.
  FakeFirmware(const FakeFirmware &) = delete;
  FakeFirmware &operator=(const FakeFirmware &) = delete;

  UINTN PagesInUse() const {
    UINTN Count = 0;
    for (bool Used : PageUsed)
      Count += Used ? 1 : 0;
    return Count;
  }
  // The address must lie in the arena, as nothing checks it. Any byte of a page will do: the shift
  // drops the offset within it.
  bool PageIsUsed(UINTN Address) const {
    return PageUsed[(Address - (UINTN)Arena) >> EFI_PAGE_SHIFT];
  }
  void AddProtocol(EFI_HANDLE Handle, const EFI_GUID &Guid, VOID *Interface) {
    Protocols.push_back({Handle, Guid, Interface});
  }
  // Writes to the map directly, so SetCalls stays as it is, and empty Data stores an empty
  // variable where the service would delete.
  void SetVariable(const std::u16string &Name, const EFI_GUID &Guid, UINT32 Attributes,
                   std::vector<UINT8> Data) {
    Variables[{Name, GuidKey(Guid)}] = {Attributes, std::move(Data)};
  }

  // When set, the allocation with this index (0 = the next one) fails.
  int FailAllocation = -1;
  // Pages given out start this many pages into the first free run (to test alignment).
  UINTN PageSkew = 0;
  // Grows the variable being read by this many bytes after each size query (up to a limit).
  UINTN GrowOnQuery = 0;
  // How many too-small reads still grow the variable; at 0, GrowOnQuery has no effect. With 10
  // bytes stored, GrowOnQuery 4 and GrowQueries 1, the first query reports 10 and grows it to 14,
  // so a retry with 10 bytes fails again and reports 14.
  UINTN GrowQueries = 0;

  EFI_TPL Tpl = TPL_APPLICATION;
  std::vector<std::pair<char, EFI_TPL>> TplLog;
  std::set<VOID *> LivePool;
  // One entry for each pool allocation that succeeded, in order; frees don't remove any.
  std::vector<EFI_MEMORY_TYPE> PoolTypes;
  std::vector<std::string> Faults;
  UINTN GetCalls = 0;
  UINTN SetCalls = 0;
  struct VARIABLE {
    UINT32 Attributes;
    std::vector<UINT8> Data;
  };
  std::map<std::pair<std::u16string, std::string>, VARIABLE> Variables;
  UINT8 *Arena = nullptr;

  // Zeroed first, so a service that the constructor doesn't set is a null pointer.
  EFI_SYSTEM_TABLE SystemTable{};
  EFI_BOOT_SERVICES BootServices{};
  EFI_RUNTIME_SERVICES RuntimeServices{};

 private:
  struct PROTOCOL {
    EFI_HANDLE Handle;
    EFI_GUID Guid;
    VOID *Interface;
  };

  // Returns a reference so that the constructor and destructor can assign through it.
  static FakeFirmware *&Self() {
    static FakeFirmware *Current = nullptr;
    return Current;
  }
  static bool SameGuid(const EFI_GUID &A, const EFI_GUID &B) { return GuidKey(A) == GuidKey(B); }
  // The raw bytes as a string give the map an ordered key and make comparison simple. The length
  // is passed, so zero bytes in a GUID don't cut it short.
  static std::string GuidKey(const EFI_GUID &Guid) {
    return std::string(reinterpret_cast<const char *>(&Guid), sizeof(Guid));
  }

  bool ShouldFail() {
    if (FailAllocation < 0) {
      return false;
    }
    // Pool and page allocations share this countdown. From 1, the first call sees 1 and passes,
    // the second sees 0 and fails, and the counter rests at -1.
    return FailAllocation-- == 0;
  }

  EFI_STATUS Pool(EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer) {
    if (ShouldFail()) {
      return EFI_OUT_OF_RESOURCES;
    }
    // Poison fresh pool so that a missing ZeroMem shows.
    VOID *Block = std::malloc(Size == 0 ? 1 : Size);
    std::memset(Block, 0xAB, Size == 0 ? 1 : Size);
    LivePool.insert(Block);
    PoolTypes.push_back(Type);
    *Buffer = Block;
    return EFI_SUCCESS;
  }

  EFI_STATUS Pages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Count,
                   EFI_PHYSICAL_ADDRESS *Memory) {
    // Checked before ShouldFail, so a rejected request doesn't use up a step of the countdown.
    if (Type != AllocateAnyPages || MemoryType != EfiBootServicesData) {
      Faults.push_back("unexpected page allocation type");
      return EFI_INVALID_PARAMETER;
    }
    if (ShouldFail()) {
      return EFI_OUT_OF_RESOURCES;
    }
    // First fit, scanning up from page PageSkew: with a skew of 1 and a free arena, the block
    // starts one page past the arena's beginning.
    for (UINTN Start = PageSkew; Start + Count <= kArenaPages; Start++) {
      bool Free = true;
      for (UINTN Page = Start; Page < Start + Count && Free; Page++)
        Free = !PageUsed[Page];
      if (Free) {
        for (UINTN Page = Start; Page < Start + Count; Page++)
          PageUsed[Page] = true;
        *Memory = (UINTN)Arena + Start * EFI_PAGE_SIZE;
        return EFI_SUCCESS;
      }
    }
    return EFI_OUT_OF_RESOURCES;
  }

  EFI_STATUS Unpage(EFI_PHYSICAL_ADDRESS Memory, UINTN Count) {
    // An address below the arena wraps to a huge offset; the first test that follows catches it.
    UINTN Offset = (UINTN)Memory - (UINTN)Arena;
    if ((UINTN)Memory < (UINTN)Arena || (Offset & EFI_PAGE_MASK) != 0 ||
        (Offset >> EFI_PAGE_SHIFT) + Count > kArenaPages) {
      Faults.push_back("FreePages outside the arena");
      return EFI_NOT_FOUND;
    }
    UINTN First = Offset >> EFI_PAGE_SHIFT;
    // All pages are checked before any is released, so a refused free leaves the map untouched.
    // Part of an earlier allocation may be freed alone.
    for (UINTN Page = First; Page < First + Count; Page++) {
      if (!PageUsed[Page]) {
        Faults.push_back("FreePages of a free page");
        return EFI_NOT_FOUND;
      }
    }
    for (UINTN Page = First; Page < First + Count; Page++)
      PageUsed[Page] = false;
    return EFI_SUCCESS;
  }

  EFI_STATUS ReadVariable(CHAR16 *Name, const EFI_GUID *Guid, UINT32 *Attributes, UINTN *DataSize,
                          VOID *Data) {
    GetCalls++;
    auto Found = Variables.find({std::u16string(Name), GuidKey(*Guid)});
    if (Found == Variables.end()) {
      return EFI_NOT_FOUND;
    }
    VARIABLE &Variable = Found->second;
    if (*DataSize < Variable.Data.size()) {
      *DataSize = Variable.Data.size();
      // The growth comes after the size has been reported, so the caller's next buffer is already
      // too small, as when someone else writes the variable between two calls.
      if (GrowOnQuery != 0 && GrowQueries > 0) {
        GrowQueries--;
        Variable.Data.resize(Variable.Data.size() + GrowOnQuery, 0x5A);
      }
      return EFI_BUFFER_TOO_SMALL;
    }
    // A null buffer passes only for an empty variable, where there is nothing to copy.
    if (Data == nullptr && !Variable.Data.empty()) {
      return EFI_INVALID_PARAMETER;
    }
    if (!Variable.Data.empty()) {
      std::memcpy(Data, Variable.Data.data(), Variable.Data.size());
    }
    *DataSize = Variable.Data.size();
    if (Attributes != nullptr) {
      *Attributes = Variable.Attributes;
    }
    return EFI_SUCCESS;
  }

  std::vector<bool> PageUsed;
  std::vector<PROTOCOL> Protocols;
  EFI_SYSTEM_TABLE *SavedST = nullptr;
  EFI_BOOT_SERVICES *SavedBS = nullptr;
  EFI_RUNTIME_SERVICES *SavedRT = nullptr;
};
