// OpenSSL's error queue after a failed OpenSSL call inside the C layer:
// traced, the failing function writes the queue into the tracer dump once
// and the queue is empty afterwards; with the tracer dormant the entries
// stay in the queue for the caller. The result is the same either way.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <openssl/err.h>
#include <openssl/x509.h>

#include "OsslTestUtil.h"
#include "qel_openssl/qel_owners.hpp"
#include "qel_openssl/qel_param.h"
#include "qel_openssl/qel_pkcs7.h"
#include "qel_openssl/qel_x509cer.h"
#include "qel_openssl/qel_x509ext.h"
#include "tolvane_testing/common/Tracer.h"

namespace {

using tolvane_testing::TracerSession;

// A truncated certificate: a SEQUENCE holding only an INTEGER.
const std::string kBadCertDer("\x30\x03\x02\x01\x00", 5);

struct Case {
    const char* name;
    // Runs the failing call; its result as a number (0 for NULL, 1 for an object).
    std::function<long()> call;
};

std::vector<Case> Cases() {
    return {
        {"certificate DER two scopes deep",
         [] {
             char* pem = nullptr;
             return static_cast<long>(QEL_X509Cer_DER2PEM(reinterpret_cast<const unsigned char*>(kBadCertDer.data()),
                                                          static_cast<long>(kBadCertDer.size()), &pem, nullptr));
         }},
        {"PKCS#7 PEM without a PEM block",
         [] {
             unsigned char* der = nullptr;
             long length = 0;
             return static_cast<long>(QEL_PKCS7_PEM2DER("no PEM here\n", &der, &length, nullptr));
         }},
        {"descriptor read of bad DER",
         [] {
             QelPar par{const_cast<char*>(kBadCertDer.data()), static_cast<int64_t>(kBadCertDer.size()),
                        QEL_PAR_MEMORY | QEL_PAR_DER};
             qelssl::Owner<X509> cert(QEL_Param_X509Open(&par, QEL_PAR_MODE_READ));
             return cert ? 1L : 0L;
         }},
        {"subjectAltName whose value does not decode",
         [] {
             ossltest::ExtPtr ext = ossltest::MakeExt("2.5.29.17", std::string("\x04\x01\x00", 3));
             qelssl::MallocTextList texts(QEL_X509Ext_SubjectAltName_GetData(ext.get(), QEL_GENNAME_DNS, nullptr));
             return texts != nullptr ? 1L : 0L;
         }},
    };
}

// OpenSSL's text of the reason of the newest entry (from OpenSSL itself,
// never written out here).
std::string NewestReason() {
    const char* text = ERR_reason_error_string(ERR_peek_last_error());
    return text != nullptr ? text : "";
}

TEST(ErrorQueueTest, TracedFailureMovesTheQueueIntoTheDumpOnce) {
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        ERR_clear_error();
        // Dormant tracer: the failure leaves its entries for the caller.
        const long dormant = c.call();
        ASSERT_NE(ERR_peek_error(), 0u);
        const std::string reason = NewestReason();
        ASSERT_FALSE(reason.empty());
        size_t entries = 0;
        while (ERR_get_error() != 0)
            ++entries;

        // Traced, in two sessions one after the other: the layer registers
        // its queue extension again for the second tracer.
        for (int session = 0; session < 2; ++session) {
            TracerSession trace;
            EXPECT_EQ(c.call(), dormant);
            EXPECT_EQ(ERR_peek_error(), 0u) << "the queue is empty after the traced failure";
            // Every entry once, in one error record.
            EXPECT_TRUE(trace.Has(reason)) << trace.Dump();
            EXPECT_EQ(trace.Count(":error:"), entries) << trace.Dump();
            EXPECT_EQ(trace.Count("= ERROR ="), 1u) << trace.Dump();
            EXPECT_FALSE(trace.Has("unregistered extension")) << trace.Dump();
        }
    }
}

// A failure of the layer's own (no OpenSSL call failed) writes its text and
// no queue.
TEST(ErrorQueueTest, OwnFailureWritesItsTextOnly) {
    TracerSession trace;
    EXPECT_EQ(QEL_X509Cer_DER2PEM(nullptr, 0, nullptr, nullptr), -1);
    EXPECT_TRUE(trace.Has("parametry funkce")) << trace.Dump();
    EXPECT_FALSE(trace.Has(":error:")) << trace.Dump();
}

}  // namespace
