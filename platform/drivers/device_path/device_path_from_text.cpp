// EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL: splits a path text into node texts ('/' between nodes,
// ',' between instances, neither counting inside parentheses), reads each as a keyword node
// (node_text.cpp) or else as a file path, and joins the nodes into one pool path. The text
// comes from users and boot options: its length, every node and the whole path are bounded.
// Relies on node_text.h, common/lib device_path.h, pool.h, strings.h and the debug output.
#include "common/debug/debug.h"
#include "common/lib/device_path.h"
#include "common/lib/memory.h"
#include "common/lib/pool.h"
#include "common/lib/strings.h"
#include "platform/drivers/device_path/device_path_text.h"
#include "platform/drivers/device_path/node_text.h"

namespace {

// A text longer than the largest path could ever be read from is refused outright.
constexpr UINTN kMaxTextLength = MAX_DEVICE_PATH_SIZE;
constexpr UINTN kMaxNodeLength = 0xFFFF;

DEVICE_PATH_TEXT_REFUSALS mRefusals;

struct PATH_BUILDER {
  UINT8 *Bytes;
  UINTN Size;
  UINTN Capacity;
};

// Appends Length bytes, keeping Reserve bytes free within MAX_DEVICE_PATH_SIZE (room for the
// end node that must still follow).
NODE_PARSE_RESULT BuilderAppend(PATH_BUILDER *Builder, const VOID *Node, UINTN Length,
                                UINTN Reserve) {
  if (Length + Reserve > MAX_DEVICE_PATH_SIZE - Builder->Size) {
    return NodeTooLarge;
  }
  if (Builder->Size + Length > Builder->Capacity) {
    UINTN Capacity = Builder->Capacity == 0 ? 64 : Builder->Capacity;
    while (Capacity < Builder->Size + Length) {
      Capacity *= 2;
    }
    UINT8 *Grown = (UINT8 *)ReallocatePool(Builder->Capacity, Capacity, Builder->Bytes);
    if (Grown == nullptr) {
      return NodeNoMemory;
    }
    Builder->Bytes = Grown;
    Builder->Capacity = Capacity;
  }
  CopyMem(Builder->Bytes + Builder->Size, Node, Length);
  Builder->Size += Length;
  return NodeParsed;
}

NODE_PARSE_RESULT BuilderAppendEnd(PATH_BUILDER *Builder, UINT8 SubType) {
  EFI_DEVICE_PATH_PROTOCOL End;
  SetDevicePathEndNode(&End);
  End.SubType = SubType;
  // Every node before the final end node left room for it.
  return BuilderAppend(Builder, &End, sizeof(End),
                       SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE ? 0 : END_DEVICE_PATH_LENGTH);
}

BOOLEAN IsKeywordChar(CHAR16 Char) {
  return (Char >= u'A' && Char <= u'Z') || (Char >= u'a' && Char <= u'z') ||
                 (Char >= u'0' && Char <= u'9')
             ? TRUE
             : FALSE;
}

// Where the node text that starts at Start ends: at a '/' or ',' outside parentheses (and, inside
// them, outside double quotes), or at the end of the text.
UINTN NodeTextEnd(const CHAR16 *Text, UINTN Start, UINTN Length) {
  UINTN Depth = 0;
  BOOLEAN Quoted = FALSE;
  for (UINTN Index = Start; Index < Length; Index++) {
    CHAR16 Char = Text[Index];
    if (Depth > 0 && Char == u'"') {
      Quoted = !Quoted;
    } else if (Quoted) {
      continue;
    } else if (Char == u'(') {
      Depth++;
    } else if (Char == u')' && Depth > 0) {
      Depth--;
    } else if (Depth == 0 && (Char == u'/' || Char == u',')) {
      return Index;
    }
  }
  return Length;
}

NODE_PARSE_RESULT FilePathNode(TEXT_SPAN Span, EFI_DEVICE_PATH_PROTOCOL **Node) {
  if (Span.Length > (kMaxNodeLength - SIZE_OF_FILEPATH_DEVICE_PATH) / sizeof(CHAR16) - 1) {
    return NodeTooLarge;
  }
  UINTN NameSize = (Span.Length + 1) * sizeof(CHAR16);
  *Node = CreateDeviceNode(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP,
                           (UINT16)(SIZE_OF_FILEPATH_DEVICE_PATH + NameSize));
  if (*Node == nullptr) {
    return NodeNoMemory;
  }
  // The terminator is already there: the node comes zeroed.
  CopyMem((UINT8 *)*Node + SIZE_OF_FILEPATH_DEVICE_PATH, Span.Start, Span.Length * sizeof(CHAR16));
  return NodeParsed;
}

// "Keyword(arguments)" when the keyword is known, a file path otherwise.
NODE_PARSE_RESULT ParseNodeText(TEXT_SPAN Span, EFI_DEVICE_PATH_PROTOCOL **Node) {
  UINTN KeywordLength = 0;
  while (KeywordLength < Span.Length && IsKeywordChar(Span.Start[KeywordLength])) {
    KeywordLength++;
  }
  if (KeywordLength > 0 && KeywordLength + 1 < Span.Length && Span.Start[KeywordLength] == u'(' &&
      Span.Start[Span.Length - 1] == u')') {
    NODE_PARSE_RESULT Result = ParseKeywordNode(
        TEXT_SPAN{Span.Start, KeywordLength},
        TEXT_SPAN{Span.Start + KeywordLength + 1, Span.Length - KeywordLength - 2}, Node);
    if (Result != NodeUnknownKeyword) {
      return Result;
    }
  }
  return FilePathNode(Span, Node);
}

// Counts and reports a refusal; always NULL, for the caller to return.
EFI_DEVICE_PATH_PROTOCOL *Refuse(NODE_PARSE_RESULT Why, const CHAR8 *What) {
  switch (Why) {
    case NodeTooLarge:
      mRefusals.Size++;
      DEBUG_MSG(DEBUG_LEVEL_INFO, "DevicePathFromText: %a too large, refused\n", What);
      break;
    case NodeNoMemory:
      mRefusals.NoMemory++;
      DEBUG_MSG(DEBUG_LEVEL_INFO, "DevicePathFromText: no memory for the %a\n", What);
      break;
    default:
      mRefusals.Syntax++;
      DEBUG_MSG(DEBUG_LEVEL_INFO, "DevicePathFromText: %a not well formed, refused\n", What);
      break;
  }
  return nullptr;
}

// The text's length, or kMaxTextLength + 1 when it is longer than any text we read.
UINTN TextLength(const CHAR16 *Text) {
  return StrnLenS(Text, kMaxTextLength + 1);
}

EFI_DEVICE_PATH_PROTOCOL *EFIAPI TextToNode(const CHAR16 *TextDeviceNode) {
  if (TextDeviceNode == nullptr) {
    return nullptr;
  }
  UINTN Length = TextLength(TextDeviceNode);
  if (Length > kMaxTextLength) {
    return Refuse(NodeTooLarge, "node text");
  }
  if (Length == 0) {
    return Refuse(NodeBadText, "empty node text");
  }
  EFI_DEVICE_PATH_PROTOCOL *Node = nullptr;
  NODE_PARSE_RESULT Result = ParseNodeText(TEXT_SPAN{TextDeviceNode, Length}, &Node);
  return Result == NodeParsed ? Node : Refuse(Result, "node text");
}

EFI_DEVICE_PATH_PROTOCOL *EFIAPI TextToPath(const CHAR16 *TextDevicePath) {
  if (TextDevicePath == nullptr) {
    return nullptr;
  }
  UINTN Length = TextLength(TextDevicePath);
  if (Length > kMaxTextLength) {
    return Refuse(NodeTooLarge, "path text");
  }
  if (Length == 0) {
    return Refuse(NodeBadText, "empty path text");
  }
  PATH_BUILDER Builder = {nullptr, 0, 0};
  NODE_PARSE_RESULT Result = NodeParsed;
  BOOLEAN InstanceHasNodes = FALSE;
  UINTN Start = 0;
  while (Start <= Length && Result == NodeParsed) {
    UINTN End = NodeTextEnd(TextDevicePath, Start, Length);
    // Empty node texts (a leading '/', "//") stand for nothing.
    if (End > Start) {
      EFI_DEVICE_PATH_PROTOCOL *Node = nullptr;
      Result = ParseNodeText(TEXT_SPAN{TextDevicePath + Start, End - Start}, &Node);
      if (Result == NodeParsed) {
        Result = BuilderAppend(&Builder, Node, DevicePathNodeLength(Node), END_DEVICE_PATH_LENGTH);
        FreePool(Node);
        InstanceHasNodes = TRUE;
      }
    }
    if (Result == NodeParsed && End < Length && TextDevicePath[End] == u',' && InstanceHasNodes) {
      Result = BuilderAppendEnd(&Builder, END_INSTANCE_DEVICE_PATH_SUBTYPE);
      InstanceHasNodes = FALSE;
    }
    Start = End + 1;
  }
  // A text of separators alone names nothing: no path stands for it.
  if (Result == NodeParsed && Builder.Size == 0) {
    Result = NodeBadText;
  }
  if (Result == NodeParsed) {
    Result = BuilderAppendEnd(&Builder, END_ENTIRE_DEVICE_PATH_SUBTYPE);
  }
  if (Result != NodeParsed) {
    FreePool(Builder.Bytes);
    return Refuse(Result, "path text");
  }
  return (EFI_DEVICE_PATH_PROTOCOL *)Builder.Bytes;
}

}  // namespace

EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL gPlatformDevicePathFromText = {TextToNode, TextToPath};

const DEVICE_PATH_TEXT_REFUSALS *DevicePathTextRefusals() {
  return &mRefusals;
}
