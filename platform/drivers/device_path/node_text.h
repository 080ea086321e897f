// The text form of single device-path nodes, both ways: one entry per node kind with its
// keyword, the writer of its own form and the reader of its arguments, and the generic forms
// ("Path(...)", "HardwarePath(...)", "Msg(...)", ...) for every node no own form represents
// exactly. Relies on text_writer.h, text_reader.h and common/lib's device-node builder.
#pragma once

#include "platform/drivers/device_path/text_reader.h"
#include "platform/drivers/device_path/text_writer.h"
#include "uefi/protocol/device_path.h"

// Appends the text of the node at Node (its header says its length, at least 4). A node is
// written in its kind's own form only when that form gives back the same bytes when read;
// anything else (an odd length, reserved bytes set, a value the form cannot show) is written in
// the generic form. DisplayOnly picks the shorter display forms where the kind has one.
VOID AppendNodeText(TEXT_WRITER *Writer, const EFI_DEVICE_PATH_PROTOCOL *Node, BOOLEAN DisplayOnly);

enum NODE_PARSE_RESULT : UINT32 {
  NodeParsed,          // *Node is a new pool node
  NodeUnknownKeyword,  // no kind has this keyword: the text is a file path
  NodeBadText,         // a known keyword with arguments that do not fit it
  NodeTooLarge,        // the node would be longer than a node can be
  NodeNoMemory,
};

// Reads "Keyword(Arguments)" into a new node.
NODE_PARSE_RESULT ParseKeywordNode(TEXT_SPAN Keyword, TEXT_SPAN Arguments,
                                   EFI_DEVICE_PATH_PROTOCOL **Node);
