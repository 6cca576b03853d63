// requires: qel_openssl
// qcStatements values of an OpenSSL configuration, parsed by the strict
// method's parser. The first line of the input is the value; the rest is the
// configuration text holding the sections that the value names.
#include <cstring>
#include <string>

#include <openssl/conf.h>

#include "qel_ext_fuzz.h"
#include "qel_openssl/qel_qcstat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qel_fuzz::StartLayer();
    if (size > 4096)
        return 0;
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t newline = input.find('\n');
    const std::string value = input.substr(0, newline);
    const std::string sections = newline == std::string::npos ? std::string() : input.substr(newline + 1);
    if (std::memchr(value.data(), '\0', value.size()) != nullptr)
        return 0;

    QEL_X509Ext_QcStatements_Add();
    qelssl::Owner<CONF> conf(NCONF_new(nullptr));
    qelssl::Owner<BIO> bio(BIO_new_mem_buf(sections.data(), static_cast<int>(sections.size())));
    long line = 0;
    if (conf != nullptr && bio != nullptr && NCONF_load_bio(conf.get(), bio.get(), &line) > 0) {
        X509V3_CTX ctx;
        X509V3_set_ctx(&ctx, nullptr, nullptr, nullptr, nullptr, 0);
        X509V3_set_nconf(&ctx, conf.get());
        qel_fuzz::ExtensionPtr ext(X509V3_EXT_nconf(conf.get(), &ctx, "qcStatements", value.c_str()));
        if (ext != nullptr) {
            qel_fuzz::DecodeAndPrint(ext.get());
            QEL_X509Ext_QcStatements_GetQcType(ext.get());
            int* roles = nullptr;
            char* name = nullptr;
            char* id = nullptr;
            QEL_X509Ext_QcStatements_GetPsd2QcType(ext.get(), &roles, &name, &id);
            qelssl::MallocOwner<int> rolesOwner(roles);
            qelssl::MallocString nameOwner(name);
            qelssl::MallocString idOwner(id);
        }
    }
    bio.reset();
    conf.reset();
    ERR_clear_error();
    return 0;
}
