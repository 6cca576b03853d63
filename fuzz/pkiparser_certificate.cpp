// requires: QELCertMgrc
// The certificate summary from outside bytes: certificate DER, or PEM text
// when the input starts with '-' (DER starts with a SEQUENCE tag). Every
// failure must be a PKIParserException, never a crash. A summary that imports
// must keep the input as its DER (PEM: the DER of its first certificate),
// survive copies and every getter, import
// again from its own PEM to the same tagged text, and its tagged text must
// stay well-formed whatever the names hold: only the element lines, markup
// characters only as entities, only characters that XML 1.0 allows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

#include "QELPKIParser/Certificate.h"
#include "QELPKIParser/PKIParserException.h"
#include "fuzz_check.h"

namespace {

using QELPKIParser::Certificate;
using QELPKIParser::PKIParserException;

using fuzz_check::Check;

bool XmlChar(wchar_t c) {
    const auto code = static_cast<uint32_t>(c);
    return code == 0x9 || code == 0xA || (code >= 0x20 && code <= 0xD7FF) || (code >= 0xE000 && code <= 0xFFFD) ||
           (code >= 0x10000 && code <= 0x10FFFF);
}

// Element content: no markup character but in the entities the summary
// writes.
bool EscapedContent(const std::wstring& text) {
    static const wchar_t* const kEntities[] = {L"&amp;",  L"&lt;", L"&gt;",  L"&quot;",
                                               L"&apos;", L"&#9;", L"&#10;", L"&#13;"};
    for (size_t i = 0; i < text.size(); ++i) {
        const wchar_t c = text[i];
        if (c == L'<' || c == L'>' || c == L'\t' || c == L'\n' || c == L'\r' || !XmlChar(c))
            return false;
        if (c != L'&')
            continue;
        bool known = false;
        for (const wchar_t* entity : kEntities)
            known = known || text.compare(i, std::wcslen(entity), entity) == 0;
        if (!known)
            return false;
    }
    return true;
}

void CheckXml(const std::wstring& xml, size_t usageCount) {
    static const wchar_t* const kElements[] = {L"Version",   L"SerialNumberDec", L"SerialNumberHex", L"Issuer",
                                               L"NotBefore", L"NotBeforeTime_t", L"NotAfter",        L"NotAfterTime_t",
                                               L"Subject",   L"SubjectKeyID",    L"AuthorityKeyID"};
    std::vector<std::wstring> lines;
    for (size_t start = 0; start < xml.size();) {
        const size_t end = xml.find(L'\n', start);
        Check(end != std::wstring::npos);  // every line ends with a line feed
        lines.push_back(xml.substr(start, end - start));
        start = end + 1;
    }
    Check(lines.size() == 13 + usageCount);
    for (size_t i = 0; i < 11; ++i) {
        const std::wstring open = std::wstring(L"<") + kElements[i] + L">";
        const std::wstring close = std::wstring(L"</") + kElements[i] + L">";
        const std::wstring& line = lines[i];
        Check(line.size() >= open.size() + close.size() && line.compare(0, open.size(), open) == 0 &&
              line.compare(line.size() - close.size(), close.size(), close) == 0);
        Check(EscapedContent(line.substr(open.size(), line.size() - open.size() - close.size())));
    }
    Check(lines[11] == L"<ExtendedKeyUsage>" && lines.back() == L"</ExtendedKeyUsage>");
    for (size_t i = 12; i + 1 < lines.size(); ++i)
        Check(!lines[i].empty() && lines[i][0] == L'\t' && EscapedContent(lines[i].substr(1)));
}

void ReadAll(const Certificate& c) {
    (void)c.GetVersion();
    (void)c.GetSerialNumberStringHex();
    (void)c.GetIssuer();
    (void)c.GetSubject();
    (void)c.GetNotBeforeTime_t();
    (void)c.GetNotAfterTime_t();
    (void)c.GetAuthorityKeyIdStringHex();
    (void)c.GetSubjectKeyIdStringHex();
    (void)c.GetKeyUsage();
    (void)c.GetPublicKeyAlgorithm();
    (void)c.GetPublicKeyBits();
    (void)c.IsCA();
    (void)c.IsQualified();
    (void)c.GetMPSVId();
    (void)c.GetTandorID();
    const std::string decimal = c.GetSerialNumberStringDec();
    Check(!decimal.empty());
    CheckXml(c.ExportToXml(L""), c.GetEnhancedKeyUsages().size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1 << 20))
        return 0;
    const std::vector<unsigned char> der(data, data + size);
    const bool pem = data[0] == '-';
    Certificate cert;
    try {
        if (pem)
            cert.Import(std::string(der.begin(), der.end()));
        else
            cert.Import(der);
    } catch (const PKIParserException&) {
        // A failed import leaves an empty summary.
        Check(cert.Export().empty() && cert.GetSerialNumberStringHex().empty());
        ReadAll(cert);
        return 0;
    }
    Check(pem ? !cert.Export().empty() : cert.Export() == der);
    if (pem)
        Check(Certificate(cert.Export()).ExportToXml(L"") == cert.ExportToXml(L""));
    ReadAll(cert);
    const Certificate copy(cert);
    Check(copy.ExportToXml(L" ") == cert.ExportToXml(L" "));
    // Its own PEM imports again to the same summary.
    Certificate again;
    again.Import(cert.ExportPEM());
    Check(again.ExportToXml(L"") == cert.ExportToXml(L""));
    return 0;
}
