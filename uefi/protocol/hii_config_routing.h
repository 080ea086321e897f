// EFI_HII_CONFIG_ROUTING_PROTOCOL: routes configuration strings (GUID=...&NAME=...&PATH=...)
// to the drivers that own them, and converts between configuration strings and binary blocks.
// Relies on hii.h.
#pragma once

#include "uefi/protocol/hii.h"
#include "uefi/system_table.h"

#define EFI_HII_CONFIG_ROUTING_PROTOCOL_GUID \
  EFI_GUID_INIT(0x587e72d7, 0xcc50, 0x4f79, 0x82, 0x09, 0xca, 0x29, 0x1f, 0xc1, 0xa1, 0x0f)
inline constexpr EFI_GUID kEfiHiiConfigRoutingProtocolGuid = EFI_HII_CONFIG_ROUTING_PROTOCOL_GUID;

struct EFI_HII_CONFIG_ROUTING_PROTOCOL;

// Results are pool memory that the caller frees. *Progress points at the first character not
// processed (the terminating null on success).
typedef EFI_STATUS(EFIAPI *EFI_HII_EXTRACT_CONFIG)(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This,
                                                   const EFI_STRING Request, EFI_STRING *Progress,
                                                   EFI_STRING *Results);
typedef EFI_STATUS(EFIAPI *EFI_HII_EXPORT_CONFIG)(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This,
                                                  EFI_STRING *Results);
typedef EFI_STATUS(EFIAPI *EFI_HII_ROUTE_CONFIG)(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This,
                                                 const EFI_STRING Configuration,
                                                 EFI_STRING *Progress);
typedef EFI_STATUS(EFIAPI *EFI_HII_BLOCK_TO_CONFIG)(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This,
                                                    const EFI_STRING ConfigRequest,
                                                    const UINT8 *Block, const UINTN BlockSize,
                                                    EFI_STRING *Config, EFI_STRING *Progress);
// *BlockSize in: room in Block; out: the highest offset + width written.
typedef EFI_STATUS(EFIAPI *EFI_HII_CONFIG_TO_BLOCK)(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This,
                                                    const EFI_STRING ConfigResp, UINT8 *Block,
                                                    UINTN *BlockSize, EFI_STRING *Progress);
typedef EFI_STATUS(EFIAPI *EFI_HII_GET_ALT_CFG)(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This,
                                                const EFI_STRING ConfigResp, const EFI_GUID *Guid,
                                                const EFI_STRING Name,
                                                const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                                const UINT16 *AltCfgId, EFI_STRING *AltCfgResp);

struct EFI_HII_CONFIG_ROUTING_PROTOCOL {
  EFI_HII_EXTRACT_CONFIG ExtractConfig;
  EFI_HII_EXPORT_CONFIG ExportConfig;
  EFI_HII_ROUTE_CONFIG RouteConfig;
  EFI_HII_BLOCK_TO_CONFIG BlockToConfig;
  EFI_HII_CONFIG_TO_BLOCK ConfigToBlock;
  EFI_HII_GET_ALT_CFG GetAltConfig;
};
