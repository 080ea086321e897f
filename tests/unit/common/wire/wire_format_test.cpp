// The wire-format helpers read and write network order at any address and the records sit at
// the offsets the protocols fix.
#include <gtest/gtest.h>

#include <cstring>

#include "common/wire/arp.h"
#include "common/wire/ethernet.h"
#include "common/wire/ipv4.h"
#include "uefi/protocol/ip4.h"

// Checks the byte helpers for network order, Ethernet, ARP and IPv4 against bytes written by hand
// and against the record types. Each test builds its own buffers, so none depends on another
// having run. The layout test ties two descriptions of the same header together: offsets computed
// from address sizes or named as constants must equal the offsets of the record's fields.
TEST(WireFormat, FieldsAreReadAndWrittenInNetworkOrderAtAnyAddress) {
  UINT8 Bytes[9] = {};
  // Odd offsets on purpose: the helpers never form a wider pointer.
  WireWrite16(Bytes + 1, 0x0806);
  WireWrite32(Bytes + 3, 0xC0A80001u);
  // The writes cover bytes 1 to 2 and 3 to 6; the zeros at 0, 7 and 8 show that neither spills
  // over.
  const UINT8 Expected[9] = {0, 0x08, 0x06, 0xC0, 0xA8, 0x00, 0x01, 0, 0};
  EXPECT_EQ(std::memcmp(Bytes, Expected, sizeof Bytes), 0);
  EXPECT_EQ(WireRead16(Bytes + 1), 0x0806);
  EXPECT_EQ(WireRead32(Bytes + 3), 0xC0A80001u);
  EXPECT_EQ(WireSwap16(0x1234), 0x3412);
  EXPECT_EQ(WireSwap32(0x11223344u), 0x44332211u);
}

TEST(WireFormat, EthernetTypeFieldAtItsOffset) {
  UINT8 Frame[ETHERNET_HEADER_SIZE] = {};
  EthernetSetTypeField(Frame, ETHERNET_TYPE_IPV4);
  EXPECT_EQ(Frame[12], 0x08);
  EXPECT_EQ(Frame[13], 0x00);
  EXPECT_EQ(EthernetTypeField(Frame), ETHERNET_TYPE_IPV4);
  // A media header with other address sizes has its type field elsewhere.
  UINT8 Wide[18] = {};
  EthernetSetTypeField(Wide, ETHERNET_TYPE_ARP, 16);
  EXPECT_EQ(EthernetTypeField(Wide, 16), ETHERNET_TYPE_ARP);
  // The default read looks at bytes 12 and 13, which the write above left zero.
  EXPECT_EQ(EthernetTypeField(Wide), 0);
}

TEST(WireFormat, TheCheckedTypeReadStopsAtTheFramesEnd) {
  // Two-byte addresses put the field at offset 4; a frame that ends inside it has no type.
  const UINT8 Frame[ETHERNET_HEADER_SIZE] = {1, 2, 3, 4, 0x08, 0x06, 0, 0, 0, 0, 0, 0, 0x86, 0xDD};
  // The frame holds one type at offset 4 and another at offset 12, so a read at the wrong place
  // gives the wrong value. The field needs two bytes: at offset 4, length 6 is enough and length 5
  // is not.
  struct Case {
    UINTN Length;
    UINTN AddressSize;
    bool Read;
    UINT16 Type;
  } Cases[] = {
      {ETHERNET_HEADER_SIZE, ETHERNET_ADDRESS_SIZE, true, ETHERNET_TYPE_IPV6},
      {ETHERNET_HEADER_SIZE - 1, ETHERNET_ADDRESS_SIZE, false, 0},
      {6, 2, true, ETHERNET_TYPE_ARP},
      {5, 2, false, 0},
      {0, 0, false, 0},
  };
  for (const Case &C : Cases) {
    // Starting from 0 lets the refused rows also show that no type was stored.
    UINT16 Type = 0;
    EXPECT_EQ(EthernetReadTypeField(Frame, C.Length, &Type, C.AddressSize), C.Read)
        << C.Length << " bytes, addresses of " << C.AddressSize;
    EXPECT_EQ(Type, C.Type);
  }
  EXPECT_EQ(EthernetHeaderSizeFor(ETHERNET_ADDRESS_SIZE), ETHERNET_HEADER_SIZE);
}

TEST(WireFormat, ArpAndIpv4Layouts) {
  EXPECT_EQ(ArpPacketSize(6, 4), sizeof(ARP_ETHERNET_IPV4_PACKET));
  // A fixed part of 8 bytes, then two pairs of addresses: 2 * (32 + 16) = 96.
  EXPECT_EQ(ArpPacketSize(32, 16), 8u + 96u);
  // With 6-byte hardware and 4-byte protocol addresses, the four fields start at 8, 14, 18 and 24.
  EXPECT_EQ(ArpSenderHardwareOffset(6, 4), OFFSET_OF(ARP_ETHERNET_IPV4_PACKET, SenderHardware));
  EXPECT_EQ(ArpSenderProtocolOffset(6, 4), OFFSET_OF(ARP_ETHERNET_IPV4_PACKET, SenderProtocol));
  EXPECT_EQ(ArpTargetHardwareOffset(6, 4), OFFSET_OF(ARP_ETHERNET_IPV4_PACKET, TargetHardware));
  EXPECT_EQ(ArpTargetProtocolOffset(6, 4), OFFSET_OF(ARP_ETHERNET_IPV4_PACKET, TargetProtocol));
  // The target protocol address comes last: it starts at 8 + 32 + 16 + 32 = 88 and ends at 104.
  EXPECT_EQ(ArpTargetProtocolOffset(32, 16) + 16, ArpPacketSize(32, 16));

  // In 0x46 the high half is version 4 and the low half counts 4-byte words: 6 * 4 = 24.
  const UINT8 Header[IPV4_MIN_HEADER_SIZE] = {0x46, 0, 0, 24};
  EXPECT_EQ(Ipv4Version(Header), IPV4_VERSION);
  EXPECT_EQ(Ipv4HeaderLength(Header), 24u);
  EXPECT_EQ(OFFSET_OF(EFI_IP4_HEADER, TotalLength), IPV4_TOTAL_LENGTH_OFFSET);
  EXPECT_EQ(OFFSET_OF(EFI_IP4_HEADER, Identification), IPV4_IDENTIFICATION_OFFSET);
  EXPECT_EQ(OFFSET_OF(EFI_IP4_HEADER, Fragmentation), IPV4_FRAGMENT_OFFSET);
  EXPECT_EQ(OFFSET_OF(EFI_IP4_HEADER, Protocol), IPV4_PROTOCOL_OFFSET);
  EXPECT_EQ(OFFSET_OF(EFI_IP4_HEADER, Checksum), IPV4_CHECKSUM_OFFSET);
  EXPECT_EQ(OFFSET_OF(EFI_IP4_HEADER, SourceAddress), IPV4_SOURCE_OFFSET);
  EXPECT_EQ(OFFSET_OF(EFI_IP4_HEADER, DestinationAddress), IPV4_DESTINATION_OFFSET);
}
