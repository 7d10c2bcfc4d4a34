#pragma once
// The update manifest: a small JSON object naming the offered release, its installer's address
// and digest, and its notes.

#include <string>

#include "launcher/updates.h"

namespace ky::updates {

// Builds the Update from the manifest's text and checks it. Throws ky::Error for text that is not a
// JSON object, a missing "version", "url" or "sha256", a "size" that is not a number or "notes"
// that are not a list; then "The update manifest points outside <host>" for an installer address
// that is not https on the download host with a path ending in ".exe", then "The update manifest
// has no valid checksum" for a digest that is not 64 hexadecimal digits.
Update read_manifest(const std::string& text, const UpdateSettings& settings);

}  // namespace ky::updates
