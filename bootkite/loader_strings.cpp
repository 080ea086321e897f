// The loader's string package: its texts, the package list built from them at run time (one
// string package, "en-US", one UCS-2 block per string, ids 1 to 8), its registration for the
// run and the lookups behind ShowMessage and ShowUsage. Relies on the HII protocols, pool
// allocation and the formatted output.
#include "bootkite/loader_strings.h"

#include "common/lib/globals.h"
#include "common/lib/memory.h"
#include "common/lib/pool.h"
#include "common/lib/protocols.h"
#include "common/lib/strings.h"
#include "common/print/print.h"
#include "uefi/protocol/hii_database.h"
#include "uefi/protocol/hii_string.h"

namespace {

// Texts compiled into the image are packed into one HII package list, handed to the firmware's
// database and afterwards read back from there by id, not from these arrays. RegisterLoaderStrings
// has to succeed before a message can appear; from then on mPackage is the handle that
// GetLoaderString, ShowMessage and ShowUsage depend on, until RemoveLoaderStrings clears it.
// LoaderMain therefore shows its failure line first and removes the package last.
const CHAR16 kUsage[] =
    u"USAGE:\r\n"
    u"Bootkite KernelPath [-f InitrdPath] [-a | -d FdtPath] [-c CommandLine]\r\n"
    u"\r\n"
    u" -f  Path to the RAM root file system.\r\n"
    u" -a  Indicate a Linux kernel with ATAG support.\r\n"
    u" -b  Path to the Flat Device Tree.\r\n"
    u" -c  Linux Kernel command line.\r\n"
    u"\r\n"
    u"The 'Bootkite.efi' UEFI application is intended to boot Linux Kernel\r\n"
    u"images that may or may not contain an EFI boot stub. For kernels built\r\n"
    u"with the stub, see the kernel's own documentation of the EFI stub.\r\n"
    u"\r\n"
    u"This application can be called either from the EFI Shell or during the\r\n"
    u"Boot Device Selection (BDS) phase of the boot flow.\r\n"
    u"\r\n"
    u"If the application is called during the BDS phase then all the paths\r\n"
    u"must be device paths in the text form.\r\n"
    u"\r\n"
    u"If the application is called from the EFI Shell, the usual alias and\r\n"
    u"variable substitutions of the shell apply, and each path can be either an\r\n"
    u"EFI Shell file path or a device path in the text form. The EFI Shell file\r\n"
    u"path is tried first, the device path in the text form second.\r\n"
    u"\r\n"
    u"EXAMPLES:\r\n"
    u"From the EFI Shell:\r\n"
    u"Shell> Bootkite fs2:Image -d fs2:fdt.dtb -f fs2:ramdisk.img \\\r\n"
    u"       -c \"console=ttyAMA0,115200 earlycon=pl011,0x7ff80000\"\r\n"
    u"fs2:\\> Bootkite Image -b fdt.dtb -f ramdisk.img \\\r\n"
    u"       -c \"console=ttyAMA0,115200 earlycon=pl011,0x7ff80000\"\r\n"
    u"\r\n"
    u"As boot manager arguments:\r\n"
    u"VenHw(E7223039-5836-41E1-B542-D7EC736C5E59)/Image \\\r\n"
    u"  -d VenHw(E7223039-5836-41E1-B542-D7EC736C5E59)/fdt.dtb \\\r\n"
    u"  -f VenHw(E7223039-5836-41E1-B542-D7EC736C5E59)/ramdisk.img \\\r\n"
    u"  -c \"console=ttyAMA0,115200 earlycon=pl011,0x7ff80000\"\r\n"
    u"\r\n"
    u"A kernel with ATAG support:\r\n"
    u"Shell> Bootkite fs2:Image -a 2272 -f fs2:ramdisk.img \\\r\n"
    u"       -c \"console=ttyAMA0,115200 earlycon=pl011,0x7ff80000\"\r\n";

// Index i holds string id i + 1.
const CHAR16 *const kStrings[] = {
    u"English",
    u"Invalid parameter : '%s'\r\n",
    u"Linux boot loader error - %r.\r\n",
    u"Invalid flag or flag value '%c%c'.\r\n",
    u"Path to the Linux kernel not defined.\r\n",
    u"Missing value for flag '-%c'\r\n",
    u"The Linux Kernel can not have both ATAG and FDT support.\r\n",
    kUsage,
};
// Ids start at 1, so the last id equals the number of texts. This checks the count alone: swapping
// two entries still compiles and shows the wrong text.
static_assert(ARRAY_SIZE(kStrings) == STR_USAGE, "one text per string id");

// The language tag ends the header, so its length, terminator included, decides where the blocks
// begin: for "en-US", 46 + 6 = 52 bytes.
constexpr UINT32 kStringHeaderSize =
    OFFSET_OF(EFI_HII_STRING_PACKAGE_HDR, Language) + sizeof(kBootkiteStringLanguage);

// Set by RegisterLoaderStrings. A non-null mPackage implies that both protocol pointers are valid,
// which is why the other functions test mPackage alone.
EFI_HII_DATABASE_PROTOCOL *mDatabase;
EFI_HII_STRING_PROTOCOL *mStrings;
EFI_HII_HANDLE mPackage;

// Builds the header in a local and copies it, because At may be unaligned: the end package follows
// blocks of odd length.
VOID PutPackageHeader(UINT8 *At, UINT32 Length, UINT8 Type) {
  EFI_HII_PACKAGE_HEADER Header;
  Header.Length = Length;
  Header.Type = Type;
  CopyMem(At, &Header, sizeof(Header));
}

// The package list in one pool buffer (the caller frees it), or NULL.
EFI_HII_PACKAGE_LIST_HEADER *BuildPackageList() {
  // A block is one type byte plus the text with its terminator: "English" takes 1 + 8 * 2 = 17
  // bytes. This sum must match what the writing loop below emits, or that loop runs past the
  // buffer.
  UINT32 Blocks = 0;
  for (const CHAR16 *Text : kStrings) {
    Blocks += 1 + static_cast<UINT32>(StrSize(Text));
  }
  Blocks += 1;  // the end block
  const UINT32 StringPackage = kStringHeaderSize + Blocks;
  const UINT32 Total = sizeof(EFI_HII_PACKAGE_LIST_HEADER) + StringPackage +
                       static_cast<UINT32>(sizeof(EFI_HII_PACKAGE_HEADER));
  // Zeroed because the header's language window is not written below and must not carry stale pool
  // contents.
  UINT8 *Bytes = static_cast<UINT8 *>(AllocateZeroPool(Total));
  if (Bytes == nullptr) {
    return nullptr;
  }
  EFI_HII_PACKAGE_LIST_HEADER List;
  CopyGuid(&List.PackageListGuid, &kBootkiteStringPackageGuid);
  List.PackageLength = Total;
  CopyMem(Bytes, &List, sizeof(List));

  UINT8 *Package = Bytes + sizeof(EFI_HII_PACKAGE_LIST_HEADER);
  // The length covers header, blocks and end block, but not the end package, which is a package of
  // its own.
  PutPackageHeader(Package, StringPackage, EFI_HII_PACKAGE_STRINGS);
  const UINT32 HeaderSize = kStringHeaderSize;
  // Both fields hold the same value, since the string blocks start directly after the header.
  CopyMem(Package + OFFSET_OF(EFI_HII_STRING_PACKAGE_HDR, HdrSize), &HeaderSize, 4);
  CopyMem(Package + OFFSET_OF(EFI_HII_STRING_PACKAGE_HDR, StringInfoOffset), &HeaderSize, 4);
  const EFI_STRING_ID LanguageName = STR_LANGUAGE_NAME;
  CopyMem(Package + OFFSET_OF(EFI_HII_STRING_PACKAGE_HDR, LanguageName), &LanguageName, 2);
  CopyMem(Package + OFFSET_OF(EFI_HII_STRING_PACKAGE_HDR, Language), kBootkiteStringLanguage,
          sizeof(kBootkiteStringLanguage));
  UINT8 *Block = Package + kStringHeaderSize;
  // No id is stored in a block: the database numbers them by position, so the order of kStrings is
  // what gives each text its id.
  for (const CHAR16 *Text : kStrings) {
    *Block++ = EFI_HII_SIBT_STRING_UCS2;
    CopyMem(Block, Text, StrSize(Text));
    Block += StrSize(Text);
  }
  *Block++ = EFI_HII_SIBT_END;
  PutPackageHeader(Block, sizeof(EFI_HII_PACKAGE_HEADER), EFI_HII_PACKAGE_END);
  return reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(Bytes);
}

}  // namespace

// Clearing mPackage first makes RemoveLoaderStrings and the lookups harmless after any failure
// here.
EFI_STATUS RegisterLoaderStrings(EFI_HANDLE ImageHandle) {
  mPackage = nullptr;
  if (EFI_ERROR(LocateProtocolInterface(&kEfiHiiDatabaseProtocolGuid, &mDatabase)) ||
      EFI_ERROR(LocateProtocolInterface(&kEfiHiiStringProtocolGuid, &mStrings))) {
    mDatabase = nullptr;
    mStrings = nullptr;
    return EFI_NOT_FOUND;
  }
  EFI_HII_PACKAGE_LIST_HEADER *List = BuildPackageList();
  if (List == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  EFI_STATUS Status = mDatabase->NewPackageList(mDatabase, List, ImageHandle, &mPackage);
  // Freed on success and failure alike, as NewPackageList keeps its own copy.
  FreePool(List);
  if (EFI_ERROR(Status)) {
    mPackage = nullptr;
  }
  return Status;
}

// Does nothing when no package is registered, so a second call is harmless.
VOID RemoveLoaderStrings() {
  if (mPackage != nullptr) {
    mDatabase->RemovePackageList(mDatabase, mPackage);
    mPackage = nullptr;
  }
}

// Returns a pool copy that the caller frees, or NULL on any failure. The first GetString call has
// no buffer and only learns the size in bytes.
CHAR16 *GetLoaderString(const CHAR8 *Language, EFI_STRING_ID Id) {
  if (mPackage == nullptr) {
    return nullptr;
  }
  // The string service wants a language; the package has one.
  const CHAR8 *Wanted = Language != nullptr ? Language : kBootkiteStringLanguage;
  UINTN Size = 0;
  EFI_STATUS Status = mStrings->GetString(mStrings, Wanted, mPackage, Id, nullptr, &Size, nullptr);
  // Too small is the expected answer to the size query; a size below one character could not even
  // hold the terminator.
  if (Status != EFI_BUFFER_TOO_SMALL || Size < sizeof(CHAR16)) {
    return nullptr;
  }
  CHAR16 *Text = static_cast<CHAR16 *>(AllocatePool(Size));
  if (Text == nullptr) {
    return nullptr;
  }
  Status = mStrings->GetString(mStrings, Wanted, mPackage, Id, Text, &Size, nullptr);
  if (EFI_ERROR(Status)) {
    FreePool(Text);
    return nullptr;
  }
  return Text;
}

// Id is a UINTN although string ids are 16 bits wide, because VA_START needs a last named
// parameter that default promotion leaves unchanged. Any failed lookup is reported as
// EFI_OUT_OF_RESOURCES.
EFI_STATUS ShowMessage(const CHAR8 *Language, UINTN Id, ...) {
  CHAR16 *Format = GetLoaderString(Language, static_cast<EFI_STRING_ID>(Id));
  if (Format == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  CHAR16 Message[LOADER_MESSAGE_CHARACTERS];
  VA_LIST Arguments;
  VA_START(Arguments, Id);
  WideVSPrint(Message, sizeof(Message), Format, Arguments);
  VA_END(Arguments);
  // Printed through %s so that a percent sign brought in by an argument is not taken as a format
  // again.
  ConsolePrint(u"%s", Message);
  FreePool(Format);
  return EFI_SUCCESS;
}

// Cuts the pool copy at each CR LF and prints it line by line. An empty line has End equal to Line
// and prints as a bare line break; after the final CR LF, Line rests on the terminator and the
// loop ends.
VOID ShowUsage(const CHAR8 *Language) {
  CHAR16 *Text = GetLoaderString(Language, STR_USAGE);
  if (Text == nullptr) {
    return;
  }
  CHAR16 *Line = Text;
  while (*Line != 0) {
    CHAR16 *End = StrStr(Line, u"\r\n");
    if (End == nullptr) {
      ConsolePrint(u"%s\r\n", Line);
      break;
    }
    *End = 0;
    ConsolePrint(u"%s\r\n", Line);
    Line = End + 2;
  }
  FreePool(Text);
}
