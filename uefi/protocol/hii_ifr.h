// Internal Forms Representation (IFR): the opcode header, the opcode numbers and the records
// of the opcodes a form package is built from, with question/statement headers, value types
// and flags. Every record is byte-packed as it lies in the form package. Relies on hii.h.
#pragma once

#include "uefi/protocol/hii.h"

// ---- Opcodes ----

#define EFI_IFR_FORM_OP 0x01
#define EFI_IFR_SUBTITLE_OP 0x02
#define EFI_IFR_TEXT_OP 0x03
#define EFI_IFR_IMAGE_OP 0x04
#define EFI_IFR_ONE_OF_OP 0x05
#define EFI_IFR_CHECKBOX_OP 0x06
#define EFI_IFR_NUMERIC_OP 0x07
#define EFI_IFR_PASSWORD_OP 0x08
#define EFI_IFR_ONE_OF_OPTION_OP 0x09
// The conditional opcodes open a scope whose first nested item is the expression; the statements
// it governs come after that, up to the matching end opcode.
#define EFI_IFR_SUPPRESS_IF_OP 0x0A
#define EFI_IFR_LOCKED_OP 0x0B
#define EFI_IFR_ACTION_OP 0x0C
#define EFI_IFR_RESET_BUTTON_OP 0x0D
#define EFI_IFR_FORM_SET_OP 0x0E
#define EFI_IFR_REF_OP 0x0F
#define EFI_IFR_NO_SUBMIT_IF_OP 0x10
#define EFI_IFR_INCONSISTENT_IF_OP 0x11
#define EFI_IFR_EQ_ID_VAL_OP 0x12
#define EFI_IFR_EQ_ID_ID_OP 0x13
#define EFI_IFR_EQ_ID_VAL_LIST_OP 0x14
// Expressions are in postfix order and run on a stack. For example, UINT8 3, UINT8 5, ADD pushes 3
// and 5, then replaces both with 8.
#define EFI_IFR_AND_OP 0x15
#define EFI_IFR_OR_OP 0x16
#define EFI_IFR_NOT_OP 0x17
#define EFI_IFR_RULE_OP 0x18
#define EFI_IFR_GRAY_OUT_IF_OP 0x19
#define EFI_IFR_DATE_OP 0x1A
#define EFI_IFR_TIME_OP 0x1B
#define EFI_IFR_STRING_OP 0x1C
#define EFI_IFR_REFRESH_OP 0x1D
#define EFI_IFR_DISABLE_IF_OP 0x1E
#define EFI_IFR_ANIMATION_OP 0x1F
#define EFI_IFR_TO_LOWER_OP 0x20
#define EFI_IFR_TO_UPPER_OP 0x21
#define EFI_IFR_MAP_OP 0x22
#define EFI_IFR_ORDERED_LIST_OP 0x23
#define EFI_IFR_VARSTORE_OP 0x24
#define EFI_IFR_VARSTORE_NAME_VALUE_OP 0x25
#define EFI_IFR_VARSTORE_EFI_OP 0x26
#define EFI_IFR_VARSTORE_DEVICE_OP 0x27
#define EFI_IFR_VERSION_OP 0x28
#define EFI_IFR_END_OP 0x29
#define EFI_IFR_MATCH_OP 0x2A
#define EFI_IFR_GET_OP 0x2B
#define EFI_IFR_SET_OP 0x2C
#define EFI_IFR_READ_OP 0x2D
#define EFI_IFR_WRITE_OP 0x2E
#define EFI_IFR_EQUAL_OP 0x2F
#define EFI_IFR_NOT_EQUAL_OP 0x30
#define EFI_IFR_GREATER_THAN_OP 0x31
#define EFI_IFR_GREATER_EQUAL_OP 0x32
#define EFI_IFR_LESS_THAN_OP 0x33
#define EFI_IFR_LESS_EQUAL_OP 0x34
#define EFI_IFR_BITWISE_AND_OP 0x35
#define EFI_IFR_BITWISE_OR_OP 0x36
#define EFI_IFR_BITWISE_NOT_OP 0x37
#define EFI_IFR_SHIFT_LEFT_OP 0x38
#define EFI_IFR_SHIFT_RIGHT_OP 0x39
#define EFI_IFR_ADD_OP 0x3A
#define EFI_IFR_SUBTRACT_OP 0x3B
#define EFI_IFR_MULTIPLY_OP 0x3C
#define EFI_IFR_DIVIDE_OP 0x3D
#define EFI_IFR_MODULO_OP 0x3E
#define EFI_IFR_RULE_REF_OP 0x3F
// REF1 carries the question ID in its record, while REF2 pops the ID from the expression stack.
#define EFI_IFR_QUESTION_REF1_OP 0x40
#define EFI_IFR_QUESTION_REF2_OP 0x41
#define EFI_IFR_UINT8_OP 0x42
#define EFI_IFR_UINT16_OP 0x43
#define EFI_IFR_UINT32_OP 0x44
#define EFI_IFR_UINT64_OP 0x45
#define EFI_IFR_TRUE_OP 0x46
#define EFI_IFR_FALSE_OP 0x47
#define EFI_IFR_TO_UINT_OP 0x48
#define EFI_IFR_TO_STRING_OP 0x49
#define EFI_IFR_TO_BOOLEAN_OP 0x4A
#define EFI_IFR_MID_OP 0x4B
#define EFI_IFR_FIND_OP 0x4C
#define EFI_IFR_TOKEN_OP 0x4D
#define EFI_IFR_STRING_REF1_OP 0x4E
#define EFI_IFR_STRING_REF2_OP 0x4F
#define EFI_IFR_CONDITIONAL_OP 0x50
#define EFI_IFR_QUESTION_REF3_OP 0x51
// ZERO, ONE and ONES push a constant that the opcode number itself implies, so they need no
// operand after the header.
#define EFI_IFR_ZERO_OP 0x52
#define EFI_IFR_ONE_OP 0x53
#define EFI_IFR_ONES_OP 0x54
#define EFI_IFR_UNDEFINED_OP 0x55
#define EFI_IFR_LENGTH_OP 0x56
#define EFI_IFR_DUP_OP 0x57
#define EFI_IFR_THIS_OP 0x58
#define EFI_IFR_SPAN_OP 0x59
#define EFI_IFR_VALUE_OP 0x5A
#define EFI_IFR_DEFAULT_OP 0x5B
#define EFI_IFR_DEFAULTSTORE_OP 0x5C
#define EFI_IFR_FORM_MAP_OP 0x5D
#define EFI_IFR_CATENATE_OP 0x5E
#define EFI_IFR_GUID_OP 0x5F
#define EFI_IFR_SECURITY_OP 0x60
#define EFI_IFR_MODAL_TAG_OP 0x61
#define EFI_IFR_REFRESH_ID_OP 0x62
#define EFI_IFR_WARNING_IF_OP 0x63
#define EFI_IFR_MATCH2_OP 0x64

// ---- Flags ----

// Question flags (EFI_IFR_QUESTION_HEADER.Flags)
#define EFI_IFR_FLAG_READ_ONLY 0x01
// Asks the browser to call the owning driver's configuration access callback for this question.
#define EFI_IFR_FLAG_CALLBACK 0x04
#define EFI_IFR_FLAG_RESET_REQUIRED 0x10
#define EFI_IFR_FLAG_REST_STYLE 0x20
#define EFI_IFR_FLAG_RECONNECT_REQUIRED 0x40
#define EFI_IFR_FLAG_OPTIONS_ONLY 0x80

// Form set: the low two bits of Flags count the class GUIDs that follow the record.
#define EFI_IFR_FORM_SET_CLASS_GUID_COUNT_MASK 0x03

#define EFI_IFR_FLAGS_HORIZONTAL 0x01  // subtitle

// The two bits are independent: 0x03 makes the box checked in both the standard and the
// manufacturing defaults.
#define EFI_IFR_CHECKBOX_DEFAULT 0x01
#define EFI_IFR_CHECKBOX_DEFAULT_MFG 0x02

#define EFI_IFR_STRING_MULTI_LINE 0x01

// Mask for a two-bit code, not a flag. The width in bytes is 1 << (Flags & 0x03): code 2 gives 4
// bytes.
#define EFI_IFR_NUMERIC_SIZE 0x03
#define EFI_IFR_NUMERIC_SIZE_1 0x00
#define EFI_IFR_NUMERIC_SIZE_2 0x01
#define EFI_IFR_NUMERIC_SIZE_4 0x02
#define EFI_IFR_NUMERIC_SIZE_8 0x03
// Mask for the display field, which shares the byte with the size code. Flags 0x12 splits into
// 0x02 (4 bytes) and 0x10 (unsigned decimal). INT_DEC is zero, so it can only be recognized by
// masking and comparing.
#define EFI_IFR_DISPLAY 0x30
#define EFI_IFR_DISPLAY_INT_DEC 0x00
#define EFI_IFR_DISPLAY_UINT_DEC 0x10
#define EFI_IFR_DISPLAY_UINT_HEX 0x20

// Option defaults use bits 4 and 5, unlike the checkbox defaults in bits 0 and 1, so the two sets
// cannot be interchanged.
#define EFI_IFR_OPTION_DEFAULT 0x10
#define EFI_IFR_OPTION_DEFAULT_MFG 0x20

#define EFI_IFR_UNIQUE_SET 0x01  // ordered list
#define EFI_IFR_NO_EMPTY_SET 0x02

#define EFI_QF_DATE_YEAR_SUPPRESS 0x01
#define EFI_QF_DATE_MONTH_SUPPRESS 0x02
#define EFI_QF_DATE_DAY_SUPPRESS 0x04
// Storage is a two-bit field to be masked before comparison, whereas the suppress values below
// 0x10 are separate bits that may be combined.
#define EFI_QF_DATE_STORAGE 0x30
#define QF_DATE_STORAGE_NORMAL 0x00
#define QF_DATE_STORAGE_TIME 0x10
#define QF_DATE_STORAGE_WAKEUP 0x20

#define QF_TIME_HOUR_SUPPRESS 0x01
#define QF_TIME_MINUTE_SUPPRESS 0x02
#define QF_TIME_SECOND_SUPPRESS 0x04
#define QF_TIME_STORAGE 0x30
#define QF_TIME_STORAGE_NORMAL 0x00
#define QF_TIME_STORAGE_TIME 0x10
#define QF_TIME_STORAGE_WAKEUP 0x20

// Default stores
#define EFI_HII_DEFAULT_CLASS_STANDARD 0x0000
#define EFI_HII_DEFAULT_CLASS_MANUFACTURING 0x0001
#define EFI_HII_DEFAULT_CLASS_SAFE 0x0002
// The three ranges adjoin without overlap from 0x4000 to 0xffff, so the owner of an ID in them
// follows from its value: 0x8001 is a hardware default.
#define EFI_HII_DEFAULT_CLASS_PLATFORM_BEGIN 0x4000
#define EFI_HII_DEFAULT_CLASS_PLATFORM_END 0x7fff
#define EFI_HII_DEFAULT_CLASS_HARDWARE_BEGIN 0x8000
#define EFI_HII_DEFAULT_CLASS_HARDWARE_END 0xbfff
#define EFI_HII_DEFAULT_CLASS_FIRMWARE_BEGIN 0xc000
#define EFI_HII_DEFAULT_CLASS_FIRMWARE_END 0xffff

// Value types (EFI_IFR_ONE_OF_OPTION.Type, EFI_IFR_DEFAULT.Type, the browser callback's Type)
#define EFI_IFR_TYPE_NUM_SIZE_8 0x00
// Types 0 to 3 have the same values as the EFI_IFR_NUMERIC_SIZE_* codes, so a question's Flags &
// 0x03 equals the type of its numeric value: code 1 matches NUM_SIZE_16.
#define EFI_IFR_TYPE_NUM_SIZE_16 0x01
#define EFI_IFR_TYPE_NUM_SIZE_32 0x02
#define EFI_IFR_TYPE_NUM_SIZE_64 0x03
#define EFI_IFR_TYPE_BOOLEAN 0x04
#define EFI_IFR_TYPE_TIME 0x05
#define EFI_IFR_TYPE_DATE 0x06
#define EFI_IFR_TYPE_STRING 0x07
#define EFI_IFR_TYPE_OTHER 0x08
#define EFI_IFR_TYPE_UNDEFINED 0x09
#define EFI_IFR_TYPE_ACTION 0x0A
#define EFI_IFR_TYPE_BUFFER 0x0B
#define EFI_IFR_TYPE_REF 0x0C

#pragma pack(push, 1)
// The records are byte-packed, so their GUIDs sit at 2-byte offsets. Code copies and compares
// them with CopyMem / CompareMem; taking their address as an EFI_GUID pointer still draws the
// compiler's packed-member warning at the place of use.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wunaligned-access"

// ---- Values ----

struct EFI_HII_TIME {
  UINT8 Hour;
  UINT8 Minute;
  UINT8 Second;
};

struct EFI_HII_DATE {
  UINT16 Year;
  UINT8 Month;
  UINT8 Day;
};

// The fields match the target fields of EFI_IFR_REF4 in width but not in order: here QuestionId
// comes before FormId, so a block copy between the two would swap the IDs.
struct EFI_HII_REF {
  EFI_QUESTION_ID QuestionId;
  EFI_FORM_ID FormId;
  EFI_GUID FormSetGuid;
  EFI_STRING_ID DevicePath;
};
static_assert(sizeof(EFI_HII_REF) == 22, "EFI_HII_REF");

// The type lives outside the union, in the record that holds it. EFI_HII_REF sets the size at 22
// bytes, but an opcode may carry just one of them, so copying the whole union can run into the
// next opcode. Copy the width the type calls for.
union EFI_IFR_TYPE_VALUE {
  UINT8 u8;
  UINT16 u16;
  UINT32 u32;
  UINT64 u64;
  BOOLEAN b;
  EFI_HII_TIME time;
  EFI_HII_DATE date;
  EFI_STRING_ID string;  // EFI_IFR_TYPE_STRING, EFI_IFR_TYPE_ACTION
  EFI_HII_REF ref;       // EFI_IFR_TYPE_REF
  UINT8 buffer[1];       // EFI_IFR_TYPE_BUFFER: as long as the question's storage
};
static_assert(sizeof(EFI_IFR_TYPE_VALUE) == 22, "EFI_IFR_TYPE_VALUE");

// ---- Headers ----

// Length counts the whole opcode, this header included; Scope opens a scope that an
// EFI_IFR_END closes.
struct EFI_IFR_OP_HEADER {
  UINT8 OpCode;
  // Seven bits cap an opcode at 127 bytes. A parser steps to the next opcode by adding Length, so
  // a value below 2 must be rejected: zero would never advance.
  UINT8 Length : 7;
  // Shares its byte with Length as the top bit: 0x8E means Length 14 with a scope opened.
  UINT8 Scope : 1;
};
static_assert(sizeof(EFI_IFR_OP_HEADER) == 2, "EFI_IFR_OP_HEADER");

// Both members are string IDs, not text; they are looked up in the string packages of the same
// package list.
struct EFI_IFR_STATEMENT_HEADER {
  EFI_STRING_ID Prompt;
  EFI_STRING_ID Help;
};
static_assert(sizeof(EFI_IFR_STATEMENT_HEADER) == 4, "EFI_IFR_STATEMENT_HEADER");

struct EFI_IFR_QUESTION_HEADER {
  EFI_IFR_STATEMENT_HEADER Header;
  // Other opcodes, such as EFI_IFR_EQ_ID_VAL and EFI_IFR_REF2, refer to a question by this ID.
  EFI_QUESTION_ID QuestionId;
  EFI_VARSTORE_ID VarStoreId;  // 0: no storage
  // Nothing in the header says which member applies. Look up the store named by VarStoreId first,
  // and let its kind decide.
  union {
    EFI_STRING_ID VarName;  // name/value stores
    UINT16 VarOffset;       // buffer stores
  } VarStoreInfo;
  UINT8 Flags;
};
static_assert(sizeof(EFI_IFR_QUESTION_HEADER) == 11, "EFI_IFR_QUESTION_HEADER");
// The statement header (4) and two 16-bit IDs (2 + 2) put the union at 8, leaving Flags at 10.
static_assert(OFFSET_OF(EFI_IFR_QUESTION_HEADER, VarStoreInfo) == 8, "VarStoreInfo");

// ---- Form sets, forms, stores ----

// Followed by (Flags & 3) class GUIDs.
struct EFI_IFR_FORM_SET {
  // The fixed part is 23 bytes. With one class GUID Length becomes 39, so step by Length, not by
  // sizeof.
  EFI_IFR_OP_HEADER Header;
  EFI_GUID Guid;
  EFI_STRING_ID FormSetTitle;
  EFI_STRING_ID Help;
  UINT8 Flags;
};
static_assert(sizeof(EFI_IFR_FORM_SET) == 23, "EFI_IFR_FORM_SET");

struct EFI_IFR_FORM {
  EFI_IFR_OP_HEADER Header;
  EFI_FORM_ID FormId;
  EFI_STRING_ID FormTitle;
};
static_assert(sizeof(EFI_IFR_FORM) == 6, "EFI_IFR_FORM");

// Has no payload and closes the innermost open scope, so a parser must keep a nesting count to
// match it with its opener.
struct EFI_IFR_END {
  EFI_IFR_OP_HEADER Header;
};
static_assert(sizeof(EFI_IFR_END) == 2, "EFI_IFR_END");

// A buffer store; Name is the null-terminated ASCII store name.
struct EFI_IFR_VARSTORE {
  EFI_IFR_OP_HEADER Header;
  EFI_GUID Guid;
  EFI_VARSTORE_ID VarStoreId;
  UINT16 Size;
  // The array length of 1 only marks where the name starts. For a name of five characters Length
  // is 22 + 5 + 1 = 28; the 127-byte cap leaves room for 104 characters and the null.
  UINT8 Name[1];
};
static_assert(OFFSET_OF(EFI_IFR_VARSTORE, Name) == 22, "VARSTORE name");

// A buffer store kept in a UEFI variable.
struct EFI_IFR_VARSTORE_EFI {
  EFI_IFR_OP_HEADER Header;
  // VarStoreId comes before Guid here, the reverse of EFI_IFR_VARSTORE, so the two records cannot
  // be read through one type.
  EFI_VARSTORE_ID VarStoreId;
  EFI_GUID Guid;
  UINT32 Attributes;
  UINT16 Size;
  // Starts four bytes later than in EFI_IFR_VARSTORE because of Attributes, which leaves at most
  // 100 characters and the null.
  UINT8 Name[1];
};
static_assert(OFFSET_OF(EFI_IFR_VARSTORE_EFI, Name) == 26, "VARSTORE_EFI name");

// Has no Size, because its values are addressed by name through VarStoreInfo.VarName and not by
// offset.
struct EFI_IFR_VARSTORE_NAME_VALUE {
  EFI_IFR_OP_HEADER Header;
  EFI_VARSTORE_ID VarStoreId;
  EFI_GUID Guid;
};
static_assert(sizeof(EFI_IFR_VARSTORE_NAME_VALUE) == 20, "EFI_IFR_VARSTORE_NAME_VALUE");

struct EFI_IFR_VARSTORE_DEVICE {
  EFI_IFR_OP_HEADER Header;
  EFI_STRING_ID DevicePath;
};

struct EFI_IFR_DEFAULTSTORE {
  EFI_IFR_OP_HEADER Header;
  EFI_STRING_ID DefaultName;
  // The number that EFI_IFR_DEFAULT.DefaultId and EFI_IFR_RESET_BUTTON.DefaultId refer to.
  UINT16 DefaultId;
};
static_assert(sizeof(EFI_IFR_DEFAULTSTORE) == 6, "EFI_IFR_DEFAULTSTORE");

// Vendor extension; its data follows the GUID.
struct EFI_IFR_GUID {
  EFI_IFR_OP_HEADER Header;
  // Identifies the format of the data after it, which is Length - 18 bytes long and so at most
  // 109.
  EFI_GUID Guid;
};
static_assert(sizeof(EFI_IFR_GUID) == 18, "EFI_IFR_GUID");

// ---- Statements ----

struct EFI_IFR_SUBTITLE {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_STATEMENT_HEADER Statement;
  UINT8 Flags;
};
static_assert(sizeof(EFI_IFR_SUBTITLE) == 7, "EFI_IFR_SUBTITLE");

// Built on a statement header, not a question header, so it has no question ID, store or value.
struct EFI_IFR_TEXT {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_STATEMENT_HEADER Statement;
  EFI_STRING_ID TextTwo;
};
static_assert(sizeof(EFI_IFR_TEXT) == 8, "EFI_IFR_TEXT");

struct EFI_IFR_IMAGE {
  EFI_IFR_OP_HEADER Header;
  EFI_IMAGE_ID Id;
};

struct EFI_IFR_RESET_BUTTON {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_STATEMENT_HEADER Statement;
  EFI_DEFAULT_ID DefaultId;
};
static_assert(sizeof(EFI_IFR_RESET_BUTTON) == 8, "EFI_IFR_RESET_BUTTON");

// ---- Questions ----

union MINMAXSTEP_DATA {
  // The three limits lie back to back at the chosen width, so each member of the union places them
  // differently: in a numeric opcode MaxValue is at 15 for u8 but at 16 for u16. Choose the member
  // from Flags & EFI_IFR_NUMERIC_SIZE.
  struct {
    UINT8 MinValue;
    UINT8 MaxValue;
    UINT8 Step;
  } u8;
  struct {
    UINT16 MinValue;
    UINT16 MaxValue;
    UINT16 Step;
  } u16;
  struct {
    // The fields are unsigned in all four widths, but with EFI_IFR_DISPLAY_INT_DEC the limits must
    // be compared as signed numbers: 0xFFFFFFFF then means -1.
    UINT32 MinValue;
    UINT32 MaxValue;
    // Zero means free entry without a fixed increment, so code must not divide by it unchecked.
    UINT32 Step;
  } u32;
  struct {
    UINT64 MinValue;
    UINT64 MaxValue;
    UINT64 Step;
  } u64;
};
static_assert(sizeof(MINMAXSTEP_DATA) == 24, "MINMAXSTEP_DATA");

struct EFI_IFR_CHECKBOX {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  UINT8 Flags;
};
static_assert(sizeof(EFI_IFR_CHECKBOX) == 14, "EFI_IFR_CHECKBOX");

struct EFI_IFR_ACTION {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  // ACTION and ACTION_1 share one opcode number. Check that Length is at least 15 before reading
  // this field, since the short form ends at 13.
  EFI_STRING_ID QuestionConfig;
};
static_assert(sizeof(EFI_IFR_ACTION) == 15, "EFI_IFR_ACTION");

// The short form without a configuration string.
struct EFI_IFR_ACTION_1 {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
};
static_assert(sizeof(EFI_IFR_ACTION_1) == 13, "EFI_IFR_ACTION_1");

struct EFI_IFR_STRING {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  // Both limits are single bytes, so a string question cannot allow more than 255 characters;
  // EFI_IFR_PASSWORD uses 16-bit limits.
  UINT8 MinSize;  // characters
  UINT8 MaxSize;
  UINT8 Flags;
};
static_assert(sizeof(EFI_IFR_STRING) == 16, "EFI_IFR_STRING");

struct EFI_IFR_PASSWORD {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  UINT16 MinSize;
  UINT16 MaxSize;
};
static_assert(sizeof(EFI_IFR_PASSWORD) == 17, "EFI_IFR_PASSWORD");

// The opcode carries only the part of data that its size flag selects, so Header.Length is
// 14 + 3 x the value size (17, 20, 26 or 38 bytes).
struct EFI_IFR_NUMERIC {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  UINT8 Flags;
  MINMAXSTEP_DATA data;
};
static_assert(OFFSET_OF(EFI_IFR_NUMERIC, data) == 14, "numeric limits");

// Laid out like EFI_IFR_NUMERIC, including the variable Length. The choices are separate
// EFI_IFR_ONE_OF_OPTION opcodes nested in its scope.
struct EFI_IFR_ONE_OF {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  UINT8 Flags;
  MINMAXSTEP_DATA data;
};
static_assert(OFFSET_OF(EFI_IFR_ONE_OF, data) == 14, "one-of limits");

// The opcode carries only as much of Value as Type needs.
struct EFI_IFR_ONE_OF_OPTION {
  EFI_IFR_OP_HEADER Header;
  EFI_STRING_ID Option;
  UINT8 Flags;
  UINT8 Type;
  // Starts at 6, so Length is 7 for an 8-bit or boolean option, 8 for a 16-bit or string one and
  // 14 for a 64-bit one.
  EFI_IFR_TYPE_VALUE Value;
};
static_assert(OFFSET_OF(EFI_IFR_ONE_OF_OPTION, Value) == 6, "option value");

struct EFI_IFR_ORDERED_LIST {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  // The stored value is an array of this many elements, and the element width comes from the Type
  // of the nested options: 3 containers of 16-bit options take 6 bytes.
  UINT8 MaxContainers;
  UINT8 Flags;
};
static_assert(sizeof(EFI_IFR_ORDERED_LIST) == 15, "EFI_IFR_ORDERED_LIST");

struct EFI_IFR_DATE {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  UINT8 Flags;
};
static_assert(sizeof(EFI_IFR_DATE) == 14, "EFI_IFR_DATE");

struct EFI_IFR_TIME {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  UINT8 Flags;
};
static_assert(sizeof(EFI_IFR_TIME) == 14, "EFI_IFR_TIME");

// The four reference records share EFI_IFR_REF_OP and each extends the previous one. Length tells
// them apart: 15, 17, 33 and 35 bytes. Test it before reading a field beyond FormId.
struct EFI_IFR_REF {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  EFI_FORM_ID FormId;
};
static_assert(sizeof(EFI_IFR_REF) == 15, "EFI_IFR_REF");

struct EFI_IFR_REF2 {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  EFI_FORM_ID FormId;
  EFI_QUESTION_ID QuestionId;
};

struct EFI_IFR_REF3 {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  EFI_FORM_ID FormId;
  EFI_QUESTION_ID QuestionId;
  EFI_GUID FormSetId;
};

struct EFI_IFR_REF4 {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  EFI_FORM_ID FormId;
  EFI_QUESTION_ID QuestionId;
  // Names the form set that FormId belongs to, for a jump out of the current one.
  EFI_GUID FormSetId;
  EFI_STRING_ID DevicePath;
};
static_assert(sizeof(EFI_IFR_REF4) == 35, "EFI_IFR_REF4");

// ---- Defaults, values, refresh ----

// The opcode carries only as much of Value as Type needs.
struct EFI_IFR_DEFAULT {
  EFI_IFR_OP_HEADER Header;
  UINT16 DefaultId;
  UINT8 Type;
  // Starts at 5, so Length is 6 for an 8-bit default, 7 for a 16-bit one and 13 for a 64-bit one.
  EFI_IFR_TYPE_VALUE Value;
};
static_assert(OFFSET_OF(EFI_IFR_DEFAULT, Value) == 5, "default value");

// The default comes from a nested EFI_IFR_VALUE expression instead.
struct EFI_IFR_DEFAULT_2 {
  // Uses the same opcode number as EFI_IFR_DEFAULT but stops after Type at 5 bytes, so there is no
  // Value to read.
  EFI_IFR_OP_HEADER Header;
  UINT16 DefaultId;
  UINT8 Type;
};
static_assert(sizeof(EFI_IFR_DEFAULT_2) == 5, "EFI_IFR_DEFAULT_2");

// The header is the whole record; the expression is the run of opcodes in its scope, up to the
// matching end.
struct EFI_IFR_VALUE {
  EFI_IFR_OP_HEADER Header;
};

struct EFI_IFR_REFRESH {
  EFI_IFR_OP_HEADER Header;
  // Zero turns periodic refresh off.
  UINT8 RefreshInterval;  // seconds
};
static_assert(sizeof(EFI_IFR_REFRESH) == 3, "EFI_IFR_REFRESH");

struct EFI_IFR_REFRESH_ID {
  EFI_IFR_OP_HEADER Header;
  // Refresh is driven by signalling this event group, in place of a timer.
  EFI_GUID RefreshEventGroupId;
};
static_assert(sizeof(EFI_IFR_REFRESH_ID) == 18, "EFI_IFR_REFRESH_ID");

// ---- Conditions and expressions ----

struct EFI_IFR_SUPPRESS_IF {
  EFI_IFR_OP_HEADER Header;
};

struct EFI_IFR_GRAY_OUT_IF {
  EFI_IFR_OP_HEADER Header;
};

// While its expression is true, the nested opcodes are not processed at all, a stronger effect
// than hiding or graying them.
struct EFI_IFR_DISABLE_IF {
  EFI_IFR_OP_HEADER Header;
};

// Tested when the question's value is changed, whereas EFI_IFR_NO_SUBMIT_IF waits for submission.
// Error is the string shown when the expression is true.
struct EFI_IFR_INCONSISTENT_IF {
  EFI_IFR_OP_HEADER Header;
  EFI_STRING_ID Error;
};

struct EFI_IFR_NO_SUBMIT_IF {
  EFI_IFR_OP_HEADER Header;
  EFI_STRING_ID Error;
};

struct EFI_IFR_WARNING_IF {
  EFI_IFR_OP_HEADER Header;
  EFI_STRING_ID Warning;
  // In seconds; zero keeps the message up until the user acknowledges it.
  UINT8 TimeOut;
};

struct EFI_IFR_EQ_ID_VAL {
  EFI_IFR_OP_HEADER Header;
  EFI_QUESTION_ID QuestionId;
  // Only 16 bits wide, so comparing with a larger constant takes a question reference, a UINT32 or
  // UINT64 constant and EFI_IFR_EQUAL_OP.
  UINT16 Value;
};
static_assert(sizeof(EFI_IFR_EQ_ID_VAL) == 6, "EFI_IFR_EQ_ID_VAL");

struct EFI_IFR_EQ_ID_ID {
  EFI_IFR_OP_HEADER Header;
  EFI_QUESTION_ID QuestionId1;
  EFI_QUESTION_ID QuestionId2;
};
static_assert(sizeof(EFI_IFR_EQ_ID_ID) == 6, "EFI_IFR_EQ_ID_ID");

struct EFI_IFR_EQ_ID_VAL_LIST {
  EFI_IFR_OP_HEADER Header;
  EFI_QUESTION_ID QuestionId;
  // Counts values, not bytes. Three values give Length 6 + 3 x 2 = 12, and the 127-byte cap allows
  // 60. Check the count against Length before walking ValueList.
  UINT16 ListLength;
  UINT16 ValueList[1];
};

// The logical operators carry no operands: AND and OR pop two booleans, NOT pops one, and each
// pushes its result.
struct EFI_IFR_AND {
  EFI_IFR_OP_HEADER Header;
};

struct EFI_IFR_OR {
  EFI_IFR_OP_HEADER Header;
};

struct EFI_IFR_NOT {
  EFI_IFR_OP_HEADER Header;
};

struct EFI_IFR_TRUE {
  EFI_IFR_OP_HEADER Header;
};

struct EFI_IFR_FALSE {
  EFI_IFR_OP_HEADER Header;
};

// The constant opcodes differ in encoded width only, giving lengths of 3, 4, 6 and 10 bytes.
struct EFI_IFR_UINT8 {
  EFI_IFR_OP_HEADER Header;
  UINT8 Value;
};

struct EFI_IFR_UINT16 {
  EFI_IFR_OP_HEADER Header;
  UINT16 Value;
};

struct EFI_IFR_UINT32 {
  EFI_IFR_OP_HEADER Header;
  UINT32 Value;
};

struct EFI_IFR_UINT64 {
  EFI_IFR_OP_HEADER Header;
  UINT64 Value;
};
static_assert(sizeof(EFI_IFR_UINT64) == 10, "EFI_IFR_UINT64");

struct EFI_IFR_QUESTION_REF1 {
  EFI_IFR_OP_HEADER Header;
  EFI_QUESTION_ID QuestionId;
};

// Names the expression nested in its scope, so that EFI_IFR_RULE_REF can evaluate it by RuleId
// elsewhere in the form.
struct EFI_IFR_RULE {
  EFI_IFR_OP_HEADER Header;
  UINT8 RuleId;
};

struct EFI_IFR_RULE_REF {
  EFI_IFR_OP_HEADER Header;
  UINT8 RuleId;
};

struct EFI_IFR_LOCKED {
  EFI_IFR_OP_HEADER Header;
};

struct EFI_IFR_VERSION {
  EFI_IFR_OP_HEADER Header;
};

#pragma clang diagnostic pop
#pragma pack(pop)
