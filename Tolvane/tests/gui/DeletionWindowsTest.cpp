// Old-certificate deletion on a SoftHSM2 token behind the test module, with
// its two windows driven through the X server: the main road (a full token
// whose key generation deletes an expired qualified certificate and is
// retried), the automatic window's decisions, lines and colours, and the
// choice window's rows, buttons and deletions. What is on the token is read
// with pkcs11-tool.
#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/msgdlg.h>
#include <wx/stattext.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Caught.h"
#include "CertSupport.h"
#include "GuiTestSupport.h"
#include "KeySupport.h"
#include "ProviderSupport.h"
#include "Tolvane/DeleteOldCert.h"
#include "Tolvane/GlobalOpts.h"
#include "Tolvane/ListBox.h"
#include "Tolvane/ProviderManager.h"
#include "Tolvane/Tolvane.h"
#include "Tolvane/Singleton.h"
#include "Tolvane/Utils.h"
#include "Tolvane/wxModalWindow.h"
#include "qel_openssl/qel_x509ext_methods.h"
#include "tolvane_testing/common/LibraryLog.h"
#include "tolvane_testing/pki/OpensslPki.h"

using gui_tests::Click;
using gui_tests::Screenshot;
using gui_tests::Script;
using key_tests::ToolObject;
using key_tests::ToolObjects;
using provider_tests::Utf8;
using provider_tests::Wide;
using QELDeleteOldCertLibNS::DeleteCert;
using QELDeleteOldCertLibNS::GUIManager;

namespace {

const bool kNeeds = [] {
    std::vector<tolvane_testing::Needed> needs = key_tests::KeyTestNeeds();
    needs.push_back({tolvane_testing::Needed::Program, "date", "coreutils"});
    return tolvane_testing::RequireBeforeTests(needs);
}();

const char kPast[] = "20200101000000Z";
const char kPastEnd[] = "20210101000000Z";

// The deletion texts of the tests (English); placeholders in brackets.
const char kTestTexts[] = R"({"Keys":[
  {"Key":"Caption","Vals":[{"Lang":"en_US","Val":"Deleting old objects"}]},
  {"Key":"MainMsg","Vals":[{"Lang":"en_US","Val":"The card is full [%s]."}]},
  {"Key":"Gen","Vals":[{"Lang":"en_US","Val":"before generating"}]},
  {"Key":"Imp","Vals":[{"Lang":"en_US","Val":"before importing"}]},
  {"Key":"AutoDelMsgLoad","Vals":[{"Lang":"en_US","Val":"Loading"}]},
  {"Key":"AutoDelMsgRem","Vals":[{"Lang":"en_US","Val":"Removing"}]},
  {"Key":"NotRemoved","Vals":[{"Lang":"en_US","Val":"NOT REMOVED"}]},
  {"Key":"AutoDelResultSuc","Vals":[{"Lang":"en_US","Val":"Done."}]},
  {"Key":"AutoDelResultFail","Vals":[{"Lang":"en_US","Val":"Failed."}]},
  {"Key":"ExpiredCert","Vals":[{"Lang":"en_US","Val":"expired certificate"}]},
  {"Key":"Key","Vals":[{"Lang":"en_US","Val":"key"}]},
  {"Key":"Container","Vals":[{"Lang":"en_US","Val":"container"}]},
  {"Key":"ContainerName","Vals":[{"Lang":"en_US","Val":"Container"}]},
  {"Key":"Cert","Vals":[{"Lang":"en_US","Val":"Certificate"}]},
  {"Key":"SerialNum","Vals":[{"Lang":"en_US","Val":"Serial"}]},
  {"Key":"CertValidation","Vals":[{"Lang":"en_US","Val":"Validity"}]},
  {"Key":"BtnCancel","Vals":[{"Lang":"en_US","Val":"Cancel"}]},
  {"Key":"KeepKeys","Vals":[{"Lang":"en_US","Val":"Keep keys"}]},
  {"Key":"NothingDelete","Vals":[{"Lang":"en_US","Val":"Nothing deleted."}]},
  {"Key":"DeleteContainerMsgBoxOldCL","Vals":[{"Lang":"en_US","Val":"Delete [%s]?"}]},
  {"Key":"SuccessDelete","Vals":[{"Lang":"en_US","Val":"All deleted."}]},
  {"Key":"SomeDelete","Vals":[{"Lang":"en_US","Val":"Some deleted."}]}]})";

// The test texts without the keys (each key is one line of them; the last,
// "SomeDelete", is never left out).
std::string TextsWithout(const std::vector<std::string>& keys) {
    std::string out;
    const std::string all = kTestTexts;
    for (size_t start = 0; start < all.size();) {
        size_t end = all.find('\n', start);
        end = end == std::string::npos ? all.size() : end + 1;
        const std::string line = all.substr(start, end - start);
        start = end;
        bool drop = false;
        for (const std::string& key : keys)
            drop = drop || line.find("\"Key\":\"" + key + "\"") != std::string::npos;
        if (!drop)
            out += line;
    }
    return out;
}

// The shown window of the library that has a descendant of type T.
template <class T>
TolvaneLib::wxModalWindow* ShownWith(T** part = nullptr) {
    for (wxWindow* window : wxTopLevelWindows) {
        auto* modal = dynamic_cast<TolvaneLib::wxModalWindow*>(window);
        if (!modal || !modal->IsShown() || modal->IsBeingDeleted())
            continue;
        std::vector<wxWindow*> todo(modal->GetChildren().begin(), modal->GetChildren().end());
        while (!todo.empty()) {
            wxWindow* child = todo.back();
            todo.pop_back();
            if (auto* typed = dynamic_cast<T*>(child)) {
                if (part)
                    *part = typed;
                return modal;
            }
            todo.insert(todo.end(), child->GetChildren().begin(), child->GetChildren().end());
        }
    }
    return nullptr;
}

// The automatic window's parts.
struct AutoWindow {
    TolvaneLib::wxModalWindow* window = nullptr;
    TolvaneLib::NonSelectableListBox* lines = nullptr;

    bool Find() {
        window = ShownWith<TolvaneLib::NonSelectableListBox>(&lines);
        return window != nullptr;
    }
    std::vector<std::wstring> Lines() const {
        std::vector<std::wstring> out;
        for (int i = 0; lines && lines->IsIndexOk(i); ++i)
            out.push_back(lines->GetItem(i).c_str());
        return out;
    }
    // The result line: the last static text of the window.
    wxStaticText* Result() const {
        wxStaticText* last = nullptr;
        for (wxWindow* child : window->GetChildren())
            if (auto* text = dynamic_cast<wxStaticText*>(child))
                last = text;
        return last;
    }
    wxButton* Ok() const { return dynamic_cast<wxButton*>(window->FindWindow(wxID_OK)); }
    bool ResultShown() const { return Ok() && Ok()->IsShown(); }
};

// How many pixels of the rectangle (screen coordinates) of the PNG are
// close to the colour.
int PixelsOfColour(const std::string& pngPath, const wxRect& rect, const wxColour& colour) {
    wxImage image;
    if (!image.LoadFile(pngPath, wxBITMAP_TYPE_PNG)) {
        ADD_FAILURE() << "cannot read " << pngPath;
        return 0;
    }
    const wxRect area = rect.Intersect(wxRect(0, 0, image.GetWidth(), image.GetHeight()));
    int count = 0;
    for (int y = area.GetTop(); y <= area.GetBottom(); ++y)
        for (int x = area.GetLeft(); x <= area.GetRight(); ++x)
            if (std::abs(image.GetRed(x, y) - colour.Red()) < 40 &&
                std::abs(image.GetGreen(x, y) - colour.Green()) < 40 &&
                std::abs(image.GetBlue(x, y) - colour.Blue()) < 40)
                ++count;
    return count;
}

wxRect ScreenRect(wxWindow* window) {
    return wxRect(window->GetScreenPosition(), window->GetSize());
}

// A token behind the test module, loaded by the provider manager, with the
// PIN given by a dialog hook; the options' profile as a test sets it.
class DeletionTest : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        // The library registers its extension methods at start-up; the
        // qualified-certificate rule reads qcStatements through them.
        QEL_X509Ext_AddAll();
    }

    void SetUp() override {
        folders = std::make_unique<provider_tests::DiscoveryFolders>();
        token = std::make_unique<tolvane_testing::SoftHsmToken>("deletion");
        control = std::make_unique<tolvane_testing::TestPkcs11Module>();
        hooks = std::make_unique<provider_tests::ScopedDialogHooks>(TolvaneLib::DialogHooks{{},
                                                                                            [this](int, int) {
                                                                                                if (onPin)
                                                                                                    onPin();
                                                                                                return Wide(
                                                                                                    token->UserPin());
                                                                                            },
                                                                                            {},
                                                                                            {}});
        TolvaneLib::ProviderManager* manager = TolvaneLib::ProviderManager::GetInstance();
        manager->AddPkcs11Provider(Wide(control->GetPath()));
        const std::vector<TolvaneLib::IProvider*> providers = manager->EnumerateProviders();
        ASSERT_EQ(1u, providers.size());
        provider = dynamic_cast<TolvaneLib::ProviderPkcs11*>(providers[0]);
        ASSERT_TRUE(provider);
        card = provider_tests::CardWithLabel(*provider, "deletion");
        ASSERT_TRUE(card);
        provider->UseCard(card.get());
    }
    void TearDown() override {
        Options().m_profile = 0;
        onPin = nullptr;
        if (provider)
            provider->RemoveCard();
        card.reset();
        provider = nullptr;
        TolvaneLib::ProviderManager::GetInstance()->Uninitialize();
        hooks.reset();
        control.reset();
        token.reset();
        folders.reset();
    }

    static TolvaneLib::GlobalOpts& Options() { return TolvaneLib::Singleton<TolvaneLib::GlobalOpts>::GetInstance(); }

    // A key pair made by openssl with a certificate of the test root, both
    // written to the token with one CKA_ID (the certificate with `id`, the
    // key objects with `keyId`, normally the same).
    // Without `writeCert` only the key objects go to the token. The
    // certificate's DER file.
    std::string PutCertWithKey(const std::string& stem, const std::string& id, const std::string& label,
                               const std::vector<std::string>& extensions, const std::string& start = kPast,
                               const std::string& end = kPastEnd, std::string keyId = std::string(),
                               const std::vector<std::string>& usage = {"--usage-sign"}, bool writeCert = true) {
        if (keyId.empty())
            keyId = id;
        const std::string keyPem = tolvane_testing::MakeKey(pki.dir.Path(), stem, "rsa");
        tolvane_testing::CertSpec spec;
        spec.subject = "/CN=" + stem + "/O=Tolvane Tests";
        spec.serialHex = id;
        spec.startDate = start;
        spec.endDate = end;
        spec.extensions = extensions;
        const tolvane_testing::OpensslCert cert =
            tolvane_testing::IssueCert(pki.dir.Path(), stem, keyPem, spec, pki.root.pemPath, pki.rootKey);
        const std::string keyDer = pki.dir.File(stem + ".key.der");
        const std::string pubDer = pki.dir.File(stem + ".pub.der");
        key_tests::Openssl({"pkey", "-in", keyPem, "-outform", "DER", "-out", keyDer});
        key_tests::Openssl({"pkey", "-in", keyPem, "-pubout", "-outform", "DER", "-out", pubDer});
        Write(keyDer, "privkey", keyId, label, usage);
        Write(pubDer, "pubkey", keyId, label, usage);
        if (writeCert)
            Write(cert.derPath, "cert", id, label);
        return cert.derPath;
    }
    // A certificate of the test root alone on the token (a partner
    // certificate: no key shares its CKA_ID).
    void PutCert(const std::string& stem, const std::string& id, const std::vector<std::string>& extensions,
                 const std::string& start = kPast, const std::string& end = kPastEnd) {
        const std::string keyPem = tolvane_testing::MakeKey(pki.dir.Path(), stem, "rsa");
        tolvane_testing::CertSpec spec;
        spec.subject = "/CN=" + stem + "/O=Tolvane Tests";
        spec.serialHex = id;
        spec.startDate = start;
        spec.endDate = end;
        spec.extensions = extensions;
        const tolvane_testing::OpensslCert cert =
            tolvane_testing::IssueCert(pki.dir.Path(), stem, keyPem, spec, pki.root.pemPath, pki.rootKey);
        Write(cert.derPath, "cert", id, stem);
    }
    void Write(const std::string& file, const std::string& type, const std::string& id, const std::string& label,
               const std::vector<std::string>& usage = {}) {
        std::vector<std::string> args = {
            "--login", "--pin", token->UserPin(), "--write-object", file, "--type", type, "--id", id, "--label", label};
        args.insert(args.end(), usage.begin(), usage.end());
        const tolvane_testing::ProcessResult r = token->Tool(args);
        ASSERT_EQ(0, r.exitCode) << r.err << r.out;
    }
    static std::vector<std::string> QcExtensions() {
        std::vector<std::string> qc = cert_tests::SmallPki::EndExtensions();
        qc.push_back(cert_tests::kQcComplianceExtension);
        return qc;
    }

    // "kind id" of every object pkcs11-tool lists, sorted.
    std::vector<std::string> Objects() {
        std::vector<std::string> out;
        for (const ToolObject& object : ToolObjects(*token))
            out.push_back(object.kind.substr(0, object.kind.find(' ')) + " " + object.id);
        std::sort(out.begin(), out.end());
        return out;
    }

    // A controller as the entry makes it, with the test texts.
    std::unique_ptr<DeleteCert> Controller(unsigned int profile) {
        auto ctx = std::make_unique<DeleteCert>();
        ctx->m_translations.LoadDict(kTestTexts);
        ctx->SetProvider(provider->m_name);
        ctx->SetReader(provider->GetReaderName());
        ctx->SetOperationFlag(QELDeleteOldCertLibNS::BeforeGeneration);
        ctx->SetLang(2);
        ctx->SetUserProfile(profile);
        return ctx;
    }

    cert_tests::SmallPki pki;
    std::unique_ptr<provider_tests::DiscoveryFolders> folders;
    std::unique_ptr<tolvane_testing::SoftHsmToken> token;
    std::unique_ptr<tolvane_testing::TestPkcs11Module> control;
    std::unique_ptr<provider_tests::ScopedDialogHooks> hooks;
    TolvaneLib::ProviderPkcs11* provider = nullptr;
    std::unique_ptr<TolvaneLib::CardIdentifier> card;
    // Runs inside every PIN request (each deletion logs in).
    std::function<void()> onPin;
};

bool Contains(const std::vector<std::wstring>& lines, const std::wstring& part) {
    for (const std::wstring& line : lines)
        if (line.find(part) != std::wstring::npos)
            return true;
    return false;
}

// The main road: the token is full when an RSA key is generated (profile
// 3). The automatic window deletes the expired qualified certificate and,
// by the default rules, its key with it; two deletions end the window by
// itself, and the generation is repeated and succeeds. pkcs11-tool sees
// exactly the old pair and its certificate gone and the new pair added.
// The window is looked at from the PIN hook, which each deletion calls while
// the window runs.
TEST_F(DeletionTest, FullTokenDeletesExpiredQualifiedCertificateAndGenerationSucceeds) {
    PutCertWithKey("oldQc", "0a", "old qualified", QcExtensions());
    ASSERT_EQ((std::vector<std::string>{"Certificate 0a", "Private 0a", "Public 0a"}), Objects());
    Options().m_profile = 3;
    control->Configure("inject C_GenerateKeyPair 0x31 1");
    std::vector<std::vector<std::wstring>> linesAtLogin;
    onPin = [&] {
        AutoWindow shown;
        if (!shown.Find())
            return;
        linesAtLogin.push_back(shown.Lines());
        if (linesAtLogin.size() == 2) {
            // A real PIN window would run a loop here, which draws the new
            // lines.
            wxTheApp->Yield(true);
            const std::string png = Screenshot("deletion_main_road");
            EXPECT_GT(gui_tests::DarkPixels(png, ScreenRect(shown.lines)), 300);
        }
    };
    tolvane_testing::LibraryLog log(5);

    TolvaneLib::KeyPtr key =
        static_cast<TolvaneLib::IProvider*>(provider)->GenerateKeyRSA(2048, L"new key", 0x1, nullptr);

    ASSERT_TRUE(key);
    EXPECT_EQ(2u, control->Calls("C_GenerateKeyPair").size());
    // The delivered English texts: the loading line with " OK", a blank
    // line, then one line per attempt, each "OK" once its deletion is done.
    ASSERT_EQ(2u, linesAtLogin.size());
    const std::vector<std::wstring>& last = linesAtLogin[1];
    ASSERT_EQ(4u, last.size());
    EXPECT_EQ(L"Loading the objects on the card... OK", last[0]);
    EXPECT_EQ(L"", last[1]);
    EXPECT_EQ(L"Deleting: expired certificate QC CN \"oldQc\"... OK", last[2]);
    EXPECT_EQ(L"Deleting: key QC \"old qualified\"...", last[3]);
    EXPECT_EQ(3u, linesAtLogin[0].size());
    EXPECT_TRUE(Contains(log.Lines(5), L"m_possibleDeleted == 2 m_showNext == 0 atleastTwo == 1"));
    EXPECT_TRUE(Contains(log.Lines(5), L"AutoDelete dialog returns: 0"));
    EXPECT_TRUE(Contains(log.Lines(5), L"Deleted 2 objects from card"));

    const std::string newId = Utf8(key->GetKeyID().c_str());
    std::vector<std::string> expected = {"Private " + newId, "Public " + newId};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, Objects());
}

// The automatic window over the cards of its decision table: what it shows
// (lines, result text and colour on screen), what it returns, what the
// controller counts and what is left on the token.
TEST_F(DeletionTest, AutomaticWindowDecisions) {
    struct Case {
        const char* name;
        unsigned int profile;
        std::function<void(DeletionTest&)> card;
        const char* inject;               // test module setting, or none
        bool resultShown;                 // else the window ends by itself
        std::vector<std::wstring> lines;  // when the result is shown
        const wchar_t* result;            // its text
        short returned;
        int deleted;
        std::vector<std::string> left;  // pkcs11-tool, sorted
    };
    const wxColour green(0, 128, 0);
    const Case cases[] = {
        {"nothing to delete", 3, [](DeletionTest&) {}, nullptr, true, {L"Loading... OK", L""}, L"Done.", 0, 0, {}},
        {"only choosable: no attempt, the choice follows",
         1,
         [](DeletionTest& t) { t.PutCert("plain", "01", cert_tests::SmallPki::EndExtensions()); },
         nullptr,
         false,
         {},
         nullptr,
         1,
         0,
         {"Certificate 01"}},
        {"one deletion: result in green, nothing to choose",
         3,
         [](DeletionTest& t) { t.PutCert("qc", "01", QcExtensions()); },
         nullptr,
         true,
         {L"Loading... OK", L"", L"Removing expired certificate QC CN \"qc\"... OK"},
         L"Done.",
         0,
         1,
         {}},
        {"one deletion with something to choose: OK asks for the choice",
         1,
         [](DeletionTest& t) {
             t.PutCert("qc", "01", QcExtensions());
             t.PutCert("plain", "02", cert_tests::SmallPki::EndExtensions());
         },
         nullptr,
         true,
         {L"Loading... OK", L"", L"Removing expired certificate QC CN \"qc\"... OK"},
         L"Done.",
         1,
         1,
         {"Certificate 02"}},
        {"two deletions end the window by itself",
         1,
         [](DeletionTest& t) {
             t.PutCert("qc", "01", QcExtensions());
             t.PutCert("qc2", "02", QcExtensions());
             t.PutCert("plain", "03", cert_tests::SmallPki::EndExtensions());
         },
         nullptr,
         false,
         {},
         nullptr,
         0,
         2,
         {"Certificate 03"}},
        {"failed attempts: not removed, still the success text",
         3,
         [](DeletionTest& t) {
             t.PutCert("qc", "01", QcExtensions());
             t.PutCert("qc2", "02", QcExtensions());
         },
         "inject C_DestroyObject 0x5",
         true,
         {L"Loading... OK", L"", L"Removing expired certificate QC CN \"qc\"... NOT REMOVED",
          L"Removing expired certificate QC CN \"qc2\"... NOT REMOVED"},
         L"Done.",
         0,
         0,
         {"Certificate 01", "Certificate 02"}},
    };
    int shot = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        c.card(*this);
        // Objects in label order, so that the lines come in a known order.
        control->Configure("find-order label");
        if (c.inject)
            control->Configure(c.inject);
        std::unique_ptr<DeleteCert> ctx = Controller(c.profile);
        AutoWindow shown;
        std::vector<std::wstring> lines;
        wxString result;
        wxColour colour;
        int greenPixels = 0;
        Script script({[&] { return shown.Find() && shown.ResultShown(); }, Script::Wait(300),
                       [&] {
                           lines = shown.Lines();
                           result = shown.Result()->GetLabel();
                           colour = shown.Result()->GetForegroundColour();
                           const std::string png = Screenshot("deletion_automatic_" + std::to_string(++shot));
                           greenPixels = PixelsOfColour(png, ScreenRect(shown.Result()), green);
                           Click(shown.Ok());
                           return true;
                       }});
        if (c.resultShown)
            script.Begin();
        EXPECT_EQ(c.returned, GUIManager::CreateAutoDeleteDialog(ctx.get()));
        EXPECT_EQ(c.deleted, ctx->GetDeletedCounter());
        if (c.resultShown) {
            EXPECT_TRUE(script.Finished());
            EXPECT_EQ(c.lines, lines);
            EXPECT_EQ(wxString(c.result), result);
            EXPECT_EQ(green, colour);
            EXPECT_GT(greenPixels, 10);
        }
        control->Reset();
        EXPECT_EQ(c.left, Objects());
    }
}

// Loading fails (no provider of that name): no attempt, the failure text in
// red on screen, OK returns 0.
TEST_F(DeletionTest, AutomaticWindowShowsFailedLoadInRed) {
    std::unique_ptr<DeleteCert> ctx = Controller(3);
    ctx->SetProvider(L"no such provider");
    AutoWindow shown;
    std::vector<std::wstring> lines;
    wxString result;
    wxColour colour;
    int redPixels = 0;
    Script script({[&] { return shown.Find() && shown.ResultShown(); }, Script::Wait(300),
                   [&] {
                       lines = shown.Lines();
                       result = shown.Result()->GetLabel();
                       colour = shown.Result()->GetForegroundColour();
                       const std::string png = Screenshot("deletion_automatic_failed");
                       redPixels = PixelsOfColour(png, ScreenRect(shown.Result()), wxColour(255, 0, 0));
                       Click(shown.Ok());
                       return true;
                   }});
    script.Begin();
    tolvane_testing::LibraryLog log(5);
    EXPECT_EQ(0, GUIManager::CreateAutoDeleteDialog(ctx.get()));
    EXPECT_TRUE(script.Finished());
    EXPECT_EQ((std::vector<std::wstring>{L"Loading..."}), lines);
    EXPECT_EQ("Failed.", result);
    EXPECT_EQ(wxColour(255, 0, 0), colour);
    EXPECT_GT(redPixels, 10);
    EXPECT_TRUE(Contains(log.Lines(2), L"Can not load this provider!"));
}

// The choice window over two partner certificates and a container whose key
// is an encryption key (profile 1, where expired plain certificates may be
// chosen): rows in that order, Cancel, OK without a check, deletions with
// their message, a failing deletion with the list rebuilt, and the keep-keys
// option.
TEST_F(DeletionTest, ChoiceWindow) {
    struct Case {
        const char* name;
        std::vector<long> check;
        bool keepKeys;
        const char* inject;
        bool ok;
        const wchar_t* message;  // null: no message box
        long rowsAtMessage;      // rows of the list while the message is shown
        int deleted;
        std::vector<std::string> left;
    };
    const std::vector<std::string> all = {"Certificate 01", "Certificate 02", "Certificate 03", "Private 03",
                                          "Public 03"};
    const Case cases[] = {
        {"cancel", {0, 1}, false, nullptr, false, nullptr, 0, 0, all},
        {"two checked, both deleted",
         {0, 1},
         false,
         nullptr,
         true,
         L"All deleted.",
         1,
         2,
         {"Certificate 03", "Private 03", "Public 03"}},
        {"two checked, the first refused: the list loses the second",
         {0, 1},
         false,
         "inject C_DestroyObject 0x5 1",
         true,
         L"Some deleted.",
         2,
         1,
         {"Certificate 01", "Certificate 03", "Private 03", "Public 03"}},
        {"one checked and refused", {1}, false, "inject C_DestroyObject 0x5", true, L"Nothing deleted.", 3, 0, all},
        {"container with keep keys: the encryption key stays",
         {2},
         true,
         nullptr,
         true,
         L"All deleted.",
         2,
         1,
         {"Certificate 01", "Certificate 02", "Private 03", "Public 03"}},
        {"container without keep keys",
         {2},
         false,
         nullptr,
         true,
         L"All deleted.",
         2,
         2,
         {"Certificate 01", "Certificate 02"}},
    };
    int shot = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        PutCert("plainA", "01", cert_tests::SmallPki::EndExtensions());
        PutCert("plainB", "02", cert_tests::SmallPki::EndExtensions());
        PutCertWithKey("enc", "03", "encryption", cert_tests::SmallPki::EndExtensions(), kPast, kPastEnd, "",
                       {"--usage-decrypt"});
        ASSERT_EQ(all, Objects());
        control->Configure("find-order label");
        std::unique_ptr<DeleteCert> ctx = Controller(1);
        ASSERT_TRUE(ctx->LoadCSP());
        if (c.inject)
            control->Configure(c.inject);

        TolvaneLib::ListBoxCheckBoxes* list = nullptr;
        TolvaneLib::wxModalWindow* window = nullptr;
        std::vector<std::wstring> rows;
        wxString message;
        long rowsAtMessage = -1;
        std::vector<Script::Step> steps = {[&] {
                                               window = ShownWith<TolvaneLib::ListBoxCheckBoxes>(&list);
                                               return window != nullptr;
                                           },
                                           Script::Wait(300),
                                           [&] {
                                               for (long r = 0; r < list->GetItemCount(); ++r)
                                                   rows.push_back(list->GetString(r, 1).c_str());
                                               return true;
                                           }};
        for (long row : c.check) {
            steps.push_back([&, row] {
                gui_tests::ClickAt(gui_tests::RowCentre(list, row));
                return true;
            });
            steps.push_back([&, row] { return list->IsChecked(row); });
        }
        if (c.keepKeys) {
            steps.push_back([&] {
                Click(window->FindWindow("check"));
                return true;
            });
            steps.push_back([&] { return dynamic_cast<wxCheckBox*>(window->FindWindow("check"))->GetValue(); });
        }
        steps.push_back(Script::Wait(100));
        steps.push_back([&] {
            Screenshot("deletion_choice_" + std::to_string(++shot));
            Click(window->FindWindow(c.ok ? wxID_OK : wxID_CANCEL));
            return true;
        });
        if (c.message) {
            steps.push_back([&] { return gui_tests::FindShown<wxGenericMessageDialog>() != nullptr; });
            steps.push_back(Script::Wait(300));
            steps.push_back([&] {
                wxGenericMessageDialog* box = gui_tests::FindShown<wxGenericMessageDialog>();
                message = box->GetMessage();
                rowsAtMessage = list->GetItemCount();
                Screenshot("deletion_choice_message_" + std::to_string(shot));
                Click(box->FindWindow(wxID_OK));
                return true;
            });
        }
        Script script(steps);
        script.Begin();
        GUIManager::CreateChooseCertDialog(ctx.get());
        EXPECT_TRUE(script.Finished());
        // Certificates before containers; the container's row shows its
        // certificate.
        EXPECT_EQ((std::vector<std::wstring>{L"plainA", L"plainB", L"enc"}), rows);
        if (c.message) {
            EXPECT_EQ(wxString(c.message), message);
            EXPECT_EQ(c.rowsAtMessage, rowsAtMessage);
        }
        EXPECT_EQ(c.deleted, ctx->GetDeletedCounter());
        control->Reset();
        EXPECT_EQ(c.left, Objects());
    }
}

// OK without a checked row does nothing: no deletion, no message, the
// window stays until Cancel.
TEST_F(DeletionTest, ChoiceWindowOkWithoutCheckStaysOpen) {
    PutCert("plainA", "01", cert_tests::SmallPki::EndExtensions());
    std::unique_ptr<DeleteCert> ctx = Controller(1);
    ASSERT_TRUE(ctx->LoadCSP());
    TolvaneLib::wxModalWindow* window = nullptr;
    bool stillShown = false;
    Script script({[&] {
                       window = ShownWith<TolvaneLib::ListBoxCheckBoxes>();
                       return window != nullptr;
                   },
                   Script::Wait(300),
                   [&] {
                       Click(window->FindWindow(wxID_OK));
                       return true;
                   },
                   Script::Wait(500),
                   [&] {
                       stillShown = window->IsShown() && !gui_tests::FindShown<wxGenericMessageDialog>();
                       Click(window->FindWindow(wxID_CANCEL));
                       return true;
                   }});
    script.Begin();
    GUIManager::CreateChooseCertDialog(ctx.get());
    EXPECT_TRUE(script.Finished());
    EXPECT_TRUE(stillShown);
    EXPECT_EQ(0, ctx->GetDeletedCounter());
    EXPECT_EQ((std::vector<std::string>{"Certificate 01"}), Objects());
}

// The entry refuses profiles without deletion rules before anything else,
// and a language code it cannot use before any window.
TEST_F(DeletionTest, EntryRefusesProfilesAndLanguageCodes) {
    for (unsigned int profile : {0u, 4u, 7u}) {
        SCOPED_TRACE(profile);
        tolvane_testing::LibraryLog log(5);
        EXPECT_EQ(-1, DeleteCert::Delete(profile, provider->m_name, L"", QELDeleteOldCertLibNS::BeforeImport, 2,
                                         nullptr, false));
        EXPECT_TRUE(Contains(log.Lines(2),
                             L"This profile is not alowed to automatic delete! Profile = " + std::to_wstring(profile)));
        EXPECT_FALSE(Contains(log.Lines(5), L"Starting automatic delete!"));
    }
    tolvane_testing::LibraryLog log(5);
    const TolvaneLib::TolvaneException e = tolvane_tests::Caught(
        [&] { DeleteCert::Delete(3, provider->m_name, L"", QELDeleteOldCertLibNS::BeforeImport, 3, nullptr, false); });
    EXPECT_EQ(102, e.GetErrorNumber());
    EXPECT_TRUE(Contains(log.Lines(2), L"Wrong language!"));
    EXPECT_FALSE(Contains(log.Lines(5), L"Starting automatic delete!"));
}

// The entry with a language name: the window's title and main message come
// from the delivered texts in that language, English for a name that is not
// allowed. With no provider the run fails to load and OK ends it with 0.
TEST_F(DeletionTest, EntryWithLanguageName) {
    struct Case {
        const char* language;
        const wchar_t* caption;
        const wchar_t* messageStart;
    };
    const Case cases[] = {
        {"de_DE", L"Deleting old certificates", L"The card has no room left for the import."},
        {"", L"Deleting old certificates", L"The card has no room left for the import."},
        {"sk_SK", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.language);
        AutoWindow shown;
        wxString title;
        wxString message;
        Script script({[&] { return shown.Find() && shown.ResultShown(); }, Script::Wait(100),
                       [&] {
                           title = shown.window->GetTitle();
                           for (wxWindow* child : shown.window->GetChildren())
                               if (auto* text = dynamic_cast<wxStaticText*>(child); text && message.empty())
                                   message = text->GetLabel();
                           Click(shown.Ok());
                           return true;
                       }});
        script.Begin();
        EXPECT_EQ(0, DeleteCert::Delete(3, L"", L"", QELDeleteOldCertLibNS::BeforeImport,
                                        qelstd::QELBasicString<char>(c.language), nullptr, false));
        EXPECT_TRUE(script.Finished());
        if (c.caption) {
            EXPECT_EQ(wxString(c.caption), title);
            EXPECT_TRUE(message.StartsWith(c.messageStart)) << message;
        } else {
            EXPECT_NE("Deleting old certificates", title);
            EXPECT_FALSE(title.empty());
        }
    }
}

// A full run through the entry: the automatic window finds only what the
// user may choose and ends with 1, the choice window follows, the checked
// certificate is deleted, and the entry returns the count of both windows.
TEST_F(DeletionTest, EntryRunsTheChoiceAfterTheAutomaticWindow) {
    PutCert("qc", "01", QcExtensions());
    PutCert("plain", "02", cert_tests::SmallPki::EndExtensions());
    control->Configure("find-order label");
    TolvaneLib::ListBoxCheckBoxes* list = nullptr;
    TolvaneLib::wxModalWindow* window = nullptr;
    AutoWindow automatic;
    Script script({[&] { return automatic.Find() && automatic.ResultShown(); },
                   [&] {
                       Click(automatic.Ok());
                       return true;
                   },
                   [&] {
                       window = ShownWith<TolvaneLib::ListBoxCheckBoxes>(&list);
                       return window != nullptr;
                   },
                   Script::Wait(300),
                   [&] {
                       EXPECT_EQ(1, list->GetItemCount());
                       gui_tests::ClickAt(gui_tests::RowCentre(list, 0));
                       return true;
                   },
                   [&] { return list->IsChecked(0); },
                   [&] {
                       Click(window->FindWindow(wxID_OK));
                       return true;
                   },
                   [&] { return gui_tests::FindShown<wxGenericMessageDialog>() != nullptr; }, Script::Wait(200),
                   [&] {
                       Click(gui_tests::FindShown<wxGenericMessageDialog>()->FindWindow(wxID_OK));
                       return true;
                   }});
    script.Begin();
    tolvane_testing::LibraryLog log(5);
    EXPECT_EQ(2, DeleteCert::Delete(1, provider->m_name, provider->GetReaderName(),
                                    QELDeleteOldCertLibNS::BeforeGeneration, 2, nullptr, true));
    EXPECT_TRUE(script.Finished());
    EXPECT_TRUE(Contains(log.Lines(5), L"AutoDelete dialog returns: 1"));
    EXPECT_TRUE(Contains(log.Lines(5), L"There are more objects to delete, starting second dialog."));
    EXPECT_EQ(std::vector<std::string>{}, Objects());
}

// The same run asked for through the JSON interface ("DeleteOldCert",
// profile 3, before key generation, in Slovak): the automatic window deletes
// the expired qualified certificate and its key, ends by itself after the
// two deletions, and the answer counts them; pkcs11-tool sees the token
// empty.
TEST_F(DeletionTest, JsonDeleteOldCertRunsTheWindows) {
    PutCertWithKey("oldQc", "0a", "old qualified", QcExtensions());
    ASSERT_EQ((std::vector<std::string>{"Certificate 0a", "Private 0a", "Public 0a"}), Objects());
    const std::string request =
        R"({"Method":"DeleteOldCert","IN":{"Profile":3,"Operation":1,"GUILanguage":"sk_SK","ProviderName":")" +
        Utf8(provider->m_name.c_str()) + R"("}})";
    char* response = nullptr;
    const long result = Tolvane_ProcessJSON(request.c_str(), &response);
    std::string answer = response ? response : "";
    Tolvane_Free(response);
    answer.erase(std::remove_if(answer.begin(), answer.end(), [](char c) { return c == ' ' || c == '\n'; }),
                 answer.end());
    EXPECT_EQ(0, result);
    EXPECT_EQ(R"({"Deleted":2})", answer);
    EXPECT_EQ(std::vector<std::string>{}, Objects());
}

// Loading twice gives the same lists, not doubled ones, and resets the
// counter; keys with one CKA_ID form one container. The second key's
// certificate carries another CKA_ID, so it counts as a partner
// certificate beside the lone one.
TEST_F(DeletionTest, LoadingTwice) {
    PutCert("qc", "01", QcExtensions());
    PutCertWithKey("first", "02", "first", QcExtensions());
    PutCertWithKey("second", "03", "second", QcExtensions(), kPast, kPastEnd, "02");
    std::unique_ptr<DeleteCert> ctx = Controller(3);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(ctx->LoadCSP());
        EXPECT_EQ(0, ctx->GetDeletedCounter());
        EXPECT_EQ(2u, ctx->m_certificates.size());
        EXPECT_EQ(2u, ctx->m_keys.size());
        ASSERT_EQ(1u, ctx->m_containers.size());
        EXPECT_TRUE(static_cast<QELDeleteOldCertLibNS::Container&>(*ctx->m_containers[0]).HasTwoKeys());
        ctx->AddDeletedCounter(5);
    }
}

// A text missing inside the automatic window's run does not unwind through
// the toolkit: it is logged and the run ends as failed, in red, or at once
// with 0 when the failure text is missing too. Nothing is deleted.
TEST_F(DeletionTest, AutomaticWindowEndsAsFailedRunWhenATextIsMissing) {
    PutCert("qc", "01", QcExtensions());
    for (bool failureTextToo : {false, true}) {
        SCOPED_TRACE(failureTextToo);
        std::unique_ptr<DeleteCert> ctx = Controller(3);
        ctx->m_translations.LoadDict(failureTextToo ? TextsWithout({"AutoDelMsgRem", "AutoDelResultFail"})
                                                    : TextsWithout({"AutoDelMsgRem"}));
        AutoWindow shown;
        wxString result;
        wxColour colour;
        Script script({[&] { return shown.Find() && shown.ResultShown(); }, Script::Wait(100),
                       [&] {
                           result = shown.Result()->GetLabel();
                           colour = shown.Result()->GetForegroundColour();
                           Click(shown.Ok());
                           return true;
                       }});
        if (!failureTextToo)
            script.Begin();
        tolvane_testing::LibraryLog log(5);
        EXPECT_EQ(0, GUIManager::CreateAutoDeleteDialog(ctx.get()));
        EXPECT_TRUE(Contains(log.Lines(2), L"AutoDelMsgRem"));
        if (!failureTextToo) {
            EXPECT_TRUE(script.Finished());
            EXPECT_EQ("Failed.", result);
            EXPECT_EQ(wxColour(255, 0, 0), colour);
        }
        EXPECT_EQ(0, ctx->GetDeletedCounter());
    }
    EXPECT_EQ((std::vector<std::string>{"Certificate 01"}), Objects());
}

// A text missing while the choice window deletes: the deletion stays
// counted, the failure is logged, no message box is shown and the window
// ends.
TEST_F(DeletionTest, ChoiceWindowEndsWithoutMessageWhenItsTextIsMissing) {
    PutCert("plain", "01", cert_tests::SmallPki::EndExtensions());
    std::unique_ptr<DeleteCert> ctx = Controller(1);
    ASSERT_TRUE(ctx->LoadCSP());
    ctx->m_translations.LoadDict(TextsWithout({"SuccessDelete"}));
    TolvaneLib::ListBoxCheckBoxes* list = nullptr;
    TolvaneLib::wxModalWindow* window = nullptr;
    Script script({[&] {
                       window = ShownWith<TolvaneLib::ListBoxCheckBoxes>(&list);
                       return window != nullptr;
                   },
                   Script::Wait(300),
                   [&] {
                       gui_tests::ClickAt(gui_tests::RowCentre(list, 0));
                       return true;
                   },
                   [&] { return list->IsChecked(0); },
                   [&] {
                       Click(window->FindWindow(wxID_OK));
                       return true;
                   }});
    script.Begin();
    tolvane_testing::LibraryLog log(5);
    GUIManager::CreateChooseCertDialog(ctx.get());
    EXPECT_TRUE(script.Finished());
    EXPECT_EQ(1, ctx->GetDeletedCounter());
    EXPECT_TRUE(Contains(log.Lines(2), L"SuccessDelete"));
    EXPECT_EQ(std::vector<std::string>{}, Objects());
}

// The legacy-store question: the container part of the full name in the
// deletion text, the caption from the main texts, Yes (true) or No (false).
TEST_F(DeletionTest, LegacyStoreQuestion) {
    std::unique_ptr<DeleteCert> ctx = Controller(3);
    const qelstd::QELBasicString<wchar_t> fullName =
        TolvaneLib::Utils::MakeFullContainerName(L"Virtual Reader 0", L"old container");
    for (int answer : {wxID_YES, wxID_NO}) {
        SCOPED_TRACE(answer);
        wxString message;
        wxString caption;
        Script script({[&] { return gui_tests::FindShown<wxGenericMessageDialog>() != nullptr; }, Script::Wait(200),
                       [&] {
                           wxGenericMessageDialog* box = gui_tests::FindShown<wxGenericMessageDialog>();
                           message = box->GetMessage();
                           caption = box->GetTitle();
                           Click(box->FindWindow(answer));
                           return true;
                       }});
        script.Begin();
        EXPECT_EQ(answer == wxID_YES, GUIManager::DeleteContainerMsgBoxOldCardloft(ctx.get(), fullName));
        EXPECT_TRUE(script.Finished());
        EXPECT_EQ("Delete [old container]?", message);
        EXPECT_EQ("Delete container test", caption);
    }
}

// A certificate import onto a full token (profile 3): the deletion runs for
// an import, its one deletion leaves the result for OK, and the import is
// made again and succeeds.
TEST_F(DeletionTest, FullTokenCertificateImportIsRetriedAfterDeletion) {
    PutCert("qc", "01", QcExtensions());
    const std::string certPath = PutCertWithKey("fresh", "02", "fresh", cert_tests::SmallPki::EndExtensions(), "",
                                                "20991231000000Z", "", {"--usage-sign"}, false);
    Options().m_profile = 3;
    TolvaneLib::KeyPtr fresh;
    for (const TolvaneLib::KeyPtr& key : provider->GetAllKeys())
        if (key->GetKeyID() == L"02")
            fresh = key;
    ASSERT_TRUE(fresh);
    control->Configure("inject C_CreateObject 0x31 1");
    AutoWindow shown;
    wxString mainMessage;
    std::vector<std::wstring> lines;
    Script script({[&] { return shown.Find() && shown.ResultShown(); }, Script::Wait(100),
                   [&] {
                       for (wxWindow* child : shown.window->GetChildren())
                           if (auto* text = dynamic_cast<wxStaticText*>(child); text && mainMessage.empty())
                               mainMessage = text->GetLabel();
                       lines = shown.Lines();
                       Click(shown.Ok());
                       return true;
                   }});
    script.Begin();

    fresh->ImportCertificate(key_tests::ToBytes(tolvane_testing::ReadFile(certPath)));

    EXPECT_TRUE(script.Finished());
    EXPECT_TRUE(mainMessage.StartsWith("The card has no room left for the import.")) << mainMessage;
    ASSERT_EQ(3u, lines.size());
    EXPECT_EQ(L"Deleting: expired certificate QC CN \"qc\"... OK", lines[2]);
    EXPECT_EQ(2u, control->Calls("C_CreateObject").size());
    EXPECT_EQ((std::vector<std::string>{"Certificate 02", "Private 02", "Public 02"}), Objects());
}

// A legacy-store container on the token: after the user's Yes its first key
// goes (private and public object) and every member counts; the
// certificate stays on the token.
TEST_F(DeletionTest, LegacyStoreContainerAfterYes) {
    PutCertWithKey("legacy", "05", "legacy", cert_tests::SmallPki::EndExtensions());
    std::unique_ptr<DeleteCert> ctx = Controller(2);
    TolvaneLib::KeyPtr key;
    for (const TolvaneLib::KeyPtr& candidate : provider->GetAllKeys())
        key = candidate;
    ASSERT_TRUE(key);
    QELDeleteOldCertLibNS::Container container(key.get(), provider, true, ctx.get());
    wxString message;
    Script script({[&] { return gui_tests::FindShown<wxGenericMessageDialog>() != nullptr; }, Script::Wait(200),
                   [&] {
                       wxGenericMessageDialog* box = gui_tests::FindShown<wxGenericMessageDialog>();
                       message = box->GetMessage();
                       Click(box->FindWindow(wxID_YES));
                       return true;
                   }});
    script.Begin();
    EXPECT_EQ(2, container.Delete(false));
    EXPECT_TRUE(script.Finished());
    EXPECT_EQ("Delete [legacy]?", message);
    EXPECT_TRUE(container.IsDeleted());
    EXPECT_EQ((std::vector<std::string>{"Certificate 05"}), Objects());
}

}  // namespace
