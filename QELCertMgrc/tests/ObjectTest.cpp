// Token objects and the object loader: the attributes a template hands to a
// session, key pairs generated from the layer's templates on SoftHSM2 and
// read back as pkcs11-tool lists them, the reading order of every class, the
// loader's choice of class, attributes a module refuses or reports oddly,
// and vendor attributes kept by the test module.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/objects.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "P11TestSupport.h"
#include "QELCertMgrc/Exceptions.h"
#include "QELCertMgrc/ObjectLoader.h"
#include "QELCertMgrc/Objects.h"
#include "QELCertMgrc/Session.h"
#include "qel_openssl/qel_owners.hpp"
#include "tolvane_testing/common/Hex.h"
#include "tolvane_testing/pki/OpensslCert.h"
#include "tolvane_testing/common/TempDir.h"

using namespace QELCertMgrc;
using p11test::Array;
using p11test::Text;

namespace {

// The values lie above CKA_VENDOR_DEFINED (0x80000000), the range PKCS #11 leaves to vendors, so
// they cannot meet a standard attribute type. The tests use the second one with bytes and the
// others with booleans. The clone check at the end of the last test spells 0x80000012 out as text
// and has to change along with the constant.
const CK_ATTRIBUTE_TYPE kTandor = 0x80000011;
const CK_ATTRIBUTE_TYPE kCardInfo = 0x80000012;
const CK_ATTRIBUTE_TYPE kESign = 0x80000013;
const CK_ATTRIBUTE_TYPE kQelApp = 0x80000014;

// GetAttributes hands out pointers to attributes and the order it gives them in is kept, because
// tests compare the whole sequence. Copying the types out means the result does not depend on the
// object's lifetime, so a temporary such as X509Certificate() can be passed.
std::vector<CK_ATTRIBUTE_TYPE> Types(const Object& object) {
    qelstd::QELVector<const AttributeBase*> attributes;
    object.GetAttributes(attributes);
    std::vector<CK_ATTRIBUTE_TYPE> types;
    for (const AttributeBase* attribute : attributes)
        types.push_back(attribute->GetType());
    return types;
}

// Set means that GetAttributes lists the type. The reading-order test uses this to work out which
// variable attributes a load must have fetched in its last pass.
bool IsSet(const Object& object, CK_ATTRIBUTE_TYPE type) {
    const std::vector<CK_ATTRIBUTE_TYPE> types = Types(object);
    return std::find(types.begin(), types.end(), type) != types.end();
}

// The set attributes of an object with their values in the module's form.
std::vector<std::pair<CK_ATTRIBUTE_TYPE, std::string>> Encoded(const Object& object) {
    qelstd::QELVector<const AttributeBase*> attributes;
    object.GetAttributes(attributes);
    std::vector<std::pair<CK_ATTRIBUTE_TYPE, std::string>> encoded;
    for (const AttributeBase* attribute : attributes) {
        // Encode returns a CK_ATTRIBUTE whose buffer the caller owns, so each one has to be freed
        // within its own turn of the loop.
        CK_ATTRIBUTE value = attribute->Encode();
        // The explicit length keeps zero bytes inside a value. A null pValue must not reach the
        // std::string constructor; it becomes an empty string, so a null value and one of length 0
        // compare as equal here.
        encoded.emplace_back(value.type, value.pValue
                                             ? std::string(static_cast<const char*>(value.pValue), value.ulValueLen)
                                             : std::string());
        std::free(value.pValue);
    }
    return encoded;
}

// Lower case, because the results are compared with pkcs11-tool's listing, which prints its hex
// that way.
std::string Hex(const qelstd::QELArray<unsigned char>& bytes) {
    return tolvane_testing::HexLower(bytes.GetData(), bytes.GetSize());
}

// One object of `pkcs11-tool --list-objects`: its heading and its fields.
struct ListedObject {
    std::string heading;
    std::map<std::string, std::string> fields;
    // Turns a list such as "decrypt, sign, unwrap" into a set, so the order in which the tool
    // prints the words does not matter. A missing field gives the empty set, the same as a key
    // with no flags.
    std::set<std::string> Words(const std::string& field) const {
        std::set<std::string> words;
        auto found = fields.find(field);
        if (found == fields.end())
            return words;
        std::istringstream in(found->second);
        // Splitting at the comma leaves a blank in front of the second and later words, which is
        // cut off here. An empty field gives no words at all, since the first getline already
        // fails.
        for (std::string word; std::getline(in, word, ',');)
            words.insert(word.substr(word.find_first_not_of(' ')));
        // The tool writes "none" where no flag is set. Dropping the word makes that case equal to
        // the empty set that the usage and access functions below return.
        words.erase("none");
        return words;
    }
};

// A line that starts in the first column opens a new object, and the indented lines after it are
// its fields. Indented lines before the first heading and lines without a colon are skipped, and a
// field name that occurs twice within one object keeps its last value.
std::vector<ListedObject> ParseListing(const std::string& text) {
    std::vector<ListedObject> objects;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.empty())
            continue;
        if (line[0] != ' ') {
            objects.push_back(ListedObject{line, {}});
            continue;
        }
        // The first colon separates name and value, so later colons stay in the value.
        size_t colon = line.find(':');
        if (objects.empty() || colon == std::string::npos)
            continue;
        size_t start = line.find_first_not_of(' ', colon + 1);
        // Two blanks of indentation are cut from the name. In "  ID:         0a1b" the colon is at
        // index 4, so the name is the two characters from index 2, "ID", and the value starts at
        // the next character that is not a blank. Nothing but blanks after the colon gives an
        // empty value.
        objects.back().fields[line.substr(2, colon - 2)] = start == std::string::npos ? "" : line.substr(start);
    }
    return objects;
}

// The heading is matched by its start only, because more text can follow, such as the key size in
// "Public Key Object; RSA 2048 bits". The first match wins. The result points into the listing, so
// the vector must stay alive and unchanged while it is used; null means no match, which callers
// assert against first.
const ListedObject* Find(const std::vector<ListedObject>& listing, const std::string& headingStart,
                         const std::string& label) {
    for (const ListedObject& object : listing)
        if (object.heading.rfind(headingStart, 0) == 0 && object.fields.count("label") &&
            object.fields.at("label") == label)
            return &object;
    return nullptr;
}

// What pkcs11-tool lists of a public and a private key.
std::set<std::string> PublicUsage(const PublicKey& key) {
    // The words must be spelled as pkcs11-tool prints them, as the set is compared directly with
    // the words of the listed Usage field. The flags are read from a loaded key, not from the
    // template it was generated with, so the comparison covers what the layer read back.
    std::set<std::string> usage;
    if (key.m_encrypt.GetValue())
        usage.insert("encrypt");
    if (key.m_verify.GetValue())
        usage.insert("verify");
    if (key.m_wrap.GetValue())
        usage.insert("wrap");
    if (key.m_derive.GetValue())
        usage.insert("derive");
    return usage;
}
// The private counterpart of PublicUsage, with the same rule for the spelling of the words. Derive
// is the one usage that both halves of a pair can show.
std::set<std::string> PrivateUsage(const PrivateKey& key) {
    std::set<std::string> usage;
    if (key.m_decrypt.GetValue())
        usage.insert("decrypt");
    if (key.m_sign.GetValue())
        usage.insert("sign");
    if (key.m_unwrap.GetValue())
        usage.insert("unwrap");
    if (key.m_derive.GetValue())
        usage.insert("derive");
    return usage;
}
// Gives the flags that the listing puts under Access instead of Usage. A public key is compared on
// the word "local" alone, so it has no such function.
std::set<std::string> PrivateAccess(const PrivateKey& key) {
    std::set<std::string> access;
    // The table points at the key's own attributes, so it is valid only as long as the key is,
    // which the reference parameter ensures for this call. A further access word needs one more
    // entry here and nothing else.
    const std::pair<const BoolAttribute*, const char*> flags[] = {
        {&key.m_alwaysAuthenticate, "always authenticate"}, {&key.m_sensitive, "sensitive"},
        {&key.m_alwaysSensitive, "always sensitive"},       {&key.m_extractable, "extractable"},
        {&key.m_neverExtractable, "never extractable"},     {&key.m_local, "local"}};
    for (const auto& [flag, word] : flags)
        if (flag->GetValue())
            access.insert(word);
    return access;
}

// The static helpers make session objects, which vanish with the session and leave the token as it
// was. They return bare handles, so a test decides itself when and how an object is loaded.
class ObjectTest : public p11test::TokenTest {
protected:
    std::vector<ListedObject> Listing() {
        // The login is needed because a token shows private objects, such as the private keys
        // looked up later, only to a logged-in user.
        auto result = token->Tool({"--login", "--pin", kUserPin, "--list-objects"});
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value. After a failure the listing may be empty, and the callers' own
        // assertions on the looked-up entries then stop the test.
        EXPECT_EQ(0, result.exitCode) << result.err;
        return ParseListing(result.out);
    }

    // A session data object with a label, through the session's own calls.
    static CK_OBJECT_HANDLE CreateData(Session& session, const std::wstring& label) {
        DataObject data;
        // A session object: it needs no cleaning up on the token, but its handle is of use only
        // while the session is open.
        data.m_token.SetValue(false);
        data.m_label.SetValue(label);
        data.m_value.SetValue(Array("value"));
        qelstd::QELVector<const AttributeBase*> attributes;
        // The vector holds pointers to the attributes and not copies of them, so the template
        // object has to live until CreateObject has returned.
        data.GetAttributes(attributes);
        Object* created = nullptr;
        session.CreateObject(attributes, &created);
        // The caller owns the object that CreateObject passes out. Deleting it on return frees
        // only the C++ object; what the module created stays, which is why the returned handle can
        // still be loaded.
        std::unique_ptr<Object> owner(created);
        return created->GetHandle();
    }
    static CK_OBJECT_HANDLE CreateCertificate(Session& session, const std::string& der) {
        X509Certificate certificate;
        certificate.m_token.SetValue(false);
        certificate.m_label.SetValue(L"cert");
        certificate.m_subject.SetValue(Array("\x30\x00"));
        // The certificate value is the DER exactly as openssl made it, so loads in these tests
        // meet a long variable-length value as well as short ones.
        certificate.m_value.SetValue(Array(der));
        qelstd::QELVector<const AttributeBase*> attributes;
        certificate.GetAttributes(attributes);
        Object* created = nullptr;
        session.CreateObject(attributes, &created);
        std::unique_ptr<Object> owner(created);
        return created->GetHandle();
    }
    // A session RSA-1024 key pair (quick to generate); the handles.
    static std::pair<CK_OBJECT_HANDLE, CK_OBJECT_HANDLE> CreateKeyPair(Session& session, bool exportable = false) {
        p11test::RsaTemplates templates(L"pair", "\x01", 1024, exportable);
        // Both halves are switched to session objects; the templates set one attribute for each
        // half, so changing one does not affect the other.
        templates.publicKey.m_token.SetValue(false);
        templates.privateKey.m_token.SetValue(false);
        PublicKey* publicKey = nullptr;
        PrivateKey* privateKey = nullptr;
        session.GenerateKeyPair(MechanismType::RsaPkcsKeyPairGen, &templates.publicKey, &templates.privateKey,
                                &publicKey, &privateKey);
        // Ownership is taken as soon as the call returns. The handles are copied into the result
        // before these owners delete the two objects.
        std::unique_ptr<Object> a(publicKey), b(privateKey);
        return {publicKey->GetHandle(), privateKey->GetHandle()};
    }
};

}  // namespace

TEST(TokenObjects, TemplatesHandOnTheirSetAttributesInFieldOrder) {
    // The constructors of the concrete classes set what identifies them: the class, and for
    // certificates and keys the subtype too. Object and KeyObject stand for no particular class
    // and hand on nothing.
    EXPECT_EQ((std::vector<CK_ATTRIBUTE_TYPE>{CKA_CLASS, CKA_CERTIFICATE_TYPE}), Types(X509Certificate()));
    EXPECT_EQ(std::vector<CK_ATTRIBUTE_TYPE>{}, Types(Object()));
    EXPECT_EQ(std::vector<CK_ATTRIBUTE_TYPE>{}, Types(KeyObject()));
    EXPECT_EQ((std::vector<CK_ATTRIBUTE_TYPE>{CKA_CLASS, CKA_KEY_TYPE}), Types(ECPrivateKey()));
    EXPECT_EQ(std::vector<CK_ATTRIBUTE_TYPE>{CKA_CLASS}, Types(DataObject()));

    // The setters are called in another order than the expected one: label, ID, token, modulus
    // bits. The result must follow the order of the fields, from the base class to the derived
    // one, with custom attributes directly after the class.
    RSAPublicKey key;
    key.m_label.SetValue(L"key");
    key.m_id.SetValue(Array("\x01"));
    key.m_token.SetValue(true);
    key.m_modulusBits.SetValue(2048);
    BoolAttribute eSign(kESign, true);
    key.AddCustomAttribute(&eSign);
    EXPECT_EQ((std::vector<CK_ATTRIBUTE_TYPE>{CKA_CLASS, kESign, CKA_TOKEN, CKA_LABEL, CKA_KEY_TYPE, CKA_ID,
                                              CKA_MODULUS_BITS}),
              Types(key));
    // The object holds a clone: the caller's attribute is its own.
    EXPECT_NE(&eSign, key.GetCustomAttributes()[0].get());
    // Adding the same attribute twice is not merged: the list grows to two entries, and the seven
    // types of before become eight.
    key.AddCustomAttribute(&eSign);
    EXPECT_EQ(2u, key.GetCustomAttributes().size());
    EXPECT_EQ(8u, Types(key).size());

    // A template was never loaded.
    EXPECT_EQ(0u, key.GetHandle());
    EXPECT_EQ(nullptr, key.GetSession());
    // Reading a custom attribute and cloning both go back to the module, which takes a session and
    // a handle. A template has neither, so both calls throw and do not return a default.
    BoolAttribute read(kESign);
    EXPECT_THROW(key.GetCustomAttribute(&read), Exceptions::InvalidOperation);
    EXPECT_THROW(key.Clone(), Exceptions::InvalidOperation);
}

TEST_F(ObjectTest, GeneratedKeyPairsReadBackAsPkcs11ToolListsThem) {
    auto module = LoadSoftHsm();
    // Loaded objects keep a pointer to their session, as GetSession shows below, so the session
    // must outlive them. Locals are destroyed in reverse order, which is why the session is
    // declared before the owners of the objects and after the module.
    Session session = OpenUserSession(*module);
    // The label holds a character outside ASCII, so the test also covers the conversion from wide
    // characters to the UTF-8 that the token stores.
    p11test::RsaTemplates rsa(L"rsa key \u017E", "\x0a\x1b", 2048);
    p11test::EcTemplates ec(L"ec key", "\x0c");
    PublicKey* rsaPublic = nullptr;
    PrivateKey* rsaPrivate = nullptr;
    PublicKey* ecPublic = nullptr;
    PrivateKey* ecPrivate = nullptr;
    session.GenerateKeyPair(MechanismType::RsaPkcsKeyPairGen, &rsa.publicKey, &rsa.privateKey, &rsaPublic, &rsaPrivate);
    // Ownership is taken before the second pair is generated, so a throw from that call does not
    // leak the first pair.
    std::unique_ptr<Object> owners[] = {std::unique_ptr<Object>(rsaPublic), std::unique_ptr<Object>(rsaPrivate)};
    session.GenerateKeyPair(MechanismType::EcKeyPairGen, &ec.publicKey, &ec.privateKey, &ecPublic, &ecPrivate);
    std::unique_ptr<Object> ecOwners[] = {std::unique_ptr<Object>(ecPublic), std::unique_ptr<Object>(ecPrivate)};

    // The out parameters have the general key types, but the objects behind them must be of the
    // concrete class for the algorithm. A wrong class gives a null pointer here, and the assertion
    // stops the test before it is used.
    auto* rsaPub = dynamic_cast<RSAPublicKey*>(rsaPublic);
    auto* rsaPriv = dynamic_cast<RSAPrivateKey*>(rsaPrivate);
    auto* ecPub = dynamic_cast<ECPublicKey*>(ecPublic);
    auto* ecPriv = dynamic_cast<ECPrivateKey*>(ecPrivate);
    ASSERT_TRUE(rsaPub && rsaPriv && ecPub && ecPriv);
    EXPECT_EQ(&session, rsaPub->GetSession());

    // The tool works on its own and sees the token alone, so this needs keys generated as token
    // objects. The vector is kept to the end of the test because the entries found below point
    // into it.
    const std::vector<ListedObject> listing = Listing();
    // The UTF-8 form of the label given above: U+017E is encoded as the two bytes C5 BE.
    const std::string rsaLabel = "rsa key \xC5\xBE";
    const ListedObject* listedRsaPub = Find(listing, "Public Key Object; RSA", rsaLabel);
    const ListedObject* listedRsaPriv = Find(listing, "Private Key Object; RSA", rsaLabel);
    const ListedObject* listedEcPub = Find(listing, "Public Key Object; EC", "ec key");
    const ListedObject* listedEcPriv = Find(listing, "Private Key Object; EC", "ec key");
    ASSERT_TRUE(listedRsaPub && listedRsaPriv && listedEcPub && listedEcPriv);

    // One row per pair lets both algorithms pass through the same checks. The ID is written as the
    // listing shows it, so the two bytes 0A 1B of the template become "0a1b".
    const struct {
        const PublicKey* publicKey;
        const PrivateKey* privateKey;
        const ListedObject* listedPublic;
        const ListedObject* listedPrivate;
        std::string id;
    } pairs[] = {{rsaPub, rsaPriv, listedRsaPub, listedRsaPriv, "0a1b"},
                 {ecPub, ecPriv, listedEcPub, listedEcPriv, "0c"}};
    for (const auto& pair : pairs) {
        EXPECT_EQ(pair.id, pair.listedPublic->fields.at("ID"));
        EXPECT_EQ(pair.id, Hex(pair.publicKey->m_id.GetValue()));
        EXPECT_EQ(pair.id, Hex(pair.privateKey->m_id.GetValue()));
        EXPECT_EQ(PublicUsage(*pair.publicKey), pair.listedPublic->Words("Usage"));
        EXPECT_EQ(PrivateUsage(*pair.privateKey), pair.listedPrivate->Words("Usage"));
        EXPECT_EQ(PrivateAccess(*pair.privateKey), pair.listedPrivate->Words("Access"));
        // Of the words under Access only "local" is compared for the public key; it says that the
        // key was generated on the token and not brought in.
        EXPECT_EQ(pair.publicKey->m_local.GetValue(), pair.listedPublic->Words("Access").count("local") == 1);
        EXPECT_TRUE(pair.publicKey->m_token.GetValue());
        EXPECT_FALSE(pair.publicKey->m_private.GetValue());
        EXPECT_TRUE(pair.privateKey->m_private.GetValue());
        EXPECT_FALSE(pair.privateKey->m_modifiable.GetValue());
    }
    // The key size has no field of its own in the listing, so it is checked through the heading,
    // which reads "Public Key Object; RSA 2048 bits" for this key.
    EXPECT_EQ("Public Key Object; RSA " + std::to_string(rsaPub->m_modulusBits.GetValue()) + " bits",
              listedRsaPub->heading);
    EXPECT_EQ(2048u, rsaPub->m_modulusBits.GetValue());
    EXPECT_EQ(MechanismType::RsaPkcsKeyPairGen, rsaPub->m_keyGenMechanism.GetValue());
    EXPECT_EQ(Hex(ecPub->m_ecPoint.GetValue()), listedEcPub->fields.at("EC_POINT"));
    EXPECT_EQ(Hex(ecPub->m_ecParams.GetValue()), listedEcPub->fields.at("EC_PARAMS"));
    EXPECT_EQ(Hex(ecPub->m_ecParams.GetValue()), Hex(ecPriv->m_ecParams.GetValue()));

    // The modulus as openssl reads it from the key pkcs11-tool exports; the
    // private key carries the same public parts.
    tolvane_testing::TempDir dir;
    // A second way to the modulus that does not pass through the layer: pkcs11-tool exports the
    // public key and openssl prints its modulus from the file.
    tolvane_testing::WriteFile(dir.File("rsa.der"), token->PublicKeyDer(rsaLabel));
    std::string modulus = tolvane_testing::OpensslOutput(
        {"rsa", "-pubin", "-inform", "DER", "-in", dir.File("rsa.der"), "-noout", "-modulus"});
    const auto& n = rsaPub->m_modulus.GetValue();
    // openssl prints the modulus in upper-case hex. A 2048-bit modulus has its top bit set and so
    // fills 256 bytes without a leading zero, which makes both texts 512 digits long and directly
    // comparable.
    std::string ours = tolvane_testing::HexUpper(n.GetData(), n.GetSize());
    EXPECT_EQ("Modulus=" + ours + "\n", modulus);
    EXPECT_EQ(rsaPub->m_modulus.GetValue(), rsaPriv->m_modulus.GetValue());
    // The usual exponent 65537 is 0x10001, which takes three bytes in big-endian order.
    EXPECT_EQ("010001", Hex(rsaPriv->m_publicExponent.GetValue()));

    // Sensitive keys load without their secret parts.
    for (const ByteArrayAttribute* secret :
         {&rsaPriv->m_privateExponent, &rsaPriv->m_prime1, &rsaPriv->m_prime2, &rsaPriv->m_exponent1,
          &rsaPriv->m_exponent2, &rsaPriv->m_coefficient, &ecPriv->m_value})
        EXPECT_FALSE(secret->IsSet());
    try {
        // An attribute that was not read must not pass for an empty value: reading it throws, and
        // the message is compared too, so a different InvalidOperation would not satisfy the test.
        rsaPriv->m_privateExponent.GetValue();
        ADD_FAILURE() << "a sensitive exponent was read";
    } catch (const Exceptions::InvalidOperation& e) {
        EXPECT_EQ(L"Attempted to get value of unset attribute", e.GetErrorMessage());
    }
    session.Close();
}

TEST_F(ObjectTest, PartsOfAnExportableKeyAreRead) {
    auto module = LoadSoftHsm();
    Session session = OpenUserSession(*module);
    // The key has to be exportable. For a sensitive key the module refuses the private exponent
    // and the primes, and there would be nothing to calculate with.
    auto handles = CreateKeyPair(session, true);
    std::unique_ptr<Object> loaded = ObjectLoader::Load(handles.second, session);
    auto* key = dynamic_cast<RSAPrivateKey*>(loaded.get());
    ASSERT_NE(nullptr, key);
    EXPECT_FALSE(key->m_sensitive.GetValue());
    EXPECT_TRUE(key->m_extractable.GetValue());
    // OpenSSL's arithmetic as the oracle: n = p q and d e = 1 mod (p - 1).
    auto number = [](const ByteArrayAttribute& attribute) {
        // PKCS #11 stores big integers as unsigned big-endian bytes, the form BN_bin2bn takes, so
        // no conversion is needed. With a null last argument it allocates a new number, which the
        // owner frees.
        const auto& bytes = attribute.GetValue();
        return qelssl::Owner<BIGNUM>(BN_bin2bn(bytes.GetData(), static_cast<int>(bytes.GetSize()), nullptr));
    };
    // The checks can be followed with small numbers: p = 5, q = 11, e = 3 and d = 27 give n = 55
    // and dp = 27 mod 4 = 3. Then dp * e = 9 = 1 mod 4, as required. Values that were swapped or
    // cut short on loading would break one of these relations.
    auto n = number(key->m_modulus), e = number(key->m_publicExponent), d = number(key->m_privateExponent);
    auto p = number(key->m_prime1), q = number(key->m_prime2), dp = number(key->m_exponent1);
    qelssl::Owner<BN_CTX> ctx(BN_CTX_new());
    // The second number starts as a copy of p and becomes p - 1 only through the subtraction
    // below, which must therefore run before the two calculations that take it as their modulus.
    qelssl::Owner<BIGNUM> product(BN_new()), pMinus1(BN_dup(p.get())), check(BN_new());
    ASSERT_TRUE(BN_mul(product.get(), p.get(), q.get(), ctx.get()));
    EXPECT_EQ(0, BN_cmp(product.get(), n.get()));
    ASSERT_TRUE(BN_sub_word(pMinus1.get(), 1));
    ASSERT_TRUE(BN_mod_mul(check.get(), dp.get(), e.get(), pMinus1.get(), ctx.get()));
    EXPECT_TRUE(BN_is_one(check.get()));
    // The private exponent is tied to the loaded first exponent here: d reduced modulo p - 1 must
    // give exactly dp. The number that held the product of the previous check is overwritten.
    ASSERT_TRUE(BN_nnmod(check.get(), d.get(), pMinus1.get(), ctx.get()));
    EXPECT_EQ(0, BN_cmp(check.get(), dp.get()));
    session.Close();
}

// Loads on SoftHSM2's own batches: keys whose secret parts (the EC key's
// CKA_VALUE among them) the module refuses as sensitive inside a batch, a
// certificate and a data object with values of many lengths, and a
// certificate whose issuer the module answers as an unknown attribute type.
// Each loads as the one-by-one reads load it (the module answering batches
// with an error that stops them), and as pkcs11-tool and openssl show it.
TEST_F(ObjectTest, BatchedLoadsAgreeWithOneByOneReadsAndPkcs11Tool) {
    tolvane_testing::TempDir dir;
    // These objects are made by pkcs11-tool and not by the layer, so a mistake that the layer made
    // the same way in writing and reading could not hide here.
    token->GenerateKeyPair("rsa:2048", "0a", "rsa");
    token->GenerateKeyPair("EC:prime256v1", "0b", "ec");
    auto cert = tolvane_testing::MakeSelfSignedCert(dir.Path(), "c", "/CN=batched reads/O=Tolvane");
    tolvane_testing::WriteFile(dir.File("c.der"), cert.der);
    // 1500 bytes with the value i * 7 mod 256, so index 37 gives 259 - 256 = 3. As 7 is odd, the
    // pattern runs through all 256 byte values, zero included, before it repeats; a value cut at a
    // zero byte or at the wrong length would be noticed.
    std::string dataValue;
    for (int i = 0; i < 1500; ++i)
        dataValue += static_cast<char>(i * 7);
    tolvane_testing::WriteFile(dir.File("data.bin"), dataValue);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--write-object", dir.File("c.der"), "--type", "cert", "--id", "0c", "--label",
                                   "certificate with a longer label"},
          std::vector<std::string>{"--write-object", dir.File("data.bin"), "--type", "data", "--label", "data",
                                   "--application-label", "app", "--application-id", "1.2.3.4"}}) {
        std::vector<std::string> login = {"--login", "--pin", kUserPin};
        login.insert(login.end(), args.begin(), args.end());
        auto written = token->Tool(login);
        ASSERT_EQ(0, written.exitCode) << written.err;
    }
    // Reads without a PIN, which works because the certificate and the data object were written as
    // public objects. The results are first compared with what was written, so that they can serve
    // as the reference for the loads.
    auto readObject = [&](const std::string& type, const std::string& label) {
        auto result = token->Tool({"--read-object", "--type", type, "--label", label});
        EXPECT_EQ(0, result.exitCode) << result.err;
        return result.out;
    };
    const std::string certificateValue = readObject("cert", "certificate with a longer label");
    EXPECT_EQ(cert.der, certificateValue);
    EXPECT_EQ(dataValue, readObject("data", "data"));
    const std::vector<ListedObject> listing = Listing();
    const ListedObject* listedRsa = Find(listing, "Private Key Object; RSA", "rsa");
    const ListedObject* listedEc = Find(listing, "Private Key Object; EC", "ec");
    const ListedObject* listedEcPublic = Find(listing, "Public Key Object; EC", "ec");
    ASSERT_TRUE(listedRsa && listedEc && listedEcPublic);
    tolvane_testing::WriteFile(dir.File("rsa.der"), token->PublicKeyDer("rsa"));
    const std::string rsaModulus = tolvane_testing::OpensslOutput(
        {"rsa", "-pubin", "-inform", "DER", "-in", dir.File("rsa.der"), "-noout", "-modulus"});
    // d2i_X509 moves the pointer it is given past the data it has read, so it gets a variable of
    // its own.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(cert.der.data());
    qelssl::Owner<X509> x509(d2i_X509(nullptr, &p, static_cast<long>(cert.der.size())));
    ASSERT_NE(nullptr, x509);

    auto module = LoadTestModule();
    Session session = OpenUserSession(*module);
    // Returns 0, which is never a valid PKCS #11 handle, unless exactly one object matches; the
    // loop over the cases asserts on that. The const_cast is needed because CK_ATTRIBUTE has no
    // const pointer, and the length leaves out the terminating zero, which is not part of the
    // stored label.
    auto handleOf = [&](CK_OBJECT_CLASS objectClass, const std::string& label) {
        CK_ATTRIBUTE search[] = {{CKA_CLASS, &objectClass, sizeof objectClass},
                                 {CKA_LABEL, const_cast<char*>(label.data()), label.size()}};
        std::vector<CK_OBJECT_HANDLE> found = session.FindObjectHandles(search, 2);
        return found.size() == 1 ? found[0] : CK_OBJECT_HANDLE(0);
    };
    // The cast to a reference also checks the class: for any other class it throws std::bad_cast
    // and the test fails.
    auto checkRsa = [&](const Object& object) {
        const auto& key = dynamic_cast<const RSAPrivateKey&>(object);
        EXPECT_EQ(listedRsa->fields.at("ID"), Hex(key.m_id.GetValue()));
        EXPECT_EQ(listedRsa->Words("Usage"), PrivateUsage(key));
        EXPECT_EQ(listedRsa->Words("Access"), PrivateAccess(key));
        const auto& n = key.m_modulus.GetValue();
        EXPECT_EQ(rsaModulus, "Modulus=" + tolvane_testing::HexUpper(n.GetData(), n.GetSize()) + "\n");
        for (const ByteArrayAttribute* secret : {&key.m_privateExponent, &key.m_prime1, &key.m_prime2, &key.m_exponent1,
                                                 &key.m_exponent2, &key.m_coefficient})
            EXPECT_FALSE(secret->IsSet());
    };
    // The curve parameters are compared with the listing of the public half, as both halves of a
    // pair lie on the same curve. The private value must be missing, because the module refuses it
    // for a sensitive key.
    auto checkEc = [&](const Object& object) {
        const auto& key = dynamic_cast<const ECPrivateKey&>(object);
        EXPECT_EQ(listedEc->fields.at("ID"), Hex(key.m_id.GetValue()));
        EXPECT_EQ(listedEc->Words("Access"), PrivateAccess(key));
        EXPECT_EQ(listedEcPublic->fields.at("EC_PARAMS"), Hex(key.m_ecParams.GetValue()));
        EXPECT_TRUE(key.m_sensitive.GetValue());
        EXPECT_FALSE(key.m_value.IsSet());
    };
    // The flag says whether the issuer is expected. It is false for the case in which the module
    // is told not to know that attribute type; the rest of the certificate must then load
    // unchanged.
    auto checkCertificate = [&](const Object& object, bool issuer) {
        const auto& certificate = dynamic_cast<const X509Certificate&>(object);
        EXPECT_EQ(certificateValue, Text(certificate.m_value.GetValue()));
        EXPECT_EQ(L"certificate with a longer label", certificate.m_label.GetValue());
        EXPECT_EQ("0c", Hex(certificate.m_id.GetValue()));
        // PKCS #11 holds subject and serial number as DER, so OpenSSL's parsed fields are encoded
        // again before they are compared. For the serial number this includes the tag and length
        // of the INTEGER.
        EXPECT_EQ((p11test::Der<X509_NAME, i2d_X509_NAME>(X509_get_subject_name(x509.get()))),
                  Text(certificate.m_subject.GetValue()));
        EXPECT_EQ((p11test::Der<ASN1_INTEGER, i2d_ASN1_INTEGER>(X509_get0_serialNumber(x509.get()))),
                  Text(certificate.m_serialNumber.GetValue()));
        EXPECT_EQ(issuer, certificate.m_issuer.IsSet());
    };
    auto checkData = [&](const Object& object) {
        const auto& data = dynamic_cast<const DataObject&>(object);
        EXPECT_EQ(dataValue, Text(data.m_value.GetValue()));
        EXPECT_EQ(L"app", data.m_application.GetValue());
        // pkcs11-tool stores the identifier's content octets, without tag and length.
        qelssl::Owner<ASN1_OBJECT> oid(OBJ_txt2obj("1.2.3.4", 1));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(OBJ_get0_data(oid.get())), OBJ_length(oid.get())),
                  Text(data.m_objectId.GetValue()));
        EXPECT_EQ(L"data", data.m_label.GetValue());
    };
    // The handles are looked up while the table is built, before any setting changes the module's
    // answers. A text in the answers column starts with a line break because it is appended to the
    // "reset" line.
    const struct {
        const char* name;
        CK_OBJECT_HANDLE handle;
        std::string answers;  // settings of the test module in both loads
        std::function<void(const Object&)> check;
    } cases[] = {
        {"RSA private key", handleOf(CKO_PRIVATE_KEY, "rsa"), "", checkRsa},
        {"EC private key", handleOf(CKO_PRIVATE_KEY, "ec"), "", checkEc},
        {"certificate", handleOf(CKO_CERTIFICATE, "certificate with a longer label"), "",
         [&](const Object& o) { checkCertificate(o, true); }},
        {"certificate, issuer of an unknown type", handleOf(CKO_CERTIFICATE, "certificate with a longer label"),
         "\nattribute * " + std::to_string(CKA_ISSUER) + " rv 0x12",
         [&](const Object& o) { checkCertificate(o, false); }},
        {"data object", handleOf(CKO_DATA, "data"), "", checkData},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(0u, c.handle);
        // The reset also empties the record of calls, so the counts below cover one load each. The
        // extra answers have to be given again with the second reset, or the two loads would not
        // see the same module.
        control->Configure("reset" + c.answers);
        std::unique_ptr<Object> batched = ObjectLoader::Load(c.handle, session);
        // One call for the class and subtypes, one for fixed values and lengths, and one for the
        // variable values. Each of these objects has at least a label, so the third call is always
        // made.
        EXPECT_EQ(3u, control->Calls("C_GetAttributeValue").size());
        c.check(*batched);
        // From here calls for several attributes at once return 0x5, CKR_GENERAL_ERROR, which
        // makes the loader fall back to reading one attribute at a time. More than ten recorded
        // calls show that it really did, and that the comparison below is not between two batched
        // loads.
        control->Configure("reset\nattribute-batch 0x5" + c.answers);
        std::unique_ptr<Object> single = ObjectLoader::Load(c.handle, session);
        EXPECT_LT(10u, control->Calls("C_GetAttributeValue").size());
        EXPECT_EQ(typeid(*batched), typeid(*single));
        // Compares types, order and encoded bytes, so a value that only one of the two ways of
        // reading finds, or puts elsewhere, is a difference.
        EXPECT_EQ(Encoded(*single), Encoded(*batched));
    }
    session.Close();
}

TEST_F(ObjectTest, EveryClassReadsItsAttributesInTwoBatchesOrOneByOne) {
    auto module = LoadTestModule();
    Session session = OpenUserSession(*module);
    tolvane_testing::TempDir dir;
    auto cert = tolvane_testing::MakeSelfSignedCert(dir.Path(), "c", "/CN=order");
    CK_OBJECT_HANDLE certificate = CreateCertificate(session, cert.der);
    CK_OBJECT_HANDLE data = CreateData(session, L"data");
    auto rsa = CreateKeyPair(session);
    p11test::EcTemplates ecTemplates(L"ec", "\x0e");
    ecTemplates.publicKey.m_token.SetValue(false);
    ecTemplates.privateKey.m_token.SetValue(false);
    PublicKey* ecPublic = nullptr;
    PrivateKey* ecPrivate = nullptr;
    session.GenerateKeyPair(MechanismType::EcKeyPairGen, &ecTemplates.publicKey, &ecTemplates.privateKey, &ecPublic,
                            &ecPrivate);
    // The EC objects stay alive, unlike those of the helpers, because the table below takes the
    // handles from them.
    std::unique_ptr<Object> ecOwners[] = {std::unique_ptr<Object>(ecPublic), std::unique_ptr<Object>(ecPrivate)};

    // Each level: its attributes in the order of the first pass, with
    // whether their form is variable (asked for its length, then read).
    using Level = std::vector<std::pair<CK_ATTRIBUTE_TYPE, bool>>;
    // The order is that of the reads and not that of GetAttributes: within a level the variable
    // forms come first, then the fixed ones. A new attribute in a class has to be entered here at
    // the place where the class reads it.
    const Level storage = {{CKA_LABEL, true}, {CKA_TOKEN, false}, {CKA_PRIVATE, false}, {CKA_MODIFIABLE, false}};
    const Level certificateLevel = {{CKA_CHECK_VALUE, true}, {CKA_CERTIFICATE_TYPE, false},
                                    {CKA_TRUSTED, false},    {CKA_CERTIFICATE_CATEGORY, false},
                                    {CKA_START_DATE, false}, {CKA_END_DATE, false}};
    const Level x509 = {{CKA_SUBJECT, true},
                        {CKA_ID, true},
                        {CKA_ISSUER, true},
                        {CKA_SERIAL_NUMBER, true},
                        {CKA_VALUE, true},
                        {CKA_URL, true},
                        {CKA_HASH_OF_SUBJECT_PUBLIC_KEY, true},
                        {CKA_HASH_OF_ISSUER_PUBLIC_KEY, true}};
    const Level dataLevel = {{CKA_APPLICATION, true}, {CKA_OBJECT_ID, true}, {CKA_VALUE, true}};
    // The level shared by public and private keys. The dates and the mechanism count as fixed
    // because their C types have a set size, while the list of allowed mechanisms can have any
    // length and must be asked for it first.
    const Level key = {{CKA_ID, true},          {CKA_ALLOWED_MECHANISMS, true}, {CKA_KEY_TYPE, false},
                       {CKA_START_DATE, false}, {CKA_END_DATE, false},          {CKA_DERIVE, false},
                       {CKA_LOCAL, false},      {CKA_KEY_GEN_MECHANISM, false}};
    const Level publicLevel = {{CKA_SUBJECT, true}, {CKA_WRAP_TEMPLATE, true},   {CKA_ENCRYPT, false},
                               {CKA_VERIFY, false}, {CKA_VERIFY_RECOVER, false}, {CKA_WRAP, false},
                               {CKA_TRUSTED, false}};
    const Level rsaPublic = {{CKA_MODULUS, true}, {CKA_PUBLIC_EXPONENT, true}, {CKA_MODULUS_BITS, false}};
    const Level ecPublicLevel = {{CKA_EC_PARAMS, true}, {CKA_EC_POINT, true}};
    const Level privateLevel = {{CKA_SUBJECT, true},
                                {CKA_UNWRAP_TEMPLATE, true},
                                {CKA_SENSITIVE, false},
                                {CKA_DECRYPT, false},
                                {CKA_SIGN, false},
                                {CKA_SIGN_RECOVER, false},
                                {CKA_UNWRAP, false},
                                {CKA_EXTRACTABLE, false},
                                {CKA_ALWAYS_SENSITIVE, false},
                                {CKA_NEVER_EXTRACTABLE, false},
                                {CKA_WRAP_WITH_TRUSTED, false},
                                {CKA_ALWAYS_AUTHENTICATE, false}};
    // The secret parts are asked for even when the key is sensitive, since the loader cannot know
    // beforehand what the module refuses. They then drop out of the second pass because they are
    // not set.
    const Level rsaPrivate = {{CKA_MODULUS, true},    {CKA_PUBLIC_EXPONENT, true}, {CKA_PRIVATE_EXPONENT, true},
                              {CKA_PRIME_1, true},    {CKA_PRIME_2, true},         {CKA_EXPONENT_1, true},
                              {CKA_EXPONENT_2, true}, {CKA_COEFFICIENT, true}};
    const Level ecPrivateLevel = {{CKA_EC_PARAMS, true}, {CKA_VALUE, true}};

    const struct {
        const char* name;
        CK_OBJECT_HANDLE handle;
        // The loader first asks for the class and both subtypes in one batch. When it reads
        // singly, it already knows the class before it asks further, so only the fitting subtype
        // follows, and none for a data object.
        std::vector<CK_ATTRIBUTE_TYPE> discriminators;  // what the loader needs to choose the class
        std::vector<const Level*> levels;
    } cases[] = {
        {"certificate", certificate, {CKA_CLASS, CKA_CERTIFICATE_TYPE}, {&storage, &certificateLevel, &x509}},
        {"data", data, {CKA_CLASS}, {&storage, &dataLevel}},
        {"RSA public key", rsa.first, {CKA_CLASS, CKA_KEY_TYPE}, {&storage, &key, &publicLevel, &rsaPublic}},
        {"RSA private key", rsa.second, {CKA_CLASS, CKA_KEY_TYPE}, {&storage, &key, &privateLevel, &rsaPrivate}},
        {"EC public key",
         ecPublic->GetHandle(),
         {CKA_CLASS, CKA_KEY_TYPE},
         {&storage, &key, &publicLevel, &ecPublicLevel}},
        {"EC private key",
         ecPrivate->GetHandle(),
         {CKA_CLASS, CKA_KEY_TYPE},
         {&storage, &key, &privateLevel, &ecPrivateLevel}},
    };
    // One recorded call: "C_GetAttributeValue obj=H", then " 0xTYPE read"
    // (a buffer given) or " 0xTYPE size" per template entry.
    auto call = [](CK_OBJECT_HANDLE handle, const std::vector<std::pair<CK_ATTRIBUTE_TYPE, bool>>& entries) {
        // Builds the text in the form the test module records. Reading the class of handle 5, for
        // example, gives "C_GetAttributeValue obj=5 0x0 read".
        std::string text = "C_GetAttributeValue obj=" + std::to_string(handle);
        // Large enough for the longest entry: " 0x", 16 hex digits, a blank, four letters and the
        // terminating zero make 25 characters.
        char entry[48];
        for (const auto& [type, read] : entries) {
            std::snprintf(entry, sizeof entry, " 0x%lx %s", type, read ? "read" : "size");
            text += entry;
        }
        return text;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Batched: the class and both subtypes; the class, fixed forms and
        // lengths of every level; the variable values that the object now
        // holds (the others had none, or none that may be read).
        control->Configure("reset");
        std::unique_ptr<Object> batched = ObjectLoader::Load(c.handle, session);
        std::vector<std::string> expected = {
            call(c.handle, {{CKA_CLASS, true}, {CKA_CERTIFICATE_TYPE, true}, {CKA_KEY_TYPE, true}})};
        // The class is read again at the head of this batch although the loader already knows it,
        // because the object fills its own class attribute.
        std::vector<std::pair<CK_ATTRIBUTE_TYPE, bool>> first = {{CKA_CLASS, true}}, second;
        for (const Level* level : c.levels)
            for (const auto& [type, variable] : *level) {
                // Fixed forms are read at once, and variable ones are only asked for their length.
                // The storage level thus gives the label as "size" and the token, private and
                // modifiable flags as "read".
                first.emplace_back(type, !variable);
                // Whether a value was there is taken from the loaded object, so the test need not
                // know which attributes the module leaves empty or refuses.
                if (variable && IsSet(*batched, type))
                    second.emplace_back(type, true);
            }
        expected.push_back(call(c.handle, first));
        // With no variable value to fetch, no third call may be made, not even an empty one.
        if (!second.empty())
            expected.push_back(call(c.handle, second));
        EXPECT_EQ(expected, control->Calls("C_GetAttributeValue"));

        // A module that answers every batch with an error that stops it: the
        // discriminators and then the object's levels are read one by one,
        // two passes per level, as loads did before batches.
        control->Configure("reset\nattribute-batch 0x5");
        std::unique_ptr<Object> single = ObjectLoader::Load(c.handle, session);
        // Keeps the first entry only: the batch for the class and subtypes is still tried before
        // its error makes the loader turn to single reads.
        expected.resize(1);
        for (CK_ATTRIBUTE_TYPE type : c.discriminators)
            expected.push_back(call(c.handle, {{type, true}}));
        // The object tries its own first batch as well and meets the same error. The second batch
        // does not appear, since no lengths came back to read values with.
        expected.push_back(call(c.handle, first));
        expected.push_back(call(c.handle, {{CKA_CLASS, true}}));
        // The single reads finish one level before starting the next, whereas the batch joins all
        // levels. For the data object this makes 15 calls: four for the failed batches, the
        // discriminator and the class, 4 + 1 for the storage level and 3 + 3 for the data level.
        for (const Level* level : c.levels) {
            for (const auto& [type, variable] : *level)
                expected.push_back(call(c.handle, {{type, !variable}}));
            for (const auto& [type, variable] : *level)
                if (variable)
                    expected.push_back(call(c.handle, {{type, IsSet(*single, type)}}));
        }
        EXPECT_EQ(expected, control->Calls("C_GetAttributeValue"));
        EXPECT_EQ(typeid(*batched), typeid(*single));
        EXPECT_EQ(Encoded(*single), Encoded(*batched));
    }
    session.Close();
}

TEST_F(ObjectTest, LoaderChoosesTheClassByClassAndType) {
    auto module = LoadTestModule();
    Session session = OpenUserSession(*module);
    tolvane_testing::TempDir dir;
    auto cert = tolvane_testing::MakeSelfSignedCert(dir.Path(), "c", "/CN=loader");
    CK_OBJECT_HANDLE certificate = CreateCertificate(session, cert.der);
    CK_OBJECT_HANDLE data = CreateData(session, L"data");
    auto rsa = CreateKeyPair(session);
    // Makes a setting for one attribute of one object, so other objects keep their real answers.
    // Callers put the reset in front themselves, which lets two settings stand together.
    auto setting = [](CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_TYPE type, const std::string& answer) {
        return "attribute " + std::to_string(handle) + " " + std::to_string(type) + " " + answer;
    };

    // typeid gives the exact dynamic class, so a derived or a base class would not pass. This is
    // stricter than a dynamic_cast.
    EXPECT_EQ(typeid(X509Certificate), typeid(*ObjectLoader::Load(certificate, session)));
    EXPECT_EQ(typeid(DataObject), typeid(*ObjectLoader::Load(data, session)));
    EXPECT_EQ(typeid(RSAPublicKey), typeid(*ObjectLoader::Load(rsa.first, session)));
    EXPECT_EQ(typeid(RSAPrivateKey), typeid(*ObjectLoader::Load(rsa.second, session)));

    // Certificates of other types and keys of other types get the plain class.
    for (const char* type : {"0100000000000000", "0200000000000000"}) {
        // The bytes are those of an eight-byte CK_ULONG, lowest byte first, so the two texts stand
        // for the certificate types 1 and 2. X.509 certificates have type 0, and neither value may
        // lead to X509Certificate.
        control->Configure("reset\n" + setting(certificate, CKA_CERTIFICATE_TYPE, std::string("value ") + type));
        std::unique_ptr<Object> plain = ObjectLoader::Load(certificate, session);
        EXPECT_EQ(typeid(Certificate), typeid(*plain)) << type;
        EXPECT_EQ(ObjectClass::Certificate, plain->m_class.GetValue());
    }
    // Both halves of the RSA pair now claim key type 1, which is DSA. The loader has no class of
    // its own for it and falls back to the general key classes, which still keep the type that was
    // read.
    control->Configure("reset\n" + setting(rsa.first, CKA_KEY_TYPE, "value 0100000000000000") + "\n" +
                       setting(rsa.second, CKA_KEY_TYPE, "value 0100000000000000"));
    EXPECT_EQ(typeid(PublicKey), typeid(*ObjectLoader::Load(rsa.first, session)));
    std::unique_ptr<Object> dsa = ObjectLoader::Load(rsa.second, session);
    EXPECT_EQ(typeid(PrivateKey), typeid(*dsa));
    EXPECT_EQ(KeyType::DSA, static_cast<PrivateKey&>(*dsa).m_keyType.GetValue());

    // A hardware feature and a vendor class: a plain object, only its class read.
    for (const char* objectClass : {"0500000000000000", "0100008000000000"}) {
        // In the same byte order these are the classes 5 and 0x80000001. The two calls counted
        // below are the choice of the class and the object's own read of it; a plain object has no
        // variable values and so no third call.
        control->Configure("reset\n" + setting(data, CKA_CLASS, std::string("value ") + objectClass));
        std::unique_ptr<Object> plain = ObjectLoader::Load(data, session);
        EXPECT_EQ(typeid(Object), typeid(*plain));
        EXPECT_EQ(2u, control->Calls("C_GetAttributeValue").size());
        EXPECT_EQ((std::vector<CK_ATTRIBUTE_TYPE>{CKA_CLASS}), Types(*plain));
    }
    // Runs under the setting left by the last turn of the loop, the vendor class, and shows that a
    // class number unknown to the layer is kept as it is.
    EXPECT_EQ(0x80000001u, ObjectLoader::Load(data, session)->m_class.GetValue());

    // The discriminating reads tolerate nothing.
    control->Configure("reset\n" + setting(data, CKA_CLASS, "rv 0x11"));
    try {
        ObjectLoader::Load(data, session);
        ADD_FAILURE() << "a refused class was taken";
    } catch (const Exceptions::InternalError& e) {
        EXPECT_EQ(17, e.GetErrorNumber());
        EXPECT_EQ(L"C_GetAttributeValue returned CKR_ATTRIBUTE_SENSITIVE", e.GetErrorMessage());
    }
    // 0x12, an unknown attribute type, is a return value the layer maps to a class of its own, so
    // InvalidArgument is expected here and not InternalError.
    control->Configure("reset\n" + setting(rsa.first, CKA_KEY_TYPE, "rv 0x12"));
    try {
        ObjectLoader::Load(rsa.first, session);
        ADD_FAILURE() << "a refused key type was taken";
    } catch (const Exceptions::InvalidArgument& e) {
        EXPECT_EQ(CKR_ATTRIBUTE_TYPE_INVALID, e.GetReturnValue());
    }
    // Nor does an object's own read of its class (its number is 0).
    control->Configure("reset\n" + setting(certificate, CKA_CLASS, "rv 0x11"));
    // Load is called on the object itself, so the loader's choice of a class is left out and the
    // refusal is met by the object's own read.
    X509Certificate direct;
    try {
        direct.Load(certificate, session);
        ADD_FAILURE() << "a refused class was taken";
    } catch (const Exceptions::InternalError& e) {
        EXPECT_EQ(0, e.GetErrorNumber());
    }

    // Secret keys are not loaded.
    control->Configure("reset");
    CK_OBJECT_HANDLE aes = 0;
    CK_MECHANISM generate{CKM_AES_KEY_GEN, nullptr, 0};
    CK_ULONG length = 16;
    CK_BBOOL no = CK_FALSE;
    CK_ATTRIBUTE aesTemplate[] = {{CKA_VALUE_LEN, &length, sizeof length}, {CKA_TOKEN, &no, sizeof no}};
    // The key is made through the module's function list, because the test needs nothing of the
    // layer but the handle. It is an AES key of 16 bytes and a session object, and a failure stops
    // the test because there would be no handle to load.
    ASSERT_EQ(CKR_OK, session.GetFunctions()->C_GenerateKey(session.GetHandle(), &generate, aesTemplate, 2, &aes));
    try {
        ObjectLoader::Load(aes, session);
        ADD_FAILURE() << "a secret key was loaded";
    } catch (const Exceptions::NotImplemented& e) {
        EXPECT_EQ(L"ObjectLoader::LoadSecretKey", e.GetWhat());
        EXPECT_EQ(L"", e.GetErrorMessage());
    }
    session.Close();
}

TEST_F(ObjectTest, RefusedAndOddAnswersOfAModule) {
    auto module = LoadTestModule();
    Session session = OpenUserSession(*module);
    // The pair is exportable so that the private parts would be read without the settings below.
    // Otherwise they would be missing in any case, and the test would prove nothing.
    auto rsa = CreateKeyPair(session, true);
    // The reset in front means that each answer acts alone and the one before it is gone.
    auto setting = [&](CK_ATTRIBUTE_TYPE type, const std::string& answer) {
        return "reset\nattribute " + std::to_string(rsa.second) + " " + std::to_string(type) + " " + answer;
    };
    auto load = [&] { return ObjectLoader::LoadPrivateKey(rsa.second, session); };

    // Refused or unavailable: the attribute is absent, whatever length came with it.
    const struct {
        CK_ATTRIBUTE_TYPE type;
        std::string answer;
    } absent[] = {
        {CKA_PRIVATE_EXPONENT, "rv 0x11"}, {CKA_PRIVATE_EXPONENT, "rv 0x11 4096"},
        {CKA_LABEL, "rv 0x12 77"},         {CKA_SUBJECT, "rv 0 unavailable"},
        {CKA_SIGN, "rv 0x11 1"},           {CKA_COEFFICIENT, "rv 0 unavailable buffer"},
    };
    for (const auto& a : absent) {
        SCOPED_TRACE(a.answer);
        control->Configure(setting(a.type, a.answer));
        std::unique_ptr<PrivateKey> key = load();
        qelstd::QELVector<const AttributeBase*> set;
        key->GetAttributes(set);
        for (const AttributeBase* attribute : set)
            EXPECT_NE(a.type, attribute->GetType());
        // One refused attribute must not take others with it: the first prime, which no case
        // touches, is still read.
        EXPECT_TRUE(static_cast<RSAPrivateKey&>(*key).m_prime1.IsSet());
    }

    // Faults of the module fail the load, also where a batch hides them
    // (a buffer too small behind the batch's return value).
    const struct {
        CK_ATTRIBUTE_TYPE type;
        std::string answer;
        std::wstring message;
    } faults[] = {
        {CKA_PRIME_1, "rv 0x150 unavailable buffer", L"C_GetAttributeValue returned CKR_BUFFER_TOO_SMALL"},
        {CKA_SIGN, "rv 0x150 unavailable buffer", L"C_GetAttributeValue returned CKR_BUFFER_TOO_SMALL"},
        {CKA_TOKEN, "rv 0 100 buffer", L"C_GetAttributeValue reported more bytes than the buffer holds"},
        {CKA_SUBJECT, "rv 0 0x10000000000", L"C_GetAttributeValue reported a value longer than 16 MiB"},
    };
    for (const auto& f : faults) {
        SCOPED_TRACE(f.answer);
        control->Configure(setting(f.type, f.answer));
        try {
            load();
            ADD_FAILURE() << "loaded";
        } catch (const Exceptions::InternalError& e) {
            EXPECT_EQ(f.message, e.GetErrorMessage());
            // The number is 0 here even where the module returned an error code, so the message is
            // what tells these faults apart.
            EXPECT_EQ(0, e.GetErrorNumber());
        }
    }
    // 48 hex digits are 24 bytes, the size of one CK_ATTRIBUTE with three eight-byte fields. The
    // value is therefore a well-formed template of one entry, and the load fails because such
    // values cannot be decoded, not because the length is odd.
    control->Configure(setting(CKA_UNWRAP_TEMPLATE, "value " + std::string(48, '0')));
    try {
        load();
        ADD_FAILURE() << "an unwrap template was loaded";
    } catch (const Exceptions::NotImplemented& e) {
        EXPECT_EQ(L"AttributeVectorAttribute::Decode", e.GetWhat());
    }
    control->Configure("reset\nattribute " + std::to_string(rsa.first) + " " + std::to_string(CKA_WRAP_TEMPLATE) +
                       " value " + std::string(48, '0'));
    EXPECT_THROW(ObjectLoader::Load(rsa.first, session), Exceptions::NotImplemented);
    // A failure the layer maps keeps its class.
    control->Configure(setting(CKA_MODULUS, "rv 0x30"));
    EXPECT_THROW(load(), Exceptions::CardError);
    session.Close();
}

TEST_F(ObjectTest, VendorAttributesReadBack) {
    // The identity is set before the module is loaded, and the assertion below stops the test if
    // the loaded module did not take it on.
    control->Configure("identity cardloft");
    auto module = LoadTestModule();
    ASSERT_TRUE(module->IsCardloft());
    Session session = OpenUserSession(*module);

    // A key pair marked as the PKI object model marks it.
    p11test::RsaTemplates templates(L"marked", "\x07", 1024);
    // One set of flags serves both templates, because AddCustomAttribute stores a clone in each of
    // them.
    BoolAttribute tandor(kTandor, true), eSign(kESign, true), qelApp(kQelApp, true);
    for (KeyObject* key :
         {static_cast<KeyObject*>(&templates.publicKey), static_cast<KeyObject*>(&templates.privateKey)})
        for (const AttributeBase* flag : {&tandor, &eSign, &qelApp})
            key->AddCustomAttribute(flag);
    PublicKey* publicKey = nullptr;
    PrivateKey* privateKey = nullptr;
    session.GenerateKeyPair(MechanismType::RsaPkcsKeyPairGen, &templates.publicKey, &templates.privateKey, &publicKey,
                            &privateKey);
    std::unique_ptr<Object> owners[] = {std::unique_ptr<Object>(publicKey), std::unique_ptr<Object>(privateKey)};
    for (const Object* key : {static_cast<const Object*>(publicKey), static_cast<const Object*>(privateKey)}) {
        for (CK_ATTRIBUTE_TYPE type : {kTandor, kESign, kQelApp}) {
            // The attribute is created with a type and no value, so a true value afterwards can
            // only come from the module. GetCustomAttribute takes the type from it, fills it in
            // and returns whether the module knows the attribute.
            BoolAttribute flag(type);
            EXPECT_TRUE(key->GetCustomAttribute(&flag)) << type;
            EXPECT_TRUE(flag.GetValue()) << type;
        }
        // Reading a custom attribute leaves the object's own list alone.
        EXPECT_TRUE(key->GetCustomAttributes().empty());
    }

    // Card data on a data object, bytes.
    DataObject data;
    data.m_token.SetValue(false);
    data.m_label.SetValue(L"card");
    // The length is given because the bytes contain a zero, at which a plain C string would end.
    // The comparison below does the same.
    ByteArrayAttribute cardInfo(kCardInfo, Array(std::string("\x01\x02\x00\xFF", 4)));
    data.AddCustomAttribute(&cardInfo);
    qelstd::QELVector<const AttributeBase*> attributes;
    data.GetAttributes(attributes);
    Object* created = nullptr;
    session.CreateObject(attributes, &created);
    std::unique_ptr<Object> dataObject(created);
    ByteArrayAttribute readBack(kCardInfo);
    EXPECT_TRUE(dataObject->GetCustomAttribute(&readBack));
    EXPECT_EQ(std::string("\x01\x02\x00\xFF", 4), Text(readBack.GetValue()));

    // A type the module does not know; a value of length 0.
    BoolAttribute unknown(0x80000099);
    EXPECT_FALSE(dataObject->GetCustomAttribute(&unknown));
    EXPECT_FALSE(unknown.IsSet());
    control->Configure("attribute " + std::to_string(created->GetHandle()) + " 0x80000098 value -");
    ByteArrayAttribute empty(0x80000098);
    // Two results that must be kept apart: the module knows the type, so the call returns true,
    // but there is no content, so the attribute stays unset. A caller has to ask IsSet before
    // GetValue even after a true result.
    EXPECT_TRUE(dataObject->GetCustomAttribute(&empty));
    EXPECT_FALSE(empty.IsSet());
    // Failures: mapped ones keep their class, others carry the return value.
    control->Configure("attribute * " + std::to_string(kESign) + " rv 0x30 1");
    EXPECT_THROW(publicKey->GetCustomAttribute(&eSign), Exceptions::CardError);
    control->Configure("attribute * " + std::to_string(kESign) + " rv 0x1b0 1");
    // 0x1b0 has no exception class of its own, so it arrives as an InternalError that carries the
    // return value as its number.
    try {
        publicKey->GetCustomAttribute(&eSign);
        ADD_FAILURE() << "an unknown return value was taken";
    } catch (const Exceptions::InternalError& e) {
        EXPECT_EQ(0x1b0, e.GetErrorNumber());
    }
    // Removes the errors set above and empties the record, so the calls counted below are those
    // made for the clone.
    control->Configure("reset");

    // A clone is loaded afresh and carries copies of the custom attributes,
    // which are not read again.
    dataObject->AddCustomAttribute(&cardInfo);
    std::unique_ptr<Object> clone(dataObject->Clone());
    EXPECT_EQ(typeid(DataObject), typeid(*clone));
    EXPECT_EQ(dataObject->GetHandle(), clone->GetHandle());
    EXPECT_EQ(&session, clone->GetSession());
    ASSERT_EQ(1u, clone->GetCustomAttributes().size());
    // Each object owns its own copy, so changing or deleting one does not reach the other.
    EXPECT_NE(dataObject->GetCustomAttributes()[0].get(), clone->GetCustomAttributes()[0].get());
    EXPECT_EQ(L"card", static_cast<DataObject&>(*clone).m_label.GetValue());
    const std::string handle = std::to_string(created->GetHandle());
    // Loading a data object takes two calls that start with the class: the one that chooses the
    // C++ class and the object's first batch. The batch with the variable values starts with
    // another type and is not counted.
    EXPECT_EQ(2u, control->Calls("C_GetAttributeValue obj=" + handle + " 0x0 read").size());
    EXPECT_TRUE(control->Calls("C_GetAttributeValue obj=" + handle + " 0x80000012").empty());
    session.Close();
}
