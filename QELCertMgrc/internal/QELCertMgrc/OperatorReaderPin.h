#pragma once
// The operator reader's PIN for code above the access layer (the card-product
// extensions): the same setting that the layer's own login sends
// (Card::SetOperatorReaderPIN, else the build setting
// TOLVANE_OPERATOR_READER_PIN), so that both always agree.
#include "QELCertMgrc/CryptokiUtils.h"

namespace QELCertMgrcPrivat {

// The PIN as the card takes it (UTF-8, no terminator) in a buffer that is
// wiped when released, and its byte count in `length`.
QELCertMgrc::CryptokiPin OperatorReaderPinBytes(unsigned long& length);

}  // namespace QELCertMgrcPrivat
