// Naming code addresses for the allocation tracking: a return address resolved to the function
// that contains it, through the object's full symbol table (images export only their entry
// point, so the dynamic symbols alone would name nothing useful). Relies on dladdr and on the
// ELF files of the loaded objects still being on disk.
#pragma once

#include <string>
#include <vector>

// Up to Depth return addresses of the calling thread, innermost first, this function excluded.
// Follows the frame-pointer chain (module code has no unwind tables), or the unwinder in a build
// without frame pointers.
std::vector<void *> CaptureReturnAddresses(unsigned Depth);
// The same into Out (room for Depth), with no allocation; returns how many were written.
unsigned CaptureReturnAddressesInto(void **Out, unsigned Depth);

// The demangled function name without its parameter list ("NetPacketClone",
// "MemoryModel::AllocatePool"), or "object+0xOFFSET" when no symbol covers the address, or
// "0xADDRESS" outside every loaded object. Results are cached until an object is unloaded.
std::string SymbolizeAddress(void *Address);
// The same for several addresses at once (one check for unloaded objects).
std::vector<std::string> SymbolizeAddresses(const std::vector<void *> &Addresses);

// Removes a trailing parameter list (and cv qualifiers) from a demangled name.
std::string StripParameters(const std::string &Demangled);

// Whether a resolved frame belongs to the way an allocation travels (the model's classes and
// boot-service entries, the allocation routines of common/lib, the standard and test
// libraries) rather than to the code that asked for it.
bool IsAllocationPlumbing(const std::string &Name);
