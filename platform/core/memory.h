// The model's physical memory: simulated RAM mapped at its physical address (so a physical
// address is a host pointer), the page allocator with its typed memory map and map key, the pool
// with per-allocation tracking, the leak report, and allocation fault injection.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "uefi/system_table.h"

// Who asked for an allocation, named: the tag a test set, or the functions on the stack above
// the boot-service entry.
struct AllocationCaller {
  std::string Tag;                  // the test-chosen tag in force, or empty
  std::vector<std::string> Frames;  // innermost first, allocation wrappers left out
  std::string Describe() const;     // "Tag" or "Frame0 <- Frame1 <- ..."
};

// What an allocation keeps of its caller: the return addresses and the tag, not yet named.
// Naming them costs microseconds, so it waits until something asks (a leak report, a caller
// pattern of the fault injection), or until the image the code belongs to is about to go.
struct AllocationStack {
  static constexpr unsigned kMaxFrames = 24;
  void *Returns[kMaxFrames];
  unsigned Count = 0;
  unsigned Keep = 0;                       // frames the names keep once the plumbing is left out
  std::shared_ptr<const std::string> Tag;  // none when no tag was in force
  // The names, once worked out.
  mutable std::shared_ptr<const AllocationCaller> Named;
  const AllocationCaller &Caller() const;
};

class MemoryModel {
 public:
  // Maps [Base, Base + Size) at that host address (MAP_FIXED_NOREPLACE, MAP_NORESERVE). Base and
  // Size must be page multiples. A range the process already uses (for instance the shadow
  // memory of AddressSanitizer) is not taken over: the part that cannot be mapped stays in the
  // memory map as EfiReservedMemoryType and is not backed. Aborts with a message when nothing at
  // all can be mapped.
  MemoryModel(UINT64 Base, UINT64 Size);
  // Whether RAM can start at Base in this process (the first page free to map), with the reason
  // when not: under AddressSanitizer on x86-64, for one, 0x7fff7000 to 0x10007fff8000 is its
  // shadow and gap. A test that needs such a base skips with the reason.
  static bool CanMapAt(UINT64 Base, std::string *Why = nullptr);
  ~MemoryModel();
  MemoryModel(const MemoryModel &) = delete;
  MemoryModel &operator=(const MemoryModel &) = delete;

  UINT64 Base() const { return Base_; }
  UINT64 Size() const { return Size_; }
  // End of the part of RAM that is really mapped (Base + Size unless a collision trimmed it).
  UINT64 BackedEnd() const { return BackedEnd_; }
  bool Contains(UINT64 Address, UINT64 Length) const;

  // ---- Boot services, with their UEFI semantics. Each allocation records its caller from the
  // stack (see AllocationCaller); fresh pages and pool read 0xAF, not zero. ----
  EFI_STATUS AllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                           EFI_PHYSICAL_ADDRESS *Memory);
  EFI_STATUS FreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
  EFI_STATUS GetMemoryMap(UINTN *MemoryMapSize, EFI_MEMORY_DESCRIPTOR *MemoryMap, UINTN *MapKey,
                          UINTN *DescriptorSize, UINT32 *DescriptorVersion);
  EFI_STATUS AllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer);
  EFI_STATUS FreePool(VOID *Buffer);

  // Changes with every allocation and free (pages and pool alike: on real firmware a pool
  // allocation may grow the pool and so change the map).
  UINTN MapKey() const { return MapKey_; }
  // The size GetMemoryMap reports per descriptor: larger than EFI_MEMORY_DESCRIPTOR, as on real
  // firmware, so code that steps by sizeof instead of DescriptorSize goes wrong here too.
  static constexpr UINTN kDescriptorSize = sizeof(EFI_MEMORY_DESCRIPTOR) + 8;

  // After ExitBootServices the memory belongs to the operating system: what is still allocated
  // is no longer a leak. The firmware model calls this when ExitBootServices succeeds.
  void OnExitBootServices();
  bool BootServicesExited() const { return Exited_; }

  // ---- Access checks (AddressSanitizer builds) ----
  // With the checks on, RAM that is not allocated (never was, or was freed) is poisoned, so code
  // that touches memory it does not own stops with AddressSanitizer's report of the access
  // ("use-after-poison"). Off by default: a test that places data in RAM without allocating it
  // would trip them. Returns whether the checks are active (never without AddressSanitizer).
  bool SetFreeMemoryChecks(bool On);
  bool FreeMemoryChecks() const { return Checks_; }
  // Whether the checks treat part of [Address, Address + Length) as not allocated.
  bool IsPoisoned(UINT64 Address, UINT64 Length) const;

  // ---- Fault injection ----
  // The Nth allocation request from now fails with EFI_OUT_OF_RESOURCES (1 = the next one).
  // With Persistent, that one and every later one fail. 0 cancels.
  void FailNthAllocationFromNow(UINT64 N, bool Persistent = false);
  // Every allocation whose caller matches Pattern fails: Pattern is a substring of the tag or of
  // any resolved frame (demangled name, for instance "NetPacketClone"). Several patterns may be
  // active; ClearCallerFailures drops them all.
  void FailAllocationsFromCaller(std::string Pattern);
  void ClearCallerFailures();
  // Drops every injected failure.
  void ClearFaultInjection();
  // Allocation requests (pages and pool, successful or not) since the model was built.
  UINT64 AllocationCount() const { return AllocationCount_; }
  // Requests that failed because of injection.
  UINT64 InjectedFailureCount() const { return InjectedFailures_; }
  // True while a FailNthAllocationFromNow has not fired yet.
  bool NthFailurePending() const { return FailAt_ != 0 && !FailAtFired_; }

  // A tag that stands for the caller of every allocation made while it is set (empty clears).
  void SetAllocationTag(std::string Tag);
  const std::string &AllocationTag() const;
  // How many return addresses are kept per allocation (0: none, for benchmarks; default 12).
  void SetCallerCaptureDepth(unsigned Depth) { CaptureDepth_ = Depth; }
  // Names the callers of everything still allocated now, while the code they point into is
  // still there: the image manager calls it before it unloads an image.
  void NameOutstandingCallers() const;

  // ---- Module caches ----
  // A module that keeps released pool records for reuse registers the routine that gives them
  // back. Every registered routine runs before each leak report (so records that are merely
  // cached are never reported) and at the model's teardown.
  void AddCacheRelease(void (*Release)());
  void ReleaseCaches() const;

  // ---- Inspection ----
  size_t OutstandingPoolAllocations() const { return Pool_.size(); }
  UINT64 OutstandingPoolBytes() const;
  size_t OutstandingPageAllocations() const { return PageAllocations_.size(); }
  // Empty when nothing is outstanding (or after ExitBootServices); otherwise one heading line
  // and one line per allocation, oldest first, with its size, type and caller.
  std::string LeakReport() const;
  // Size of a live pool buffer (0 when Buffer is not one).
  UINTN PoolSize(const VOID *Buffer) const;
  // Memory type of the page at Address (EfiConventionalMemory when free; EfiMaxMemoryType
  // when outside RAM).
  UINT32 TypeAt(EFI_PHYSICAL_ADDRESS Address) const;
  // The map as GetMemoryMap would report it.
  std::vector<EFI_MEMORY_DESCRIPTOR> MemoryMap() const;
  // Free pages in total.
  UINT64 FreePageCount() const;

 private:
  struct Region {
    UINT64 Pages;
    UINT32 Type;
    UINT64 Serial;  // 0 for free or reserved memory; else the allocation it belongs to
  };
  struct PageAllocation {
    UINT64 Pages;
    UINT32 Type;
    AllocationStack Caller;
  };
  struct PoolAllocation {
    UINTN Size;
    UINT32 Type;
    UINT64 Serial;
    AllocationStack Caller;
  };

  bool ShouldFail(const AllocationStack &Caller);
  void CaptureCaller(AllocationStack *Stack) const;
  bool FindFree(EFI_ALLOCATE_TYPE Type, UINT64 Pages, UINT64 Limit, UINT64 *Start) const;
  void Convert(UINT64 Start, UINT64 Pages, UINT32 Type, UINT64 Serial);
  bool RangeIs(UINT64 Start, UINT64 Pages, bool Free) const;
  void Poison(UINT64 Start, UINT64 Bytes, bool On) const;

  UINT64 Base_;
  UINT64 Size_;
  UINT64 BackedEnd_;
  void *Mapping_ = nullptr;
  UINT64 MappedLength_ = 0;
  std::map<UINT64, Region> Regions_;  // by start address; covers [Base, Base + Size)
  std::map<UINT64, PageAllocation> PageAllocations_;  // by serial
  std::unordered_map<const VOID *, PoolAllocation> Pool_;
  UINTN MapKey_ = 1;
  UINT64 NextSerial_ = 1;
  bool Exited_ = false;
  bool Checks_ = false;

  UINT64 AllocationCount_ = 0;
  UINT64 InjectedFailures_ = 0;
  UINT64 FailAt_ = 0;  // absolute AllocationCount value that fails; 0 = none
  bool FailAtPersistent_ = false;
  bool FailAtFired_ = false;
  std::vector<std::string> CallerPatterns_;
  std::shared_ptr<const std::string> Tag_;
  unsigned CaptureDepth_ = 12;
  std::vector<void (*)()> CacheReleases_;
  mutable bool ReleasingCaches_ = false;
};

// A tag set for the lifetime of the object (restores the previous one).
class ScopedAllocationTag {
 public:
  ScopedAllocationTag(MemoryModel &Memory, std::string Tag)
      : Memory_(Memory), Previous_(Memory.AllocationTag()) {
    Memory_.SetAllocationTag(std::move(Tag));
  }
  ~ScopedAllocationTag() { Memory_.SetAllocationTag(Previous_); }
  ScopedAllocationTag(const ScopedAllocationTag &) = delete;
  ScopedAllocationTag &operator=(const ScopedAllocationTag &) = delete;

 private:
  MemoryModel &Memory_;
  std::string Previous_;
};

// Name of a memory type as the leak report prints it ("EfiBootServicesData").
std::string MemoryTypeName(UINT32 Type);
