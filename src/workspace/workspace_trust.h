// Workspace trust: a workspace is used only when it is the operator's own.
#pragma once

#include "base/status.h"

/// The environment variable that names a workspace the operator trusts even
/// though another user owns it or others may write to it.
inline constexpr const char kTrustedWorkspaceVar[] = "HESTREL_TRUSTED_WORKSPACE";

/// Checks the workspace root, its config.json and its run folder, where they
/// exist: each must belong to the effective user and be writable neither by
/// its group nor by others (a symbolic link among them must belong to the
/// user too). Whoever can change these files chooses the program hestrel
/// runs, so any other workspace gives an error that says how to fix it,
/// unless HESTREL_TRUSTED_WORKSPACE names this very workspace.
Status CheckWorkspaceTrust();
