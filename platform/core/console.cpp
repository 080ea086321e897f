// The text console of the system table: two outputs (ConOut, StdErr) that keep UTF-8
// transcripts and track the cursor on an 80x25 screen, and an input whose keys a test scripts in
// advance. Relies on the model for events (WaitForKey), handles and the boot-services check.
#include "platform/core/console.h"

#include "platform/core/events.h"
#include "platform/core/firmware_model.h"
#include "platform/core/protocol_db.h"

namespace {

// The records behind a protocol pointer a caller passed (null when it is not one of ours).
ConsoleModel::Output *OutputOf(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This) {
  return FirmwareModel::Current().Console().OutputFor(This);
}

ConsoleModel::Input *InputOf(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This) {
  return FirmwareModel::Current().Console().InputFor(This);
}

// Encodes one UCS-2 unit in one to three bytes. U+20AC, for example, takes the last branch and
// becomes E2 82 AC. A surrogate is replaced before the length is chosen, so it comes out as EF BF
// BD.
void AppendUtf8(std::string &Out, CHAR16 C) {
  UINT32 Code = C;
  if (Code >= 0xD800 && Code <= 0xDFFF) {
    Code = 0xFFFD;  // the console is UCS-2: a lone surrogate is not a character
  }
  if (Code < 0x80) {
    Out += static_cast<char>(Code);
  } else if (Code < 0x800) {
    Out += static_cast<char>(0xC0 | (Code >> 6));
    Out += static_cast<char>(0x80 | (Code & 0x3F));
  } else {
    Out += static_cast<char>(0xE0 | (Code >> 12));
    Out += static_cast<char>(0x80 | ((Code >> 6) & 0x3F));
    Out += static_cast<char>(0x80 | (Code & 0x3F));
  }
}

// Common gate of the output members. The pointer is matched first, because Owner can be followed
// only in a record of ours; then the model is asked whether the named service may run. The members
// turn false into EFI_UNSUPPORTED before they look at their other arguments.
bool Usable(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, const char *Member) {
  if (OutputOf(This) == nullptr) {
    return false;
  }
  return OutputOf(This)->Owner->Model().EnterBootService(Member);
}

// Restores the colours and homes the cursor. The transcript is left alone, so text written before
// a reset can still be checked.
EFI_STATUS EFIAPI OutReset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN) {
  if (!Usable(This, "ConOut.Reset")) {
    return EFI_UNSUPPORTED;
  }
  ConsoleModel::Output *Out = OutputOf(This);
  Out->Mode.Attribute = EFI_TEXT_ATTR(EFI_LIGHTGRAY, EFI_BACKGROUND_BLACK);
  Out->Mode.CursorColumn = 0;
  Out->Mode.CursorRow = 0;
  return EFI_SUCCESS;
}

// Puts each character into the transcript, control characters included, and moves the cursor by
// the same character. No screen contents are kept, just the position.
EFI_STATUS EFIAPI OutOutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, CHAR16 *String) {
  if (!Usable(This, "ConOut.OutputString")) {
    return EFI_UNSUPPORTED;
  }
  if (String == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  ConsoleModel::Output *Out = OutputOf(This);
  SIMPLE_TEXT_OUTPUT_MODE &Mode = Out->Mode;
  const INT32 Columns = static_cast<INT32>(ConsoleModel::kColumns);
  const INT32 Rows = static_cast<INT32>(ConsoleModel::kRows);
  for (const CHAR16 *P = String; *P != 0; P++) {
    AppendUtf8(Out->Transcript, *P);
    switch (*P) {
      case u'\r':
        Mode.CursorColumn = 0;
        break;
      case u'\n':
        // A line feed leaves the column as it is; returning to column 0 takes a carriage return as
        // well. On the last row (24) the row stays put, as on a screen that scrolls.
        if (Mode.CursorRow < Rows - 1) {
          Mode.CursorRow++;
        }
        break;
      case u'\b':
        if (Mode.CursorColumn > 0) {
          Mode.CursorColumn--;
        }
        break;
      default:
        // The cursor wraps as soon as the last column is filled: a character written at column 79
        // of row 3 leaves it at column 0 of row 4, so CursorColumn stays below 80.
        if (++Mode.CursorColumn >= Columns) {
          Mode.CursorColumn = 0;
          if (Mode.CursorRow < Rows - 1) {
            Mode.CursorRow++;
          }
        }
        break;
    }
  }
  return EFI_SUCCESS;
}

// Accepts any string but null without looking at its characters, since the transcript has an
// encoding for every CHAR16.
EFI_STATUS EFIAPI OutTestString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, CHAR16 *String) {
  if (!Usable(This, "ConOut.TestString")) {
    return EFI_UNSUPPORTED;
  }
  return String == nullptr ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
}

EFI_STATUS EFIAPI OutQueryMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN ModeNumber,
                               UINTN *Columns, UINTN *Rows) {
  if (!Usable(This, "ConOut.QueryMode")) {
    return EFI_UNSUPPORTED;
  }
  // Mode 0 is the one mode there is, matching the MaxMode of 1 set in the constructor. The mode
  // number is judged before the pointers, so a bad mode with null pointers gives EFI_UNSUPPORTED.
  if (ModeNumber != 0) {
    return EFI_UNSUPPORTED;
  }
  if (Columns == nullptr || Rows == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Columns = ConsoleModel::kColumns;
  *Rows = ConsoleModel::kRows;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI OutSetMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN ModeNumber) {
  if (!Usable(This, "ConOut.SetMode")) {
    return EFI_UNSUPPORTED;
  }
  if (ModeNumber != 0) {
    return EFI_UNSUPPORTED;
  }
  // Setting the mode homes the cursor and keeps the attribute and the transcript.
  OutputOf(This)->Mode.CursorColumn = 0;
  OutputOf(This)->Mode.CursorRow = 0;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI OutSetAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Attribute) {
  if (!Usable(This, "ConOut.SetAttribute")) {
    return EFI_UNSUPPORTED;
  }
  // An attribute has the foreground in bits 0 to 3 and the background in bits 4 to 6. 0x1F is
  // accepted, 0x80 is refused and leaves the old attribute in force.
  if ((Attribute & ~static_cast<UINTN>(0x7F)) != 0) {
    return EFI_UNSUPPORTED;
  }
  OutputOf(This)->Mode.Attribute = static_cast<INT32>(Attribute);
  return EFI_SUCCESS;
}

// Clearing affects the cursor alone; what was written stays in the transcript.
EFI_STATUS EFIAPI OutClearScreen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This) {
  if (!Usable(This, "ConOut.ClearScreen")) {
    return EFI_UNSUPPORTED;
  }
  OutputOf(This)->Mode.CursorColumn = 0;
  OutputOf(This)->Mode.CursorRow = 0;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI OutSetCursorPosition(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Column,
                                       UINTN Row) {
  if (!Usable(This, "ConOut.SetCursorPosition")) {
    return EFI_UNSUPPORTED;
  }
  // Both values are unsigned, so one upper bound each is enough, and what passes (at most 79 and
  // 24) fits the INT32 fields below.
  if (Column >= ConsoleModel::kColumns || Row >= ConsoleModel::kRows) {
    return EFI_UNSUPPORTED;
  }
  OutputOf(This)->Mode.CursorColumn = static_cast<INT32>(Column);
  OutputOf(This)->Mode.CursorRow = static_cast<INT32>(Row);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI OutEnableCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN Visible) {
  if (!Usable(This, "ConOut.EnableCursor")) {
    return EFI_UNSUPPORTED;
  }
  OutputOf(This)->Mode.CursorVisible = Visible;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI InReset(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, BOOLEAN) {
  if (InputOf(This) == nullptr || !InputOf(This)->Owner->Model().EnterBootService("ConIn.Reset")) {
    return EFI_UNSUPPORTED;
  }
  // Scripted keys stand for keystrokes still to come, so a reset does not drop them.
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI InReadKeyStroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, EFI_INPUT_KEY *Key) {
  if (InputOf(This) == nullptr ||
      !InputOf(This)->Owner->Model().EnterBootService("ConIn.ReadKeyStroke")) {
    return EFI_UNSUPPORTED;
  }
  // Checked before the queue is touched, so a call with a null Key does not use up a scripted key.
  if (Key == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  std::deque<EFI_INPUT_KEY> &Keys = InputOf(This)->Owner->Keys();
  if (Keys.empty()) {
    return EFI_NOT_READY;
  }
  *Key = Keys.front();
  Keys.pop_front();
  return EFI_SUCCESS;
}

// Notify function of the WaitForKey event, with the console as its context. It signals while keys
// are queued and removes none; taking a key is left to ReadKeyStroke.
void EFIAPI WaitForKeyNotify(EFI_EVENT Event, VOID *Context) {
  auto *Console = static_cast<ConsoleModel *>(Context);
  if (Console->QueuedKeys() > 0) {
    Console->Model().Events().SignalEvent(Event);
  }
}

}  // namespace

ConsoleModel::ConsoleModel(FirmwareModel &Model) : Model_(Model) {
  FirmwareModel::InternalWork Internal(Model_);
  // WaitForKey is null here and filled in by CreateEvent below. The order matters: assigning the
  // whole protocol after the event was created would wipe the event out.
  In_.Protocol = {InReset, InReadKeyStroke, nullptr};
  In_.Owner = this;
  Model_.Events().CreateEvent(EVT_NOTIFY_WAIT, TPL_NOTIFY, WaitForKeyNotify, this, nullptr,
                              &In_.Protocol.WaitForKey);
  for (Output *Out : {&Out_, &Err_}) {
    // The protocol points at the Mode inside the same record, and the event and Owner hold the
    // console's own address, so the console must stay where it was constructed.
    Out->Protocol = {OutReset,        OutOutputString, OutTestString,  OutQueryMode,
                     OutSetMode,      OutSetAttribute, OutClearScreen, OutSetCursorPosition,
                     OutEnableCursor, &Out->Mode};
    // In order: one mode, mode 0 current, light grey on black, cursor at column 0 and row 0,
    // cursor visible.
    Out->Mode = {1, 0, EFI_TEXT_ATTR(EFI_LIGHTGRAY, EFI_BACKGROUND_BLACK), 0, 0, TRUE};
    Out->Owner = this;
  }
  Model_.Protocols().InstallProtocolInterface(&InHandle_, &kEfiSimpleTextInputProtocolGuid,
                                              EFI_NATIVE_INTERFACE, &In_.Protocol);
  // ConOut and StdErr publish the same protocol GUID, so they need a handle each; OutHandle_ and
  // ErrHandle_ both start out null.
  Model_.Protocols().InstallProtocolInterface(&OutHandle_, &kEfiSimpleTextOutputProtocolGuid,
                                              EFI_NATIVE_INTERFACE, &Out_.Protocol);
  Model_.Protocols().InstallProtocolInterface(&ErrHandle_, &kEfiSimpleTextOutputProtocolGuid,
                                              EFI_NATIVE_INTERFACE, &Err_.Protocol);
}

ConsoleModel::~ConsoleModel() = default;

// Empties both texts but leaves cursors and attributes, so later output goes on from the same
// screen position.
void ConsoleModel::ClearTranscripts() {
  Out_.Transcript.clear();
  Err_.Transcript.clear();
}

void ConsoleModel::QueueKey(EFI_INPUT_KEY Key) {
  Keys_.push_back(Key);
}

// Queues one key per UTF-16 unit. A "\r\n" in the text therefore gives two carriage returns.
void ConsoleModel::QueueText(const std::u16string &Text) {
  for (char16_t C : Text) {
    QueueKey({SCAN_NULL, C == u'\n' ? static_cast<CHAR16>(CHAR_CARRIAGE_RETURN) : C});
  }
}

// Compares addresses without reading through This, so a null or foreign pointer simply yields
// null.
ConsoleModel::Output *ConsoleModel::OutputFor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This) {
  if (This == &Out_.Protocol) {
    return &Out_;
  }
  return This == &Err_.Protocol ? &Err_ : nullptr;
}

ConsoleModel::Input *ConsoleModel::InputFor(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This) {
  return This == &In_.Protocol ? &In_ : nullptr;
}
