// The system table's text console: ConOut and StdErr keep a transcript of every string written
// (as UTF-8), ConIn hands out keys a test scripted in advance and signals WaitForKey while any
// are queued.
#pragma once

#include <deque>
#include <string>

#include "uefi/system_table.h"

class FirmwareModel;

class ConsoleModel {
 public:
  static constexpr UINTN kColumns = 80;
  static constexpr UINTN kRows = 25;

  explicit ConsoleModel(FirmwareModel &Model);
  ~ConsoleModel();

  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *In() { return &In_.Protocol; }
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out() { return &Out_.Protocol; }
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Err() { return &Err_.Protocol; }
  EFI_HANDLE InHandle() const { return InHandle_; }
  EFI_HANDLE OutHandle() const { return OutHandle_; }
  EFI_HANDLE ErrHandle() const { return ErrHandle_; }

  // Everything written to ConOut / StdErr so far, UTF-8.
  const std::string &Transcript() const { return Out_.Transcript; }
  const std::string &ErrorTranscript() const { return Err_.Transcript; }
  void ClearTranscripts();

  // Keys the next ReadKeyStroke calls return, in order. Text is typed as Unicode characters
  // with scan code 0 ("\n" becomes a carriage return, as a terminal sends it).
  void QueueKey(EFI_INPUT_KEY Key);
  void QueueText(const std::u16string &Text);
  size_t QueuedKeys() const { return Keys_.size(); }

  struct Output {
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL Protocol;
    SIMPLE_TEXT_OUTPUT_MODE Mode;
    ConsoleModel *Owner;
    std::string Transcript;
  };
  struct Input {
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL Protocol;
    ConsoleModel *Owner;
  };

  Output *OutputFor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This);
  Input *InputFor(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This);
  FirmwareModel &Model() { return Model_; }
  std::deque<EFI_INPUT_KEY> &Keys() { return Keys_; }

 private:
  FirmwareModel &Model_;
  Input In_{};
  Output Out_{};
  Output Err_{};
  EFI_HANDLE InHandle_ = nullptr;
  EFI_HANDLE OutHandle_ = nullptr;
  EFI_HANDLE ErrHandle_ = nullptr;
  std::deque<EFI_INPUT_KEY> Keys_;
};
