/*
 * Makes the keys, certificates and identifiers that let a simulated phone and its host recognise
 * each other. Identity::generate creates one RSA key, signs a root certificate with it, then signs
 * a host and a device certificate under that root, and stores the results as PEM text. pair_record
 * later packs the host's share of these into a plist. OpenSSL failures go through
 * throw_openssl_error, which turns the library's error queue into the exception text.
 */
#include "tests/simphone/identity.h"

#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <cstdio>

#include "core/error.h"
#include "tests/simphone/openssl_util.h"
#include "tests/simphone/plist_json.h"

namespace ky::simphone {

// ERR_get_error removes each entry it returns, oldest first, so the queue of this thread is empty
// afterwards and a later failure does not report these errors again.
std::string openssl_errors() {
    std::string text;
    while (const unsigned long code = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof(buffer));
        if (!text.empty()) text += "; ";
        text += buffer;
    }
    return text.empty() ? "no detail" : text;
}

void throw_openssl_error(const std::string& what) {
    throw Error(what + " failed: " + openssl_errors());
}

namespace {

// Ten years of 365 days, 315,360,000 seconds, which also fits a 32-bit long.
constexpr long TEN_YEARS = 10L * 365 * 24 * 3600;

PkeyPtr make_rsa_key() {
    PkeyPtr key(EVP_RSA_gen(2048));
    if (!key) throw_openssl_error("EVP_RSA_gen");
    return key;
}

// The context tells OpenSSL which certificates are issuer and subject, for extension values that
// depend on them. The value uses OpenSSL's configuration syntax, for example "critical,CA:TRUE".
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (!extension) throw_openssl_error("X509V3_EXT_conf_nid");
    // X509_add_ext stores a copy, so the extension is freed here in either case, before the check
    // that may throw.
    const int added = X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
    if (added != 1) throw_openssl_error("X509_add_ext");
}

// A certificate for `subject_key`, signed by `issuer_key` (issuer null: self-signed), SHA-256.
X509Ptr make_certificate(EVP_PKEY* subject_key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
                         bool is_ca, long serial) {
    X509Ptr cert(X509_new());
    if (!cert) throw_openssl_error("X509_new");
    // The field counts from zero: 2 means X.509 version 3, the version that allows extensions.
    if (X509_set_version(cert.get(), 2) != 1) throw_openssl_error("X509_set_version");
    if (ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial) != 1) throw_openssl_error("ASN1_INTEGER_set");
    if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) ||
        !X509_gmtime_adj(X509_getm_notAfter(cert.get()), TEN_YEARS))
        throw_openssl_error("X509_gmtime_adj");
    if (X509_set_pubkey(cert.get(), subject_key) != 1) throw_openssl_error("X509_set_pubkey");
    X509_NAME* name = X509_get_subject_name(cert.get());
    if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1,
                                   -1, 0) != 1)
        throw_openssl_error("X509_NAME_add_entry_by_txt");
    // A self-signed certificate names itself as issuer, so its subject name has to be filled in
    // before it is copied from here.
    X509* signer = issuer ? issuer : cert.get();
    if (X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) != 1)
        throw_openssl_error("X509_set_issuer_name");
    add_extension(cert.get(), signer, NID_basic_constraints, is_ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
    // Signing comes last because the signature covers the fields set above; changing one
    // afterwards would invalidate it. X509_sign returns the signature's size, so success is any
    // positive number, not just 1.
    if (X509_sign(cert.get(), issuer_key ? issuer_key : subject_key, EVP_sha256()) <= 0)
        throw_openssl_error("X509_sign");
    return cert;
}

// Runs an OpenSSL writer against a memory BIO and returns what it wrote. The writer must return 1
// on success; anything else throws.
template <typename Write>
std::string to_pem(Write write) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio) throw_openssl_error("BIO_new");
    if (write(bio.get()) != 1) throw_openssl_error("PEM_write");
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    // The data belongs to the BIO and has no terminating NUL, so it is copied by length before the
    // BIO is freed.
    return std::string(data, static_cast<size_t>(length));
}

std::string certificate_pem(X509* cert) {
    return to_pem([&](BIO* bio) { return PEM_write_bio_X509(bio, cert); });
}

// The null cipher and password arguments leave the key unencrypted, so it can be read back without
// a passphrase.
std::string private_key_pem(EVP_PKEY* key) {
    return to_pem([&](BIO* bio) {
        return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    });
}

// PKCS#1 "RSA PUBLIC KEY" PEM: the form libimobiledevice expects for DevicePublicKey.
std::string rsa_public_key_pem(EVP_PKEY* key) {
    return to_pem([&](BIO* bio) {
        OSSL_ENCODER_CTX* encoder =
            OSSL_ENCODER_CTX_new_for_pkey(key, OSSL_KEYMGMT_SELECT_PUBLIC_KEY, "PEM", "type-specific", nullptr);
        // Returning 0 lets to_pem raise the error, in the same way as a failed write.
        if (!encoder) return 0;
        const int ok = OSSL_ENCODER_to_bio(encoder, bio);
        OSSL_ENCODER_CTX_free(encoder);
        return ok;
    });
}

}  // namespace

std::string random_uuid() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof(bytes)) != 1) throw_openssl_error("RAND_bytes");
    // Sets the version digit to 4 and keeps the random low half: 0xAB becomes 0x4B.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    // Sets the top two bits to binary 10, the standard variant, so this group starts with 8, 9, A
    // or B: 0xFF becomes 0xBF.
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    // 32 hex digits, 4 hyphens and the terminating NUL.
    char text[37];
    std::snprintf(text, sizeof(text), "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", bytes[0],
                  bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                  bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return text;
}

std::shared_ptr<const Identity> Identity::generate() {
    auto identity = std::make_shared<Identity>();
    // One RSA key behind all three certificates: generating a key is most of the start-up time,
    // and no client here tells the keys apart.
    PkeyPtr key = make_rsa_key();
    // These are plain aliases of the one key, which must stay alive until the last PEM text is
    // written.
    EVP_PKEY* root_key = key.get();
    EVP_PKEY* host_key = key.get();
    EVP_PKEY* device_key = key.get();
    // The root comes first because the other two take their issuer name and signature from it.
    // Serial numbers must differ under one issuer, hence 1, 2 and 3.
    X509Ptr root = make_certificate(root_key, "Simulated Root", nullptr, nullptr, true, 1);
    X509Ptr host = make_certificate(host_key, "Simulated Host", root.get(), root_key, false, 2);
    X509Ptr device = make_certificate(device_key, "Simulated Device", root.get(), root_key, false, 3);

    identity->host_id = random_uuid();
    identity->system_buid = random_uuid();
    identity->root_certificate_pem = certificate_pem(root.get());
    identity->root_private_key_pem = private_key_pem(root_key);
    identity->host_certificate_pem = certificate_pem(host.get());
    identity->host_private_key_pem = private_key_pem(host_key);
    identity->device_certificate_pem = certificate_pem(device.get());
    identity->device_private_key_pem = private_key_pem(device_key);
    identity->device_public_key_pem = rsa_public_key_pem(device_key);
    identity->escrow_bag = "simulated escrow bag " + random_uuid();
    return identity;
}

// Certificates, keys and the escrow bag go in as data values, the two identifiers as strings. The
// device's private key is left out, as it stays on the phone's side.
std::string Identity::pair_record() const {
    const Json record = {
        {"DeviceCertificate", data_value(device_certificate_pem)},
        {"HostCertificate", data_value(host_certificate_pem)},
        {"HostPrivateKey", data_value(host_private_key_pem)},
        {"RootCertificate", data_value(root_certificate_pem)},
        {"RootPrivateKey", data_value(root_private_key_pem)},
        {"HostID", host_id},
        {"SystemBUID", system_buid},
        {"EscrowBag", data_value(escrow_bag)},
        {"WiFiMACAddress", "02:00:00:00:00:01"},
    };
    return to_binary_plist(record);
}

}  // namespace ky::simphone
