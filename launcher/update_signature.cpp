#include "launcher/updates.h"

namespace ky::updates {

bool SystemSignatureVerifier::signed_by(const std::filesystem::path&, const std::string&) const {
    // Installers are Windows programs with Authenticode signatures, which cannot be checked here.
    return false;
}

bool signed_by_tallowind(const std::filesystem::path& installer, const UpdateSettings& settings) {
    return SystemSignatureVerifier().signed_by(installer, settings.publisher);
}

}  // namespace ky::updates
