// The model's memory on its own: page allocation by type and address, the memory map and its
// key, pool tracking, the leak report with callers, fault injection, and RAM that collides with
// a mapping already in the process.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/core/memory.h"

namespace {

// Exercises a firmware memory model that hands out pages and pool buffers from RAM mapped in the
// test process at its own physical addresses. The fixture tests start from a fresh model, make
// requests, and compare statuses, page types, counts and the map key before and after. Small
// noinline helpers put known function names on the call stack, so that leak reports and
// caller-based failures can be matched by name. The collision tests do without the fixture and
// place or probe ranges beside mappings made with mmap. An allocation stays in the counts, the map
// and the report until it is freed, so the order of requests and frees matters within a test.
constexpr UINT64 kBase = 0x40000000;
// With 4 KiB pages this is 0x4000 pages, so RAM ends just below 0x44000000.
constexpr UINT64 kSize = 64ull << 20;  // 64 MiB keeps the map small
constexpr UINT64 kPage = EFI_PAGE_SIZE;

// GoogleTest builds a new fixture object for each test, so every test starts with unallocated RAM,
// whatever an earlier one left allocated.
class MemoryTest : public ::testing::Test {
 protected:
  MemoryModel Memory{kBase, kSize};

  // Reads the map by the usual two calls: the first, with size 0, fails but reports the size
  // needed, and the second fills a buffer of that size. The buffer is on the host heap and not in
  // the model's pool, so nothing changes the map between the calls.
  std::vector<EFI_MEMORY_DESCRIPTOR> Map() {
    UINTN Size = 0;
    UINTN Key = 0;
    UINTN DescriptorSize = 0;
    UINT32 Version = 0;
    EXPECT_EQ(Memory.GetMemoryMap(&Size, nullptr, &Key, &DescriptorSize, &Version),
              EFI_BUFFER_TOO_SMALL);
    std::vector<UINT8> Buffer(Size);
    EXPECT_EQ(Memory.GetMemoryMap(&Size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(Buffer.data()),
                                  &Key, &DescriptorSize, &Version),
              EFI_SUCCESS);
    std::vector<EFI_MEMORY_DESCRIPTOR> Out;
    // Steps by the reported descriptor size. The model spaces descriptors wider than the struct,
    // so a step of sizeof(D), or plain array indexing, would read padding as the second
    // descriptor.
    for (UINTN At = 0; At < Size; At += DescriptorSize) {
      EFI_MEMORY_DESCRIPTOR D;
      // Copies the record out of the byte buffer, so the result stays valid after the buffer is
      // gone.
      std::memcpy(&D, Buffer.data() + At, sizeof(D));
      Out.push_back(D);
    }
    return Out;
  }
};

// ---- Page allocation ----

struct PageCase {
  const char *Name;
  EFI_ALLOCATE_TYPE Type;
  // A plain integer and not EFI_MEMORY_TYPE, so that a case can hold values outside the
  // enumerators, such as 0x70000001; the cast is made at the call.
  UINT32 MemoryType;
  UINTN Pages;
  UINT64 Address;  // in: *Memory
  EFI_STATUS Expected;
  // Zero means that the address is not compared, which the OEM and OS type cases use: they are
  // about the type and not the placement.
  UINT64 ExpectedAddress;  // checked on success
};

// Runs the table against one model. A success is freed before the next case and a failure must
// change nothing, so each case meets the same state: all RAM free but for one page.
TEST_F(MemoryTest, AllocatePagesByTypeAndAddress) {
  // One page in use a quarter of the way up, to be run into.
  EFI_PHYSICAL_ADDRESS Used = kBase + kSize / 4;
  // The page lies at 0x41000000. It stays allocated through the whole table, since two of the
  // cases depend on running into it.
  ASSERT_EQ(Memory.AllocatePages(AllocateAddress, EfiLoaderData, 1, &Used), EFI_SUCCESS);

  // The maximum address is inclusive: with 0x400FFFFF the page at 0x400FF000 just fits, as its
  // last byte is the limit. With 0x401007FF the page at 0x40100000 would end at 0x40100FFF, past
  // the limit, so the answer is again 0x400FF000. The range that runs into the used page starts at
  // 0x40FFE000, so its third page is the one taken.
  const PageCase Cases[] = {
      {"any pages come from the top", AllocateAnyPages, EfiBootServicesData, 2, 0, EFI_SUCCESS,
       kBase + kSize - 2 * kPage},
      {"max address: the last byte may be the limit", AllocateMaxAddress, EfiLoaderCode, 1,
       kBase + 0x100000 - 1, EFI_SUCCESS, kBase + 0x100000 - kPage},
      {"max address that is not a page end rounds down", AllocateMaxAddress, EfiLoaderCode, 1,
       kBase + 0x100000 + 0x7FF, EFI_SUCCESS, kBase + 0x100000 - kPage},
      {"max address below RAM", AllocateMaxAddress, EfiLoaderCode, 1, kBase - 1,
       EFI_OUT_OF_RESOURCES, 0},
      {"exact address", AllocateAddress, EfiRuntimeServicesCode, 3, kBase + 0x80000, EFI_SUCCESS,
       kBase + 0x80000},
      {"address over a used page", AllocateAddress, EfiLoaderData, 1, kBase + kSize / 4,
       EFI_NOT_FOUND, 0},
      {"address range running into a used page", AllocateAddress, EfiLoaderData, 4,
       kBase + kSize / 4 - 2 * kPage, EFI_NOT_FOUND, 0},
      {"address not page aligned", AllocateAddress, EfiLoaderData, 1, kBase + 0x10, EFI_NOT_FOUND,
       0},
      {"address below RAM", AllocateAddress, EfiLoaderData, 1, kBase - kPage, EFI_NOT_FOUND, 0},
      {"address range past the end of RAM", AllocateAddress, EfiLoaderData, 2,
       kBase + kSize - kPage, EFI_NOT_FOUND, 0},
      {"more pages than RAM", AllocateAnyPages, EfiLoaderData, kSize / kPage + 1, 0,
       EFI_OUT_OF_RESOURCES, 0},
      {"OEM memory type", AllocateAnyPages, 0x70000001u, 1, 0, EFI_SUCCESS, 0},
      {"OS memory type", AllocateAnyPages, 0x80000000u, 1, 0, EFI_SUCCESS, 0},
      {"conventional memory cannot be allocated", AllocateAnyPages, EfiConventionalMemory, 1, 0,
       EFI_INVALID_PARAMETER, 0},
      {"persistent memory cannot be allocated", AllocateAnyPages, EfiPersistentMemory, 1, 0,
       EFI_INVALID_PARAMETER, 0},
      {"reserved type range", AllocateAnyPages, 0x6FFFFFFFu, 1, 0, EFI_INVALID_PARAMETER, 0},
      {"type one past the last", AllocateAnyPages, EfiMaxMemoryType, 1, 0, EFI_INVALID_PARAMETER,
       0},
      {"no pages", AllocateAnyPages, EfiLoaderData, 0, 0, EFI_INVALID_PARAMETER, 0},
      {"bad allocation type", MaxAllocateType, EfiLoaderData, 1, 0, EFI_INVALID_PARAMETER, 0},
  };
  for (const PageCase &C : Cases) {
    SCOPED_TRACE(C.Name);
    UINTN KeyBefore = Memory.MapKey();
    // A copy, because the call writes its result here, while the table's value is still needed to
    // show that a failed request wrote nothing.
    EFI_PHYSICAL_ADDRESS Address = C.Address;
    EFI_STATUS Status =
        Memory.AllocatePages(C.Type, static_cast<EFI_MEMORY_TYPE>(C.MemoryType), C.Pages, &Address);
    EXPECT_EQ(Status, C.Expected);
    if (Status == EFI_SUCCESS) {
      if (C.ExpectedAddress != 0) {
        EXPECT_EQ(Address, C.ExpectedAddress);
      }
      EXPECT_EQ(Memory.TypeAt(Address), C.MemoryType);
      // The last byte of the last page, to show that the whole run got the type and not just its
      // first page.
      EXPECT_EQ(Memory.TypeAt(Address + C.Pages * kPage - 1), C.MemoryType);
      EXPECT_NE(Memory.MapKey(), KeyBefore);
      // Asserted, because a page left behind would move the top of free memory and upset the later
      // cases.
      ASSERT_EQ(Memory.FreePages(Address, C.Pages), EFI_SUCCESS);
    } else {
      EXPECT_EQ(Address, C.Address) << "a failed request leaves *Memory alone";
      EXPECT_EQ(Memory.MapKey(), KeyBefore) << "a failed request changes nothing";
    }
  }
  EFI_PHYSICAL_ADDRESS Any = 0;
  EXPECT_EQ(Memory.AllocatePages(AllocateAnyPages, EfiLoaderData, 1, nullptr),
            EFI_INVALID_PARAMETER);
  // An ordinary request still works after all the refused ones.
  ASSERT_EQ(Memory.AllocatePages(AllocateAnyPages, EfiLoaderData, 1, &Any), EFI_SUCCESS);
}

// The returned physical address is cast straight to a pointer, with no translation step. Code
// under test may do the same with any page the model hands out.
TEST_F(MemoryTest, PagesAreHostMemoryAtTheirPhysicalAddress) {
  EFI_PHYSICAL_ADDRESS Address = kBase + 0x200000;
  ASSERT_EQ(Memory.AllocatePages(AllocateAddress, EfiLoaderData, 2, &Address), EFI_SUCCESS);
  UINT8 *P = reinterpret_cast<UINT8 *>(Address);
  // Not zeroed, as on firmware: code that assumes fresh pages read zero fails here too.
  EXPECT_NE(P[0] | P[2 * kPage - 1], 0);
  std::memset(P, 0x5A, 2 * kPage);
  EXPECT_EQ(P[2 * kPage - 1], 0x5A);
  EXPECT_TRUE(Memory.Contains(Address, 2 * kPage));
  // Starts 8 bytes before the end of RAM and runs 8 past it, so a check of the start address alone
  // would wrongly accept it.
  EXPECT_FALSE(Memory.Contains(kBase + kSize - 8, 16));
}

// A free has to cover only allocated pages, but need not match an allocation: the refused requests
// come first and must leave no trace, then one 8-page block is given back in three parts.
TEST_F(MemoryTest, FreePagesChecksWhatItFrees) {
  EFI_PHYSICAL_ADDRESS A = kBase + 0x100000;
  ASSERT_EQ(Memory.AllocatePages(AllocateAddress, EfiLoaderData, 8, &A), EFI_SUCCESS);
  UINTN Key = Memory.MapKey();
  // Not allocated at all, overlapping the free page after the allocation, unaligned, zero.
  EXPECT_EQ(Memory.FreePages(kBase + 0x300000, 1), EFI_NOT_FOUND);
  // Covers pages 7 and 8 of a block whose pages are numbered 0 to 7. Page 7 could be freed but
  // page 8 is already free, so the whole request is refused, and page 7 must keep its type.
  EXPECT_EQ(Memory.FreePages(A + 7 * kPage, 2), EFI_NOT_FOUND);
  EXPECT_EQ(Memory.FreePages(A + 1, 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Memory.FreePages(A, 0), EFI_INVALID_PARAMETER);
  // Page aligned but outside RAM, so the answer is "not found" and not the "invalid parameter"
  // that an unaligned address gets.
  EXPECT_EQ(Memory.FreePages(kBase - kPage, 1), EFI_NOT_FOUND);
  EXPECT_EQ(Memory.MapKey(), Key);
  EXPECT_EQ(Memory.TypeAt(A + 7 * kPage), EfiLoaderData) << "a refused free touched nothing";

  // The middle of an allocation: both ends stay allocated and still count as one leak each way.
  ASSERT_EQ(Memory.FreePages(A + 2 * kPage, 3), EFI_SUCCESS);
  // Pages 2 to 4 are now free. The checks look at page 1, just before the hole, page 2, the first
  // in it, and page 5, just after it.
  EXPECT_EQ(Memory.TypeAt(A + kPage), EfiLoaderData);
  EXPECT_EQ(Memory.TypeAt(A + 2 * kPage), EfiConventionalMemory);
  EXPECT_EQ(Memory.TypeAt(A + 5 * kPage), EfiLoaderData);
  // The two remaining pieces count as one allocation, because they came from one request. The
  // report adds up their pages: 2 before the hole and 3 after it make 5.
  EXPECT_EQ(Memory.OutstandingPageAllocations(), 1u);
  EXPECT_NE(Memory.LeakReport().find("5 pages"), std::string::npos) << Memory.LeakReport();
  ASSERT_EQ(Memory.FreePages(A, 2), EFI_SUCCESS);
  ASSERT_EQ(Memory.FreePages(A + 5 * kPage, 3), EFI_SUCCESS);
  EXPECT_EQ(Memory.OutstandingPageAllocations(), 0u);
  // Everything free again: one conventional range covering the RAM.
  std::vector<EFI_MEMORY_DESCRIPTOR> M = Map();
  // Asserted, since M[0] is read next. A size of 1 also shows that the freed pieces were merged
  // with their free neighbours.
  ASSERT_EQ(M.size(), 1u);
  EXPECT_EQ(M[0].Type, EfiConventionalMemory);
  EXPECT_EQ(M[0].NumberOfPages, kSize / kPage);
}

// Two adjacent pages with different types and separate requests are given back by one call, so a
// free must be able to close several allocation records at once.
TEST_F(MemoryTest, FreedPagesCanBeAllocatedAgainAcrossFormerAllocations) {
  EFI_PHYSICAL_ADDRESS A = kBase;
  EFI_PHYSICAL_ADDRESS B = kBase + kPage;
  ASSERT_EQ(Memory.AllocatePages(AllocateAddress, EfiLoaderData, 1, &A), EFI_SUCCESS);
  ASSERT_EQ(Memory.AllocatePages(AllocateAddress, EfiLoaderCode, 1, &B), EFI_SUCCESS);
  // One free covering two allocations.
  ASSERT_EQ(Memory.FreePages(kBase, 2), EFI_SUCCESS);
  EXPECT_EQ(Memory.OutstandingPageAllocations(), 0u);
  EFI_PHYSICAL_ADDRESS C = kBase;
  // Spans the old border between the two pages, which works only if nothing of the former split
  // remains.
  EXPECT_EQ(Memory.AllocatePages(AllocateAddress, EfiBootServicesData, 2, &C), EFI_SUCCESS);
}

// ---- Memory map ----

TEST_F(MemoryTest, MemoryMapDescribesTheWholeRamInOrder) {
  EFI_PHYSICAL_ADDRESS A = kBase + 0x10000;
  EFI_PHYSICAL_ADDRESS B = kBase + 0x12000;  // right after A, same type: one descriptor
  EFI_PHYSICAL_ADDRESS C = kBase + 0x20000;
  ASSERT_EQ(Memory.AllocatePages(AllocateAddress, EfiLoaderData, 2, &A), EFI_SUCCESS);
  ASSERT_EQ(Memory.AllocatePages(AllocateAddress, EfiLoaderData, 1, &B), EFI_SUCCESS);
  // A runtime type, so that the attribute check below has one descriptor that must carry the
  // runtime bit among others that must not.
  ASSERT_EQ(Memory.AllocatePages(AllocateAddress, EfiRuntimeServicesData, 1, &C), EFI_SUCCESS);

  std::vector<EFI_MEMORY_DESCRIPTOR> M = Map();
  struct Want {
    UINT32 Type;
    UINT64 Start;
    UINT64 Pages;
  };
  // The ranges follow each other without gaps. The first free one has 0x10000 / 0x1000 = 0x10
  // pages; A and B merge into 2 + 1 = 3 pages ending at offset 0x13000; 0xD free pages lead up to
  // 0x20000. After the runtime page, 0x21 pages are accounted for, which leaves 0x4000 - 0x21 =
  // 0x3FDF.
  const Want Expected[] = {
      {EfiConventionalMemory, kBase, 0x10},
      {EfiLoaderData, kBase + 0x10000, 3},
      {EfiConventionalMemory, kBase + 0x13000, 0xD},
      {EfiRuntimeServicesData, kBase + 0x20000, 1},
      {EfiConventionalMemory, kBase + 0x21000, kSize / kPage - 0x21},
  };
  // Must stop the test on a mismatch, because the loop uses the map's size to index Expected.
  ASSERT_EQ(M.size(), std::size(Expected));
  for (size_t I = 0; I < M.size(); ++I) {
    SCOPED_TRACE(I);
    EXPECT_EQ(M[I].Type, Expected[I].Type);
    EXPECT_EQ(M[I].PhysicalStart, Expected[I].Start);
    EXPECT_EQ(M[I].NumberOfPages, Expected[I].Pages);
    EXPECT_NE(M[I].Attribute & EFI_MEMORY_WB, 0u);
    // Compares two truth values, so it fails both when the runtime page lacks the bit and when
    // another range has it.
    EXPECT_EQ((M[I].Attribute & EFI_MEMORY_RUNTIME) != 0, M[I].Type == EfiRuntimeServicesData);
  }
}

TEST_F(MemoryTest, GetMemoryMapSizesAndArguments) {
  UINTN Size = 0;
  UINTN Key = 0;
  UINTN DescriptorSize = 0;
  UINT32 Version = 0;
  EXPECT_EQ(Memory.GetMemoryMap(nullptr, nullptr, &Key, &DescriptorSize, &Version),
            EFI_INVALID_PARAMETER);
  // The descriptor size and version must be filled in even by this failing call: a caller needs
  // them to size its buffer, and the checks below read them.
  ASSERT_EQ(Memory.GetMemoryMap(&Size, nullptr, &Key, &DescriptorSize, &Version),
            EFI_BUFFER_TOO_SMALL);
  // Descriptors are spaced wider than the record, as real firmware does.
  EXPECT_GT(DescriptorSize, sizeof(EFI_MEMORY_DESCRIPTOR));
  // A multiple of 8 keeps the 64-bit fields of every descriptor aligned when the buffer itself is.
  EXPECT_EQ(DescriptorSize % 8, 0u);
  EXPECT_EQ(Version, static_cast<UINT32>(EFI_MEMORY_DESCRIPTOR_VERSION));
  EXPECT_EQ(Size, DescriptorSize);  // one free range
  // A copy, since the call takes the size as input and output and the original value is compared
  // further down.
  UINTN Enough = Size;
  EXPECT_EQ(Memory.GetMemoryMap(&Enough, nullptr, &Key, &DescriptorSize, &Version),
            EFI_INVALID_PARAMETER)
      << "a big enough size with no buffer";
  // Room for four descriptors where one is needed, so the size written back has to differ from the
  // size passed in.
  std::vector<UINT8> Buffer(Size * 4, 0xEE);
  UINTN Big = Buffer.size();
  ASSERT_EQ(Memory.GetMemoryMap(&Big, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(Buffer.data()),
                                &Key, &DescriptorSize, &Version),
            EFI_SUCCESS);
  EXPECT_EQ(Big, Size) << "the size written back is what was filled in";
  EXPECT_EQ(Key, Memory.MapKey());
}

// ExitBootServices accepts only the current key, so each change must give a new one. Every step
// compares with the key just before it, and would pass for any change in value, not only an
// increment.
TEST_F(MemoryTest, MapKeyChangesWithEveryAllocationAndFree) {
  UINTN Size = 0;
  UINTN Key = 0;
  UINTN DescriptorSize = 0;
  UINT32 Version = 0;
  Memory.GetMemoryMap(&Size, nullptr, &Key, &DescriptorSize, &Version);
  // Eight times the single descriptor needed now, so the second call cannot fail for lack of room.
  std::vector<UINT8> Buffer(Size * 8);
  Size = Buffer.size();
  ASSERT_EQ(Memory.GetMemoryMap(&Size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(Buffer.data()),
                                &Key, &DescriptorSize, &Version),
            EFI_SUCCESS);
  EXPECT_EQ(Memory.MapKey(), Key) << "reading the map does not change it";

  EFI_PHYSICAL_ADDRESS Page = 0;
  ASSERT_EQ(Memory.AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &Page), EFI_SUCCESS);
  UINTN AfterPages = Memory.MapKey();
  EXPECT_NE(AfterPages, Key);
  VOID *Buffer2 = nullptr;
  ASSERT_EQ(Memory.AllocatePool(EfiBootServicesData, 16, &Buffer2), EFI_SUCCESS);
  UINTN AfterPool = Memory.MapKey();
  EXPECT_NE(AfterPool, AfterPages) << "a pool allocation may change the map on real firmware";
  ASSERT_EQ(Memory.FreePool(Buffer2), EFI_SUCCESS);
  EXPECT_NE(Memory.MapKey(), AfterPool);
  // Read again right before the page is freed, so that the difference below comes from FreePages
  // and not from the FreePool above.
  UINTN BeforeFree = Memory.MapKey();
  ASSERT_EQ(Memory.FreePages(Page, 1), EFI_SUCCESS);
  EXPECT_NE(Memory.MapKey(), BeforeFree);
}

// ---- Pool ----

TEST_F(MemoryTest, PoolBuffersAreTrackedAndCheckedOnFree) {
  VOID *A = nullptr;
  VOID *B = nullptr;
  ASSERT_EQ(Memory.AllocatePool(EfiBootServicesData, 24, &A), EFI_SUCCESS);
  // A request for 0 bytes still gives a buffer that is not null. It has to be freed and counts as
  // an allocation, though it adds nothing to the byte total: 2 allocations, 24 bytes.
  ASSERT_EQ(Memory.AllocatePool(EfiLoaderData, 0, &B), EFI_SUCCESS);
  ASSERT_NE(A, nullptr);
  ASSERT_NE(B, nullptr);
  EXPECT_EQ(reinterpret_cast<UINT64>(A) % 8, 0u);
  // Fresh pool is not zeroed: code that assumes it is shows up here as on real firmware.
  const UINT8 *Bytes = static_cast<const UINT8 *>(A);
  EXPECT_NE(Bytes[0] | Bytes[23], 0);
  EXPECT_EQ(Memory.PoolSize(A), 24u);
  EXPECT_EQ(Memory.OutstandingPoolAllocations(), 2u);
  EXPECT_EQ(Memory.OutstandingPoolBytes(), 24u);

  int NotPool = 0;
  // The address of a local variable, which was never handed out. The model has to refuse it by
  // checking its records, as the pointer itself looks ordinary.
  EXPECT_EQ(Memory.FreePool(&NotPool), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Memory.FreePool(nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Memory.FreePool(static_cast<UINT8 *>(A) + 8), EFI_INVALID_PARAMETER)
      << "the inside of a buffer is not a buffer";
  ASSERT_EQ(Memory.FreePool(A), EFI_SUCCESS);
  EXPECT_EQ(Memory.FreePool(A), EFI_INVALID_PARAMETER) << "a second free";
  ASSERT_EQ(Memory.FreePool(B), EFI_SUCCESS);
  EXPECT_EQ(Memory.OutstandingPoolAllocations(), 0u);

  VOID *C = nullptr;
  EXPECT_EQ(Memory.AllocatePool(EfiBootServicesData, 8, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Memory.AllocatePool(EfiConventionalMemory, 8, &C), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Memory.AllocatePool(EfiMaxMemoryType, 8, &C), EFI_INVALID_PARAMETER);
  // One byte more than all of RAM. The type is valid here, so the answer is "out of resources",
  // unlike the two calls above that are refused for their type.
  EXPECT_EQ(Memory.AllocatePool(EfiBootServicesData, kSize + 1, &C), EFI_OUT_OF_RESOURCES);
  // One check for the three refused requests that were given C: none of them may write to it.
  EXPECT_EQ(C, nullptr);
}

// ---- Leak report and callers ----

__attribute__((noinline)) VOID *LeakyHelperForReport(MemoryModel &M) {
  // The helper is noinline so that it keeps its own stack frame; inlined, the test body would
  // appear as the allocating caller. The test that calls it has to free the buffer.
  VOID *P = nullptr;
  EXPECT_EQ(M.AllocatePool(EfiBootServicesData, 40, &P), EFI_SUCCESS);
  asm volatile("" ::: "memory");  // keeps the call from becoming a tail call
  return P;
}

// The page counterpart of LeakyHelperForReport, with the same noinline and barrier for the same
// reason. It leaves 3 pages allocated for the caller to free.
__attribute__((noinline)) EFI_PHYSICAL_ADDRESS PageHelperForReport(MemoryModel &M) {
  EFI_PHYSICAL_ADDRESS A = 0;
  EXPECT_EQ(M.AllocatePages(AllocateAnyPages, EfiLoaderCode, 3, &A), EFI_SUCCESS);
  asm volatile("" ::: "memory");
  return A;
}

TEST_F(MemoryTest, LeakReportNamesWhatIsLeftAndWhoAllocatedIt) {
  EXPECT_EQ(Memory.LeakReport(), "");
  VOID *P = LeakyHelperForReport(Memory);
  EFI_PHYSICAL_ADDRESS A = PageHelperForReport(Memory);
  VOID *Tagged = nullptr;
  {
    // The tag holds until the end of this block and takes the place of the function name in the
    // report, so this buffer is listed under the step and not under the test body.
    ScopedAllocationTag Tag(Memory, "scenario step 3");
    ASSERT_EQ(Memory.AllocatePool(EfiRuntimeServicesData, 7, &Tagged), EFI_SUCCESS);
  }
  std::string Report = Memory.LeakReport();
  // The totals are 40 + 7 = 47 bytes in two buffers. The text also fixes the plural forms: one
  // "page allocation" but three "pages".
  EXPECT_NE(Report.find("2 pool allocations (47 bytes) and 1 page allocation (3 pages)"),
            std::string::npos)
      << Report;
  EXPECT_NE(Report.find("40 bytes of EfiBootServicesData, allocated by LeakyHelperForReport"),
            std::string::npos)
      << Report;
  EXPECT_NE(Report.find("3 pages of EfiLoaderCode, allocated by PageHelperForReport"),
            std::string::npos)
      << Report;
  EXPECT_NE(Report.find("7 bytes of EfiRuntimeServicesData, allocated by scenario step 3"),
            std::string::npos)
      << Report;
  // Oldest first.
  EXPECT_LT(Report.find("LeakyHelperForReport"), Report.find("PageHelperForReport"));
  EXPECT_LT(Report.find("PageHelperForReport"), Report.find("scenario step 3"));

  ASSERT_EQ(Memory.FreePool(P), EFI_SUCCESS);
  ASSERT_EQ(Memory.FreePool(Tagged), EFI_SUCCESS);
  Report = Memory.LeakReport();
  // Only the page allocation is left now, so the freed buffer's caller must be gone from a newly
  // built report.
  EXPECT_EQ(Report.find("LeakyHelperForReport"), std::string::npos) << Report;
  ASSERT_EQ(Memory.FreePages(A, 3), EFI_SUCCESS);
  EXPECT_EQ(Memory.LeakReport(), "");
}

// A module's cache of released records, as the packet buffer keeps one.
MemoryModel *gCacheOwner = nullptr;
// The pointers belong to the model named by gCacheOwner, so they must be released while that model
// still exists.
std::vector<VOID *> gCached;
int gCacheReleases = 0;
// The release function takes no arguments, so it finds its model and its buffers through the
// globals above. It empties the list afterwards, or the next report would free the same buffers
// twice.
void ReleaseTestCache() {
  ++gCacheReleases;
  for (VOID *P : gCached) {
    EXPECT_EQ(gCacheOwner->FreePool(P), EFI_SUCCESS);
  }
  gCached.clear();
}

// A buffer kept in a module's cache is not a leak, so LeakReport first runs the registered release
// functions. One cached and one leaked buffer show the difference.
TEST_F(MemoryTest, ModuleCachesGoBackBeforeEveryLeakReport) {
  gCacheOwner = &Memory;
  gCacheReleases = 0;
  Memory.AddCacheRelease(ReleaseTestCache);
  Memory.AddCacheRelease(ReleaseTestCache);  // registered twice, run once
  VOID *Cached = nullptr;
  ASSERT_EQ(Memory.AllocatePool(EfiBootServicesData, 32, &Cached), EFI_SUCCESS);
  gCached.push_back(Cached);
  VOID *Leaked = LeakyHelperForReport(Memory);
  ASSERT_EQ(Memory.OutstandingPoolAllocations(), 2u);

  std::string Report = Memory.LeakReport();
  EXPECT_EQ(gCacheReleases, 1);
  EXPECT_NE(Report.find("1 pool allocation (40 bytes)"), std::string::npos)
      << "only the real leak is reported: " << Report;
  // The cached buffer was really freed by the report and not just left out of the text.
  EXPECT_EQ(Memory.OutstandingPoolAllocations(), 1u);

  ASSERT_EQ(Memory.FreePool(Leaked), EFI_SUCCESS);
  EXPECT_EQ(Memory.LeakReport(), "");
  EXPECT_EQ(gCacheReleases, 2) << "every report gives the cache back first";
  // From here on the release must not run, because it would call FreePool after boot services have
  // ended; the next report leaves the counter at 2.
  Memory.OnExitBootServices();
  EXPECT_EQ(Memory.LeakReport(), "");
  EXPECT_EQ(gCacheReleases, 2) << "after ExitBootServices the boot services are gone";
}

// The same unfreed page is reported before the exit and no longer after it: what is still
// allocated then passes to the operating system.
TEST_F(MemoryTest, NothingLeaksOnceTheOperatingSystemOwnsTheMemory) {
  EFI_PHYSICAL_ADDRESS A = 0;
  ASSERT_EQ(Memory.AllocatePages(AllocateAnyPages, EfiLoaderData, 1, &A), EFI_SUCCESS);
  EXPECT_NE(Memory.LeakReport(), "");
  Memory.OnExitBootServices();
  EXPECT_EQ(Memory.LeakReport(), "");
}

// ---- Fault injection ----

__attribute__((noinline)) EFI_STATUS AllocateFromNamedCaller(MemoryModel &M, VOID **P) {
  EFI_STATUS S = M.AllocatePool(EfiBootServicesData, 8, P);
  asm volatile("" ::: "memory");
  return S;
}

// The same body as AllocateFromNamedCaller, so that only the function's name can explain why one
// is refused and the other is not.
__attribute__((noinline)) EFI_STATUS AllocateFromOtherCaller(MemoryModel &M, VOID **P) {
  EFI_STATUS S = M.AllocatePool(EfiBootServicesData, 8, P);
  asm volatile("" ::: "memory");
  return S;
}

// Pages and pool share one counter, which starts when the failure is armed. The six mixed requests
// check this: with N=3 it is the second page request that fails.
TEST_F(MemoryTest, TheNthAllocationFromNowFails) {
  struct Case {
    // Counted from 1, so N=1 hits the very next request; 0 arms nothing.
    UINT64 N;
    bool Persistent;
    std::vector<bool> Fails;  // for six requests in a row, pages and pool alternating
  };
  // A one-shot failure hits request N alone, while a persistent one also hits all that follow: N=3
  // gives one failure, or four when persistent (requests 3 to 6). N=7 lies beyond the six
  // requests, so none fails and the failure stays armed.
  const Case Cases[] = {
      {1, false, {true, false, false, false, false, false}},
      {3, false, {false, false, true, false, false, false}},
      {3, true, {false, false, true, true, true, true}},
      {7, false, {false, false, false, false, false, false}},
      {0, false, {false, false, false, false, false, false}},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(testing::Message() << "N=" << C.N << " persistent=" << C.Persistent);
    Memory.FailNthAllocationFromNow(C.N, C.Persistent);
    // The cases share one model and its running totals, so each case measures only its own
    // increase.
    UINT64 CountBefore = Memory.AllocationCount();
    UINT64 InjectedBefore = Memory.InjectedFailureCount();
    std::vector<VOID *> Pool;
    std::vector<EFI_PHYSICAL_ADDRESS> Pages;
    for (size_t I = 0; I < C.Fails.size(); ++I) {
      EFI_STATUS S;
      if (I % 2 == 0) {
        EFI_PHYSICAL_ADDRESS A = 0;
        S = Memory.AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &A);
        if (S == EFI_SUCCESS) {
          Pages.push_back(A);
        }
      } else {
        VOID *P = nullptr;
        S = Memory.AllocatePool(EfiBootServicesData, 16, &P);
        if (S == EFI_SUCCESS) {
          Pool.push_back(P);
        }
      }
      EXPECT_EQ(S, C.Fails[I] ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS) << "request " << I + 1;
    }
    UINT64 Expected = 0;
    for (bool F : C.Fails) {
      Expected += F;
    }
    // Refused requests count as well: the increase is 6 in every case, whatever number of them
    // failed.
    EXPECT_EQ(Memory.AllocationCount() - CountBefore, C.Fails.size());
    EXPECT_EQ(Memory.InjectedFailureCount() - InjectedBefore, Expected);
    // Still pending only if N was not reached: 7 > 6 holds, while 1, 3 and the unarmed 0 give
    // false.
    EXPECT_EQ(Memory.NthFailurePending(), C.N > C.Fails.size());
    // Cleared before the clean-up, so that a failure still armed does not outlive its case.
    Memory.ClearFaultInjection();
    for (VOID *P : Pool) {
      ASSERT_EQ(Memory.FreePool(P), EFI_SUCCESS);
    }
    for (EFI_PHYSICAL_ADDRESS A : Pages) {
      ASSERT_EQ(Memory.FreePages(A, 1), EFI_SUCCESS);
    }
  }
  EXPECT_EQ(Memory.LeakReport(), "");
}

TEST_F(MemoryTest, AllocationsFromAChosenCallerFail) {
  Memory.FailAllocationsFromCaller("AllocateFromNamedCaller");
  VOID *P = nullptr;
  EXPECT_EQ(AllocateFromNamedCaller(Memory, &P), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(AllocateFromNamedCaller(Memory, &P), EFI_OUT_OF_RESOURCES) << "every time";
  ASSERT_EQ(AllocateFromOtherCaller(Memory, &P), EFI_SUCCESS);
  ASSERT_EQ(Memory.FreePool(P), EFI_SUCCESS);
  // Counts the two refusals and not the successful call from the other helper.
  EXPECT_EQ(Memory.InjectedFailureCount(), 2u);

  // A tag matches as well.
  Memory.ClearCallerFailures();
  Memory.FailAllocationsFromCaller("phase two");
  // The rule for this function was cleared just above, and the new rule names text that does not
  // match it, so the call goes through.
  EXPECT_EQ(AllocateFromNamedCaller(Memory, &P), EFI_SUCCESS);
  ASSERT_EQ(Memory.FreePool(P), EFI_SUCCESS);
  {
    // While the tag is set, it is what the rule is matched against, so a helper whose own name
    // matches nothing is refused. Once the block ends, the same helper succeeds again.
    ScopedAllocationTag Tag(Memory, "phase two");
    EXPECT_EQ(AllocateFromOtherCaller(Memory, &P), EFI_OUT_OF_RESOURCES);
  }
  EXPECT_EQ(Memory.AllocationTag(), "");
  EXPECT_EQ(AllocateFromOtherCaller(Memory, &P), EFI_SUCCESS);
  ASSERT_EQ(Memory.FreePool(P), EFI_SUCCESS);
}

TEST_F(MemoryTest, CallerCaptureCanBeTurnedOff) {
  // Depth 0 records no call stack. The buffer is still tracked and reported, just without a name.
  Memory.SetCallerCaptureDepth(0);
  VOID *P = LeakyHelperForReport(Memory);
  EXPECT_NE(Memory.LeakReport().find("caller not recorded"), std::string::npos);
  ASSERT_EQ(Memory.FreePool(P), EFI_SUCCESS);
}

// ---- RAM next to someone else's mapping ----

TEST(MemoryCollisionTest, RamStopsBeforeAMappingAlreadyThere) {
  // Something of the process's (as AddressSanitizer's shadow is at 0x7fff7000) sits inside
  // the requested range: the model keeps it and reserves that part in its map.
  constexpr UINT64 Base = 0x50000000;
  constexpr UINT64 Size = 16 * kPage;
  // The foreign page sits at page 12 of 16, 0x5000C000. MAP_FIXED_NOREPLACE makes the call fail if
  // the address is taken, where plain MAP_FIXED would silently replace what is there.
  void *Other = mmap(reinterpret_cast<void *>(Base + 12 * kPage), kPage, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  // A kernel that does not know the flag treats the address as a hint and may map elsewhere, so
  // the returned address is compared too.
  if (Other == MAP_FAILED || Other != reinterpret_cast<void *>(Base + 12 * kPage)) {
    GTEST_SKIP() << "the address range for the collision fixture is in use in this process";
  }
  static_cast<UINT8 *>(Other)[0] = 0x77;
  {
    // Has its own scope, so the model is destroyed, and its RAM unmapped, before the marker byte
    // is read again.
    MemoryModel M(Base, Size);
    EXPECT_EQ(M.BackedEnd(), Base + 12 * kPage);
    EXPECT_EQ(M.Size(), Size);
    EXPECT_EQ(M.TypeAt(Base + 12 * kPage), EfiReservedMemoryType);
    // Page 15 is not occupied by the other mapping, yet it is reserved too: everything from the
    // collision up to the end is given up, and usable RAM stays one piece.
    EXPECT_EQ(M.TypeAt(Base + 15 * kPage), EfiReservedMemoryType);
    EFI_PHYSICAL_ADDRESS A = Base + 12 * kPage;
    EXPECT_EQ(M.AllocatePages(AllocateAddress, EfiLoaderData, 1, &A), EFI_NOT_FOUND);
    A = 0;
    ASSERT_EQ(M.AllocatePages(AllocateAnyPages, EfiLoaderData, 1, &A), EFI_SUCCESS);
    // The top is now page 11, 0x5000B000, and not page 15, since allocation from the top starts
    // below the reserved part.
    EXPECT_EQ(A, Base + 11 * kPage) << "the top of what is really there";
    std::vector<EFI_MEMORY_DESCRIPTOR> Map = M.MemoryMap();
    ASSERT_FALSE(Map.empty());
    EXPECT_EQ(Map.back().Type, EfiReservedMemoryType);
    // The reserved range still reaches the requested end, so the map covers all 16 pages although
    // only 12 are backed.
    EXPECT_EQ(Map.back().PhysicalStart + Map.back().NumberOfPages * kPage, Base + Size);
    ASSERT_EQ(M.FreePages(A, 1), EFI_SUCCESS);
  }
  EXPECT_EQ(static_cast<UINT8 *>(Other)[0], 0x77) << "the other mapping survived the model";
  munmap(Other, kPage);
}

TEST(MemoryCollisionTest, CanMapAtTellsATestWhetherItsBaseIsFree) {
  std::string Why;
  EXPECT_TRUE(MemoryModel::CanMapAt(0x60000000, &Why)) << Why;
  EXPECT_FALSE(MemoryModel::CanMapAt(0x60000010, &Why));
  EXPECT_NE(Why.find("not page aligned"), std::string::npos);
  // Occupies the page itself, so the answer below does not depend on what else the process has
  // mapped.
  void *Mine = mmap(reinterpret_cast<void *>(0x61000000), kPage, PROT_READ,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  ASSERT_NE(Mine, MAP_FAILED);
  // Emptied, so that the reason left by the misaligned address cannot stand in for the one checked
  // next.
  Why.clear();
  EXPECT_FALSE(MemoryModel::CanMapAt(0x61000000, &Why));
  EXPECT_NE(Why.find("0x61000000"), std::string::npos) << Why;
  munmap(Mine, kPage);
  EXPECT_TRUE(MemoryModel::CanMapAt(0x61000000)) << "the probe leaves nothing behind";
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
  // The two conditions are nested because a compiler without __has_feature could not parse the
  // second one, even behind an && in the same #if.
  EXPECT_FALSE(MemoryModel::CanMapAt(0x80000000)) << "inside AddressSanitizer's shadow";
#endif
#endif
}

}  // namespace
