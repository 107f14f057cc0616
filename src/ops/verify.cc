/*
 * Checks one named backup folder against its manifest without restoring it. Every failure becomes
 * a message with the name, and any inner message, escaped for the terminal.
 */
#include "ops/verify.h"

#include <optional>

#include "base/fs.h"
#include "base/text.h"
#include "world/backup.h"

Result<VerifyReport> VerifyBackup(const Config& config, const std::string& name, Reporter& reporter) {
  std::string dir = JoinPath(config.BackupsDir(), name);
  // What reaches the terminal holds no control sequences.
  std::string shown = EscapeControls(name);
  Result<bool> real = IsRealDir(dir);
  // A non-plain name, a staging folder, a failed lookup and a non-directory all give the same
  // 没有这个备份 error.
  if (!IsPlainName(name) || IsBackupStaging(name) || !real.ok() || !*real)
    return Status::Error("没有这个备份: " + shown);
  Result<std::optional<Manifest>> manifest = ReadManifest(dir);
  if (!manifest.ok()) return Status::Error("备份 " + shown + " 无法校验: " + EscapeControls(manifest.message()));
  if (!manifest->has_value())
    return Status::Error("备份 " + shown + " 没有校验清单（旧版本做的备份），无法校验");
  reporter.Step("校验 " + shown + " ...");
  Result<VerifyReport> report = VerifyTree(dir, **manifest, false);
  if (!report.ok()) return Status::Error("校验失败: " + EscapeControls(report.message()));
  return report;
}
