// The program version, set by the build from the project version.
#pragma once

/// The program version shown in the banner, by the menu and to the services.
inline constexpr const char kVersion[] = HESTREL_VERSION;
