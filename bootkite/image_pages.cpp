// Image pages (image_pages.h). Relies on gBS.
#include "bootkite/image_pages.h"

#include "common/lib/globals.h"

EFI_STATUS AllocateImagePagesExactly(EFI_ALLOCATE_TYPE AllocationType, UINTN Size,
                                     EFI_PHYSICAL_ADDRESS *Address) {
  if (Size == 0 || Address == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return gBS->AllocatePages(AllocationType, EfiBootServicesCode, EFI_SIZE_TO_PAGES(Size), Address);
}

EFI_STATUS AllocateImagePages(EFI_ALLOCATE_TYPE AllocationType, UINTN Size,
                              EFI_PHYSICAL_ADDRESS *Address) {
  EFI_STATUS Status = AllocateImagePagesExactly(AllocationType, Size, Address);
  // Memory that is merely taken at the address asked for (EFI_NOT_FOUND) is not a reason to put
  // the image elsewhere; only a firmware out of room is.
  if (Status == EFI_OUT_OF_RESOURCES && AllocationType != AllocateAnyPages) {
    Status = AllocateImagePagesExactly(AllocateAnyPages, Size, Address);
  }
  return Status;
}

VOID FreeImagePages(EFI_PHYSICAL_ADDRESS Address, UINTN Size) {
  gBS->FreePages(Address, EFI_SIZE_TO_PAGES(Size));
}
