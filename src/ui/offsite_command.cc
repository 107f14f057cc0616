/*
 * Parses the offsite subcommand by its verb and exact argument count. It runs the matching Offsite
 * operation, or PushBackup, with a TerminalReporter whose progress display is on only when stdout
 * is a terminal. Success prints the result and returns 0. Failure prints an "错误:" line on stderr
 * and returns 1. An unknown verb or a wrong argument count prints the usage. autoPushAfterBackup
 * pushes a freshly made backup when automatic pushing is configured, either before returning or on
 * a detached thread.
 */
#include "ui/offsite_command.h"

#include <unistd.h>

#include <optional>
#include <thread>

#include "base/output.h"
#include "base/text.h"
#include "offsite/restic.h"
#include "ops/offsite.h"
#include "ui/terminal_reporter.h"
#include "world/retention.h"

namespace {

constexpr char kOffsiteUsage[] =
    "用法: hestrel offsite init | push [备份名] | list | check [--read-data-subset 比例] | pull 快照 | "
    "forget [--keep N] [--keep-hourly H] [--keep-daily D] [--keep-weekly W] [--keep-monthly M]";

// Drops one trailing full-width period before printing, so "X。" is printed as "错误: X". The return
// value is the exit status 1.
int failWith(std::string_view message) {
  if (message.ends_with("。")) message.remove_suffix(std::string_view("。").size());
  PrintErr("错误: " + std::string(message) + "\n");
  return 1;
}

// Progress is shown only when stdout is a terminal, so piped or redirected output gets no progress
// display.
TerminalReporter::Options reporting() { return {.progress = ::isatty(STDOUT_FILENO) == 1}; }

}  // namespace

int offsiteCommand(const Config& config, const std::vector<std::string>& args) {
  // With no arguments the verb is empty, no branch matches and the usage is printed.
  std::string verb = args.empty() ? "" : args[0];
  Offsite offsite(config);
  TerminalReporter reporter(reporting());
  if (verb == "init" && args.size() == 1) {
    Result<std::string> r = offsite.Init(reporter);
    if (!r.ok()) return failWith(r.message());
    Print("  " + *r + "\n");
    return 0;
  }
  if (verb == "push" && args.size() <= 2) {
    // Without a name, an empty string is passed to PushBackup.
    Result<PushResult> r = PushBackup(config, args.size() == 2 ? args[1] : "", reporter);
    if (!r.ok()) return failWith(r.message());
    Print("  " + DescribePush(*r) + "\n");
    return 0;
  }
  if (verb == "list" && args.size() == 1) {
    Result<std::vector<OffsiteSnapshot>> r = offsite.List();
    if (!r.ok()) return failWith(r.message());
    // With no snapshots, only this note is printed; out stays empty and prints nothing.
    if (r->empty()) Print("  异地仓库中还没有快照。\n");
    std::string out;
    for (const OffsiteSnapshot& s : *r)
      out += "  " + s.shortId + "  " + s.time.substr(0, 19) + "  " + EscapeControls(s.backup) + "\n";
    Print(out);
    return 0;
  }
  // Accepts either no option, or exactly "--read-data-subset" followed by its value. Without the
  // option, an empty string is passed to Check.
  if (verb == "check" && (args.size() == 1 || (args.size() == 3 && args[1] == "--read-data-subset"))) {
    Result<std::string> r = offsite.Check(args.size() == 3 ? args[2] : "", reporter);
    if (!r.ok()) return failWith(r.message());
    Print("  " + *r + "\n");
    return 0;
  }
  if (verb == "pull" && args.size() == 2) {
    Result<std::string> r = offsite.Pull(args[1], reporter);
    if (!r.ok()) return failWith(r.message());
    Print("  已取回并校验备份 " + *r + "，可以用菜单或面板恢复它。\n");
    return 0;
  }
  if (verb == "forget") {
    // The tiers start from the config's settings, and each option given overrides one of them.
    RetentionTiers tiers = TiersOf(config);
    for (size_t k = 1; k < args.size(); ++k)
      if (TakeTierOption(args, k, tiers) != true) return failWith(kOffsiteUsage);
    Result<std::string> r = offsite.Forget(tiers, reporter);
    if (!r.ok()) return failWith(r.message());
    // The text is printed as Forget returned it, with no indent or added line feed.
    Print(*r);
    return 0;
  }
  return failWith(kOffsiteUsage);
}

void autoPushAfterBackup(const Config& config, const std::string& name, bool background) {
  if (!config.OffsiteAutoPush) return;
  if (!background) {
    // In the foreground, a failed push is only a "注意:" line on stderr. The backup that called it
    // stands either way.
    TerminalReporter reporter(ScriptOptions());
    Result<PushResult> r = PushBackup(config, name, reporter);
    if (!r.ok()) PrintErr("注意: " + r.message() + "\n");
    return;
  }
  // The menu goes on; the outcome goes to the panel log and the alert targets.
  std::thread([config, name] {
    Reporter quiet;
    (void)PushBackup(config, name, quiet);
  }).detach();
}
