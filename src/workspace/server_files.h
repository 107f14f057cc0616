// Server files: eula.txt and server.properties in the servers directory.
#pragma once

#include <string>
#include <string_view>

#include "workspace/config.h"

/// The content of eula.txt: the moment of consent and "eula=true".
std::string EulaText(const Config& config);
/// The content of server.properties for the configured settings.
std::string ServerPropertiesText(const Config& config);

/// Replaces servers/eula.txt whole (as config.json is saved: mode 0644 when
/// new, mode and owner kept, links followed inside the workspace); a failure
/// is silently dropped.
void writeEula(const Config& config);
/// Replaces servers/server.properties whole, as writeEula; a failure is silently dropped.
void writeServerProperties(const Config& config);
