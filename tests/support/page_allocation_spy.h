// Host tests only: a stand-in for the boot services' AllocatePages that records every call
// (type, memory type, pages, the address asked for, the result) and can answer a chosen call
// with a chosen status instead of the firmware, so that a test sees exactly how code places its
// pages and what it does when the firmware refuses. The firmware's own entry is put back when the
// spy goes. Relies on the firmware model's boot-services table.
#pragma once

#include <vector>

#include "platform/core/firmware_model.h"

class PageAllocationSpy {
 public:
  struct Call {
    EFI_ALLOCATE_TYPE Type;
    EFI_MEMORY_TYPE MemoryType;
    UINTN Pages;
    EFI_PHYSICAL_ADDRESS Asked;
    EFI_STATUS Result;
  };

  explicit PageAllocationSpy(FirmwareModel &Model)
      : Table_(Model.BootServices()), Original_(Table_->AllocatePages) {
    Active_ = this;
    Table_->AllocatePages = Entry;
  }
  ~PageAllocationSpy() {
    Table_->AllocatePages = Original_;
    Active_ = nullptr;
  }
  PageAllocationSpy(const PageAllocationSpy &) = delete;
  PageAllocationSpy &operator=(const PageAllocationSpy &) = delete;

  // Call number Index (from 0) answers Status without reaching the firmware.
  void Refuse(size_t Index, EFI_STATUS Status) { Refusals_.push_back({Index, Status}); }
  const std::vector<Call> &Calls() const { return Calls_; }

 private:
  static EFI_STATUS EFIAPI Entry(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                 EFI_PHYSICAL_ADDRESS *Memory) {
    PageAllocationSpy *Spy = Active_;
    Call Made = {Type, MemoryType, Pages, Memory != nullptr ? *Memory : 0, EFI_SUCCESS};
    bool Refused = false;
    for (const auto &R : Spy->Refusals_) {
      if (R.first == Spy->Calls_.size()) {
        Made.Result = R.second;
        Refused = true;
      }
    }
    if (!Refused) {
      Made.Result = Spy->Original_(Type, MemoryType, Pages, Memory);
    }
    Spy->Calls_.push_back(Made);
    return Made.Result;
  }

  static inline PageAllocationSpy *Active_ = nullptr;
  EFI_BOOT_SERVICES *Table_;
  EFI_ALLOCATE_PAGES Original_;
  std::vector<std::pair<size_t, EFI_STATUS>> Refusals_;
  std::vector<Call> Calls_;
};
