#pragma once
// The pairing material of one simulated phone and its host: keys and certificates made with
// OpenSSL at start, the HostID the phone trusts and the host's SystemBUID. The pair record that
// usbmux serves to clients is built from it, and the phone's TLS server uses the device pair.
//
// Generating RSA keys takes a noticeable fraction of a second, so one Identity may be shared by
// many simulated phones (and tests): it is immutable once made.

#include <memory>
#include <string>

namespace ky::simphone {

struct Identity {
    std::string host_id;      // uppercase 8-4-4-4-12 hex
    std::string system_buid;  // same shape
    std::string root_certificate_pem, root_private_key_pem;
    std::string host_certificate_pem, host_private_key_pem;
    std::string device_certificate_pem, device_private_key_pem;
    std::string device_public_key_pem;  // PKCS#1 "BEGIN RSA PUBLIC KEY", as lockdown reports it
    std::string escrow_bag;             // opaque bytes

    // Makes fresh keys and certificates. Throws ky::Error when OpenSSL fails.
    static std::shared_ptr<const Identity> generate();

    // The pair record a host keeps for this phone, as a binary plist.
    std::string pair_record() const;
};

// A random uppercase UUID text.
std::string random_uuid();

}  // namespace ky::simphone
