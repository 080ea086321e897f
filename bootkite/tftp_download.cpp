// TftpDownload (tftp_download.h): how large a buffer to take, the read attempts with the progress
// display, and what is kept of the pages when a read succeeds. Relies on tftp_size.h,
// tftp_progress.h, image_pages.h, loader_settings.h and ConsolePrint.
#include "bootkite/tftp_download.h"

#include "bootkite/image_pages.h"
#include "bootkite/loader_settings.h"
#include "bootkite/tftp_progress.h"
#include "bootkite/tftp_refusals.h"
#include "bootkite/tftp_size.h"
#include "common/lib/globals.h"
#include "common/lib/memory.h"
#include "common/lib/pool.h"
#include "common/print/print.h"

namespace {

static_assert(LOADER_TFTP_BUFFER_LIMIT % TFTP_DEFAULT_BUFFER_SIZE == 0,
              "the limit is a whole number of steps");

// The first buffer: the announced size (rounded up to a step above one step), 16 MiB when the
// size is unknown. A server that answers the size query with 0 is taken as not knowing it.
EFI_STATUS FirstBufferSize(EFI_MTFTP4_PROTOCOL *Mtftp4, UINT8 *FileName, UINT64 *Announced,
                           UINT64 *BufferSize) {
  UINT64 Size = 0;
  if (EFI_ERROR(QueryTftpFileSize(Mtftp4, FileName, &Size)) || Size == 0) {
    *Announced = 0;
    *BufferSize = TFTP_DEFAULT_BUFFER_SIZE;
    return EFI_SUCCESS;
  }
  // Checked before the rounding, which would overflow near the top of the range.
  if (Size > LOADER_TFTP_BUFFER_LIMIT) {
    CountLoadRefusal(&TftpRefusals()->AnnouncedTooLarge,
                     "the TFTP server announces a file above the buffer limit");
    return EFI_BAD_BUFFER_SIZE;
  }
  *Announced = Size;
  *BufferSize = Size <= TFTP_DEFAULT_BUFFER_SIZE
                    ? Size
                    : (Size + TFTP_DEFAULT_BUFFER_SIZE - 1) & ~(TFTP_DEFAULT_BUFFER_SIZE - 1);
  return EFI_SUCCESS;
}

// A read reported Received bytes into BufferSize bytes of pages at Pages: keeps the pages that
// hold the image (the caller frees by the image's size) or, for a report no read can make,
// none.
EFI_STATUS KeepImagePages(EFI_PHYSICAL_ADDRESS Pages, UINT64 BufferSize, UINT64 Received) {
  if (Received > BufferSize) {
    CountLoadRefusal(&TftpRefusals()->ImpossibleSize,
                     "the MTFTP4 read delivered more than its buffer held");
    FreeImagePages(Pages, (UINTN)BufferSize);
    return EFI_BAD_BUFFER_SIZE;
  }
  if (Received == 0) {
    CountLoadRefusal(&TftpRefusals()->EmptyFile, "the TFTP server sent an empty file");
    FreeImagePages(Pages, (UINTN)BufferSize);
    return EFI_LOAD_ERROR;
  }
  UINTN Kept = EFI_SIZE_TO_PAGES((UINTN)Received);
  UINTN Taken = EFI_SIZE_TO_PAGES((UINTN)BufferSize);
  if (Taken > Kept) {
    gBS->FreePages(Pages + EFI_PAGES_TO_SIZE(Kept), Taken - Kept);
  }
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS TftpDownload(EFI_MTFTP4_PROTOCOL *Mtftp4, UINT8 *FileName,
                        EFI_ALLOCATE_TYPE AllocationType, EFI_PHYSICAL_ADDRESS *Address,
                        UINTN *ImageSize) {
  UINT64 Announced = 0;
  UINT64 BufferSize = 0;
  EFI_STATUS Status = FirstBufferSize(Mtftp4, FileName, &Announced, &BufferSize);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // The buffer grows while the file does not fit, up to the first buffer or 16 MiB, whichever
  // is larger: a file the server announced is not fetched again into a larger buffer.
  const UINT64 LargestBuffer =
      BufferSize > TFTP_DEFAULT_BUFFER_SIZE ? BufferSize : TFTP_DEFAULT_BUFFER_SIZE;
  TFTP_PROGRESS *Progress = (TFTP_PROGRESS *)AllocateZeroPool(sizeof(TFTP_PROGRESS));
  if (Progress == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Progress->AnnouncedSize = Announced;

  Status = EFI_BUFFER_TOO_SMALL;
  while (BufferSize <= LargestBuffer) {
    // Every attempt places its pages as the caller asked, not where the last attempt's were.
    EFI_PHYSICAL_ADDRESS Pages = *Address;
    Status = AllocateImagePagesExactly(AllocationType, (UINTN)BufferSize, &Pages);
    if (EFI_ERROR(Status)) {
      ConsolePrint(u"Failed to allocate space for image\n");
      break;
    }
    Progress->Received = 0;
    Progress->LastShown = 0;
    EFI_MTFTP4_TOKEN Token;
    ZeroMem(&Token, sizeof(Token));
    Token.Filename = FileName;
    Token.BufferSize = BufferSize;
    Token.Buffer = (VOID *)(UINTN)Pages;
    Token.CheckPacket = ShowTftpProgress;
    Token.Context = Progress;

    ConsolePrint(u"Downloading the file <%a> from the TFTP server\n", (const CHAR8 *)FileName);
    Status = Mtftp4->ReadFile(Mtftp4, &Token);
    ConsolePrint(u"\n");
    if (!EFI_ERROR(Status)) {
      Status = KeepImagePages(Pages, BufferSize, Token.BufferSize);
      if (!EFI_ERROR(Status)) {
        *Address = Pages;
        *ImageSize = (UINTN)Token.BufferSize;
      }
      break;
    }
    FreeImagePages(Pages, (UINTN)BufferSize);
    if (Status != EFI_BUFFER_TOO_SMALL) {
      break;
    }
    ConsolePrint(u"Downloading failed, file larger than expected.\n");
    BufferSize = (BufferSize + TFTP_DEFAULT_BUFFER_SIZE) & ~(TFTP_DEFAULT_BUFFER_SIZE - 1);
  }
  FreePool(Progress);
  return Status;
}
