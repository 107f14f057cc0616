// Stand-ins for the outside services, served by an HttpsServer from the captured documents.
#pragma once

#include <string>

#include "https_server.h"

namespace testing_support {

/// The hex digest of the data; `algorithm` is "sha1" or "sha256".
std::string HexDigest(const std::string& algorithm, const std::string& data);

/// A zip archive (stored, not compressed) holding one file of that name and
/// content, for a jar that must be a complete archive.
std::string ZipArchive(const std::string& name, const std::string& content);

/// A captured document from testsupport/fixtures/api, e.g. "version_manifest.json".
std::string ApiFixture(const std::string& name);

/// The jar the fake services hand out.
struct FakeServices {
  std::string jar;  // the bytes of every server jar served
  std::string sha1;
  std::string sha256;
};

/// Serves all five services on the one server, with every URL inside the
/// documents pointing back at it:
/// - the captured version manifest at the official and the mirror path, and
///   the per-version record of 1.21.4 whose server download is the jar (its
///   SHA-1 and size), at /v1/objects/<sha1>/server.jar;
/// - Paper: versions 1.21.5 (only ALPHA builds), 1.21.4 (Java 21, a BETA build
///   and then a STABLE one) and 1.20.4 (Java 17, STABLE), each build list in
///   the service's shape, the jar with its SHA-256;
/// - Fabric: the captured installer and loader lists (stable installer
///   0.10.2, stable loader 0.18.6) and the server jar for 1.21.4 and 1.20.4.
/// Use ServiceEnv / ScopedServiceEnv to point the program at it.
FakeServices ServeFakeServices(HttpsServer& server,
                               std::string jar = ZipArchive("fake.txt", "fake server jar"));

}  // namespace testing_support
