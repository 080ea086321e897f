// The variable store: UEFI's rules for GetVariable, SetVariable, GetNextVariableName and
// QueryVariableInfo, and the file that keeps the non-volatile variables across models. File
// layout (little endian): "NRVARS\0\0", UINT32 version 1, UINT32 count, then per variable the
// vendor GUID, UINT32 attributes, UINT32 name length in characters, UINT32 data size, the name
// (UCS-2, no terminator) and the data; last a UINT32 CRC-32 of everything before it.
#include "platform/core/variables.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "platform/core/firmware_model.h"

namespace {

// Keeps the variables in one vector in creation order and applies the access rules before a change
// reaches it. SetVariable checks its arguments, builds the new value aside, checks the quotas,
// changes the vector and, for a non-volatile variable, has Save rewrite the file; if that fails,
// the earlier vector is put back. Construction runs Load, which accepts a file whole or not at
// all. Once Exited_ is set, GetVariable and GetNextVariableName hide variables without runtime
// access, while Read still finds them.
constexpr char kMagic[8] = {'N', 'R', 'V', 'A', 'R', 'S', 0, 0};
constexpr UINT32 kVersion = 1;

// Bits a request may carry. Append is among them because it is valid in a request, though
// SetVariable strips it before anything is stored.
constexpr UINT32 kKnownAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                    EFI_VARIABLE_RUNTIME_ACCESS |
                                    EFI_VARIABLE_HARDWARE_ERROR_RECORD | EFI_VARIABLE_APPEND_WRITE;
// Authenticated writes (the old count-based form 0x10, the time-based form and the enhanced
// form 0x80) need key management this platform does not have.
constexpr UINT32 kAuthenticatedAttributes =
    0x10u | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS | 0x80u;

bool SameGuid(const EFI_GUID &A, const EFI_GUID &B) {
  return std::memcmp(&A, &B, 16) == 0;
}

// Shifts out the low byte first, so the file does not depend on the host's byte order: 0x00000102
// is appended as 02 01 00 00.
void PutU32(std::vector<UINT8> &Out, UINT32 V) {
  for (int I = 0; I < 4; ++I) {
    Out.push_back(static_cast<UINT8>(V >> (8 * I)));
  }
}

// Moves *At only when four bytes could be read, so calls chained with && stop at the first short
// field. The subtraction is unsigned: *At must not lie beyond the end of In.
bool GetU32(const std::vector<UINT8> &In, size_t *At, UINT32 *V) {
  if (In.size() - *At < 4) {
    return false;
  }
  *V = 0;
  for (int I = 0; I < 4; ++I) {
    *V |= static_cast<UINT32>(In[*At + I]) << (8 * I);
  }
  *At += 4;
  return true;
}

// What one variable counts against the quotas, name terminator included: a four-character name
// with 10 bytes of data costs 32 + 5 * 2 + 10 = 52.
UINT64 Cost(const VariableStore::Variable &V) {
  return VariableStore::kRecordOverhead + (V.Name.size() + 1) * sizeof(CHAR16) + V.Data.size();
}

}  // namespace

size_t Char16Length(const CHAR16 *Text) {
  size_t N = 0;
  while (Text[N] != 0) {
    ++N;
  }
  return N;
}

VariableStore::VariableStore(std::string File) : File_(std::move(File)) {
  if (!File_.empty()) {
    Load();
  }
}

// Applies to later writes only. Variables already stored stay even when they exceed the new
// limits; QueryVariableInfo then reports 0 bytes remaining.
void VariableStore::SetCapacity(UINT64 StorageBytes, UINT64 MaximumVariableBytes) {
  Capacity_ = StorageBytes;
  MaximumVariable_ = MaximumVariableBytes;
}

// Leaves visibility to the caller: GetVariable tests it, Read does not. The pointer leads into
// Variables_ and holds only until the vector next changes.
const VariableStore::Variable *VariableStore::Find(const CHAR16 *Name,
                                                   const EFI_GUID &Vendor) const {
  for (const Variable &V : Variables_) {
    if (SameGuid(V.Vendor, Vendor) && V.Name == Name) {
      return &V;
    }
  }
  return nullptr;
}

bool VariableStore::Visible(const Variable &V) const {
  return !Exited_ || (V.Attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0;
}

// Summed afresh on each call, so there is no running total to put right when a write is rolled
// back.
UINT64 VariableStore::Used(bool NonVolatile) const {
  UINT64 Total = 0;
  for (const Variable &V : Variables_) {
    if (((V.Attributes & EFI_VARIABLE_NON_VOLATILE) != 0) == NonVolatile) {
      Total += Cost(V);
    }
  }
  return Total;
}

EFI_STATUS VariableStore::GetVariable(const CHAR16 *Name, const EFI_GUID *Vendor,
                                      UINT32 *Attributes, UINTN *DataSize, VOID *Data) const {
  if (Name == nullptr || Vendor == nullptr || DataSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (Name[0] == 0) {
    return EFI_NOT_FOUND;
  }
  const Variable *V = Find(Name, *Vendor);
  if (V == nullptr || !Visible(*V)) {
    return EFI_NOT_FOUND;
  }
  // Tested before Data is, so a caller may pass a size of 0 with a null buffer to learn how much
  // to allocate. The attributes are reported on this path too.
  if (*DataSize < V->Data.size()) {
    *DataSize = V->Data.size();
    if (Attributes != nullptr) {
      *Attributes = V->Attributes;
    }
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Data == nullptr && !V->Data.empty()) {
    return EFI_INVALID_PARAMETER;
  }
  // Load accepts a variable with no data; Data may then be null and must not reach memcpy.
  if (!V->Data.empty()) {
    std::memcpy(Data, V->Data.data(), V->Data.size());
  }
  *DataSize = V->Data.size();
  if (Attributes != nullptr) {
    *Attributes = V->Attributes;
  }
  return EFI_SUCCESS;
}

// Keeps no cursor between calls: the caller hands back the previous name and GUID, and their
// position is searched again. An empty name starts at the first variable, and EFI_NOT_FOUND ends
// the walk.
EFI_STATUS VariableStore::GetNextVariableName(UINTN *NameSize, CHAR16 *Name,
                                              EFI_GUID *Vendor) const {
  if (NameSize == nullptr || Name == nullptr || Vendor == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The caller's buffer holds the previous name: it must be terminated within its size.
  size_t Chars = *NameSize / sizeof(CHAR16);
  size_t Length = 0;
  // The bound is tested before the character is read. With *NameSize 6 there is room for 3
  // characters, so a previous name may have at most 2 before its terminator; a size of 0 is
  // refused below.
  while (Length < Chars && Name[Length] != 0) {
    ++Length;
  }
  if (Length == Chars) {
    return EFI_INVALID_PARAMETER;
  }
  size_t Next = 0;
  if (Length != 0) {
    std::u16string Previous(Name, Length);
    size_t I = 0;
    for (; I < Variables_.size(); ++I) {
      const Variable &V = Variables_[I];
      if (Visible(V) && V.Name == Previous && SameGuid(V.Vendor, *Vendor)) {
        break;
      }
    }
    // The walk cannot go on from a name that is gone or hidden, so deleting the variable just
    // returned means starting again from the empty name.
    if (I == Variables_.size()) {
      return EFI_INVALID_PARAMETER;
    }
    Next = I + 1;
  }
  while (Next < Variables_.size() && !Visible(Variables_[Next])) {
    ++Next;
  }
  if (Next == Variables_.size()) {
    return EFI_NOT_FOUND;
  }
  const Variable &V = Variables_[Next];
  UINTN Needed = (V.Name.size() + 1) * sizeof(CHAR16);
  // Name and Vendor keep the previous variable here, so the caller can repeat the call with a
  // larger buffer and get the same one.
  if (*NameSize < Needed) {
    *NameSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(Name, V.Name.c_str(), Needed);
  *Vendor = V.Vendor;
  *NameSize = Needed;
  return EFI_SUCCESS;
}

// Decides between append, delete, replace and create. Every refusal up to the quota checks returns
// before Variables_ is touched.
EFI_STATUS VariableStore::SetVariable(const CHAR16 *Name, const EFI_GUID *Vendor, UINT32 Attributes,
                                      UINTN DataSize, const VOID *Data) {
  if (Name == nullptr || Name[0] == 0 || Vendor == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (DataSize != 0 && Data == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Has to precede the test for unknown bits: these bits are outside kKnownAttributes and would
  // otherwise give EFI_INVALID_PARAMETER instead of EFI_UNSUPPORTED.
  if ((Attributes & kAuthenticatedAttributes) != 0) {
    return EFI_UNSUPPORTED;
  }
  if ((Attributes & ~kKnownAttributes) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  bool Append = (Attributes & EFI_VARIABLE_APPEND_WRITE) != 0;
  // Append describes this one write and is not a property of the variable, so Kind is what gets
  // stored and compared: 0x47 becomes 0x07. A Kind of 0 asks for deletion.
  UINT32 Kind = Attributes & ~EFI_VARIABLE_APPEND_WRITE;
  // Runtime access needs boot-service access; a hardware error record is non-volatile and
  // reachable at run time.
  if (Kind != 0 && (Kind & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0) {
    return EFI_INVALID_PARAMETER;
  }
  if (Append && Kind == 0) {
    return EFI_INVALID_PARAMETER;  // appending to a variable that nobody could read
  }
  if ((Kind & EFI_VARIABLE_HARDWARE_ERROR_RECORD) != 0 &&
      (Kind & (EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_RUNTIME_ACCESS)) !=
          (EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_RUNTIME_ACCESS)) {
    return EFI_INVALID_PARAMETER;
  }
  // A variable without runtime access would be hidden as soon as it was created. Kind 0 passes,
  // because it deletes.
  if (Exited_ && Kind != 0 && (Kind & EFI_VARIABLE_RUNTIME_ACCESS) == 0) {
    return EFI_INVALID_PARAMETER;
  }

  // Index equal to the vector's size means there is no such variable. The search ignores
  // visibility, so that a hidden variable is refused below and not created a second time.
  size_t Index = Variables_.size();
  for (size_t I = 0; I < Variables_.size(); ++I) {
    if (SameGuid(Variables_[I].Vendor, *Vendor) && Variables_[I].Name == Name) {
      Index = I;
      break;
    }
  }
  bool Exists = Index != Variables_.size() && Visible(Variables_[Index]);
  if (Index != Variables_.size() && !Exists) {
    // A boot-service variable after ExitBootServices: it cannot be touched any more.
    return EFI_INVALID_PARAMETER;
  }
  if (Exited_) {
    // At run time only non-volatile variables change; the volatile ones are read-only data.
    if (Exists && (Variables_[Index].Attributes & EFI_VARIABLE_NON_VOLATILE) == 0) {
      return EFI_WRITE_PROTECTED;
    }
    if (!Exists && Kind != 0 && (Kind & EFI_VARIABLE_NON_VOLATILE) == 0) {
      return EFI_INVALID_PARAMETER;
    }
  }
  // Kind 0 deletes whatever data comes with it, and a size of 0 deletes whatever Kind is; an
  // append never deletes.
  bool Delete = !Append && (Kind == 0 || DataSize == 0);
  if (Append && DataSize == 0) {
    // Appending nothing changes nothing (and deletes nothing).
    if (Exists && Variables_[Index].Attributes != Kind) {
      return EFI_INVALID_PARAMETER;
    }
    return EFI_SUCCESS;
  }
  if (Delete) {
    if (!Exists) {
      return EFI_NOT_FOUND;
    }
    // Kind 0 deletes without naming the attributes; any other Kind must equal the stored
    // attributes exactly.
    if (Kind != 0 && Variables_[Index].Attributes != Kind) {
      return EFI_INVALID_PARAMETER;
    }
  } else if (Exists && Variables_[Index].Attributes != Kind) {
    return EFI_INVALID_PARAMETER;
  }

  // Built aside so that the limits are tested on the complete value, old bytes included for an
  // append, while the stored one stays intact.
  Variable Updated;
  if (!Delete) {
    Updated.Name = Name;
    Updated.Vendor = *Vendor;
    Updated.Attributes = Kind;
    const UINT8 *Bytes = static_cast<const UINT8 *>(Data);
    if (Append && Exists) {
      Updated.Data = Variables_[Index].Data;
    }
    Updated.Data.insert(Updated.Data.end(), Bytes, Bytes + DataSize);
    if (Cost(Updated) > MaximumVariable_) {
      return EFI_INVALID_PARAMETER;
    }
    bool NonVolatile = (Kind & EFI_VARIABLE_NON_VOLATILE) != 0;
    // The attributes are known to match here, so the old value is part of this total and its space
    // can be reused. With 65000 bytes used, an old cost of 1000 and a new one of 1500, the result
    // is 64000 + 1500 = 65500, which fits in 65536.
    UINT64 Current = Used(NonVolatile) - (Exists ? Cost(Variables_[Index]) : 0);
    if (Current + Cost(Updated) > Capacity_) {
      return EFI_OUT_OF_RESOURCES;
    }
  }

  // A deletion may arrive with Kind 0, so the stored attributes tell whether the file is
  // concerned.
  bool Persistent = Delete ? (Variables_[Index].Attributes & EFI_VARIABLE_NON_VOLATILE) != 0
                           : (Kind & EFI_VARIABLE_NON_VOLATILE) != 0;
  // Comes after all the checks, so a request refused for its arguments does not use up one of the
  // requested failures.
  if (Persistent && FailWrites_ > 0) {
    --FailWrites_;
    return EFI_DEVICE_ERROR;
  }
  // Apply, then write the file; a failed write puts everything back as it was.
  std::vector<Variable> Before;
  if (Persistent) {
    Before = Variables_;
  }
  if (Delete) {
    Variables_.erase(Variables_.begin() + static_cast<std::ptrdiff_t>(Index));
  } else if (Exists) {
    // Only the data is replaced: name, vendor and attributes already match, and the variable keeps
    // its place in the enumeration.
    Variables_[Index].Data = std::move(Updated.Data);
  } else {
    Variables_.push_back(std::move(Updated));
  }
  if (Persistent && !Save()) {
    Variables_ = std::move(Before);
    return EFI_DEVICE_ERROR;
  }
  return EFI_SUCCESS;
}

EFI_STATUS VariableStore::QueryVariableInfo(UINT32 Attributes, UINT64 *MaximumStorageSize,
                                            UINT64 *RemainingStorageSize,
                                            UINT64 *MaximumVariableSize) const {
  if (MaximumStorageSize == nullptr || RemainingStorageSize == nullptr ||
      MaximumVariableSize == nullptr || Attributes == 0) {
    return EFI_INVALID_PARAMETER;
  }
  if ((Attributes & kAuthenticatedAttributes) != 0) {
    return EFI_UNSUPPORTED;
  }
  if ((Attributes & ~kKnownAttributes) != 0 ||
      (Attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0) {
    return EFI_INVALID_PARAMETER;
  }
  if (Exited_ && (Attributes & EFI_VARIABLE_RUNTIME_ACCESS) == 0) {
    return EFI_INVALID_PARAMETER;
  }
  bool NonVolatile = (Attributes & EFI_VARIABLE_NON_VOLATILE) != 0;
  UINT64 Used = this->Used(NonVolatile);
  *MaximumStorageSize = Capacity_;
  *RemainingStorageSize = Used < Capacity_ ? Capacity_ - Used : 0;
  *MaximumVariableSize = MaximumVariable_ - kRecordOverhead;
  return EFI_SUCCESS;
}

// Returns a copy, which outlives later changes, and finds boot-service variables even after
// ExitBootServices.
std::optional<std::vector<UINT8>> VariableStore::Read(const std::u16string &Name,
                                                      const EFI_GUID &Vendor,
                                                      UINT32 *Attributes) const {
  const Variable *V = Find(Name.c_str(), Vendor);
  if (V == nullptr) {
    return std::nullopt;
  }
  if (Attributes != nullptr) {
    *Attributes = V->Attributes;
  }
  return V->Data;
}

EFI_STATUS VariableStore::Write(const std::u16string &Name, const EFI_GUID &Vendor,
                                UINT32 Attributes, const std::vector<UINT8> &Data) {
  return SetVariable(Name.c_str(), &Vendor, Attributes, Data.size(),
                     Data.empty() ? nullptr : Data.data());
}

// ---- The file ----

bool VariableStore::Save() {
  if (File_.empty()) {
    return true;
  }
  std::vector<UINT8> Out(kMagic, kMagic + sizeof(kMagic));
  PutU32(Out, kVersion);
  // The count stands before the records in the file, so it takes a pass of its own over the same
  // filter as the loop below.
  UINT32 Count = 0;
  for (const Variable &V : Variables_) {
    Count += (V.Attributes & EFI_VARIABLE_NON_VOLATILE) != 0;
  }
  PutU32(Out, Count);
  for (const Variable &V : Variables_) {
    if ((V.Attributes & EFI_VARIABLE_NON_VOLATILE) == 0) {
      continue;
    }
    const UINT8 *G = reinterpret_cast<const UINT8 *>(&V.Vendor);
    Out.insert(Out.end(), G, G + sizeof(EFI_GUID));
    PutU32(Out, V.Attributes);
    PutU32(Out, static_cast<UINT32>(V.Name.size()));
    PutU32(Out, static_cast<UINT32>(V.Data.size()));
    for (char16_t C : V.Name) {
      Out.push_back(static_cast<UINT8>(C));
      Out.push_back(static_cast<UINT8>(C >> 8));
    }
    Out.insert(Out.end(), V.Data.begin(), V.Data.end());
  }
  // The checksum is computed before its own four bytes are appended; Load leaves the same four out
  // when it compares.
  PutU32(Out, ModelCrc32(Out.data(), Out.size()));
  // Write aside and rename, so that a run killed half-way leaves the old file whole.
  std::string Temporary = File_ + ".tmp";
  std::FILE *F = std::fopen(Temporary.c_str(), "wb");
  if (F == nullptr) {
    return false;
  }
  bool Ok = std::fwrite(Out.data(), 1, Out.size(), F) == Out.size();
  // The stream is closed even after a short write, and the result of closing counts, since
  // buffered bytes may fail to reach the disk only then.
  Ok = (std::fclose(F) == 0) && Ok;
  // The temporary file lies beside the real one, so the rename stays within one directory and
  // replaces the old file in one step.
  if (!Ok || std::rename(Temporary.c_str(), File_.c_str()) != 0) {
    std::remove(Temporary.c_str());
    return false;
  }
  ++FileWrites_;
  return true;
}

void VariableStore::Load() {
  struct stat St;
  if (stat(File_.c_str(), &St) == 0 && !S_ISREG(St.st_mode)) {
    // Not a file of ours to read, nor to move aside.
    LoadStatus_ = EFI_DEVICE_ERROR;
    std::fprintf(stderr, "VariableStore: %s is not a regular file\n", File_.c_str());
    return;
  }
  std::ifstream In(File_, std::ios::binary);
  if (!In) {
    LoadStatus_ = (errno == ENOENT) ? EFI_SUCCESS : EFI_DEVICE_ERROR;
    if (LoadStatus_ != EFI_SUCCESS) {
      std::fprintf(stderr, "VariableStore: cannot read %s: %s\n", File_.c_str(),
                   std::strerror(errno));
    }
    return;
  }
  std::vector<UINT8> Bytes((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  std::vector<Variable> Loaded;
  // Corruption is the assumed result: a break out of the single-pass loop leaves it standing,
  // except where the version test sets its own status.
  EFI_STATUS Status = EFI_VOLUME_CORRUPTED;
  do {
    // The 12 bytes are version, count and checksum. From 20 bytes on, the reads of these fields
    // and the subtraction of 4 below stay in range.
    if (Bytes.size() < sizeof(kMagic) + 12 || std::memcmp(Bytes.data(), kMagic, 8) != 0) {
      break;
    }
    size_t At = sizeof(kMagic);
    UINT32 Version = 0;
    UINT32 Count = 0;
    GetU32(Bytes, &At, &Version);
    // Tested before the checksum, so a file of another version is reported as that and not as
    // corrupted.
    if (Version != kVersion) {
      Status = EFI_INCOMPATIBLE_VERSION;
      break;
    }
    size_t Body = Bytes.size() - 4;
    size_t CrcAt = Body;
    UINT32 Crc = 0;
    GetU32(Bytes, &CrcAt, &Crc);
    if (Crc != ModelCrc32(Bytes.data(), Body)) {
      break;
    }
    // A copy without the checksum, so that no record's lengths can reach into those last four
    // bytes.
    std::vector<UINT8> Content(Bytes.begin(), Bytes.begin() + static_cast<std::ptrdiff_t>(Body));
    GetU32(Content, &At, &Count);
    bool Good = true;
    for (UINT32 I = 0; I < Count && Good; ++I) {
      Variable V;
      UINT32 NameChars = 0;
      UINT32 DataSize = 0;
      if (Content.size() - At < sizeof(EFI_GUID)) {
        Good = false;
        break;
      }
      std::memcpy(&V.Vendor, Content.data() + At, sizeof(EFI_GUID));
      At += sizeof(EFI_GUID);
      // The needed size is formed in 64 bits: 0x80000000 characters ask for 0x100000000 bytes and
      // are refused, where a 32-bit product would wrap to 0.
      Good = GetU32(Content, &At, &V.Attributes) && GetU32(Content, &At, &NameChars) &&
             GetU32(Content, &At, &DataSize) && NameChars != 0 &&
             (V.Attributes & EFI_VARIABLE_NON_VOLATILE) != 0 &&
             (V.Attributes & ~kKnownAttributes) == 0 &&
             Content.size() - At >= static_cast<UINT64>(NameChars) * 2 + DataSize;
      if (!Good) {
        break;
      }
      for (UINT32 C = 0; C < NameChars; ++C) {
        char16_t Ch = static_cast<char16_t>(Content[At] | (Content[At + 1] << 8));
        At += 2;
        // A name with a zero inside could not be found again through the null-terminated names
        // that callers pass.
        if (Ch == 0) {
          Good = false;
        }
        V.Name.push_back(Ch);
      }
      V.Data.assign(Content.begin() + static_cast<std::ptrdiff_t>(At),
                    Content.begin() + static_cast<std::ptrdiff_t>(At + DataSize));
      At += DataSize;
      // Find returns the first match, so a second variable with the same name and vendor could not
      // be reached; the whole file is refused.
      for (const Variable &Other : Loaded) {
        if (Other.Name == V.Name && SameGuid(Other.Vendor, V.Vendor)) {
          Good = false;
        }
      }
      Loaded.push_back(std::move(V));
    }
    // Bytes left over after the last counted record also make the file corrupted.
    if (Good && At == Content.size()) {
      Status = EFI_SUCCESS;
    }
  } while (false);
  LoadStatus_ = Status;
  if (Status == EFI_SUCCESS) {
    // Variables_ is filled only after the whole file has passed. The quotas are not applied to
    // what was loaded.
    Variables_ = std::move(Loaded);
    return;
  }
  // Keep the bad file for whoever wants to look at it; the store starts empty.
  // An earlier bad file already set aside is kept too: the first free name is taken.
  std::string Aside = File_ + ".corrupt";
  struct stat Existing;
  for (int N = 1; stat(Aside.c_str(), &Existing) == 0; ++N) {
    Aside = File_ + ".corrupt." + std::to_string(N);
  }
  std::rename(File_.c_str(), Aside.c_str());
  std::fprintf(stderr, "VariableStore: %s is not a variable store (%s); moved to %s\n",
               File_.c_str(), Status == EFI_INCOMPATIBLE_VERSION ? "unknown version" : "corrupted",
               Aside.c_str());
}
