#pragma once
// The command APDUs the Starcos card classes send, as upper hex, written
// from ISO/IEC 7816-4 (SELECT, READ RECORD, READ BINARY with a short file
// identifier) and the classes' file systems, independently of the card
// core's code: what tests compare the software card's command log with.
// Commands of the T=1 form: case 4 carries Le 00.
#include <cstdint>
#include <string>
#include <vector>

#include "tolvane_testing/cards/StarcosProfile.h"

namespace tolvane_testing {
namespace starcos_apdu {

// SELECT without answer: P1 00 the MF (data 3F00), 01 a DF below the
// current DF, 02 an EF below it, 03 the parent DF (no data); P2 0C.
std::string SelectMf();
std::string SelectDf(uint16_t id);
std::string SelectEf(uint16_t id);
std::string SelectParent();
// SELECT of the MF asking for its FCP (P2 04), case 4.
std::string SelectMfWithFcp();
// READ RECORD of record `n` of the current EF (P2 04), Le 00.
std::string ReadRecord(unsigned int n);
// READ BINARY of EF.SN.ICC by short identifier 2 from offset 0, Le 00.
std::string ReadSnIcc();

// The walk of SELECTs from the MF to an EF of the metadata DF
// (3F00/3F10/id, or 3F00/3F50/3F10/id on the eSign kinds).
std::vector<std::string> WalkToMetaDataFile(StarcosKind kind, uint16_t id);
// The walk that leaves the card in the metadata DF.
std::vector<std::string> WalkToMetaDataDf(StarcosKind kind);

// Reading the card information when the PIN readers send nothing: the
// free space from the MF's FCP; with the information cached, the card
// number (record 4 of FS-info); else the client-info records 1-3, on the
// eSign kinds EF.SN.ICC, the FS-info records 1-7; the metadata DF last.
std::vector<std::string> ReadCardInfo(StarcosKind kind, bool cached);

}  // namespace starcos_apdu
}  // namespace tolvane_testing
