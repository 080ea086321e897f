// Writing the kernel's command line and RAM-disk range into "chosen". An existing "bootargs" is
// shown in debug builds, bounded by its own length since the tree is outside input. Relies on
// libfdt, the debug output and common/lib's byte scan.
#include "bootkite/device_tree_chosen.h"

#include <libfdt.h>

#include "common/debug/debug.h"
#include "common/lib/memory.h"

namespace {

// Shows the command line the tree came with; a value without a terminator is shown up to its
// length only.
VOID ShowExistingBootArgs(const VOID *Fdt, INT32 Node) {
  INT32 Length = 0;
  const VOID *Value = fdt_getprop(Fdt, Node, "bootargs", &Length);
  if (Value == nullptr || Length <= 0) {
    return;
  }
  const VOID *End = ScanMem8(Value, (UINTN)Length, 0);
  INT32 Characters =
      End == nullptr ? Length
                     : (INT32)(static_cast<const UINT8 *>(End) - static_cast<const UINT8 *>(Value));
  DEBUG_MSG(DEBUG_LEVEL_ERROR, "BootArg: %.*a\n", Characters, static_cast<const CHAR8 *>(Value));
}

}  // namespace

EFI_STATUS DeviceTreeFillChosen(VOID *Fdt, const CHAR8 *CommandLine, UINT64 InitrdStart,
                                UINT64 InitrdSize) {
  INT32 Node = fdt_subnode_offset(Fdt, 0, "chosen");
  if (Node < 0) {
    Node = fdt_add_subnode(Fdt, 0, "chosen");
  }
  if (Node < 0) {
    DEBUG_MSG(DEBUG_LEVEL_ERROR, "Error on finding 'chosen' node\n");
    return EFI_NOT_FOUND;
  }

  if (DebugOnlyCodeEnabled()) {
    ShowExistingBootArgs(Fdt, Node);
  }

  if (CommandLine != nullptr && CommandLine[0] != '\0') {
    INT32 Code = fdt_setprop_string(Fdt, Node, "bootargs", CommandLine);
    if (Code != 0) {
      DEBUG_MSG(DEBUG_LEVEL_ERROR, "Fail to set new 'bootarg' (err:%d)\n", Code);
    }
  }

  if (InitrdSize != 0) {
    INT32 Code = fdt_setprop_u64(Fdt, Node, "linux,initrd-start", InitrdStart);
    if (Code != 0) {
      DEBUG_MSG(DEBUG_LEVEL_ERROR, "Fail to set new 'linux,initrd-start' (err:%d)\n", Code);
    }
    fdt_setprop_u64(Fdt, Node, "linux,initrd-end", InitrdStart + InitrdSize);
  }
  return EFI_SUCCESS;
}
