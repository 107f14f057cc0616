// The usage texts of `hestrel help` and `hestrel <subcommand> --help`, and
// the note for a first argument that names no subcommand.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

/// One subcommand as the usage shows it.
struct SubcommandUsage {
  std::string_view name;
  /// Its forms, one per line, without the leading "hestrel ".
  std::vector<std::string_view> forms;
  /// What it does, in one line.
  std::string_view summary;
  /// More lines for `hestrel <name> --help` (options, exit codes, examples).
  std::string_view details;
};

/// Every subcommand, in the order the usage lists them.
const std::vector<SubcommandUsage>& Subcommands();

/// Whether the word is one of the help words: help, --help, -h.
bool IsHelpWord(std::string_view word);

/// The whole usage: the subcommands, the environment variable and the
/// workspace (root, as RootDir() gives it).
std::string UsageText(const std::string& root);

/// The usage of one subcommand; nullopt when there is no such subcommand.
std::optional<std::string> SubcommandUsageText(std::string_view name);

/// The known subcommand nearest to word, when one is near enough to be a
/// likely typo (at most two edits, fewer for short words).
std::optional<std::string_view> NearestSubcommand(std::string_view word);

/// The line for standard error when the first argument is no subcommand
/// (newline included); empty for a subcommand or an empty word.
std::string UnknownSubcommandNote(std::string_view word);
