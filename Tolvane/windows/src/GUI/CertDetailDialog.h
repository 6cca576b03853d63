#pragma once
// The certificate window: what the system's certificate panel shows on the
// desktop it was made for, as a small dialog of the library's own, read
// through the crypto library's certificate class. Each value is a read-only
// text field that the user can select and copy; the fields' window names
// ("subject", "issuer", "serialNumber", "notBefore", "notAfter", "keyUsage",
// "sha256Fingerprint") find them.
#include "QELCrypt2/X509Certificate.h"
#include "Tolvane/wxModalWindow.h"

namespace TolvanePrivat {

class CertDetailDialog : public TolvaneLib::wxModalWindow {
public:
    // Texts from the main dictionary; a missing key throws.
    explicit CertDetailDialog(const QELCrypt2Lib::X509Certificate& certificate);
    ~CertDetailDialog() override;

    // The texts shown: names one line as `openssl x509` prints them with
    // "-nameopt oneline" (in UTF-8), the serial number in upper-case
    // hexadecimal, the fingerprint as upper-case byte pairs separated by
    // colons. Dates (in UTC) and key usages are in the dictionary's language:
    // the date in the form of "CertDateFormat", whose fields in braces are
    // {d}, {dd} and {_d} (day; two digits; space-padded), {m}, {mm} and {mon}
    // (month; two digits; its name of the space-separated "CertMonthNames"),
    // {yyyy}, {H}, {HH}, {MM} and {SS}; each key usage by its
    // "CertKeyUsage..." name, a critical extension marked by "CertCritical".
    static wxString SubjectText(const QELCrypt2Lib::X509Certificate& certificate);
    static wxString IssuerText(const QELCrypt2Lib::X509Certificate& certificate);
    static wxString SerialText(const QELCrypt2Lib::X509Certificate& certificate);
    static wxString DateText(long secondsSince1970);
    static wxString KeyUsageText(const QELCrypt2Lib::X509Certificate& certificate);
    static wxString FingerprintText(const QELCrypt2Lib::X509Certificate& certificate);
    // The fingerprint as its field shows it: sixteen bytes a line, so that
    // its lines are those of the field and none wraps out of its box.
    static wxString FingerprintLines(const wxString& fingerprint);

private:
    void OnOk(wxCommandEvent& event);
    void OnClose(wxCloseEvent& event);
    void OnCharHook(wxKeyEvent& event);
};

// Shows the certificate window for the DER bytes: 0 after OK, 1 after any
// other close, 1 without a window for bytes that are not a certificate.
int ShowCertificateDetail(const qelstd::QELArray<unsigned char>& der);

}  // namespace TolvanePrivat
