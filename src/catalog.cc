/*
 * Answers every catalog query without a look-up: both lists fail with "not yet built", the Java
 * minimum is 0 and no Paper version has a stable build.
 */
#include "catalog.h"

// Placeholder until the catalog code lands.
Result<std::vector<CoreVersion>> listVanillaVersions(const Config&) { return Status::Error("not yet built"); }
Result<std::vector<CoreVersion>> listPaperVersions() { return Status::Error("not yet built"); }
int64_t vanillaJavaMin(const Config*, const std::string&) { return 0; }
bool paperHasStableBuild(const std::string&) { return false; }
