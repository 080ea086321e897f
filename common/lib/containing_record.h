// Going back from an embedded member (a list link, a protocol record) to the record that holds
// it; CR also checks the record's leading signature. Relies on the assertion report of
// common/debug.
#pragma once

#include "common/debug/debug.h"
#include "uefi/base.h"

// The record of type TYPE whose member Field is at address Record. No check.
#define BASE_CR(Record, TYPE, Field) ((TYPE *)((CHAR8 *)(Record)-OFFSET_OF(TYPE, Field)))

// As BASE_CR, and the record's first 32 bits must be Signature; a mismatch is reported as the
// assertion "CR has Bad Signature" at the caller's file and line when assertions are enabled.
// The record is returned either way (the report does not return in the shipped configuration).
#define CR(Record, TYPE, Field, Signature) \
  ((TYPE *)CheckRecordSignature(BASE_CR(Record, TYPE, Field), (Signature), __FILE_NAME__, __LINE__))

// The signature is compared first: a record that holds it (nearly always) then costs a compare,
// and the enable check is made only on the way to a report.
inline VOID *CheckRecordSignature(VOID *Base, UINT32 Signature, const CHAR8 *FileName,
                                  UINTN LineNumber) {
  if (*(const UINT32 *)Base != Signature && AssertionsEnabled()) {
    ReportAssertion(FileName, LineNumber, "CR has Bad Signature");
  }
  return Base;
}
