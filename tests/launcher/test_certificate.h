#pragma once
// A self-signed certificate for "localhost" and 127.0.0.1, made with OpenSSL for one test, so that
// the update client's HTTPS runs with certificate checks on and no network.

#include <filesystem>

namespace ky::testing {

struct TestCertificate {
    std::filesystem::path certificate;  // PEM; also the only certificate the client trusts
    std::filesystem::path private_key;  // PEM
};

// Writes a new key (EC P-256) and its certificate into `folder`. Throws std::runtime_error.
TestCertificate make_test_certificate(const std::filesystem::path& folder);

}  // namespace ky::testing
