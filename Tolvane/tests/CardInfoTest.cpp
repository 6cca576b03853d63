// The card-information request attribute from the records of the
// card-management product's module, read back with openssl asn1parse.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Caught.h"
#include "KeySupport.h"
#include "Tolvane/IPrivateKey.h"
#include "tolvane_testing/common/Hex.h"
#include "tolvane_testing/common/Process.h"
#include "tolvane_testing/common/Requirements.h"
#include "tolvane_testing/common/TempDir.h"

using key_tests::Pattern;
using key_tests::ToBytes;
using qelstd::QELArray;
using tolvane_tests::Caught;
using Bytes = QELArray<unsigned char>;

namespace {

// Hand-built card records go straight into the static conversion, without a card, token or key
// object, and the OID and DER value it gives are compared with fixed expectations. The DER is read
// back by a separate program instead of the library's own code, so an encoding mistake cannot hide
// behind a matching decoder. That program is named here in a namespace-scope constant, whose
// initializer runs before gtest starts a test. Records that must be refused follow, in the same
// test.
const bool kNeeds = tolvane_testing::RequireBeforeTests({{tolvane_testing::Needed::Program, "openssl", "openssl"}});

// "openssl asn1parse" of the DER, one line per element without offsets.
std::vector<std::string> Parsed(const Bytes& der) {
    tolvane_testing::TempDir dir;
    tolvane_testing::WriteFile(dir.File("v.der"),
                               std::string(reinterpret_cast<const char*>(der.GetData()), der.GetSize()));
    const tolvane_testing::ProcessResult r =
        tolvane_testing::Run({"openssl", "asn1parse", "-inform", "DER", "-in", dir.File("v.der")});
    // Not fatal: ASSERT_EQ needs a function returning void, so after a failure the loop still
    // parses whatever was printed.
    EXPECT_EQ(0, r.exitCode) << r.err;
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < r.out.size()) {
        size_t end = r.out.find('\n', start);
        // A last line without a newline ends at the end of the text; start then lies past it and
        // the loop stops.
        if (end == std::string::npos)
            end = r.out.size();
        std::string line = r.out.substr(start, end - start);
        start = end + 1;
        const size_t colon = line.find(':');
        // The first "l=" is the one inside "hl=", so "0:d=0  hl=2 l=  70 cons: SEQUENCE" becomes
        // "2 l=  70 cons: SEQUENCE" here, then "l=  70 cons: SEQUENCE". The search for 'c' or 'p'
        // drops the rest, up to "cons" or "prim".
        line = line.substr(line.find("l=") + 2);
        line = line.substr(line.find_first_not_of("0123456789 "));
        line = line.substr(line.find_first_of("cp"));
        line.erase(line.find_last_not_of(' ') + 1);
        if (colon != std::string::npos)
            lines.push_back(line);
    }
    return lines;
}

}  // namespace

TEST(CardInfo, RecordsBecomeTheAttributeFieldByField) {
    const std::string number = Pattern(16, 0x10), encrypted = Pattern(40, 0x80);
    // 5 + 19 = 24 bytes, the width of the name field; the expected UTF8STRING shows the zero
    // padding dropped.
    const std::string name = std::string("eSign") + std::string(19, '\0');
    const struct {
        std::string record;
        const char* oid;
        // The two leading record bytes are expected as one big-endian INTEGER, 2A01 for example,
        // after a version of 1. The byte FF must come out as positive FF, which in DER takes a
        // leading zero byte.
        std::vector<std::string> fields;
    } rows[] = {
        {"\x2A\x01" + number + encrypted,
         "1.3.6.1.4.1.97531.4.1",
         {"cons: SEQUENCE", "prim: INTEGER           :01", "prim: INTEGER           :2A01",
          "prim: OCTET STRING      [HEX DUMP]:" + tolvane_testing::HexUpper(number),
          "prim: OCTET STRING      [HEX DUMP]:" + tolvane_testing::HexUpper(encrypted)}},
        {"\x2A\x02" + name + "\xFF" + number + Pattern(17, 0x70),
         "1.3.6.1.4.1.97531.4.8",
         {"cons: SEQUENCE", "prim: INTEGER           :01", "prim: INTEGER           :2A02",
          "prim: UTF8STRING        :eSign", "prim: INTEGER           :FF",
          "prim: OCTET STRING      [HEX DUMP]:" + tolvane_testing::HexUpper(number),
          "prim: OCTET STRING      [HEX DUMP]:" + tolvane_testing::HexUpper(Pattern(17, 0x70))}},
        {"\x2A\x03" + std::string("QSCD card name 24 bytes!") + std::string(1, '\x02') + number + "\x99",
         "1.3.6.1.4.1.97531.4.10",
         {"cons: SEQUENCE", "prim: INTEGER           :01", "prim: INTEGER           :2A03",
          "prim: UTF8STRING        :QSCD card name 24 bytes!", "prim: INTEGER           :02",
          "prim: OCTET STRING      [HEX DUMP]:" + tolvane_testing::HexUpper(number),
          "prim: OCTET STRING      [HEX DUMP]:99"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.oid);
        qelstd::QELBasicString<char> oid;
        Bytes value;
        TolvaneLib::IPrivateKey::GetAttributeSmartCardInfo(ToBytes(row.record), oid, value);
        EXPECT_STREQ(row.oid, oid.c_str());
        EXPECT_EQ(row.fields, Parsed(value));
    }

    // Refused records: 212 with the version text; the OID stays as it was.
    const std::string refused[] = {
        "\x2A\x02" + number + encrypted,               // 58 bytes, not 2A 01
        "\x2A\x03" + name + "\x01" + number,           // 43 bytes
        "\x2A\x04" + name + "\x01" + number + "\x01",  // unknown format
        std::string(),                                 // empty
        "\x2B\x01" + number + encrypted,               // 58 bytes, bad first byte
    };
    // The 43-byte record is one short of the accepted 2 + 24 + 1 + 16 + 1 = 44, so it has no
    // cryptogram byte. The 2A 04 record has those 44 bytes, leaving only its format to refuse.
    for (const std::string& record : refused) {
        qelstd::QELBasicString<char> oid = "before";
        Bytes value;
        const TolvaneLib::TolvaneException e =
            Caught([&] { TolvaneLib::IPrivateKey::GetAttributeSmartCardInfo(ToBytes(record), oid, value); });
        EXPECT_EQ(212, e.GetErrorNumber());
        EXPECT_EQ(std::wstring(L"GetAttributeSmartCardInfo::Wrong card version!"), e.GetErrorMessage().c_str());
        EXPECT_STREQ("before", oid.c_str());
    }
}
