// Fuzzes what another image hands the HII database: a package list of any bytes (its stated
// length set to the input's, so that the bytes are all there is), registered, then every string
// id read in the languages the list names (and in one it does not), with buffers too small and
// large enough, then removed. A read never reaches past the list (the sanitizers see the copy's
// bounds) and the pool ends as it began.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/core/memory.h"
#include "platform/drivers/hii/hii_database.h"
#include "tests/support/static_module.h"

namespace {

struct Platform {
  FirmwareModel Model;
  StaticModuleBinding Binding{Model, "Platform"};
  EFI_HII_DATABASE_PROTOCOL *Database = nullptr;
  EFI_HII_STRING_PROTOCOL *Strings = nullptr;
  Platform() {
    EFI_HANDLE Handle = nullptr;
    if (HiiDatabaseInstall(&Handle) != EFI_SUCCESS ||
        gBS->LocateProtocol(&kEfiHiiDatabaseProtocolGuid, nullptr,
                            reinterpret_cast<VOID **>(&Database)) != EFI_SUCCESS ||
        gBS->LocateProtocol(&kEfiHiiStringProtocolGuid, nullptr,
                            reinterpret_cast<VOID **>(&Strings)) != EFI_SUCCESS) {
      std::abort();
    }
  }
};

void Check(bool Condition, const char *What) {
  if (!Condition) {
    std::fprintf(stderr, "invariant broken: %s\n", What);
    std::abort();
  }
}

// The languages GetLanguages lists, one by one.
std::vector<std::string> Languages(Platform &P, EFI_HII_HANDLE Handle) {
  UINTN Size = 0;
  if (P.Strings->GetLanguages(P.Strings, Handle, nullptr, &Size) != EFI_BUFFER_TOO_SMALL) {
    return {};
  }
  std::vector<CHAR8> Text(Size);
  Check(P.Strings->GetLanguages(P.Strings, Handle, Text.data(), &Size) == EFI_SUCCESS,
        "the languages fit the size asked for");
  Check(Text[Size - 1] == 0, "the languages are terminated");
  std::vector<std::string> Out;
  std::string Current;
  for (UINTN Index = 0; Index + 1 < Size; Index++) {
    if (Text[Index] == ';') {
      Out.push_back(Current);
      Current.clear();
    } else {
      Current.push_back(Text[Index]);
    }
  }
  Out.push_back(Current);
  return Out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  static Platform *Live = new Platform();
  Platform &P = *Live;
  if (Size < sizeof(EFI_HII_PACKAGE_LIST_HEADER)) {
    return 0;
  }
  size_t PoolBefore = P.Model.Memory().OutstandingPoolAllocations();
  // Exactly the input's bytes, in a buffer of their own size (the sanitizers watch its ends).
  std::vector<UINT8> Bytes(Data, Data + Size);
  UINT32 Length = static_cast<UINT32>(Size);
  std::memcpy(Bytes.data() + 16, &Length, sizeof(Length));
  EFI_HII_HANDLE Handle = nullptr;
  EFI_STATUS Status = P.Database->NewPackageList(
      P.Database, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(Bytes.data()), nullptr, &Handle);
  if (Status != EFI_SUCCESS) {
    Check(Status == EFI_INVALID_PARAMETER, "a list is refused only as malformed");
    Check(P.Model.Memory().OutstandingPoolAllocations() == PoolBefore, "nothing kept");
    return 0;
  }
  // The database keeps its own copy: the caller's bytes may change at once.
  std::memset(Bytes.data(), 0xA5, Bytes.size());
  std::vector<std::string> Names = Languages(P, Handle);
  Names.push_back("xx-XX");
  for (const std::string &Name : Names) {
    for (EFI_STRING_ID Id = 0; Id < 40; Id++) {
      UINTN Needed = 0;
      Status = P.Strings->GetString(P.Strings, Name.c_str(), Handle, Id, nullptr, &Needed, nullptr);
      if (Status != EFI_BUFFER_TOO_SMALL) {
        Check(EFI_ERROR(Status), "no string fits an empty buffer");
        continue;
      }
      Check(Needed >= sizeof(CHAR16) && Needed % sizeof(CHAR16) == 0, "a size in characters");
      std::vector<CHAR16> Text(Needed / sizeof(CHAR16));
      UINTN Given = Needed;
      Check(P.Strings->GetString(P.Strings, Name.c_str(), Handle, Id, Text.data(), &Given,
                                 nullptr) == EFI_SUCCESS,
            "the string fits the size asked for");
      Check(Given == Needed && Text.back() == 0, "terminated where it said");
    }
  }
  Check(P.Database->RemovePackageList(P.Database, Handle) == EFI_SUCCESS, "removed");
  Check(P.Database->RemovePackageList(P.Database, Handle) == EFI_NOT_FOUND, "gone");
  Check(P.Model.Memory().OutstandingPoolAllocations() == PoolBefore, "pool balanced");
  return 0;
}
