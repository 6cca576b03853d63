// The crypto library's internals: the code table of CryptException, parking
// exceptions through a real OpenSSL verification callback, the wiping byte
// array, and the utilities' rules at their edges.
#include <gtest/gtest.h>

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <functional>
#include <map>
#include <new>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "CryptTestSupport.h"
#include "QELCrypt2/CryptArray.h"
#include "QELCrypt2/CryptException.h"
#include "QELCrypt2/CryptUtils.h"
#include "QELCrypt2/QELCrypt2.h"
#include "QELCrypt2/QELExceptionStore.h"
#include "QELCrypt2/TimeStampOcspException.h"
#include "QELCrypt2/Utils.h"
#include "qel_openssl/qel_owners.hpp"
#include "tolvane_testing/pki/TestPki.h"

using crypttest::FailureOf;
using QELCrypt2Lib::CryptArray;
using QELCrypt2Lib::CryptException;
using QELCrypt2Lib::CryptUtils;
using QELCrypt2Lib::QELExceptionStore;
using QELCrypt2Lib::QELExceptionWrapper;
using QELCrypt2Lib::TimeStampOcspException;
using QELCrypt2Lib::Utils;

namespace {

// The full expected table, compared word for word, so a changed text in CryptException must be
// changed here too. The gaps, 191 to 499, 507 to 599 and everything above 604, matter as much as
// the entries: they must read as unspecified.
const std::map<int, std::wstring> kCodeTable = {
    {101, L"An internal error."},
    {102, L"Invalid parameter value."},
    {103, L"Out of bounds."},
    {104, L"Out of memory."},
    {105, L"Signer's certificate is not set."},
    {106, L"Cannot use the signer's certificate private key."},
    {107, L"Unable to read private key."},
    {108, L"ASN.1 encoding error."},
    {109, L"ASN.1 decoding error."},
    {110, L"Base64 encoding error."},
    {111, L"Base64 decoding error."},
    {112, L"PKCS12 decoding error."},
    {113, L"Algorithm not supported."},
    {114, L"Invalid message format."},
    {115, L"No message is present."},
    {116, L"Hash generation error."},
    {117, L"Certificate chain verification error."},
    {118, L"Certificate or one of the certificates in the certificate chain is not time valid."},
    {119, L"Certificate or one of the certificates in the certificate chain does not have a valid signature."},
    {120, L"Add signer error."},
    {121, L"No content is present."},
    {122, L"Invalid signature."},
    {123, L"The signature attribute signing time not found."},
    {124, L"The signature attribute signing time occurs more than once."},
    {125, L"Signing error."},
    {126, L"Cannot find a smart card reader."},
    {127, L"The smart card is not inserted."},
    {128, L"User action aborted."},
    {129, L"The card cannot be accessed because the maximum number of PIN entry attempts has been reached."},
    {130, L"The card cannot be accessed because the wrong PIN was presented."},
    {131, L"Password contains invalid characters"},
    {132, L"Incorrect password."},
    {133, L"PKCS12 parsing error."},
    {134, L"The signature attribute signing certificate not found."},
    {135, L"The signature attribute signing certificate occurs more than once."},
    {136, L"The hash value is not correct."},
    {137, L"Add signature attribute error."},
    {138, L"No signer was present."},
    {139, L"Signer's certificate not found."},
    {140, L"Signature verification error."},
    {141, L"The signature attribute content type not found."},
    {142, L"The signature attribute content type occurs more than once."},
    {143, L"Corresponding signature attribute does not match the content type."},
    {144, L"Corresponding signature attribute does not match the signing certificate."},
    {145, L"Certificate or certificate chain is not valid for its proposed usage."},
    {146, L"The certificate chain is not complete."},
    {147, L"The revocation status of the certificate or one of the certificates in the certificate chain is unknown."},
    {148, L"Certificate or certificate chain is based on an untrusted root."},
    {149, L"Trust for this certificate or one of the certificates in the certificate chain has been revoked."},
    {150, L"Certificate or one of the certificates in the certificate chain was rejected."},
    {151, L"Applying a cautionary period for obtaining the revocation status of a certificate."},
    {152, L"Method call is invalid for the object's current state."},
    {153, L"There is no sign policy."},
    {154, L"The signature attribute sign policy identifier not found."},
    {155, L"The signature attribute sign policy identifier occurs more than once."},
    {156, L"The signature unsigned attribute ats-hash-index-v3 not found."},
    {157, L"The signature unsigned attribute ats-hash-index-v3 occurs more than once."},
    {158, L"The timestamp time is higher than verify time."},
    {159, L"ATSHashIndex value of certificate field does not match."},
    {160, L"ATSHashIndex value of crl field does not match."},
    {161, L"ATSHashIndex value of unsigned attr field does not match."},
    {162, L"ATSHashIndex hash algorithm is from hash algorithm in archive time stamp."},
    {163, L"No validation process found."},
    {164, L"Certificate POE is higher than certificate's issuer revocation time."},
    {165, L"The signature attribute mime type not found."},
    {166, L"The signature attribute mime type occurs more than once."},
    {167, L"Certificate POE not found."},
    {168, L"Signature policy is not time valid."},
    {169, L"Signature type invalid."},
    {170, L"Signature's attribute info mismatch."},
    {171, L"Signature's certificate chain info mismatch."},
    {172, L"Signature or certificate algorithm mismatch."},
    {173, L"Signature policy rule is not supported yet."},
    {174, L"Signature policy revocation mode is no supported."},
    {175, L"Signature policy format mismatch."},
    {176, L"OID of signature policy in CMS is not equal to used verifier signature policy."},
    {177, L"Unsupported validation process."},
    {178, L"The signature attribute certificate references not found."},
    {179, L"The signature attribute certificate references occurs more than once."},
    {180, L"Not yet implemented."},
    {181, L"The signature attribute revocation references not found."},
    {182, L"The signature attribute revocation references occurs more than once."},
    {183, L"The signature attribute certificate values not found."},
    {184, L"The signature attribute certificate values occurs more than once."},
    {185, L"The signature attribute revocation values not found."},
    {186, L"The signature attribute revocation values occurs more than once."},
    {187, L"Cannot retrieve the necessary validation data."},
    {188, L"Failed to derive a key."},
    {189, L"Encrypt error."},
    {190, L"Decrypt error."},
    {500, L"Error while communicating with the CRL service."},
    {501, L"CRL service unavailable."},
    {502, L"Invalid CRL service response."},
    {503, L"CRL service communication timeout expired."},
    {504, L"CRL or one of the CRLs in the certificate chain is not time valid."},
    {505, L"CRL or one of the CRLs in the certificate chain does not have a valid signature."},
    {506, L"CRL issuer certificate not found."},
    {600, L"Connection to get signature policy exceeded time out."},
    {601, L"User aborted signature policy download."},
    {602, L"SignaturePolicy download connect failed."},
    {603, L"Signature policy unavailable for download."},
    {604, L"Error in response to signature policy download request."},
};

}  // namespace

TEST(CryptExceptionTable, EveryNumberHasItsDescriptionAndAllOthersAreUnspecified) {
    // The number 101 plays no part in the loop, since GetInternalErrorDescription looks up its
    // argument and not the number of the object.
    const CryptException probe(101, nullptr);
    // The range takes in negative numbers, zero, the gaps between the groups and numbers past the
    // last entry, so a code added to the library but not to the table shows up here.
    for (int code = -2; code <= 1000; ++code) {
        const auto it = kCodeTable.find(code);
        const std::wstring expected = it == kCodeTable.end() ? L"Unspecified error" : it->second;
        SCOPED_TRACE(code);
        EXPECT_EQ(expected, probe.GetInternalErrorDescription(code));
        EXPECT_EQ(expected, CryptException(code, L"m").GetErrorDescription());
    }
}

TEST(CryptExceptionTable, MessagesDescriptionsCopiesAndThrow) {
    // Passing a third argument switches the table lookup off. Null then means an empty
    // description, not "Algorithm not supported.", which the two-argument constructor would give.
    const CryptException given(113, L"CryptHash", nullptr);
    EXPECT_EQ(L"", given.GetErrorDescription());  // a given description wins, also when null
    EXPECT_EQ(L"own", CryptException(113, nullptr, L"own").GetErrorDescription());
    // A null message is stored as empty text, so callers can read it without a check.
    EXPECT_EQ(L"", CryptException(102, nullptr).GetErrorMessage());

    try {
        CryptException::Throw(102, L"pName=NULL");
        // Reached only if Throw comes back; without it the test would pass with none of the checks
        // in the handler run.
        FAIL() << "Throw returned";
    } catch (const CryptException& e) {
        EXPECT_EQ(
            L"QELCrypt2Lib::CryptException (ErrorNumber: 102, ErrorMessage: pName=NULL, "
            L"ErrorDescription: Invalid parameter value.)",
            e.ToString());
        // It starts with another number and no message, so a field that the assignment missed
        // would show in the ToString comparison.
        CryptException assigned(101, nullptr);
        assigned = e;
        EXPECT_EQ(e.ToString(), assigned.ToString());
        // The caller owns the clone. Because typeid looks at the dynamic type behind the base
        // pointer, a clone sliced to the base class would be noticed.
        std::unique_ptr<qelstd::QELException> clone(e.Clone());
        EXPECT_EQ(typeid(CryptException), typeid(*clone));
        EXPECT_EQ(e.ToString(), clone->ToString());
    }
}

// ---- parking exceptions across OpenSSL --------------------------------------

namespace {

// Makes the verification callback fail with `raise` once.
struct CallbackContext {
    // Called on each callback. It either throws the exception under test or returns, in which case
    // OpenSSL's own verdict stands.
    std::function<void()> raise;
    // Carries the exception across OpenSSL's C code, from the callback to the C++ caller that
    // rethrows it.
    QELExceptionStore store;
    int calls = 0;
};

// Stands between OpenSSL and C++ code that may throw. An exception must not unwind through
// OpenSSL's C frames, so whatever `raise` throws is caught here, parked in the context's store and
// turned into the return value 0.
int ThrowingVerifyCallback(int ok, X509_STORE_CTX* ctx) {
    // The context arrives as a raw pointer in the application data, so it has to live until the
    // verification returns.
    auto* context = static_cast<CallbackContext*>(X509_STORE_CTX_get_app_data(ctx));
    ++context->calls;
    try {
        context->raise();
    } catch (...) {
        // Verification keeps the first failure only.
        if (!context->store.HasException())
            context->store.ParkCurrent();
        // For OpenSSL, 0 from the callback means stop and report failure. Returning `ok` here
        // could let the verification succeed despite the exception.
        return 0;
    }
    // Passing `ok` on unchanged neither hides an error found by OpenSSL nor adds one.
    return ok;
}

// Shares one test PKI and one leaf certificate among the tests, since issuing them is needed only
// once. Each test decodes its own X509 objects from the DER bytes and so leaves nothing behind in
// the shared data.
class ExceptionParking : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(QELCrypt2_Initialize(0));
        // The PKI must exist first, as the leaf is issued from it; the teardown deletes them in
        // the reverse order.
        pki = new tolvane_testing::TestPki();
        leaf = new tolvane_testing::IssuedCert(pki->Issue("leaf", "/CN=Parking Leaf"));
    }
    static void TearDownTestSuite() {
        delete leaf;
        delete pki;
    }

    static qelssl::Owner<X509> Decode(const std::string& der) {
        // d2i_X509 moves the pointer it is given past the bytes it has read, so it gets a local
        // copy. On failure it returns null and the owner is empty, which VerifyWith checks before
        // going on.
        const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
        return qelssl::Owner<X509>(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    }

    // Runs a real X509_verify_cert of the leaf below the root with the
    // throwing callback; OpenSSL returns normally, then the store rethrows.
    static void VerifyWith(CallbackContext& context) {
        qelssl::Owner<X509> root = Decode(pki->Root().der);
        qelssl::Owner<X509> cert = Decode(leaf->der);
        qelssl::Owner<X509_STORE> store(X509_STORE_new());
        // A fatal assertion only leaves this function. Nothing is rethrown then, and the caller
        // notices through its `thrown` flag.
        ASSERT_TRUE(root && cert && store);
        // The store takes its own reference to the root, so the owner here still releases its one
        // as usual.
        ASSERT_EQ(1, X509_STORE_add_cert(store.get(), root.get()));
        qelssl::Owner<X509_STORE_CTX> ctx(X509_STORE_CTX_new());
        // The last argument would hold intermediate certificates. The leaf is issued directly by
        // the root, so none are needed.
        ASSERT_EQ(1, X509_STORE_CTX_init(ctx.get(), store.get(), cert.get(), nullptr));
        // The callback and the application data are set after the init call, because
        // X509_STORE_CTX_init resets both.
        X509_STORE_CTX_set_verify_cb(ctx.get(), ThrowingVerifyCallback);
        X509_STORE_CTX_set_app_data(ctx.get(), &context);
        EXPECT_EQ(0, X509_verify_cert(ctx.get()));  // the callback's failure
        EXPECT_GT(context.calls, 0);
        // OpenSSL has returned by now, so only C++ frames remain and the exception can travel on
        // normally. The owners above are released while it unwinds.
        context.store.ReThrow();
    }

    static tolvane_testing::TestPki* pki;
    static tolvane_testing::IssuedCert* leaf;
};

tolvane_testing::TestPki* ExceptionParking::pki = nullptr;
tolvane_testing::IssuedCert* ExceptionParking::leaf = nullptr;

// One exception class to send through the callback. The `check` function has to be called inside a
// catch handler: it uses a bare `throw;`, which ends the program when no exception is being
// handled.
struct ParkCase {
    const char* name;
    std::function<void()> raise;
    // Checks what comes back: rethrows it inside and catches the expected class.
    std::function<void()> check;
};

// An invented address that points at no object. The tests only hand it over and compare it, so it
// must not be dereferenced.
const QELCrypt2Lib::TimeStampAttribute* const kAttribute =
    reinterpret_cast<const QELCrypt2Lib::TimeStampAttribute*>(0x1234);

}  // namespace

TEST_F(ExceptionParking, EachClassComesBackFromAVerifyCallbackAsItself) {
    const ParkCase cases[] = {
        {"crypto", [] { CryptException::Throw(119, L"X509_verify failed"); },
         [] {
             try {
                 // Rethrows the exception that the loop below is handling. If it is of a class
                 // that the clauses here do not name, it leaves `check` and fails the test.
                 throw;
             } catch (const CryptException& e) {
                 EXPECT_EQ(119, e.GetErrorNumber());
                 EXPECT_EQ(L"X509_verify failed", e.GetErrorMessage());
                 EXPECT_EQ(kCodeTable.at(119), e.GetErrorDescription());
             }
         }},
        {"time stamp", [] { QELTsp2Lib::TspException::Throw(121, L"token"); },
         [] {
             try {
                 throw;
             } catch (const QELTsp2Lib::TspException& e) {
                 EXPECT_EQ(121, e.GetErrorNumber());
                 EXPECT_EQ(L"token", e.GetErrorMessage());
                 // The time-stamp library numbers its errors in its own way: 121 is an invalid
                 // signature here, but missing content in the table of CryptException. Mixing the
                 // two up would show in this line.
                 EXPECT_EQ(L"Invalid signature.", e.GetErrorDescription());
             }
         }},
        {"OCSP", [] { QELOcsp2Lib::OcspException::Throw(117, L"response"); },
         [] {
             try {
                 throw;
             } catch (const TimeStampOcspException&) {
                 ADD_FAILURE() << "an OCSP exception came back as a time-stamp OCSP exception";
             } catch (const QELOcsp2Lib::OcspException& e) {
                 EXPECT_EQ(117, e.GetErrorNumber());
                 EXPECT_EQ(L"response", e.GetErrorMessage());
                 // The number 117 also has another meaning here than in CryptException, where it
                 // stands for a chain verification error.
                 EXPECT_EQ(L"Invalid signature.", e.GetErrorDescription());
             }
         }},
        {"time-stamp OCSP", [] { TimeStampOcspException::Throw(kAttribute, 118, L"ocsp of tsa"); },
         [] {
             try {
                 throw;
             } catch (const TimeStampOcspException& e) {
                 EXPECT_EQ(118, e.GetErrorNumber());
                 EXPECT_EQ(L"ocsp of tsa", e.GetErrorMessage());
                 // The attribute belongs to the derived class alone, so it survives only if the
                 // exception is parked with its full type.
                 EXPECT_EQ(kAttribute, e.GetAttribute());
             }
         }},
        {"standard", [] { throw std::runtime_error("lost text"); },
         [] {
             try {
                 throw;
             } catch (const std::exception& e) {
                 // Since typeid gives the dynamic type, this proves that a plain std::exception
                 // was thrown. Callers can therefore catch neither std::runtime_error nor its text
                 // after a trip through the store.
                 EXPECT_EQ(typeid(std::exception), typeid(e));  // the derived class is not kept
             }
         }},
        {"out of memory", [] { throw std::bad_alloc(); },
         [] {
             try {
                 throw;
             } catch (const std::exception& e) {
                 EXPECT_EQ(typeid(std::exception), typeid(e));
             }
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a new context: the callback keeps the first parked exception, so a
        // reused store would bring back the one from the case before.
        CallbackContext context;
        context.raise = c.raise;
        // The checks run only inside the handler, so without this flag a case in which nothing is
        // thrown would pass unnoticed.
        bool thrown = false;
        try {
            VerifyWith(context);
        } catch (...) {
            thrown = true;
            c.check();
        }
        EXPECT_TRUE(thrown);
        EXPECT_EQ(1, context.calls);  // the first failure ended the verification
    }
}

// The counterpart of the test above: with a callback that throws nothing, the verification
// succeeds, the store stays empty and ReThrow does nothing. It can therefore be called after every
// verification without asking HasException first.
TEST_F(ExceptionParking, NothingParkedLeavesOpenSslsOwnResult) {
    CallbackContext context;
    context.raise = [] {};
    qelssl::Owner<X509> root = Decode(pki->Root().der);
    qelssl::Owner<X509> cert = Decode(leaf->der);
    qelssl::Owner<X509_STORE> store(X509_STORE_new());
    // Making the root trusted is what lets the chain succeed, so the result 1 below is OpenSSL's
    // own.
    X509_STORE_add_cert(store.get(), root.get());
    qelssl::Owner<X509_STORE_CTX> ctx(X509_STORE_CTX_new());
    ASSERT_EQ(1, X509_STORE_CTX_init(ctx.get(), store.get(), cert.get(), nullptr));
    X509_STORE_CTX_set_verify_cb(ctx.get(), ThrowingVerifyCallback);
    X509_STORE_CTX_set_app_data(ctx.get(), &context);
    EXPECT_EQ(1, X509_verify_cert(ctx.get()));
    EXPECT_FALSE(context.store.HasException());
    EXPECT_NO_THROW(context.store.ReThrow());
}

TEST(ExceptionStore, HoldsCopiesUntilReset) {
    QELExceptionStore store;
    store.SetException(CryptException(136, L"digest"));
    for (int i = 0; i < 2; ++i)  // every ReThrow throws, the store keeps it
        EXPECT_THROW(store.ReThrow(), CryptException);

    // Copied before the reset, so that the copy can be shown to hold an exception of its own.
    QELExceptionStore copy(store);
    store.Reset();
    EXPECT_FALSE(store.HasException());
    EXPECT_NO_THROW(store.ReThrow());
    try {
        copy.ReThrow();  // an independent clone
        FAIL();
    } catch (const CryptException& e) {
        EXPECT_EQ(136, e.GetErrorNumber());
    }
    store = copy;
    // Assigning a store to itself must not drop the exception before it is copied; the ReThrow
    // that follows would then throw nothing.
    store = store;
    EXPECT_THROW(store.ReThrow(), CryptException);

    // The time-stamp OCSP exception does not clone itself: parked through
    // SetException it comes back as a plain OCSP exception, which is why the
    // callbacks wrap it.
    store.SetException(TimeStampOcspException(kAttribute, 117, L"x"));
    try {
        store.ReThrow();
    } catch (const QELOcsp2Lib::OcspException& e) {
        // The handler accepts derived classes too, so the exact type has to be compared
        // separately.
        EXPECT_EQ(typeid(QELOcsp2Lib::OcspException), typeid(e));
    }
}

TEST(ExceptionStore, WrappersCarryNumberMessageAndDescription) {
    const QELTsp2Lib::TspException tsp(134, L"hash");
    // The wrapper lets a class that cannot clone itself with its full type be kept by the store.
    // It takes over the number and the texts of the exception it is given.
    const QELExceptionWrapper<QELTsp2Lib::TspException> wrapped(tsp);
    EXPECT_EQ(134, wrapped.GetErrorNumber());
    EXPECT_EQ(L"hash", wrapped.GetErrorMessage());
    EXPECT_EQ(tsp.GetErrorDescription(), wrapped.GetErrorDescription());
    std::unique_ptr<qelstd::QELException> clone(wrapped.Clone());
    EXPECT_EQ(typeid(wrapped), typeid(*clone));
    // Even through a plain QELException pointer, the rethrown object can be caught as the wrapped
    // class, which is what callers' catch clauses depend on.
    EXPECT_THROW(clone->ReThrow(), QELTsp2Lib::TspException);

    // Values given explicitly win over those of the wrapped exception: 5 replaces 101, and null
    // texts become empty instead of being taken from it.
    const QELExceptionWrapper<QELOcsp2Lib::OcspException> given(QELOcsp2Lib::OcspException(101, nullptr), 5, nullptr,
                                                                nullptr);
    EXPECT_EQ(5, given.GetErrorNumber());
    EXPECT_EQ(L"", given.GetErrorMessage());
    EXPECT_EQ(L"", given.GetErrorDescription());

    // A standard exception has no error number, so the wrapper reports 101, the internal error,
    // and leaves both texts empty; "text" is not passed on.
    const QELExceptionWrapper<std::exception> standard{std::logic_error("text")};
    EXPECT_EQ(101, standard.GetErrorNumber());
    EXPECT_EQ(L"", standard.GetErrorMessage());
    EXPECT_EQ(L"", standard.GetErrorDescription());
}

// ---- the wiping byte array ----------------------------------------------------

namespace {

// A base allocator that checks every block handed back to it.
struct ReleasedBlocks {
    // Counted as well, so that a run in which no block was released cannot pass for a run with
    // clean blocks.
    int count = 0;
    int withData = 0;  // blocks that still held a non-zero byte
};
// A global, because the vector creates its allocators itself and gives no way to hand them a
// counter. It is set only while FillAndDrop runs, and a release outside that time would
// dereference null.
ReleasedBlocks* g_released = nullptr;

// Serves as the inner allocator of zero_out_allocator, so it sees each block after the outer one
// has had its chance to wipe it. Used directly in a vector, it shows what is left behind without
// wiping.
template <class T>
struct CheckingAllocator {
    using value_type = T;
    CheckingAllocator() = default;
    // Containers and wrapping allocators may convert an allocator to another element type, which
    // needs this constructor.
    template <class U>
    CheckingAllocator(const CheckingAllocator<U>&) {}
    T* allocate(size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
    void deallocate(T* p, size_t n) {
        // The block is inspected before it is freed, as reading it later would be undefined. Here
        // `n` is the size that was allocated, so the unused capacity behind the last element is
        // checked too.
        const unsigned char* bytes = reinterpret_cast<const unsigned char*>(p);
        bool dirty = false;
        for (size_t i = 0; i < n * sizeof(T); ++i)
            dirty = dirty || bytes[i] != 0;
        ++g_released->count;
        g_released->withData += dirty ? 1 : 0;
        ::operator delete(p);
    }
    template <class U>
    bool operator==(const CheckingAllocator<U>&) const {
        // The allocators hold no state, so memory from one may be released by any other. A vector
        // can then take over a block on a move instead of copying the elements.
        return true;
    }
    template <class U>
    bool operator!=(const CheckingAllocator<U>&) const {
        return false;
    }
};

// Fills a vector byte by byte (it grows several times), then drops it.
template <class Vector>
ReleasedBlocks FillAndDrop() {
    // Lives on the stack and is returned by value; the global pointer to it is cleared before the
    // function ends.
    ReleasedBlocks released;
    g_released = &released;
    {
        // The inner scope destroys the vector, and so releases its last block, while the counters
        // are still connected.
        Vector v;
        // The first byte is 0xA5 ^ 0 = 0xA5 and stays in front, so each filled block holds at
        // least one non-zero byte. Later values may be zero, as at i = 0xA5.
        for (int i = 0; i < 3000; ++i)
            v.push_back(static_cast<unsigned char>(0xA5 ^ i));
        v.reserve(v.capacity() + 1);  // one more move to a new block
        // Shrinking the size keeps the block, so old bytes remain beyond the ten elements. Wiping
        // only the current elements would leave them there when the block is released.
        v.resize(10);
        v.shrink_to_fit();
    }
    g_released = nullptr;
    return released;
}

}  // namespace

TEST(CryptArrayWiping, EveryReleasedBlockIsZero) {
    using Wiping =
        std::vector<unsigned char, QELCrypt2Lib::zero_out_allocator<unsigned char, CheckingAllocator<unsigned char>>>;
    const ReleasedBlocks wiped = FillAndDrop<Wiping>();
    // Guards against an empty success. With doubling, for example, the capacity goes 1, 2, 4 up to
    // 4096 and releases a dozen blocks on the way.
    EXPECT_GT(wiped.count, 5);
    EXPECT_EQ(0, wiped.withData);
    // The check sees the data when nothing wipes it.
    const ReleasedBlocks plain = FillAndDrop<std::vector<unsigned char, CheckingAllocator<unsigned char>>>();
    // The control run: each block comes back dirty, which shows that the zero above is due to the
    // wiping and not to a blind check.
    EXPECT_EQ(plain.count, plain.withData);
}

TEST(CryptArrayWiping, CleanseAndPlainCopy) {
    const unsigned char key[] = {1, 2, 3, 4, 5};
    CryptArray array(key, sizeof key);
    const qelstd::QELArray<unsigned char> copy = array;
    // Compared before Cleanse, while the source still has its content.
    EXPECT_EQ(qelstd::QELArray<unsigned char>(key, sizeof key), copy);
    // The address and capacity are noted first, since the array is empty after Cleanse and its
    // elements can no longer be asked for. The pointer stays good only because Cleanse keeps the
    // block, as the capacity check confirms.
    const unsigned char* storage = array.data();
    const size_t capacity = array.capacity();
    array.Cleanse();
    EXPECT_TRUE(array.empty());
    EXPECT_EQ(capacity, array.capacity());  // kept, and wiped
    for (size_t i = 0; i < sizeof key; ++i)
        EXPECT_EQ(0, storage[i]);
    unsigned char buffer[3] = {7, 8, 9};
    CryptArray::ZeroOut(buffer, sizeof buffer);
    // The OR of the three bytes is zero only if each of them is.
    EXPECT_EQ(0, buffer[0] | buffer[1] | buffer[2]);
}

// ---- utilities --------------------------------------------------------------------

TEST(CryptUtilsBase64, LineBreaksAndFailures) {
    // 57 bytes are 19 groups of three and fill one line of 76 characters exactly; the 58th byte
    // starts a second line with one padded group of four.
    const std::vector<unsigned char> bytes(58, 'A');
    std::string out = "keep:";
    // The result counts only the characters added by this call: 76, although the string is 81 long
    // with the five of "keep:".
    EXPECT_EQ(76u, CryptUtils::Base64Encode(bytes.data(), 57, out, CryptUtils::cptLineBreakCRLF));
    EXPECT_EQ(81u, out.size());  // appended, no line break after the last group
    EXPECT_EQ(std::string::npos, out.find('\n'));
    std::string crlf, lf, none;
    // 76 characters, two for the line break and four for the last group make 82.
    EXPECT_EQ(82u, CryptUtils::Base64Encode(bytes.data(), 58, crlf, CryptUtils::cptLineBreakCRLF));
    EXPECT_EQ("\r\n", crlf.substr(76, 2));
    // A value outside the enumeration is treated as a plain LF: 76 + 1 + 4 = 81.
    EXPECT_EQ(81u, CryptUtils::Base64Encode(bytes.data(), 58, lf, static_cast<CryptUtils::cptLineBreakType>(7)));
    EXPECT_EQ('\n', lf[76]);
    EXPECT_EQ(80u, CryptUtils::Base64Encode(qelstd::QELArray<unsigned char>(bytes.data(), 58), none,
                                            CryptUtils::cptLineBreakNone));

    std::string sink;
    EXPECT_EQ(L"102 in = NULL",
              FailureOf([&] { CryptUtils::Base64Encode(nullptr, 3, sink, CryptUtils::cptLineBreakLF); }));
    // An empty array is reported as missing input, not as zero length; only a valid pointer with
    // length 0 gives the other message.
    EXPECT_EQ(L"102 in = NULL", FailureOf([&] {
                  CryptUtils::Base64Encode(qelstd::QELArray<unsigned char>(), sink, CryptUtils::cptLineBreakLF);
              }));
    EXPECT_EQ(L"102 len = 0",
              FailureOf([&] { CryptUtils::Base64Encode(bytes.data(), 0, sink, CryptUtils::cptLineBreakLF); }));

    qelstd::QELArray<unsigned char> decoded;
    EXPECT_EQ(3u, CryptUtils::Base64Decode(std::string("QUJD"), decoded));
    EXPECT_EQ(qelstd::QELArray<unsigned char>({'A', 'B', 'C'}), decoded);
    // Empty text decodes to nothing without an error, unlike in Base64Encode, where empty input is
    // refused.
    EXPECT_EQ(0u, CryptUtils::Base64Decode("", decoded));
    // Three characters are no complete group of four, and the missing padding is not made up for.
    EXPECT_EQ(L"111 ", FailureOf([&] { CryptUtils::Base64Decode("QUI", decoded); }));
    EXPECT_EQ(L"102 in = NULL",
              FailureOf([&] { CryptUtils::Base64Decode(static_cast<const char*>(nullptr), decoded); }));
    // Still the size from "QUJD": neither the empty text nor the two failed calls changed the
    // output array, so callers must not take its content for the result of the last call.
    EXPECT_EQ(3u, decoded.GetSize());
    // The two clocks are read one after the other, and a second may begin in between, so a
    // difference of one is allowed.
    const long skew = static_cast<long>(CryptUtils::GetCurrentTimeUTC() - time(nullptr));
    EXPECT_LE(skew < 0 ? -skew : skew, 1);
}

TEST(CryptUtilsText, EdgesOfTheRules) {
    size_t end = 7;
    // An empty search text returns before the end position is written, while a search that finds
    // nothing sets it to npos.
    EXPECT_EQ(std::string::npos, Utils::MyFind("abc", "", &end, false));
    EXPECT_EQ(7u, end);  // untouched
    EXPECT_EQ(std::string::npos, Utils::MyFind("abc", "x", &end, false));
    EXPECT_EQ(std::string::npos, end);
    // With true the last match is found: it starts at 3, and the end position is the index just
    // behind it, 6.
    EXPECT_EQ(3u, Utils::MyFind("abcabc", "abc", &end, true));
    EXPECT_EQ(6u, end);

    std::vector<std::string> pieces;
    // The flag drops only the empty piece after the final separator. The one between the two
    // commas is kept in both modes.
    EXPECT_TRUE(Utils::SplitString("a,,b,", ",", pieces, true));
    EXPECT_EQ((std::vector<std::string>{"a", "", "b"}), pieces);
    pieces.clear();
    EXPECT_TRUE(Utils::SplitString("a,,b,", ",", pieces, false));
    EXPECT_EQ((std::vector<std::string>{"a", "", "b", ""}), pieces);
    // Empty text is reported by false, even in the mode that keeps a trailing empty piece.
    EXPECT_FALSE(Utils::SplitString("", ",", pieces, false));

    std::string text = "aXXbX";
    EXPECT_EQ("aYYbY", Utils::StringReplaceAll(text, "X", "Y"));
    // Taking out the middle "ab" joins the outer letters to a new "ab", so a single pass from left
    // to right would not be enough.
    text = "aabb";
    EXPECT_EQ("", Utils::RemoveSubstr(text, "ab"));  // text formed by an erasure goes too

    // Each accented letter takes two bytes: C5 99 becomes U+0159, C3 AD becomes U+00ED and C5 A1
    // becomes U+0161.
    EXPECT_EQ(L"P\u0159\u00EDli\u0161", Utils::MultiByte2WideChar(std::string("P\xC5\x99\xC3\xADli\xC5\xA1"), "UTF-8"));
    // The length 5 is given so that the string really contains the zero byte and "cd"; without it
    // the literal would already end at "ab".
    EXPECT_EQ(L"ab", Utils::MultiByte2WideChar(std::string("ab\0cd", 5), "UTF-8"));  // ends at the zero byte
    EXPECT_EQ(L"", Utils::MultiByte2WideChar("abc", 0, "NO-SUCH-CHARSET"));
    // With true, the letter U+0159 makes the whole result empty, the plain P included; with false,
    // the text comes back as UTF-8.
    EXPECT_EQ("", Utils::WideChar2String(L"P\u0159", true));
    EXPECT_EQ("P\xC5\x99", Utils::WideChar2String(L"P\u0159", false));
    EXPECT_EQ("P\xF8", Utils::WideChar2String(L"P\u0159", "CP1250"));
    // C5 announces a second byte, but a space follows. The whole text is then given up, not just
    // the faulty character.
    EXPECT_EQ("", Utils::UTF8Decode("bad \xC5 byte"));

    const unsigned char bytes[] = {0x0A, 0xFF};
    // A null separator joins the digits directly. The letters are lower case here, whereas
    // Bignum2HexStr below writes them in upper case.
    EXPECT_EQ("0aff", Utils::Bin2HexStr(bytes, 2, 1, nullptr));
    EXPECT_EQ("0a:ff", Utils::Bin2HexStr(bytes, 2, 1, ":"));
    // Filled beforehand to show that the output is replaced, also by empty text when the length is
    // 0.
    std::string spaced = "old";
    Utils::Bignum2HexStr(bytes, 2, true, spaced);
    EXPECT_EQ("0A FF", spaced);
    Utils::Bignum2HexStr(bytes, 0, true, spaced);
    EXPECT_EQ("", spaced);
    EXPECT_EQ(26, Utils::htoi("0x1A"));
    std::vector<unsigned char> bin{0x55};
    // An odd digit at the end becomes a byte of its own: "0a1" gives 0A and 01, not 00 and A1. The
    // bytes are added behind the 0x55 already there.
    EXPECT_EQ(3, Utils::HexStr2Bin("0a1", bin));
    EXPECT_EQ((std::vector<unsigned char>{0x55, 0x0A, 0x01}), bin);

    const time_t epoch = 0;
    EXPECT_EQ(L"19700101000000", Utils::ConvTime_t(&epoch, false));
    // The format has no conversion in it, so it would come out unchanged with all 85 characters.
    // The result is cut to 79 instead of being empty.
    const std::wstring long80 = Utils::ConvTime_t(std::string(85, 'x').c_str(), &epoch, false);
    EXPECT_EQ(std::wstring(79, L'x'), long80);
}
