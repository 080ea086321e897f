// The model's physical memory: the RAM mapping, the page allocator over a region map that
// always covers the whole RAM, the pool (host heap blocks, so AddressSanitizer sees overruns),
// tracking with callers, the leak report and fault injection.
#include "platform/core/memory.h"

#include <sanitizer/asan_interface.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "platform/core/caller_symbols.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MODEL_MEMORY_ASAN 1
#endif
#endif

namespace {

// The region map counts in these pages. Sizes and addresses are divided by it only after they are
// known to be page multiples, so no remainder is lost.
constexpr UINT64 kPage = EFI_PAGE_SIZE;
constexpr UINT8 kFreshPoolByte = 0xAF;  // not zero: code that assumes zeroed pool shows up
// Fresh pages are not zeroed on firmware either; the start of each allocation gets the pattern
// (all of it would commit host memory for the largest allocations for no gain).
constexpr UINT64 kFreshPagesPatternBytes = 1ull << 20;
// Written over a pool buffer just before it goes back to the host heap. It differs from the fresh
// byte, so a dump tells freed contents from never-written ones.
constexpr UINT8 kFreedPoolByte = 0xDF;

// UEFI leaves memory types from 0x70000000 upwards to OEMs and operating system loaders. They have
// no entry in the standard enumeration, so the allocators accept them without looking further.
bool IsOemOrOsType(UINT32 Type) {
  return Type >= 0x70000000u;
}

// Types a caller may ask for (pages and pool alike).
bool IsAllocatableType(UINT32 Type) {
  if (IsOemOrOsType(Type)) {
    return true;
  }
  // Free, persistent and unaccepted memory are states of the map, not something to hand out.
  // Values from EfiMaxMemoryType up to 0x6FFFFFFF are reserved and fail the first comparison.
  return Type < EfiMaxMemoryType && Type != EfiConventionalMemory && Type != EfiPersistentMemory &&
         Type != EfiUnacceptedMemoryType;
}

// Picks the map entries to which MemoryMap adds EFI_MEMORY_RUNTIME.
bool IsRuntimeType(UINT32 Type) {
  return Type == EfiRuntimeServicesCode || Type == EfiRuntimeServicesData || Type == EfiPalCode ||
         Type == EfiACPIMemoryNVS;
}

std::string Hex(UINT64 Value) {
  char Text[32];
  std::snprintf(Text, sizeof(Text), "0x%llx", Value);
  return Text;
}

// The first mapping of the process that intersects [Start, End), read from /proc/self/maps;
// End when there is none.
UINT64 FirstUsedAddress(UINT64 Start, UINT64 End) {
  // If the file cannot be opened the loop never runs and End comes back. The constructor treats
  // that as no progress and aborts instead of retrying the same range.
  std::ifstream Maps("/proc/self/maps");
  std::string Line;
  UINT64 First = End;
  while (std::getline(Maps, Line)) {
    unsigned long long Low = 0;
    unsigned long long High = 0;
    if (std::sscanf(Line.c_str(), "%llx-%llx", &Low, &High) != 2) {
      continue;
    }
    // Both ranges are half-open, so a mapping that ends exactly at Start or begins exactly at End
    // does not count. One that begins below Start is clipped to Start, which tells the constructor
    // that not even the first page is available.
    if (Low < End && High > Start) {
      UINT64 From = Low > Start ? Low : Start;
      if (From < First) {
        First = From;
      }
    }
  }
  return First;
}

}  // namespace

std::string AllocationCaller::Describe() const {
  // A tag set by the test replaces the stack entirely. Frames can be empty because the capture
  // depth was 0 or because every name was filtered out.
  if (!Tag.empty()) {
    return Tag;
  }
  if (Frames.empty()) {
    return "(caller not recorded)";
  }
  std::string Text;
  // Only the four innermost frames are printed to keep report lines short, although more may be
  // stored and are still searched by the caller patterns.
  for (size_t I = 0; I < Frames.size() && I < 4; ++I) {
    if (I != 0) {
      Text += " <- ";
    }
    Text += Frames[I];
  }
  return Text;
}

std::string MemoryTypeName(UINT32 Type) {
  static const char *const kNames[] = {"EfiReservedMemoryType",
                                       "EfiLoaderCode",
                                       "EfiLoaderData",
                                       "EfiBootServicesCode",
                                       "EfiBootServicesData",
                                       "EfiRuntimeServicesCode",
                                       "EfiRuntimeServicesData",
                                       "EfiConventionalMemory",
                                       "EfiUnusableMemory",
                                       "EfiACPIReclaimMemory",
                                       "EfiACPIMemoryNVS",
                                       "EfiMemoryMappedIO",
                                       "EfiMemoryMappedIOPortSpace",
                                       "EfiPalCode",
                                       "EfiPersistentMemory",
                                       "EfiUnacceptedMemoryType"};
  // The table is indexed by the type value, so its order must follow the UEFI enumeration. Its 16
  // names cover 0 to 15; type 0x80000001, for example, falls through and becomes
  // "MemoryType0x80000001".
  if (Type < sizeof(kNames) / sizeof(kNames[0])) {
    return kNames[Type];
  }
  return "MemoryType" + Hex(Type);
}

MemoryModel::MemoryModel(UINT64 Base, UINT64 Size) : Base_(Base), Size_(Size), BackedEnd_(Base) {
  // The last test catches a range that wraps past the top of the address space. Later bounds
  // checks compute Base_ + Size_ without checking again, so they depend on this one.
  if (Size == 0 || (Base & EFI_PAGE_MASK) != 0 || (Size & EFI_PAGE_MASK) != 0 ||
      Base + Size < Base) {
    std::fprintf(stderr,
                 "MemoryModel: RAM base 0x%llx size 0x%llx"
                 " must be non-empty page multiples\n",
                 Base, Size);
    std::abort();
  }
  UINT64 End = Base + Size;
  UINT64 Want = End;
  // Tries the whole range first, then shrinks it to end where the first foreign mapping begins.
  // With Base 0x70000000, Size 0x20000000 and a mapping at 0x7fff7000, the first try fails, the
  // second maps 0xfff7000 bytes, and the remaining 0x10009 pages become reserved. Want gets
  // strictly smaller on each retry, so the loop ends.
  for (;;) {
    void *P = mmap(reinterpret_cast<void *>(Base), Want - Base, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    if (P != MAP_FAILED && reinterpret_cast<UINT64>(P) == Base) {
      Mapping_ = P;
      MappedLength_ = Want - Base;
      break;
    }
    if (P != MAP_FAILED) {
      // A kernel without MAP_FIXED_NOREPLACE treats the address as a hint.
      munmap(P, Want - Base);
      // Sends this case down the same path as a refusal by a kernel that knows the flag, so that
      // the range is trimmed rather than given up.
      errno = EEXIST;
    }
    // Saved at once because reading /proc/self/maps below may overwrite errno, and the message
    // needs the original reason.
    int Error = errno;
    UINT64 Used =
        (Error == EEXIST) ? (FirstUsedAddress(Base, Want) & ~UINT64(EFI_PAGE_MASK)) : Base;
    // A collision at Base leaves nothing to map, and one not found below Want leaves nothing to
    // trim. Errors other than EEXIST get here too, since Used was set to Base for them.
    if (Used <= Base || Used >= Want) {
      std::fprintf(stderr,
                   "MemoryModel: cannot map RAM at 0x%llx (%s); choose another base (a test "
                   "can ask MemoryModel::CanMapAt first and skip)\n",
                   Base, std::strerror(Error));
      std::abort();
    }
    Want = Used;
  }
  // From here on the mapped part is one free region. Serial 0 marks memory that belongs to no
  // allocation, for the free part and the reserved rest alike.
  BackedEnd_ = Base + MappedLength_;
  Regions_[Base] = Region{MappedLength_ / kPage, EfiConventionalMemory, 0};
  if (BackedEnd_ < End) {
    // Someone else's memory (AddressSanitizer's shadow, for one) sits there: keep it out of
    // every allocation, as firmware keeps memory it uses itself.
    Regions_[BackedEnd_] = Region{(End - BackedEnd_) / kPage, EfiReservedMemoryType, 0};
  }
}

bool MemoryModel::CanMapAt(UINT64 Base, std::string *Why) {
  if ((Base & EFI_PAGE_MASK) != 0) {
    if (Why != nullptr) {
      *Why = "RAM base " + Hex(Base) + " is not page aligned";
    }
    return false;
  }
  // Probes a single page without access rights and removes it again, so the answer covers the
  // start address only. A longer range may still be trimmed by the constructor.
  void *P = mmap(reinterpret_cast<void *>(Base), kPage, PROT_NONE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
  bool Ok = P != MAP_FAILED && reinterpret_cast<UINT64>(P) == Base;
  // Taken before munmap can change errno; it is only read when mmap itself failed.
  int Error = errno;
  if (P != MAP_FAILED) {
    munmap(P, kPage);
  }
  if (!Ok && Why != nullptr) {
    *Why = "RAM cannot start at " + Hex(Base) + " in this process (" +
           (P != MAP_FAILED ? std::string("the kernel placed it elsewhere")
                            : std::string(std::strerror(Error))) +
           "; AddressSanitizer keeps 0x7fff7000-0x10007fff8000 for itself)";
  }
  return Ok;
}

MemoryModel::~MemoryModel() {
  // The poison lives in AddressSanitizer's shadow, not in the mapping. It has to be cleared before
  // munmap, or whatever is mapped at these addresses later would inherit it.
  SetFreeMemoryChecks(false);
  for (auto &Entry : Pool_) {
    // Pool buffers come from malloc and lie outside the RAM mapping, so unmapping the RAM would
    // not release them.
    std::free(const_cast<VOID *>(Entry.first));
  }
  if (Mapping_ != nullptr) {
    munmap(Mapping_, MappedLength_);
  }
}

// ---- Access checks ----

void MemoryModel::Poison(UINT64 Start, UINT64 Bytes, bool On) const {
#ifdef MODEL_MEMORY_ASAN
  // Memory past BackedEnd_ is not ours and may even be the shadow itself, so its poison state must
  // not be touched. A range that crosses the end is cut there.
  if (Start >= BackedEnd_) {
    return;
  }
  if (Bytes > BackedEnd_ - Start) {
    Bytes = BackedEnd_ - Start;
  }
  if (On) {
    __asan_poison_memory_region(reinterpret_cast<void *>(Start), Bytes);
  } else {
    __asan_unpoison_memory_region(reinterpret_cast<void *>(Start), Bytes);
  }
#else
  (void)Start;
  (void)Bytes;
  (void)On;
#endif
}

bool MemoryModel::SetFreeMemoryChecks(bool On) {
#ifdef MODEL_MEMORY_ASAN
  // Repeating the current setting does nothing. That also spares the destructor the shadow work
  // when the checks were never on.
  if (On == Checks_) {
    return Checks_;
  }
  if (On) {
    // Only free regions are poisoned, so what is already allocated stays usable when a test turns
    // the checks on late. From then on AllocatePages and FreePages keep the poison in step with
    // the map.
    for (const auto &[Start, R] : Regions_) {
      if (R.Type == EfiConventionalMemory) {
        Poison(Start, R.Pages * kPage, true);
      }
    }
  } else {
    // Clears the whole backed range whatever the regions say, so no poison is left behind once
    // Checks_ is false.
    Poison(Base_, BackedEnd_ - Base_, false);
    // The shadow of a gigabyte is 128 MiB: give its pages back now that they are all zero.
    size_t Scale = 0;
    size_t Offset = 0;
    __asan_get_shadow_mapping(&Scale, &Offset);
    // One shadow byte describes 2^Scale bytes of memory. The start is rounded up and the end down
    // to whole pages, because a shadow page shared with memory outside the RAM must keep its
    // contents.
    UINT64 From = ((Base_ >> Scale) + Offset + kPage - 1) & ~UINT64(EFI_PAGE_MASK);
    UINT64 To = ((BackedEnd_ >> Scale) + Offset) & ~UINT64(EFI_PAGE_MASK);
    if (To > From) {
      madvise(reinterpret_cast<void *>(From), To - From, MADV_DONTNEED);
    }
  }
  Checks_ = On;
  return Checks_;
#else
  (void)On;
  return false;
#endif
}

bool MemoryModel::IsPoisoned(UINT64 Address, UINT64 Length) const {
#ifdef MODEL_MEMORY_ASAN
  // Unbacked or outside addresses give false, not true: the checks know nothing about them.
  if (!Checks_ || Length == 0 || !Contains(Address, Length)) {
    return false;
  }
  // The sanitizer returns the first poisoned address in the range, or null when there is none, so
  // one bad byte is enough.
  return __asan_region_is_poisoned(reinterpret_cast<void *>(Address), Length) != nullptr;
#else
  (void)Address;
  (void)Length;
  return false;
#endif
}

bool MemoryModel::Contains(UINT64 Address, UINT64 Length) const {
  // Measured against BackedEnd_, so reserved RAM without host memory is not contained. Comparing
  // Length with the space left avoids the overflow that Address + Length could have. An empty
  // range right at BackedEnd_ passes.
  return Address >= Base_ && Address <= BackedEnd_ && Length <= BackedEnd_ - Address;
}

// ---- Fault injection and callers ----

void MemoryModel::FailNthAllocationFromNow(UINT64 N, bool Persistent) {
  // Stored as an absolute request number. After 5 requests, N = 1 gives 6, and ShouldFail raises
  // the count to 6 before it compares, so the very next request fails.
  FailAt_ = N == 0 ? 0 : AllocationCount_ + N;
  FailAtPersistent_ = Persistent;
  FailAtFired_ = false;
}

void MemoryModel::FailAllocationsFromCaller(std::string Pattern) {
  // An empty pattern is a substring of every name and would fail every allocation whose caller has
  // a tag or a frame, so it is dropped.
  if (!Pattern.empty()) {
    CallerPatterns_.push_back(std::move(Pattern));
  }
}

void MemoryModel::ClearCallerFailures() {
  CallerPatterns_.clear();
}

void MemoryModel::ClearFaultInjection() {
  FailAt_ = 0;
  FailAtFired_ = false;
  FailAtPersistent_ = false;
  CallerPatterns_.clear();
}

void MemoryModel::SetAllocationTag(std::string Tag) {
  // Allocations share the string through the pointer. Setting another tag replaces the pointer and
  // leaves the text in earlier records as it was.
  Tag_ = Tag.empty() ? nullptr : std::make_shared<const std::string>(std::move(Tag));
}

const std::string &MemoryModel::AllocationTag() const {
  // The function returns a reference, so the empty answer needs an object that outlives the call.
  static const std::string kNone;
  return Tag_ != nullptr ? *Tag_ : kNone;
}

// Runs on every allocation request that passes the argument checks, so it only stores raw
// addresses and the tag. Turning them into names is left to AllocationStack::Caller.
void MemoryModel::CaptureCaller(AllocationStack *Stack) const {
  Stack->Tag = Tag_;
  Stack->Count = 0;
  Stack->Keep = CaptureDepth_;
  // With depth 0 the tag is still recorded, so tag patterns and tagged leak lines keep working
  // without the cost of a stack walk.
  if (CaptureDepth_ == 0) {
    return;
  }
  // Frames of the model and of the allocation wrappers are skipped when named, so a few more
  // are kept.
  unsigned Want = CaptureDepth_ + 6;
  // Returns has a fixed size. The default depth of 12 asks for 18 addresses; any depth above 18 is
  // cut to 24.
  if (Want > AllocationStack::kMaxFrames) {
    Want = AllocationStack::kMaxFrames;
  }
  Stack->Count = CaptureReturnAddressesInto(Stack->Returns, Want);
}

const AllocationCaller &AllocationStack::Caller() const {
  // Names are worked out once and kept. After the code behind the addresses has been unloaded they
  // could no longer be resolved, which is why NameOutstandingCallers must run before that.
  if (Named != nullptr) {
    return *Named;
  }
  auto Result = std::make_shared<AllocationCaller>();
  if (Tag != nullptr) {
    Result->Tag = *Tag;
  }
  std::vector<std::string> Names =
      SymbolizeAddresses(std::vector<void *>(Returns, Returns + Count));
  bool Inside = true;
  for (std::string &Name : Names) {
    // Only the leading run of wrapper frames is skipped. Once a real caller has been seen, a later
    // frame that looks like a wrapper is kept as part of the path.
    if (Inside && IsAllocationPlumbing(Name)) {
      continue;
    }
    Inside = false;
    if (Name.find("testing::") != std::string::npos || Name == "main" ||
        Name.rfind("__libc", 0) == 0) {
      break;  // the test framework beyond this point says nothing about the caller
    }
    Result->Frames.push_back(std::move(Name));
    // The capture took up to six extra addresses to make up for skipped wrappers; this cuts the
    // list back to the requested depth.
    if (Result->Frames.size() >= Keep) {
      break;
    }
  }
  Named = std::move(Result);
  return *Named;
}

void MemoryModel::NameOutstandingCallers() const {
  for (const auto &Entry : Pool_) {
    // Called for its side effect: the result is cached inside the record, and the reference it
    // returns is not needed.
    Entry.second.Caller.Caller();
  }
  for (const auto &Entry : PageAllocations_) {
    Entry.second.Caller.Caller();
  }
}

bool MemoryModel::ShouldFail(const AllocationStack &Caller) {
  // Counts each request that reaches it, including those that then fail. The allocators call it
  // after validating their arguments, so an invalid request does not use up the count set by
  // FailNthAllocationFromNow.
  ++AllocationCount_;
  bool Fail = false;
  // Without Persistent only the exact number matches and later requests succeed again, while
  // FailAt_ keeps its value. FailAtFired_ is what tells NthFailurePending that the failure has
  // happened.
  if (FailAt_ != 0 &&
      (AllocationCount_ == FailAt_ || (FailAtPersistent_ && AllocationCount_ > FailAt_))) {
    Fail = true;
    FailAtFired_ = true;
  }
  if (!Fail && !CallerPatterns_.empty()) {
    // Only a caller pattern needs the names at allocation time.
    const AllocationCaller &Named = Caller.Caller();
    for (const std::string &P : CallerPatterns_) {
      if (Named.Tag.find(P) != std::string::npos) {
        Fail = true;
      }
      for (const std::string &F : Named.Frames) {
        if (F.find(P) != std::string::npos) {
          Fail = true;
        }
      }
    }
  }
  if (Fail) {
    ++InjectedFailures_;
  }
  return Fail;
}

// ---- Module caches ----

void MemoryModel::AddCacheRelease(void (*Release)()) {
  // A module may register each time it starts; the search keeps its routine from running more than
  // once per release.
  if (Release != nullptr &&
      std::find(CacheReleases_.begin(), CacheReleases_.end(), Release) == CacheReleases_.end()) {
    CacheReleases_.push_back(Release);
  }
}

// Const so that LeakReport can call it, although the registered routines change the pool when they
// free through the boot services. After ExitBootServices nothing is run, since what is left no
// longer counts as leaked.
void MemoryModel::ReleaseCaches() const {
  // A release frees through the boot services, which lands here again: once is enough.
  if (ReleasingCaches_ || Exited_) {
    return;
  }
  ReleasingCaches_ = true;
  for (void (*Release)() : CacheReleases_) {
    Release();
  }
  ReleasingCaches_ = false;
}

// ---- Page allocator ----

bool MemoryModel::RangeIs(UINT64 Start, UINT64 Pages, bool Free) const {
  // The sum may not overflow: both callers check that the range lies inside RAM before they ask.
  UINT64 End = Start + Pages * kPage;
  // upper_bound finds the first region that starts after Start, so the one before it is the region
  // that holds Start.
  auto It = Regions_.upper_bound(Start);
  if (It == Regions_.begin()) {
    return false;
  }
  --It;
  UINT64 At = Start;
  while (At < End) {
    if (It == Regions_.end() || It->first > At) {
      return false;
    }
    UINT64 RegionEnd = It->first + It->second.Pages * kPage;
    bool IsFree = It->second.Type == EfiConventionalMemory;
    bool IsAllocated = It->second.Serial != 0;
    // Reserved RAM has serial 0 and is not conventional, so it fails both questions. It can
    // therefore be neither allocated nor freed. An allocated range may span several allocations,
    // as long as there is no gap.
    if (Free ? !IsFree : !IsAllocated) {
      return false;
    }
    At = RegionEnd;
    ++It;
  }
  return true;
}

bool MemoryModel::FindFree(EFI_ALLOCATE_TYPE Type, UINT64 Pages, UINT64 Limit,
                           UINT64 *Start) const {
  UINT64 Bytes = Pages * kPage;
  // Top down, as firmware usually hands out memory: the highest free range that fits below
  // the limit (Limit is the highest address the allocation may include).
  for (auto It = Regions_.rbegin(); It != Regions_.rend(); ++It) {
    if (It->second.Type != EfiConventionalMemory) {
      continue;
    }
    UINT64 RegionStart = It->first;
    UINT64 RegionEnd = RegionStart + It->second.Pages * kPage;
    UINT64 End = RegionEnd;
    if (Type == AllocateMaxAddress) {
      // The end of the highest page whose last byte is at or below the limit.
      UINT64 LimitEnd =
          Limit == ~UINT64(0) ? ~UINT64(EFI_PAGE_MASK) : ((Limit + 1) & ~UINT64(EFI_PAGE_MASK));
      if (LimitEnd <= RegionStart) {
        continue;
      }
      // Only the top of the region is cut. If the part below the limit is too small, the search
      // goes on with the next lower free region.
      if (LimitEnd < End) {
        End = LimitEnd;
      }
    }
    if (End >= RegionStart && End - RegionStart >= Bytes) {
      *Start = End - Bytes;
      return true;
    }
  }
  return false;
}

void MemoryModel::Convert(UINT64 Start, UINT64 Pages, UINT32 Type, UINT64 Serial) {
  UINT64 End = Start + Pages * kPage;
  // Split the regions at both ends so that [Start, End) is made of whole regions.
  auto SplitAt = [this](UINT64 At) {
    // Finds the region that contains the cut. A cut at an existing boundary, or at the very end of
    // RAM, needs no split.
    auto It = Regions_.upper_bound(At);
    if (It == Regions_.begin()) {
      return;
    }
    --It;
    if (It->first == At) {
      return;
    }
    UINT64 RegionEnd = It->first + It->second.Pages * kPage;
    if (At >= RegionEnd) {
      return;
    }
    // The tail copies type and serial, so after a partial free both remaining pieces still lead to
    // the same allocation. Cutting a 5-page region after 2 pages leaves pieces of 2 and 3 pages.
    Region Tail = It->second;
    Tail.Pages = (RegionEnd - At) / kPage;
    It->second.Pages = (At - It->first) / kPage;
    Regions_[At] = Tail;
  };
  SplitAt(Start);
  SplitAt(End);
  auto First = Regions_.lower_bound(Start);
  auto Last = Regions_.lower_bound(End);
  // Everything inside the range is replaced by one region, which keeps the map free of gaps and
  // overlaps. RangeIs and TypeAt rely on that.
  Regions_.erase(First, Last);
  Regions_[Start] = Region{Pages, Type, Serial};
  // Free neighbours melt together so that the search sees the largest free ranges.
  if (Type == EfiConventionalMemory) {
    // One look to each side is enough, because no two free regions are neighbours before the call.
    // Allocated neighbours are not joined even when their types match, since each must keep its
    // own serial.
    auto It = Regions_.find(Start);
    if (It != Regions_.begin()) {
      auto Prev = std::prev(It);
      if (Prev->second.Type == EfiConventionalMemory) {
        Prev->second.Pages += It->second.Pages;
        Regions_.erase(It);
        It = Prev;
      }
    }
    auto Next = std::next(It);
    if (Next != Regions_.end() && Next->second.Type == EfiConventionalMemory) {
      It->second.Pages += Next->second.Pages;
      Regions_.erase(Next);
    }
  }
}

EFI_STATUS MemoryModel::AllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType,
                                      UINTN Pages, EFI_PHYSICAL_ADDRESS *Memory) {
  // Checked before the request is counted. Zero pages is an error here, unlike a zero-byte pool
  // request.
  if (static_cast<UINT32>(Type) >= MaxAllocateType || !IsAllocatableType(MemoryType) ||
      Memory == nullptr || Pages == 0) {
    return EFI_INVALID_PARAMETER;
  }
  AllocationStack Caller;
  CaptureCaller(&Caller);
  if (ShouldFail(Caller)) {
    return EFI_OUT_OF_RESOURCES;
  }
  // Besides refusing the impossible early, this bounds Pages so that the later multiplication by
  // the page size cannot overflow.
  if (Pages > Size_ / kPage) {
    return Type == AllocateAddress ? EFI_NOT_FOUND : EFI_OUT_OF_RESOURCES;
  }
  UINT64 Start = 0;
  if (Type == AllocateAddress) {
    Start = *Memory;
    // The end is tested by subtraction from the end of RAM. Any mismatch, including a range that
    // is partly in use, is reported as EFI_NOT_FOUND.
    if ((Start & EFI_PAGE_MASK) != 0 || Start < Base_ || Start > Base_ + Size_ ||
        Pages * kPage > Base_ + Size_ - Start || !RangeIs(Start, Pages, true)) {
      return EFI_NOT_FOUND;
    }
  } else if (!FindFree(Type, Pages, *Memory, &Start)) {
    return EFI_OUT_OF_RESOURCES;
  }
  // Taken only after a place has been found, and drawn from the same counter as the pool serials,
  // so that the leak report can put both kinds in order of age.
  UINT64 Serial = NextSerial_++;
  Convert(Start, Pages, MemoryType, Serial);
  PageAllocations_.emplace(Serial, PageAllocation{Pages, static_cast<UINT32>(MemoryType), Caller});
  // Must come before the fill below, which would otherwise write to poisoned memory and stop the
  // test.
  if (Checks_) {
    Poison(Start, Pages * kPage, false);
  }
  if (Start < BackedEnd_) {
    UINT64 Fill = Pages * kPage < kFreshPagesPatternBytes ? Pages * kPage : kFreshPagesPatternBytes;
    std::memset(reinterpret_cast<void *>(Start), kFreshPoolByte, Fill);
  }
  ++MapKey_;
  *Memory = Start;
  return EFI_SUCCESS;
}

EFI_STATUS MemoryModel::FreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages) {
  if ((Memory & EFI_PAGE_MASK) != 0 || Pages == 0) {
    return EFI_INVALID_PARAMETER;
  }
  // The remaining space is divided instead of multiplying Pages, so a huge page count cannot
  // overflow and pass the test.
  if (Memory < Base_ || Memory >= Base_ + Size_ || Pages > (Base_ + Size_ - Memory) / kPage ||
      !RangeIs(Memory, Pages, false)) {
    return EFI_NOT_FOUND;
  }
  // Part of an allocation may be freed: whatever is left of it keeps its serial and caller.
  UINT64 End = Memory + Pages * kPage;
  std::map<UINT64, UINT64> Freed;  // serial -> pages taken from it
  {
    auto It = Regions_.upper_bound(Memory);
    // Stepping back is valid because RangeIs has just found a region that holds Memory.
    --It;
    while (It != Regions_.end() && It->first < End) {
      UINT64 From = It->first > Memory ? It->first : Memory;
      UINT64 RegionEnd = It->first + It->second.Pages * kPage;
      UINT64 To = RegionEnd < End ? RegionEnd : End;
      // Must be gathered before Convert, which overwrites the serials. Only the overlap counts:
      // freeing the middle page of a 5-page allocation adds 1 here, and its record drops to 4
      // pages in two separate regions.
      Freed[It->second.Serial] += (To - From) / kPage;
      ++It;
    }
  }
  Convert(Memory, Pages, EfiConventionalMemory, 0);
  for (const auto &[Serial, Count] : Freed) {
    auto A = PageAllocations_.find(Serial);
    if (A == PageAllocations_.end()) {
      continue;
    }
    // The record goes away when its last page does; until then it stays in the leak report with
    // the pages that are left.
    if (A->second.Pages <= Count) {
      PageAllocations_.erase(A);
    } else {
      A->second.Pages -= Count;
    }
  }
  // Give the host memory back; the next allocation of these pages reads zeros.
  if (Memory < BackedEnd_) {
    UINT64 Until = End < BackedEnd_ ? End : BackedEnd_;
    madvise(reinterpret_cast<void *>(Memory), Until - Memory, MADV_DONTNEED);
  }
  if (Checks_) {
    // Covers only the pages just freed; neighbours that Convert joined to them were free and
    // poisoned already.
    Poison(Memory, Pages * kPage, true);
  }
  ++MapKey_;
  return EFI_SUCCESS;
}

std::vector<EFI_MEMORY_DESCRIPTOR> MemoryModel::MemoryMap() const {
  std::vector<EFI_MEMORY_DESCRIPTOR> Map;
  for (const auto &[Start, R] : Regions_) {
    if (!Map.empty()) {
      EFI_MEMORY_DESCRIPTOR &Last = Map.back();
      // Regions_ keeps one entry per allocation, but the reported map joins touching entries of
      // the same type. Two adjacent 3-page EfiLoaderData allocations come out as one descriptor of
      // 6 pages.
      if (Last.Type == R.Type && Last.PhysicalStart + Last.NumberOfPages * kPage == Start) {
        Last.NumberOfPages += R.Pages;
        continue;
      }
    }
    EFI_MEMORY_DESCRIPTOR D;
    // Clears padding bytes as well, so that copying the whole structure to the caller gives
    // defined contents.
    std::memset(&D, 0, sizeof(D));
    D.Type = R.Type;
    D.PhysicalStart = Start;
    D.VirtualStart = 0;
    D.NumberOfPages = R.Pages;
    D.Attribute = EFI_MEMORY_UC | EFI_MEMORY_WC | EFI_MEMORY_WT | EFI_MEMORY_WB;
    if (IsRuntimeType(R.Type)) {
      D.Attribute |= EFI_MEMORY_RUNTIME;
    }
    Map.push_back(D);
  }
  return Map;
}

EFI_STATUS MemoryModel::GetMemoryMap(UINTN *MemoryMapSize, EFI_MEMORY_DESCRIPTOR *MemoryMap,
                                     UINTN *MapKey, UINTN *DescriptorSize,
                                     UINT32 *DescriptorVersion) {
  if (MemoryMapSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Built as a local copy on the host heap, so taking the map changes neither the regions nor
  // MapKey_.
  std::vector<EFI_MEMORY_DESCRIPTOR> Map = this->MemoryMap();
  UINTN Needed = Map.size() * kDescriptorSize;
  if (DescriptorSize != nullptr) {
    *DescriptorSize = kDescriptorSize;
  }
  if (DescriptorVersion != nullptr) {
    *DescriptorVersion = EFI_MEMORY_DESCRIPTOR_VERSION;
  }
  // Tested before the null check on MemoryMap, so the usual first call with size 0 and no buffer
  // learns the needed size. The descriptor size and version are already filled in by then, but the
  // map key is not.
  if (*MemoryMapSize < Needed) {
    *MemoryMapSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (MemoryMap == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UINT8 *Out = reinterpret_cast<UINT8 *>(MemoryMap);
  std::memset(Out, 0, Needed);
  for (size_t I = 0; I < Map.size(); ++I) {
    // Steps by the reported size but copies only the real structure; the extra 8 bytes per entry
    // stay zero from the memset above.
    std::memcpy(Out + I * kDescriptorSize, &Map[I], sizeof(EFI_MEMORY_DESCRIPTOR));
  }
  *MemoryMapSize = Needed;
  if (MapKey != nullptr) {
    *MapKey = MapKey_;
  }
  return EFI_SUCCESS;
}

UINT32 MemoryModel::TypeAt(EFI_PHYSICAL_ADDRESS Address) const {
  if (Address < Base_ || Address >= Base_ + Size_) {
    return EfiMaxMemoryType;
  }
  auto It = Regions_.upper_bound(Address);
  // Safe for an address inside RAM, because the regions start at Base_ and leave no gaps.
  --It;
  return It->second.Type;
}

UINT64 MemoryModel::FreePageCount() const {
  UINT64 Count = 0;
  for (const auto &[Start, R] : Regions_) {
    if (R.Type == EfiConventionalMemory) {
      Count += R.Pages;
    }
  }
  return Count;
}

// ---- Pool ----

EFI_STATUS MemoryModel::AllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer) {
  if (Buffer == nullptr || !IsAllocatableType(PoolType)) {
    return EFI_INVALID_PARAMETER;
  }
  AllocationStack Caller;
  CaptureCaller(&Caller);
  // Pool requests share the counter and the patterns with page requests, so the Nth failure counts
  // both kinds together.
  if (ShouldFail(Caller)) {
    return EFI_OUT_OF_RESOURCES;
  }
  if (Size > Size_) {  // more than the whole RAM can never be satisfied
    return EFI_OUT_OF_RESOURCES;
  }
  // Pool buffers are 8-byte aligned; malloc gives 16.
  VOID *P = std::malloc(Size == 0 ? 1 : Size);
  if (P == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  std::memset(P, kFreshPoolByte, Size);
  Pool_.emplace(P, PoolAllocation{Size, static_cast<UINT32>(PoolType), NextSerial_++, Caller});
  // Pool memory lies outside the simulated RAM, so the regions do not change, yet the key does. A
  // key fetched before any pool call is stale afterwards.
  ++MapKey_;
  *Buffer = P;
  return EFI_SUCCESS;
}

EFI_STATUS MemoryModel::FreePool(VOID *Buffer) {
  if (Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  auto It = Pool_.find(Buffer);
  // The lookup comes before any access, so a pointer that was never handed out, or was already
  // freed, is refused without being read or written.
  if (It == Pool_.end()) {
    return EFI_INVALID_PARAMETER;
  }
  // Needs the size from the record, so it runs before the entry is erased, and before free while
  // the buffer is still ours.
  std::memset(Buffer, kFreedPoolByte, It->second.Size);
  std::free(Buffer);
  Pool_.erase(It);
  ++MapKey_;
  return EFI_SUCCESS;
}

UINTN MemoryModel::PoolSize(const VOID *Buffer) const {
  auto It = Pool_.find(Buffer);
  // 0 is ambiguous: it is the answer for an unknown pointer and for a live zero-byte buffer.
  return It == Pool_.end() ? 0 : It->second.Size;
}

UINT64 MemoryModel::OutstandingPoolBytes() const {
  UINT64 Bytes = 0;
  for (const auto &Entry : Pool_) {
    Bytes += Entry.second.Size;
  }
  return Bytes;
}

// ---- Teardown ----

void MemoryModel::OnExitBootServices() {
  Exited_ = true;
}

std::string MemoryModel::LeakReport() const {
  // What a module merely keeps for reuse is not a leak: it goes back first.
  ReleaseCaches();
  // Tested after the caches have been released, since that may empty both tables.
  if (Exited_ || (Pool_.empty() && PageAllocations_.empty())) {
    return "";
  }
  struct Line {
    UINT64 Serial;
    std::string Text;
  };
  std::vector<Line> Lines;
  UINT64 PageCount = 0;
  for (const auto &[Buffer, A] : Pool_) {
    std::ostringstream Out;
    Out << "  pool " << Hex(reinterpret_cast<UINT64>(Buffer)) << ": " << A.Size << " bytes of "
        << MemoryTypeName(A.Type) << ", allocated by " << A.Caller.Caller().Describe() << "\n";
    Lines.push_back({A.Serial, Out.str()});
  }
  for (const auto &[Serial, A] : PageAllocations_) {
    // The allocation's first remaining page.
    UINT64 Start = 0;
    // An allocation that was partly freed can own several regions. The map is ordered by address,
    // so the first match is its lowest remaining page.
    for (const auto &[At, R] : Regions_) {
      if (R.Serial == Serial) {
        Start = At;
        break;
      }
    }
    PageCount += A.Pages;
    std::ostringstream Out;
    Out << "  pages " << Hex(Start) << ": " << A.Pages << " page" << (A.Pages == 1 ? "" : "s")
        << " of " << MemoryTypeName(A.Type) << ", allocated by " << A.Caller.Caller().Describe()
        << "\n";
    Lines.push_back({Serial, Out.str()});
  }
  // The pool table has no useful order of its own; the shared serials merge both kinds into one
  // list, oldest first.
  std::sort(Lines.begin(), Lines.end(),
            [](const Line &X, const Line &Y) { return X.Serial < Y.Serial; });
  std::ostringstream Report;
  Report << "Leak report: " << Pool_.size() << " pool allocation" << (Pool_.size() == 1 ? "" : "s")
         << " (" << OutstandingPoolBytes() << " bytes) and " << PageAllocations_.size()
         << " page allocation" << (PageAllocations_.size() == 1 ? "" : "s") << " (" << PageCount
         << " pages) not freed\n";
  for (const Line &L : Lines) {
    Report << L.Text;
  }
  return Report.str();
}
