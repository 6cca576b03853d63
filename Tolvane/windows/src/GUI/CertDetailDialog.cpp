#include "GUI/CertDetailDialog.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <wx/arrstr.h>
#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "GUI/GuiSupport.h"
#include "QELLogging/Log.h"
#include "Tolvane/Utils.h"
#include "qel_openssl/qel_owners.hpp"
#include "qel_openssl/qel_x509ext_methods.h"

namespace TolvanePrivat {

using QELCrypt2Lib::X509Certificate;

namespace {

const int kValueWidth = 520;
const int kTwoLinesPadding = 14;
// Room beside a line in a multi-line field: the text view's margins and its
// scroll bar, should one appear.
const int kLinePadding = 40;
const wxSize kButtonSize(80, -1);

// The text a memory BIO collected.
std::string BioText(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return std::string(data ? data : "", data && size > 0 ? static_cast<size_t>(size) : 0);
}

// "-nameopt oneline" of the openssl command: "C = CZ, O = ..., CN = ...",
// with the characters themselves instead of escaped UTF-8 bytes.
const int kNameFlags = static_cast<int>(XN_FLAG_ONELINE);

// The key usage bits of RFC 5280 4.2.1.3 in the order of their bit numbers,
// by the keys of their names in the main dictionary.
const char* const kKeyUsageNames[] = {
    "CertKeyUsageDigitalSignature", "CertKeyUsageNonRepudiation", "CertKeyUsageKeyEncipherment",
    "CertKeyUsageDataEncipherment", "CertKeyUsageKeyAgreement",   "CertKeyUsageCertificateSign",
    "CertKeyUsageCrlSign",          "CertKeyUsageEncipherOnly",   "CertKeyUsageDecipherOnly",
};

// The fingerprint's bytes per line of its field: two lines of sixteen, each
// ending where a colon does, so the lines joined are the one-line form.
const size_t kFingerprintBytesPerLine = 16;

// One field of the date format, by its name between braces; an unknown name
// gives nothing, so the caller keeps it as written.
wxString DateField(const wxString& name, const std::tm& date, const std::vector<wxString>& months) {
    const struct {
        const char* name;
        const char* format;
        int value;
    } fields[] = {
        {"d", "%d", date.tm_mday},    {"dd", "%02d", date.tm_mday},    {"_d", "%2d", date.tm_mday},
        {"m", "%d", date.tm_mon + 1}, {"mm", "%02d", date.tm_mon + 1}, {"yyyy", "%d", date.tm_year + 1900},
        {"H", "%d", date.tm_hour},    {"HH", "%02d", date.tm_hour},    {"MM", "%02d", date.tm_min},
        {"SS", "%02d", date.tm_sec},
    };
    for (const auto& field : fields)
        if (name == field.name)
            return wxString::Format(field.format, field.value);
    if (name == "mon")
        return static_cast<size_t>(date.tm_mon) < months.size() ? months[static_cast<size_t>(date.tm_mon)]
                                                                : wxString::Format("%d", date.tm_mon + 1);
    return wxString();
}

struct Field {
    wxString label;
    const char* name;  // window name of the value field
    wxString value;
    bool twoLines;  // long values (names, the fingerprint) wrap
};

}  // namespace

CertDetailDialog::CertDetailDialog(const X509Certificate& certificate)
    : TolvaneLib::wxModalWindow(nullptr, wxID_ANY, GuiText("CertDetailCaption"), wxDefaultPosition, wxDefaultSize,
                                wxDEFAULT_FRAME_STYLE, "modalwindow") {
    // Every text before anything is built: a missing key leaves nothing
    // behind.
    const Field fields[] = {
        {GuiText("CertSubject"), "subject", SubjectText(certificate), true},
        {GuiText("CertIssuer"), "issuer", IssuerText(certificate), true},
        {GuiText("CertSerialNumber"), "serialNumber", SerialText(certificate), false},
        {GuiText("CertValidFrom"), "notBefore", DateText(certificate.GetNotBefore()), false},
        {GuiText("CertValidTo"), "notAfter", DateText(certificate.GetNotAfter()), false},
        {GuiText("CertKeyUsage"), "keyUsage", KeyUsageText(certificate), false},
        {GuiText("CertFingerprint"), "sha256Fingerprint", FingerprintLines(FingerprintText(certificate)), true},
    };

    auto* grid = new wxFlexGridSizer(2, 8, 10);
    grid->AddGrowableCol(1, 1);
    for (const Field& field : fields) {
        grid->Add(new wxStaticText(this, wxID_ANY, field.label), 0, wxALIGN_CENTER_VERTICAL);
        const long style = wxTE_READONLY | (field.twoLines ? wxTE_MULTILINE : 0);
        const int height = field.twoLines ? 2 * GetCharHeight() + kTwoLinesPadding : -1;
        auto* value = new wxTextCtrl(this, wxID_ANY, field.value, wxDefaultPosition, wxSize(kValueWidth, height), style,
                                     wxDefaultValidator, field.name);
        // A value made of its own lines (the fingerprint) gets the width of
        // its longest one, so that none wraps whatever the font.
        if (field.value.Find('\n') != wxNOT_FOUND) {
            int widest = 0;
            for (const wxString& line : wxSplit(field.value, '\n', 0))
                widest = std::max(widest, value->GetTextExtent(line).GetWidth());
            value->SetMinSize(wxSize(std::max(kValueWidth, widest + kLinePadding), height));
        }
        grid->Add(value, 1, wxEXPAND);
    }

    auto* ok = new wxButton(this, wxID_OK, "OK", wxDefaultPosition, kButtonSize);
    TolvanePrivat::SetButtonText(ok, "OK");
    ok->SetDefault();
    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    buttons->AddStretchSpacer();
    buttons->Add(ok);

    auto* main = new wxBoxSizer(wxVERTICAL);
    main->Add(grid, 1, wxEXPAND | wxALL, 10);
    main->Add(buttons, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 10);
    SetSizerAndFit(main);
    CentreOnScreen(wxBOTH);
    ok->SetFocus();
    Bind(wxEVT_BUTTON, &CertDetailDialog::OnOk, this, wxID_OK);
    // The dialog's own close would press the only button, OK: a close box
    // or Escape must answer "not OK" instead.
    Bind(wxEVT_CLOSE_WINDOW, &CertDetailDialog::OnClose, this);
    Bind(wxEVT_CHAR_HOOK, &CertDetailDialog::OnCharHook, this);
}

CertDetailDialog::~CertDetailDialog() = default;

wxString CertDetailDialog::SubjectText(const X509Certificate& certificate) {
    return wxString(certificate.GetSubjectStringX500(kNameFlags));
}

wxString CertDetailDialog::IssuerText(const X509Certificate& certificate) {
    return wxString(certificate.GetIssuerStringX500(kNameFlags));
}

wxString CertDetailDialog::SerialText(const X509Certificate& certificate) {
    try {
        return wxString::FromUTF8(certificate.GetSerialNumberStringHex().c_str());
    } catch (const qelstd::QELException& e) {
        // A serial number of zero has no magnitude to show.
        Log::Warning() << "Certificate window: serial number not shown: " << e.ToString();
        return wxString();
    }
}

wxString CertDetailDialog::DateText(long secondsSince1970) {
    // The window's language decides the form, not the process locale: the
    // fields are filled here, never by strftime, whose month names and order
    // follow the locale of the host.
    const std::wstring format = GuiText("CertDateFormat").ToStdWstring();
    std::vector<wxString> months;
    const wxString names = GuiText("CertMonthNames");
    for (const wxString& name : wxSplit(names, ' ', 0))
        if (!name.empty())
            months.push_back(name);
    const time_t seconds = static_cast<time_t>(secondsSince1970);
    std::tm date{};
    if (!gmtime_r(&seconds, &date))
        return wxString();
    wxString text;
    size_t at = 0;
    while (at < format.size()) {
        const size_t open = format.find(L'{', at);
        const size_t close = open == std::wstring::npos ? open : format.find(L'}', open);
        if (close == std::wstring::npos) {
            text += format.substr(at);
            break;
        }
        text += format.substr(at, open - at);
        const wxString field = DateField(format.substr(open + 1, close - open - 1), date, months);
        text += field.empty() ? wxString(format.substr(open, close - open + 1)) : field;
        at = close + 1;
    }
    return text;
}

wxString CertDetailDialog::KeyUsageText(const X509Certificate& certificate) {
    X509* x509 = certificate.GetX509();
    const int position = x509 ? X509_get_ext_by_NID(x509, NID_key_usage, -1) : -1;
    if (position < 0)
        return wxString();
    X509_EXTENSION* extension = X509_get_ext(x509, position);
    wxString text;
    qelssl::Owner<ASN1_BIT_STRING> bits(static_cast<ASN1_BIT_STRING*>(X509V3_EXT_d2i(extension)));
    if (bits) {
        for (size_t bit = 0; bit < sizeof(kKeyUsageNames) / sizeof(kKeyUsageNames[0]); ++bit) {
            if (ASN1_BIT_STRING_get_bit(bits.get(), static_cast<int>(bit)) == 1)
                text += (text.empty() ? "" : ", ") + GuiText(kKeyUsageNames[bit]);
        }
    } else {
        // A value that does not decode is shown as the crypto library
        // prints it (its bytes).
        qelssl::Owner<BIO> bio(BIO_new(BIO_s_mem()));
        if (!bio || QEL_X509Ext_Print(bio.get(), extension, 0, 0) != 1)
            return wxString();
        text = wxString::FromUTF8(BioText(bio.get()));
    }
    if (X509_EXTENSION_get_critical(extension))
        text += " " + GuiText("CertCritical");
    return text;
}

wxString CertDetailDialog::FingerprintText(const X509Certificate& certificate) {
    const qelstd::QELArray<unsigned char> digest =
        TolvaneLib::Utils::GetHash(certificate.Export(), QELCrypt2Lib::CryptHash::cptHashSHA256);
    std::string hex = TolvaneLib::Utils::Bin2HexStr(digest.GetData(), digest.GetSize(), 1, ":");
    std::transform(hex.begin(), hex.end(), hex.begin(), [](unsigned char c) { return std::toupper(c); });
    return wxString::FromUTF8(hex);
}

void CertDetailDialog::OnOk(wxCommandEvent&) {
    CallAfter(&TolvaneLib::wxModalWindow::EndModal, static_cast<int>(wxID_OK));
}

void CertDetailDialog::OnClose(wxCloseEvent&) {
    CallAfter(&TolvaneLib::wxModalWindow::EndModal, static_cast<int>(wxID_CANCEL));
}

void CertDetailDialog::OnCharHook(wxKeyEvent& event) {
    if (event.GetKeyCode() == WXK_ESCAPE)
        Close();
    else
        event.Skip();
}

wxString CertDetailDialog::FingerprintLines(const wxString& fingerprint) {
    // "AB:" per byte: the line ends after the colon of its last byte.
    const size_t split = 3 * kFingerprintBytesPerLine;
    if (fingerprint.length() <= split)
        return fingerprint;
    return fingerprint.Left(split) + "\n" + fingerprint.Mid(split);
}

int ShowCertificateDetail(const qelstd::QELArray<unsigned char>& der) {
    std::unique_ptr<X509Certificate> certificate;
    try {
        certificate = std::make_unique<X509Certificate>(der.GetData(), static_cast<long>(der.GetSize()));
    } catch (const qelstd::QELException& e) {
        Log::Error() << "Certificate window: the data is no certificate: " << e.ToString();
        return 1;
    }
    CertDetailDialog dialog(*certificate);
    return dialog.ShowModal() == wxID_OK ? 0 : 1;
}

}  // namespace TolvanePrivat
