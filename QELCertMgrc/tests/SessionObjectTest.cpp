// The session's object operations on SoftHSM2: searches by class and by
// template (also over hundreds of objects), certificate and data objects
// created and destroyed as pkcs11-tool sees them, signatures checked by
// openssl pkeyutl against the public key pkcs11-tool exports, signatures
// made by openssl verified on the token, and signing operations that end
// without a signature.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/core_names.h>
#include <openssl/x509.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "P11TestSupport.h"
#include "QELCertMgrc/Exceptions.h"
#include "QELCertMgrc/MechanismParameter.h"
#include "QELCertMgrc/ObjectLoader.h"
#include "QELCertMgrc/Objects.h"
#include "QELCertMgrc/Session.h"
#include "qel_openssl/qel_owners.hpp"
#include "tolvane_testing/pki/OpensslCert.h"
#include "tolvane_testing/common/TempDir.h"

using namespace QELCertMgrc;
using p11test::Array;
using p11test::Der;
using p11test::Text;

namespace {

using Objects = qelstd::QELVector<std::unique_ptr<Object>>;

// Keeps the order of the search result, so a caller can compare the list directly when the order
// matters, or sort it first when only the content does.
std::vector<CK_OBJECT_CLASS> Classes(const Objects& objects) {
    std::vector<CK_OBJECT_CLASS> classes;
    for (const auto& object : objects)
        classes.push_back(object->m_class.GetValue());
    return classes;
}

// The vector holds plain pointers and owns none of the attributes, so the object passed in has to
// stay alive while the vector is in use. The callers meet this by passing named objects that
// outlive the CreateObject call.
qelstd::QELVector<const AttributeBase*> AttributesOf(const Object& object) {
    qelstd::QELVector<const AttributeBase*> attributes;
    object.GetAttributes(attributes);
    return attributes;
}

// Creates the object and hands back what the session loaded for it, as the same C++ type as the
// template. Tests can therefore compare the returned fields with the template's. Without a created
// object, or with one of another class, it throws, so a returned pointer is not null.
template <class T>
std::unique_ptr<T> Create(Session& session, const T& objectTemplate) {
    Object* created = nullptr;
    session.CreateObject(AttributesOf(objectTemplate), &created);
    // Takes ownership at once, so the object is freed if the cast below gives null and the
    // function throws.
    std::unique_ptr<Object> owner(created);
    T* typed = dynamic_cast<T*>(created);
    if (!typed)
        throw std::runtime_error("created object of another class");
    // Released only after the cast has succeeded; from here the typed pointer is the single owner
    // of the same object.
    owner.release();
    return std::unique_ptr<T>(typed);
}

// Gives the 32 raw digest bytes, not hex text. They serve as input to mechanisms that do not hash
// by themselves and as the digest that openssl pkeyutl checks.
std::string Sha256(const std::string& data) {
    return tolvane_testing::OpensslOutput({"dgst", "-sha256", "-binary"}, data);
}

// An ECDSA signature r || s (as PKCS#11 gives it) to and from the DER of
// ECDSA-Sig-Value (as openssl takes it), with OpenSSL's own codec.
std::string EcdsaDer(const std::string& raw) {
    // Both numbers have the same fixed width in the raw form, so the middle splits them: 64 bytes
    // give r in bytes 0 to 31 and s in bytes 32 to 63.
    const size_t half = raw.size() / 2;
    qelssl::Owner<ECDSA_SIG> sig(ECDSA_SIG_new());
    BIGNUM* r = BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(half), nullptr);
    BIGNUM* s = BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()) + half, static_cast<int>(half), nullptr);
    // On success this passes ownership of r and s to sig, which is why neither is freed here.
    ECDSA_SIG_set0(sig.get(), r, s);
    return Der<ECDSA_SIG, i2d_ECDSA_SIG>(sig.get());
}

// The inverse of EcdsaDer. The width has to be given, 32 for P-256, because DER drops leading zero
// bytes and so does not tell how wide the halves were.
std::string EcdsaRaw(const std::string& der, int half) {
    // d2i_ECDSA_SIG moves the pointer it is given past the bytes it has read, so it gets a pointer
    // of its own.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    qelssl::Owner<ECDSA_SIG> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
    std::string raw(2 * half, '\0');
    // The padding variant fills up with zeros on the left. An r of 31 significant bytes still
    // takes 32, and s still starts at offset half.
    BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), reinterpret_cast<unsigned char*>(raw.data()), half);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), reinterpret_cast<unsigned char*>(raw.data()) + half, half);
    return raw;
}

// Adds to the token fixture a temporary directory and the helpers that make and find signing keys.
// GoogleTest builds a new fixture object for each test, so no key or file object is carried over
// through these members.
class SessionObjectTest : public p11test::TokenTest {
protected:
    bool OpensslVerifies(const std::string& publicKeyDer, const std::string& input, const std::string& signature,
                         const std::vector<std::string>& options) {
        return p11test::OpensslVerifies(dir, publicKeyDer, input, signature, options);
    }

    // An RSA key pair (id 01, label "rsa") and a P-256 key pair (id 02, label
    // "ec") made from the layer's templates; their private keys.
    struct SigningKeys {
        std::unique_ptr<PrivateKey> rsa;
        std::unique_ptr<PrivateKey> ec;
    };
    // Passes null for both output pointers of GenerateKeyPair and fetches the private keys by a
    // search instead. The session must be able to see private objects, so the callers open a user
    // session. rsaBits sets the RSA signature length: 2048 bits give 256 bytes, 1024 bits give
    // 128.
    SigningKeys GenerateSigningKeys(Session& session, unsigned int rsaBits) {
        p11test::RsaTemplates rsa(L"rsa", "\x01", rsaBits);
        p11test::EcTemplates ec(L"ec", "\x02");
        session.GenerateKeyPair(MechanismType::RsaPkcsKeyPairGen, &rsa.publicKey, &rsa.privateKey, nullptr, nullptr);
        session.GenerateKeyPair(MechanismType::EcKeyPairGen, &ec.publicKey, &ec.privateKey, nullptr, nullptr);
        return SigningKeys{PrivateKeyOf(session, "\x01"), PrivateKeyOf(session, "\x02")};
    }

    // Searches with class and id together, so a public key with the same id does not count as a
    // match.
    std::unique_ptr<PrivateKey> PrivateKeyOf(Session& session, const std::string& id) {
        EnumAttribute<ObjectClass::Class> privateClass(CKA_CLASS, ObjectClass::PrivateKey);
        ByteArrayAttribute keyId(CKA_ID, Array(id));
        Objects found = session.FindObjects(qelstd::QELVector<const AttributeBase*>{&privateClass, &keyId});
        // No match and several matches are both refused; a test then stops here instead of signing
        // with an arbitrary key.
        if (found.GetSize() != 1)
            throw std::runtime_error("no single private key with the id");
        // Takes the object out of the result vector, which would otherwise free it at the end of
        // this function.
        return std::unique_ptr<PrivateKey>(dynamic_cast<PrivateKey*>(found[0].release()));
    }

    tolvane_testing::TempDir dir;
};

}  // namespace

// Puts two certificates, a data object, an RSA pair and a secret key on one token, then searches
// them by class mask and by template. The expected lists depend on exactly this content, so an
// object added to the setup changes the counts below.
TEST_F(SessionObjectTest, SearchesByClassInClassOrder) {
    auto module = LoadTestModule();
    Session session = OpenUserSession(*module);
    auto cert = tolvane_testing::MakeSelfSignedCert(dir.Path(), "c", "/CN=search");
    // Both certificates carry the same DER and differ only in the label, which the search by
    // template at the end relies on.
    for (const wchar_t* label : {L"first", L"second"}) {
        X509Certificate certificate;
        certificate.m_token.SetValue(true);
        certificate.m_label.SetValue(label);
        // The explicit length keeps the zero byte; built from the literal alone, the string would
        // end before it and hold one byte. The two bytes are an empty DER SEQUENCE.
        certificate.m_subject.SetValue(Array(std::string("\x30\x00", 2)));
        certificate.m_value.SetValue(Array(cert.der));
        Create(session, certificate);
    }
    DataObject data;
    data.m_token.SetValue(true);
    data.m_label.SetValue(L"data");
    // The returned C++ object is freed at the end of the statement. The object on the token stays,
    // as the searches below show.
    Create(session, data);
    p11test::RsaTemplates rsa(L"rsa", "\x01", 1024);
    session.GenerateKeyPair(MechanismType::RsaPkcsKeyPairGen, &rsa.publicKey, &rsa.privateKey, nullptr, nullptr);
    // A secret key, which the loader does not know.
    ASSERT_EQ(
        0, token->Tool({"--login", "--pin", kUserPin, "--keygen", "--key-type", "AES:16", "--label", "aes"}).exitCode);

    // The mask names private keys first, but the certificates come first in the result: the order
    // follows the class, not the way the mask is written.
    EXPECT_EQ((std::vector<CK_OBJECT_CLASS>{CKO_CERTIFICATE, CKO_CERTIFICATE, CKO_PRIVATE_KEY}),
              Classes(session.FindObjects(Session::PrivateKeys | Session::Certificates)));
    EXPECT_EQ((std::vector<CK_OBJECT_CLASS>{CKO_DATA, CKO_PUBLIC_KEY}),
              Classes(session.FindObjects(Session::PublicKeys | Session::DataObjects)));

    // Every object once, whatever the other bits; the secret key is passed over.
    Objects all = session.FindObjects(Session::AllObjects | Session::Certificates);
    // Sorted before the comparison, so this check is about content only. The expected list is in
    // ascending order of the CKO_ values, from CKO_DATA to CKO_PRIVATE_KEY.
    std::vector<CK_OBJECT_CLASS> classes = Classes(all);
    std::sort(classes.begin(), classes.end());
    EXPECT_EQ(
        (std::vector<CK_OBJECT_CLASS>{CKO_DATA, CKO_CERTIFICATE, CKO_CERTIFICATE, CKO_PUBLIC_KEY, CKO_PRIVATE_KEY}),
        classes);
    // The set merges equal handles, so a size of 5 shows that the five results are five different
    // objects and the extra Certificates bit loaded nothing twice.
    std::set<CK_OBJECT_HANDLE> handles;
    for (const auto& object : all)
        handles.insert(object->GetHandle());
    EXPECT_EQ(5u, handles.size());

    // Asked for by class, secret keys cannot be loaded.
    try {
        // The same key that the search for all objects passed over leads to an exception when its
        // class is named. The failure line after it is reached only if nothing is thrown.
        session.FindObjects(Session::SecretKeys);
        ADD_FAILURE() << "a secret key was loaded";
    } catch (const Exceptions::NotImplemented& e) {
        EXPECT_EQ(L"ObjectLoader::LoadSecretKey", e.GetWhat());
    }

    // A mask of 0 asks nothing.
    control->Configure("reset");
    // The cast is needed because 0 is not converted to the enumeration by itself. The empty call
    // list then shows that the result was given without asking the module.
    EXPECT_TRUE(session.FindObjects(static_cast<Session::ObjectType>(0)).IsEmpty());
    EXPECT_TRUE(control->Calls().empty());

    // By template: a label.
    WStringAttribute label(CKA_LABEL, L"second");
    Objects second = session.FindObjects(qelstd::QELVector<const AttributeBase*>{&label});
    ASSERT_EQ(1u, second.GetSize());
    // The cast to a reference throws std::bad_cast for an object of another class, so a wrong type
    // fails the test instead of giving a null pointer.
    EXPECT_EQ(L"second", dynamic_cast<X509Certificate&>(*second[0]).m_label.GetValue());
    EXPECT_EQ(Array(cert.der), dynamic_cast<X509Certificate&>(*second[0]).m_value.GetValue());
    session.Close();
}

// Checks that a search collects all batches into one result and stops at the right call. With 300
// objects and batches of ten there are 30 full batches, so the end shows only when a further call
// returns nothing.
TEST_F(SessionObjectTest, HundredsOfObjectsComeInBatchesOfTen) {
    auto module = LoadTestModule();
    Session session = OpenUserSession(*module);
    const int count = 300;
    std::set<std::wstring> created;
    for (int i = 0; i < count; ++i) {
        DataObject data;
        // Session objects, which are not stored on the token and end with the session.
        data.m_token.SetValue(false);
        data.m_private.SetValue(false);
        data.m_label.SetValue(L"object " + std::to_wstring(i));
        data.m_value.SetValue(Array("v" + std::to_string(i)));
        // Null for the output pointer: the session is not asked to return an object, and nothing
        // has to be freed here.
        session.CreateObject(AttributesOf(data), nullptr);
        created.insert(data.m_label.GetValue());
    }
    // Drops the calls recorded during the 300 creations, so the counts below belong to the search
    // alone.
    control->Configure("reset");
    Objects found = session.FindObjects(Session::DataObjects);
    ASSERT_EQ(static_cast<size_t>(count), found.GetSize());
    std::set<std::wstring> labels;
    for (const auto& object : found)
        labels.insert(dynamic_cast<DataObject&>(*object).m_label.GetValue());
    // Together with the count above this rules out duplicates and gaps: 300 results with 300
    // different labels, each of them created here.
    EXPECT_EQ(created, labels);
    EXPECT_EQ(std::vector<std::string>{"C_FindObjectsInit"}, control->Calls("C_FindObjectsInit"));
    // 30 full batches and the empty one that ends the search.
    std::vector<std::string> calls = control->Calls();
    // std::count compares whole names, so C_FindObjectsInit and C_FindObjectsFinal are not counted
    // with C_FindObjects.
    EXPECT_EQ(31, std::count(calls.begin(), calls.end(), std::string("C_FindObjects")));
    EXPECT_EQ(1u, control->Calls("C_FindObjectsFinal").size());
}

// A search left active would block the next one in the same session, so the session has to end it
// on the error path too. The exception is a session that has itself gone: then there must be no
// further call for the search.
TEST_F(SessionObjectTest, SearchEndsAlsoAfterAFailure) {
    auto module = LoadTestModule();
    Session session = OpenSession(*module);
    // More than one batch of ten is needed to get a failure after a partial result: 15 objects
    // give a batch of ten and one of five. This session has no user login, which is why the
    // objects are not private.
    for (int i = 0; i < 15; ++i) {
        DataObject data;
        data.m_token.SetValue(false);
        data.m_private.SetValue(false);
        data.m_label.SetValue(L"d" + std::to_wstring(i));
        session.CreateObject(AttributesOf(data), nullptr);
    }
    // The second batch fails: the search is still ended.
    control->Configure("reset\ninject C_FindObjects 0x30 1 1");
    // The ten objects of the first batch are not returned; the caller gets the exception only.
    EXPECT_THROW(session.FindObjects(Session::DataObjects), Exceptions::CardError);
    std::vector<std::string> calls = control->Calls();
    ASSERT_FALSE(calls.empty());
    // The end of the search is the last call recorded, so it comes after the failed C_FindObjects.
    EXPECT_EQ("C_FindObjectsFinal", calls.back());
    EXPECT_TRUE(session.IsOpen());
    // So the next search runs.
    EXPECT_EQ(15u, session.FindObjects(Session::DataObjects).GetSize());

    // A session that is gone has no search to end.
    control->Configure("reset\ninject C_FindObjects 0xB3 1");
    // This error is reported as InvalidArgument, unlike the CardError above, and also marks the
    // session as closed. That is why the test ends without a call to Close.
    EXPECT_THROW(session.FindObjects(Session::DataObjects), Exceptions::InvalidArgument);
    EXPECT_FALSE(session.IsOpen());
    EXPECT_TRUE(control->Calls("C_FindObjectsFinal").empty());
}

// Writes through the session and reads with another program, so a mistake that creation and
// loading had in common would still show. No calls are recorded or changed here, so the plain
// SoftHSM2 module is enough.
TEST_F(SessionObjectTest, CertificateAndDataObjectsAsPkcs11ToolSeesThem) {
    auto module = LoadSoftHsm();
    Session session = OpenUserSession(*module);
    auto cert = tolvane_testing::MakeSelfSignedCert(dir.Path(), "c", "/CN=Tolvane test/O=Q. EL");
    std::unique_ptr<X509Certificate> certificateTemplate =
        p11test::CertificateTemplate(cert.der, L"my certificate", "\x42", CertificateCategory::TokenUser);
    std::unique_ptr<X509Certificate> certificate = Create(session, *certificateTemplate);
    // Compares what was loaded back from the token, not the template that was sent.
    EXPECT_EQ(Array(cert.der), certificate->m_value.GetValue());
    EXPECT_EQ(CertificateCategory::TokenUser, certificate->m_certificateCategory.GetValue());

    DataObject dataTemplate;
    // Has to be a token object, since pkcs11-tool runs as another process and cannot see this
    // session's own objects.
    dataTemplate.m_token.SetValue(true);
    // Not private, because the tool is called below without a login and would not find it
    // otherwise.
    dataTemplate.m_private.SetValue(false);
    dataTemplate.m_label.SetValue(L"my data");
    // The same letter once as an escape and once as a literal. Both have to arrive as the UTF-8
    // bytes C4 8D, which the listing is searched for below.
    dataTemplate.m_application.SetValue(L"Tolvane \u010Dtečka");
    // Ten bytes with the length given: three control bytes, six for the word with its spaces, and
    // FF. The value starts with a zero byte, so code that treats it as text would lose all of it.
    const std::string bytes("\x00\x01\x02 data \xFF", 10);
    dataTemplate.m_value.SetValue(Array(bytes));
    std::unique_ptr<DataObject> data = Create(session, dataTemplate);
    EXPECT_EQ(dataTemplate.m_application.GetValue(), data->m_application.GetValue());

    // pkcs11-tool, a program of its own, reads both back.
    auto read = [&](const std::string& type, const std::string& label) {
        // The exit code decides the answer, not the presence of the file: after a successful first
        // read, the second read of the same type uses the same path.
        std::string file = dir.File("read-" + type);
        auto result = token->Tool({"--read-object", "--type", type, "--label", label, "--output-file", file});
        return result.exitCode == 0 ? tolvane_testing::ReadFile(file) : std::string("(none)");
    };
    EXPECT_EQ(cert.der, read("cert", "my certificate"));
    EXPECT_EQ(bytes, read("data", "my data"));
    std::string listing = token->Tool({"--list-objects"}).out;
    EXPECT_NE(std::string::npos, listing.find("Certificate Object; type = X.509 cert")) << listing;
    EXPECT_NE(std::string::npos, listing.find("subject:    DN: CN=Tolvane test, O=Q. EL")) << listing;
    EXPECT_NE(std::string::npos, listing.find("application:    'Tolvane \xC4\x8Dte\xC4\x8Dka'")) << listing;

    // Removes the object from the token only. The C++ object still belongs to its unique_ptr and
    // is freed at the end of the test.
    session.DestroyObject(certificate.get());
    session.DestroyObject(data.get());
    EXPECT_EQ("(none)", read("cert", "my certificate"));
    EXPECT_EQ("(none)", read("data", "my data"));

    // Argument faults, before the module is called.
    try {
        session.CreateObject(qelstd::QELVector<const AttributeBase*>(), nullptr);
        ADD_FAILURE() << "empty template";
    } catch (const Exceptions::InvalidArgument& e) {
        EXPECT_EQ(CKR_TEMPLATE_INCOMPLETE, e.GetReturnValue());
        EXPECT_EQ(L"objTemplate", e.GetParameterName());
    }
    try {
        session.DestroyObject(nullptr);
        ADD_FAILURE() << "null object";
    } catch (const Exceptions::InvalidArgument& e) {
        EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, e.GetReturnValue());
        EXPECT_EQ(L"Object == nullptr", e.GetErrorMessage());
    }
    // A template with an attribute that cannot be encoded never reaches the module.
    DataObject unusable;
    // Sets the value to an empty array, which the template code refuses with a library exception
    // rather than one of the PKCS#11 exceptions.
    unusable.m_value.SetValue(qelstd::QELArray<unsigned char>());
    EXPECT_THROW(session.CreateObject(AttributesOf(unusable), nullptr), qelstd::StdLibException);
    session.Close();
}

// Runs each mechanism through SignInit and Sign and lets openssl judge the result. The keys are
// made once and shared by all cases, so each operation has to leave the session free for the next.
TEST_F(SessionObjectTest, SignaturesVerifyWithOpenssl) {
    auto module = LoadSoftHsm();
    Session session = OpenUserSession(*module);
    SigningKeys keys = GenerateSigningKeys(session, 2048);
    const PrivateKey* rsaKey = keys.rsa.get();
    const PrivateKey* ecKey = keys.ec.get();
    const std::string rsaPublic = token->PublicKeyDer("rsa");
    const std::string ecPublic = token->PublicKeyDer("ec");

    // Longer than one SHA-256 block and not pure ASCII.
    const std::string data = "Signed on the token \xC5\xBD " + std::string(1000, 'x');
    const std::string digest = Sha256(data);
    // Hash, mask function and salt length must agree with pssOptions below, since the verifier is
    // told a salt of 32 bytes and would refuse another length.
    MechanismParameterRsaPss pss(MechanismType::Sha256, CKG_MGF1_SHA256, 32);
    const std::vector<std::string> pssOptions = {"-pkeyopt", "rsa_padding_mode:pss", "-pkeyopt", "rsa_pss_saltlen:32",
                                                 "-pkeyopt", "rsa_mgf1_md:sha256",   "-pkeyopt", "digest:sha256"};
    // One row per mechanism. Those with SHA256 in their name hash on the token and get the data;
    // the other two get the digest made by openssl.
    const struct {
        const char* name;
        MechanismType::Type mechanism;
        const PrivateKey* key;
        std::string input;  // what the token signs
        // Null for the mechanisms that take no parameter; the PSS rows need one, or SignInit
        // refuses them.
        const MechanismParameter* parameter;
        const std::string* publicKey;
        std::vector<std::string> options;
        // Marks signatures that come as r || s and must be turned into DER before openssl can read
        // them.
        bool ecdsa;
    } cases[] = {
        {"CKM_SHA256_RSA_PKCS",
         MechanismType::Sha256RsaPkcs,
         rsaKey,
         data,
         nullptr,
         &rsaPublic,
         {"-pkeyopt", "digest:sha256"},
         false},
        {"CKM_RSA_PKCS_PSS", MechanismType::RsaPkcsPss, rsaKey, digest, &pss, &rsaPublic, pssOptions, false},
        {"CKM_SHA256_RSA_PKCS_PSS", MechanismType::Sha256RsaPkcsPss, rsaKey, data, &pss, &rsaPublic, pssOptions, false},
        {"CKM_ECDSA", MechanismType::Ecdsa, ecKey, digest, nullptr, &ecPublic, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Session::SignatureOperation operation = session.SignInit(c.mechanism, c.key, c.parameter);
        EXPECT_TRUE(operation.IsPending());
        // Sign gives the whole signature and ends the operation, which the pending state before
        // and after it shows.
        std::string signature = Text(operation.Sign(Array(c.input)));
        EXPECT_FALSE(operation.IsPending());
        if (c.ecdsa) {
            // Two halves of 32 bytes for P-256. The length is checked before the conversion,
            // because the DER form varies in length.
            EXPECT_EQ(64u, signature.size());
            signature = EcdsaDer(signature);
        } else {
            // As long as the modulus: 2048 / 8 = 256.
            EXPECT_EQ(256u, signature.size());
        }
        // The digest is given in each case, also where the token was handed the full data, since
        // pkeyutl works on the hash.
        EXPECT_TRUE(OpensslVerifies(*c.publicKey, digest, signature, c.options));
        // Flips one bit in the middle, byte 128 of an RSA signature. The refusal that follows
        // shows that the check above does not accept just anything.
        signature[signature.size() / 2] ^= 0x01;
        EXPECT_FALSE(OpensslVerifies(*c.publicKey, digest, signature, c.options));
    }
    session.Close();
}

// The opposite direction: openssl makes the keys and signatures, and the token only receives the
// public halves. This covers the public key templates and VerifySignature, including its negative
// answers.
TEST_F(SessionObjectTest, SignaturesOfOpensslVerifyOnTheToken) {
    auto module = LoadSoftHsm();
    Session session = OpenUserSession(*module);
    const std::string data = "Signed by openssl " + std::string(500, 'y');
    const std::string digest = Sha256(data);
    tolvane_testing::WriteFile(dir.File("data"), data);

    // The public keys go to the token through the layer's own templates.
    tolvane_testing::OpensslOutput(
        {"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", dir.File("rsa.pem")});
    tolvane_testing::OpensslOutput(
        {"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", dir.File("ec.pem")});
    // BIO_new_mem_buf reads from the string without copying it, so pem has to outlive bio. It
    // does: locals are destroyed in reverse order, and the key is parsed before the lambda
    // returns.
    auto readKey = [&](const std::string& file) {
        std::string pem = tolvane_testing::ReadFile(dir.File(file));
        qelssl::Owner<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
        return qelssl::Owner<EVP_PKEY>(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    };
    auto rsaPair = readKey("rsa.pem");
    auto ecPair = readKey("ec.pem");
    ASSERT_TRUE(rsaPair && ecPair);
    // Starts from null so that OpenSSL allocates the number, which owner then frees. The result is
    // big-endian without leading zeros, the form PKCS#11 uses for big integers; an exponent of
    // 65537 becomes 01 00 01.
    auto bignum = [](const EVP_PKEY* key, const char* name) {
        BIGNUM* number = nullptr;
        EVP_PKEY_get_bn_param(key, name, &number);
        qelssl::Owner<BIGNUM> owner(number);
        std::string bytes(BN_num_bytes(number), '\0');
        BN_bn2bin(number, reinterpret_cast<unsigned char*>(bytes.data()));
        return bytes;
    };
    RSAPublicKey rsaTemplate;
    rsaTemplate.m_token.SetValue(false);
    rsaTemplate.m_label.SetValue(L"openssl rsa");
    rsaTemplate.m_verify.SetValue(true);
    rsaTemplate.m_modulus.SetValue(Array(bignum(rsaPair.get(), OSSL_PKEY_PARAM_RSA_N)));
    rsaTemplate.m_publicExponent.SetValue(Array(bignum(rsaPair.get(), OSSL_PKEY_PARAM_RSA_E)));
    std::unique_ptr<RSAPublicKey> rsaPublic = Create(session, rsaTemplate);
    // The template sets no bit length, so this value comes from the object as loaded after
    // creation.
    EXPECT_EQ(2048u, rsaPublic->m_modulusBits.GetValue());

    // Room for an uncompressed P-256 point: one format byte and two coordinates of 32 bytes, 65 in
    // all.
    unsigned char point[65];
    size_t pointLength = 0;
    ASSERT_TRUE(
        EVP_PKEY_get_octet_string_param(ecPair.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &pointLength));
    ECPublicKey ecTemplate;
    ecTemplate.m_token.SetValue(false);
    ecTemplate.m_label.SetValue(L"openssl ec");
    ecTemplate.m_verify.SetValue(true);
    // The token needs the curve beside the point; both describe P-256, the curve named in the
    // genpkey call.
    ecTemplate.m_ecParams.SetValue(Array(p11test::kP256Params));
    // CKA_EC_POINT holds the DER of an OCTET STRING (PKCS#11 v2.40 section 2.3.3).
    ecTemplate.m_ecPoint.SetValue(
        Array(std::string("\x04\x41", 2) + std::string(reinterpret_cast<const char*>(point), pointLength)));
    std::unique_ptr<ECPublicKey> ecPublic = Create(session, ecTemplate);

    std::string rsaSignature =
        tolvane_testing::OpensslOutput({"dgst", "-sha256", "-sign", dir.File("rsa.pem"), dir.File("data")});
    // openssl writes the signature as DER, while CKM_ECDSA expects r || s with 32 bytes each.
    std::string ecSignature = EcdsaRaw(
        tolvane_testing::OpensslOutput({"dgst", "-sha256", "-sign", dir.File("ec.pem"), dir.File("data")}), 32);
    // The salt length is set to 32 to match the parameter object below. The mask function needs no
    // option, as openssl takes the signing hash for it by default.
    std::string pssSignature =
        tolvane_testing::OpensslOutput({"dgst", "-sha256", "-sign", dir.File("rsa.pem"), "-sigopt",
                                        "rsa_padding_mode:pss", "-sigopt", "rsa_pss_saltlen:32", dir.File("data")});
    MechanismParameterRsaPss pss(MechanismType::Sha256, CKG_MGF1_SHA256, 32);

    // This mechanism hashes on the token and gets the data; the PSS and ECDSA calls after it get
    // the finished digest.
    EXPECT_TRUE(session.VerifySignature(MechanismType::Sha256RsaPkcs, rsaPublic.get(), Array(data), Array(rsaSignature),
                                        nullptr));
    EXPECT_TRUE(
        session.VerifySignature(MechanismType::RsaPkcsPss, rsaPublic.get(), Array(digest), Array(pssSignature), &pss));
    EXPECT_TRUE(
        session.VerifySignature(MechanismType::Ecdsa, ecPublic.get(), Array(digest), Array(ecSignature), nullptr));
    // A changed signature, and one of a wrong length, are invalid, not errors.
    std::string changed = rsaSignature;
    // Changes one bit and keeps the length, so the refusal is about the content; the next check
    // uses 255 bytes instead of 256.
    changed[10] ^= 0x40;
    EXPECT_FALSE(
        session.VerifySignature(MechanismType::Sha256RsaPkcs, rsaPublic.get(), Array(data), Array(changed), nullptr));
    EXPECT_FALSE(session.VerifySignature(MechanismType::Sha256RsaPkcs, rsaPublic.get(), Array(data),
                                         Array(rsaSignature.substr(1)), nullptr));
    // Here the signature is intact and the digest belongs to other data.
    EXPECT_FALSE(session.VerifySignature(MechanismType::Ecdsa, ecPublic.get(), Array(Sha256("other")),
                                         Array(ecSignature), nullptr));
    session.Close();
}

// Each call below is wrong in one way, and the exception must name the parameter or mechanism. The
// call list stays empty until the end, so the session has to refuse them without starting anything
// on the module.
TEST_F(SessionObjectTest, ArgumentsAreCheckedBeforeTheModuleIsCalled) {
    auto module = LoadTestModule();
    Session session = OpenUserSession(*module);
    p11test::RsaTemplates rsa(L"rsa", "\x01", 1024);
    PublicKey* publicKey = nullptr;
    PrivateKey* privateKey = nullptr;
    session.GenerateKeyPair(MechanismType::RsaPkcsKeyPairGen, &rsa.publicKey, &rsa.privateKey, &publicKey, &privateKey);
    // GenerateKeyPair hands over raw pointers; this array owns both objects until the test ends,
    // while the raw pointers remain in use as arguments.
    std::unique_ptr<Object> owners[] = {std::unique_ptr<Object>(publicKey), std::unique_ptr<Object>(privateKey)};
    // Forgets the calls made by login and key generation, so the final check covers only the
    // refused calls.
    control->Configure("reset");

    // Compares parameter name and message as well as the type. An exception of another type is not
    // caught here and fails the test through GoogleTest.
    auto expectInvalid = [](const std::function<void()>& call, const std::wstring& parameter,
                            const std::wstring& message) {
        try {
            call();
            ADD_FAILURE() << "accepted";
        } catch (const Exceptions::InvalidArgument& e) {
            EXPECT_EQ(parameter, e.GetParameterName());
            EXPECT_EQ(message, e.GetErrorMessage());
        }
    };
    auto expectNotImplemented = [](const std::function<void()>& call, const std::wstring& what) {
        try {
            call();
            ADD_FAILURE() << "accepted";
        } catch (const Exceptions::NotImplemented& e) {
            EXPECT_EQ(what, e.GetWhat());
        }
    };
    // Stands for both data and signature in the verify calls. Its content does not matter, as the
    // calls are refused before it is used.
    const qelstd::QELArray<unsigned char> data = Array("data");
    expectInvalid([&] { session.SignInit(MechanismType::RsaPkcsPss, privateKey, nullptr); }, L"mechanismParam",
                  L"mechanismParam == NULL for mechanism with parameter");
    expectInvalid([&] { session.SignInit(MechanismType::Sha256RsaPkcs, nullptr, nullptr); }, L"key", L"key == NULL");
    expectInvalid([&] { session.VerifySignature(MechanismType::Sha256RsaPkcsPss, publicKey, data, data, nullptr); },
                  L"mechanismParam", L"mechanismParam == NULL for mechanism with parameter");
    // A plain hash mechanism with a valid key, so the mechanism is what gets refused.
    expectNotImplemented([&] { session.SignInit(MechanismType::Sha256, privateKey, nullptr); },
                         L"Session::Sign mechanism");
    // Verification names the same text as signing, "Session::Sign mechanism", so a change to that
    // text affects both checks.
    expectNotImplemented([&] { session.VerifySignature(MechanismType::Md5, publicKey, data, data, nullptr); },
                         L"Session::Sign mechanism");
    // A mechanism for signing, not for making keys, combined with valid templates.
    expectNotImplemented(
        [&] { session.GenerateKeyPair(MechanismType::RsaPkcs, &rsa.publicKey, &rsa.privateKey, nullptr, nullptr); },
        L"Session::GenerateKeyPair mechanism");
    // Only the public template is missing here; one null is enough for the refusal.
    expectInvalid(
        [&] { session.GenerateKeyPair(MechanismType::EcKeyPairGen, nullptr, &rsa.privateKey, nullptr, nullptr); },
        L"keyTemplate", L"at least one keyTemplate is null");
    EXPECT_TRUE(control->Calls().empty());
    session.Close();
}

// A session holds a signing operation until it is ended, and a new SignInit would fail meanwhile.
// The test leaves operations in several ways (destructor, empty data, module error, Abort, failed
// abort) and after each one runs a search and a complete signature.
TEST_F(SessionObjectTest, OperationsEndedWithoutSignatureLeaveTheSessionUsable) {
    auto module = LoadTestModule();
    Session session = OpenUserSession(*module);
    SigningKeys keys = GenerateSigningKeys(session, 1024);
    const PrivateKey* rsaKey = keys.rsa.get();
    const PrivateKey* ecKey = keys.ec.get();
    const qelstd::QELArray<unsigned char> digest = Array(Sha256("data"));

    // The session serves the next search and signature.
    auto usable = [&](const char* what) {
        EXPECT_EQ(4u, session.FindObjects(Session::PublicKeys | Session::PrivateKeys).GetSize()) << what;
        Session::SignatureOperation next = session.SignInit(MechanismType::Ecdsa, ecKey, nullptr);
        EXPECT_EQ(64u, next.Sign(digest).GetSize()) << what;
    };
    const struct {
        MechanismType::Type mechanism;
        const PrivateKey* key;
    } operations[] = {
        {MechanismType::Sha256RsaPkcs, rsaKey},  // a mechanism with parts
        {MechanismType::RsaPkcs, rsaKey},        // single-part only
        {MechanismType::Ecdsa, ecKey},
    };
    for (const auto& o : operations) {
        // Clears the calls of the previous round, whose own C_SignFinal would otherwise satisfy
        // the check below.
        control->Configure("reset");
        {
            Session::SignatureOperation operation = session.SignInit(o.mechanism, o.key, nullptr);
            // Moved on: the first holder ends nothing, the second ends it.
            Session::SignatureOperation holder(std::move(operation));
            // Reading the moved-from operation is intended: it must report that it holds nothing,
            // so that its destructor does not end the operation a second time.
            EXPECT_FALSE(operation.IsPending());
            EXPECT_TRUE(holder.IsPending());
        }
        // Also expected for the single-part mechanisms, since the destructor ends each of the
        // three kinds through C_SignFinal.
        EXPECT_FALSE(control->Calls("C_SignFinal").empty());
        usable("destructor");
    }

    // Sign without data, and with a module that claims too short a buffer.
    {
        Session::SignatureOperation operation = session.SignInit(MechanismType::Ecdsa, ecKey, nullptr);
        try {
            operation.Sign(qelstd::QELArray<unsigned char>());
            ADD_FAILURE() << "signed nothing";
        } catch (const Exceptions::InvalidArgument& e) {
            EXPECT_EQ(L"data", e.GetParameterName());
            EXPECT_EQ(L"data is empty", e.GetErrorMessage());
        }
        // The refused Sign has ended the operation, so a second Sign with proper data is an
        // invalid operation, not another try.
        EXPECT_FALSE(operation.IsPending());
        EXPECT_THROW(operation.Sign(digest), Exceptions::InvalidOperation);
    }
    usable("empty data");
    // As in the search test, the last number lets one call through: the first C_Sign succeeds and
    // the second answers 0x150, which the message below names CKR_BUFFER_TOO_SMALL.
    control->Configure("reset\ninject C_Sign 0x150 1 1");
    {
        Session::SignatureOperation operation = session.SignInit(MechanismType::Sha256RsaPkcs, rsaKey, nullptr);
        try {
            operation.Sign(digest);
            ADD_FAILURE() << "signed into a short buffer";
        } catch (const Exceptions::InternalError& e) {
            EXPECT_EQ(L"C_Sign returned CKR_BUFFER_TOO_SMALL", e.GetErrorMessage());
            EXPECT_EQ(0x150, e.GetErrorNumber());
        }
    }
    usable("short buffer");

    // Abort by hand; a failing abort in a destructor stays inside.
    {
        Session::SignatureOperation operation = session.SignInit(MechanismType::Sha256RsaPkcs, rsaKey, nullptr);
        // After Abort nothing is pending, so the destructor at the end of the block has nothing
        // left to end.
        operation.Abort();
        EXPECT_FALSE(operation.IsPending());
    }
    usable("abort");
    // Makes the C_SignFinal sent by the destructor fail. An exception leaving a destructor would
    // terminate the program, so the error has to be dropped there.
    control->Configure("reset\ninject C_SignFinal 0x30 1");
    { Session::SignatureOperation operation = session.SignInit(MechanismType::Sha256RsaPkcs, rsaKey, nullptr); }
    // Exactly one call: the destructor does not try again after the failure.
    EXPECT_EQ(1u, control->Calls("C_SignFinal").size());
    // The injected answer never reached SoftHSM2, which still holds the
    // operation; the test ends it itself.
    unsigned char signature[256];
    // In and out value: the size of the buffer first, the signature length after the call. 256
    // bytes are more than the 128 a 1024-bit key needs, so the call succeeds and ends the
    // operation.
    CK_ULONG length = sizeof signature;
    ASSERT_EQ(CKR_OK, session.GetFunctions()->C_Sign(session.GetHandle(), const_cast<unsigned char*>(digest.GetData()),
                                                     digest.GetSize(), signature, &length));
    control->Configure("reset");
    usable("failed abort");
    session.Close();
}

// When the pair is generated but its objects cannot be loaded, the caller gets an exception and no
// objects, while both keys remain on the token. A caller that retries would therefore add a second
// pair.
TEST_F(SessionObjectTest, KeyPairThatFailsToLoadStaysOnTheToken) {
    auto module = LoadTestModule();
    Session session = OpenUserSession(*module);
    p11test::RsaTemplates rsa(L"stays", "\x05", 1024);
    // Lets the generation itself succeed and makes reading CKA_SIGN fail, an attribute that
    // private keys have.
    control->Configure("attribute * " + std::to_string(CKA_SIGN) + " rv 0x30");
    // Start values that are not null and are never dereferenced. Only with them do the null checks
    // below show that GenerateKeyPair cleared the pointers itself.
    PublicKey* publicKey = reinterpret_cast<PublicKey*>(1);
    PrivateKey* privateKey = reinterpret_cast<PrivateKey*>(1);
    EXPECT_THROW(session.GenerateKeyPair(MechanismType::RsaPkcsKeyPairGen, &rsa.publicKey, &rsa.privateKey, &publicKey,
                                         &privateKey),
                 Exceptions::CardError);
    EXPECT_EQ(nullptr, publicKey);
    EXPECT_EQ(nullptr, privateKey);
    control->Configure("reset");
    // With the fault removed the same two keys load normally, so they were complete on the token.
    EXPECT_EQ(2u, session.FindObjects(Session::PublicKeys | Session::PrivateKeys).GetSize());
    // The login lets the tool list the private key too.
    std::string listing = token->Tool({"--login", "--pin", kUserPin, "--list-objects"}).out;
    EXPECT_NE(std::string::npos, listing.find("label:      stays")) << listing;
    session.Close();
}
