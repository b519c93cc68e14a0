#include "transport/client_certificate.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <climits>
#include <cstring>
#include <string_view>

#include "halyard.h"

namespace halyard {
namespace {

struct Password {
    const uint8_t* data;
    size_t len;
};

// OpenSSL's and BoringSSL's PEM password callback: the given password, or
// none (which fails the read of an encrypted key).
int give_password(char* buf, int size, int, void* userdata) {
    const auto* p = static_cast<const Password*>(userdata);
    if (p->len == 0 || p->len > static_cast<size_t>(size)) return 0;
    std::memcpy(buf, p->data, p->len);
    return static_cast<int>(p->len);
}

bool is_encrypted_pem(std::string_view pem) {
    return pem.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string_view::npos ||
           pem.find("Proc-Type: 4,ENCRYPTED") != std::string_view::npos;
}

BIO* memory_bio(const uint8_t* data, size_t len) {
    if (len > static_cast<size_t>(INT_MAX)) return nullptr;
    return BIO_new_mem_buf(data, static_cast<int>(len));
}

}  // namespace

std::shared_ptr<const ClientCertificate> ClientCertificate::from_pem(const uint8_t* chain, size_t chain_len,
                                                                     const uint8_t* key, size_t key_len,
                                                                     const uint8_t* password, size_t password_len,
                                                                     uint32_t& problem) {
    std::shared_ptr<ClientCertificate> out(new ClientCertificate());
    problem = HY_CLIENT_CERT_BAD_CHAIN;
    if (BIO* bio = chain_len != 0 ? memory_bio(chain, chain_len) : nullptr) {
        while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
            try {
                out->chain_.push_back(cert);
            } catch (...) {
                X509_free(cert);
                BIO_free(bio);
                throw;
            }
        }
        BIO_free(bio);
    }
    // The reads end on a "no start line" error; none may linger for curl.
    ERR_clear_error();
    if (out->chain_.empty()) return nullptr;

    // No key apart: it is in the chain's PEM (one file with both).
    if (key_len == 0) {
        key = chain;
        key_len = chain_len;
    }
    problem = HY_CLIENT_CERT_BAD_KEY;
    if (BIO* bio = key_len != 0 ? memory_bio(key, key_len) : nullptr) {
        Password given{password, password_len};
        out->key_ = PEM_read_bio_PrivateKey(bio, nullptr, give_password, &given);
        BIO_free(bio);
    }
    ERR_clear_error();
    if (out->key_ == nullptr) {
        if (is_encrypted_pem(std::string_view(reinterpret_cast<const char*>(key), key_len)))
            problem = HY_CLIENT_CERT_WRONG_PASSWORD;
        return nullptr;
    }
    if (X509_check_private_key(out->chain_.front(), out->key_) != 1) {
        ERR_clear_error();
        problem = HY_CLIENT_CERT_KEY_MISMATCH;
        return nullptr;
    }
    problem = HY_CLIENT_CERT_OK;
    return out;
}

ClientCertificate::~ClientCertificate() {
    for (X509* cert : chain_) X509_free(cert);
    EVP_PKEY_free(key_);
}

bool ClientCertificate::apply(SSL_CTX* ctx) const {
    if (SSL_CTX_use_certificate(ctx, chain_.front()) != 1) return false;
    for (size_t i = 1; i < chain_.size(); ++i) {
        if (SSL_CTX_add1_chain_cert(ctx, chain_[i]) != 1) return false;
    }
    return SSL_CTX_use_PrivateKey(ctx, key_) == 1;
}

}  // namespace halyard
