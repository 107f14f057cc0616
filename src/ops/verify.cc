#include "ops/verify.h"

#include <optional>

#include "base/fs.h"
#include "world/backup.h"

Result<VerifyReport> VerifyBackup(const Config& config, const std::string& name, Reporter& reporter) {
  std::string dir = JoinPath(config.BackupsDir(), name);
  Result<bool> real = IsRealDir(dir);
  if (!IsPlainName(name) || IsBackupStaging(name) || !real.ok() || !*real)
    return Status::Error("没有这个备份: " + name);
  Result<std::optional<Manifest>> manifest = ReadManifest(dir);
  if (!manifest.ok()) return Status::Error("备份 " + name + " 无法校验: " + manifest.message());
  if (!manifest->has_value())
    return Status::Error("备份 " + name + " 没有校验清单（旧版本做的备份），无法校验");
  reporter.Step("校验 " + name + " ...");
  Result<VerifyReport> report = VerifyTree(dir, **manifest, false);
  if (!report.ok()) return Status::Wrap("校验失败", report.status());
  return report;
}
